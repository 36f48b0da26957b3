#include "script/filterscripts.h"

#include <cstdio>
#include <cstring>
#include <span>

#include "script/calls.h"
#include "script/core_link.h"
#include "script/loader.h"
#include "script/timers.h"
#include "shell/log.h"

namespace {

ScriptTimers* Timers() {
  const ScriptCoreLink* link = GetScriptCoreLink();
  return link && link->GetScriptTimers ? link->GetScriptTimers() : nullptr;
}

// A chat callback's text, the one `char*` argument: the scripts may rewrite it.
char* ChatText() { return nullptr; }
template <class... Rest>
char* ChatText(char* text, Rest...) {
  return text;
}
template <class T, class... Rest>
char* ChatText(T, Rest... rest) {
  return ChatText(rest...);
}

enum class FilterScriptResultRule {
  FS_RESULT_STOP_ON_ZERO,
  FS_RESULT_STOP_ON_ZERO_DEFAULT_TRUE,
  FS_RESULT_STOP_ON_NONZERO,
  FS_RESULT_LAST,
  FS_RESULT_LAST_DEFAULT_TRUE,
  FS_RESULT_ALL_NONZERO,
};
using enum FilterScriptResultRule;

// Offers a callback to every filter script in slot order. With `chat`, the
// last argument is that text, and each script's version of it is copied back
// (never longer than it came in) for the scripts after it and the caller.
cell FanOut(FilterScripts& set, const char* name, FilterScriptResultRule rule,
            std::span<const ScriptArg> args, char* chat = nullptr) {
  cell running = (rule == FS_RESULT_STOP_ON_ZERO_DEFAULT_TRUE || rule == FS_RESULT_LAST_DEFAULT_TRUE ||
                  rule == FS_RESULT_ALL_NONZERO)
                     ? 1
                     : 0;
  bool sawZero = false;
  const std::size_t chatSize = chat ? std::strlen(chat) + 1 : 0;
  for (int slot = 0; slot < MAX_FILTER_SCRIPTS; ++slot) {
    AMX* amx = set.GetAmx(slot);  // re-read each time: a call may load or unload scripts
    if (!amx) continue;
    if (!CallScriptPublic(amx, name, args.data(), args.size(), &running, chat, chatSize)) continue;
    switch (rule) {
      case FS_RESULT_STOP_ON_ZERO:
      case FS_RESULT_STOP_ON_ZERO_DEFAULT_TRUE:
        if (running == 0) return 0;
        break;
      case FS_RESULT_STOP_ON_NONZERO:
        if (running != 0) return 1;
        break;
      case FS_RESULT_ALL_NONZERO:
        if (running == 0) sawZero = true;
        break;
      case FS_RESULT_LAST:
      case FS_RESULT_LAST_DEFAULT_TRUE:
        break;
    }
  }
  if (rule == FS_RESULT_ALL_NONZERO) return sawZero ? 0 : 1;
  return running;
}

}  // namespace

FilterScripts::FilterScripts() = default;

FilterScripts::~FilterScripts() {
  UnloadFilterScripts();
  // Nothing may wait for a call to return once the set is gone.
  for (int slot = 0; slot < MAX_FILTER_SCRIPTS; ++slot) {
    if (slot_[slot]) RemoveSlot(slot);
  }
}

bool FilterScripts::LoadFilterScript(const char* name) {
  if (!name) return false;
  char path[256];
  const int n = std::snprintf(path, sizeof path, "filterscripts/%s.amx", name);
  if (n < 0 || n >= static_cast<int>(sizeof path)) return false;
  return Load(name, path, nullptr) != 0;
}

bool FilterScripts::LoadFilterScriptFromMemory(const char* name, const void* image) {
  if (!name || !image) return false;
  return Load(name, nullptr, image) != 0;
}

int FilterScripts::Load(const char* name, const char* path, const void* image) {
  if (std::strlen(name) > static_cast<std::size_t>(kMaxFilterScriptName)) return 0;
  if (count_ >= MAX_FILTER_SCRIPTS) return 0;
  if (path) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return 0;
    std::fclose(f);
  }
  int free = -1;
  for (int slot = 0; slot < MAX_FILTER_SCRIPTS; ++slot) {
    if (slot_[slot] && !removing_[slot] && std::strcmp(name_[slot], name) == 0) return 0;
    if (!slot_[slot] && free < 0) free = slot;
  }
  if (free < 0) return 0;
  AMX* amx = new AMX;
  std::memset(amx, 0, sizeof *amx);
  const int err = path ? LoadScriptFile(amx, path) : LoadScriptImage(amx, image);
  if (err != AMX_ERR_NONE) {
    if (path) LogMessage("Failed to load '%s.amx' filter script.", name);
    delete amx;
    return 0;
  }
  PrepareScriptInstance(amx);
  slot_[free] = amx;
  removing_[free] = false;
  name_[free][0] = '\0';
  ++count_;
  cell ignored = 0;
  CallScriptPublic(amx, "OnFilterScriptInit", nullptr, 0, &ignored);
  // The script may have been unloaded from inside its own init.
  if (slot_[free] == amx && !removing_[free]) std::snprintf(name_[free], sizeof name_[free], "%s", name);
  return 1;
}

bool FilterScripts::UnloadFilterScript(const char* name) {
  if (!name) return false;
  for (int slot = 0; slot < MAX_FILTER_SCRIPTS; ++slot) {
    if (std::strcmp(name_[slot], name) != 0) continue;
    if (!slot_[slot] || removing_[slot]) return false;
    RemoveFilterScript(slot);
    return true;
  }
  return false;
}

void FilterScripts::UnloadFilterScripts() {
  for (int slot = 0; slot < MAX_FILTER_SCRIPTS; ++slot) RemoveFilterScript(slot);
}

void FilterScripts::RemoveFilterScript(int slot) {
  if (slot < 0 || slot >= MAX_FILTER_SCRIPTS || !slot_[slot] || removing_[slot]) return;
  AMX* amx = slot_[slot];
  // From here on the script gets no callbacks, its name is free for a new
  // load, and a second unload of it does nothing.
  removing_[slot] = true;
  name_[slot][0] = '\0';
  cell ignored = 0;
  CallScriptPublic(amx, "OnFilterScriptExit", nullptr, 0, &ignored);
  if (ScriptTimers* timers = Timers()) timers->DeleteForScript(amx);
  // Still running (it may have asked for this itself): its memory is freed
  // once its outermost call has returned.
  if (ScriptCallDepth(amx) > 0) {
    DeferUntilReturn(amx, &FilterScripts::RunDeferredRemoval, this);
    return;
  }
  RemoveSlot(slot);
}

void FilterScripts::RunDeferredRemoval(AMX* amx, void* context) {
  auto* self = static_cast<FilterScripts*>(context);
  for (int slot = 0; slot < MAX_FILTER_SCRIPTS; ++slot) {
    if (self->slot_[slot] == amx) {
      self->RemoveSlot(slot);
      return;
    }
  }
}

void FilterScripts::RemoveSlot(int slot) {
  AMX* amx = slot_[slot];
  CancelDeferred(amx);
  if (ScriptTimers* timers = Timers()) timers->DeleteForScript(amx);
  ReleaseScriptInstance(amx);
  delete amx;
  slot_[slot] = nullptr;
  removing_[slot] = false;
  name_[slot][0] = '\0';
  --count_;
}

AMX* FilterScripts::GetAmx(int slot) {
  if (slot < 0 || slot >= MAX_FILTER_SCRIPTS || removing_[slot]) return nullptr;
  return slot_[slot];
}

const char* FilterScripts::GetName(int slot) {
  if (slot < 0 || slot >= MAX_FILTER_SCRIPTS) return "";
  return name_[slot];
}

cell FilterScripts::CallPublic(const char* name) { return FanOut(*this, name, FS_RESULT_STOP_ON_ZERO, {}); }

// One fan-out per callback, by its rule; a chat callback's text comes back edited.
#define VURK_FS_FANOUT(name, params, args, rule, gm, preset, core) \
  cell FilterScripts::name params { return FanOut(*this, #name, rule, ScriptArgs args, ChatText args); }
VURK_CALLBACK_LIST(VURK_FS_FANOUT)
#undef VURK_FS_FANOUT
