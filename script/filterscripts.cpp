#include "script/filterscripts.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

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

ScriptArg N(int v) { return ScriptArg{static_cast<cell>(v), nullptr}; }
ScriptArg T(const char* s) { return ScriptArg{0, s ? s : ""}; }

enum class Rule { kStopOnZero, kStopOnZeroDefaultTrue, kStopOnNonZero, kLast, kLastDefaultTrue, kAllNonZero };

// Offers a callback to every filter script in slot order. With `chat`, the
// last argument is that text, and each script's version of it is copied back
// (never longer than it came in) for the scripts after it and the caller.
cell FanOut(FilterScripts& set, const char* name, Rule rule, std::initializer_list<ScriptArg> args,
            char* chat = nullptr) {
  cell running = (rule == Rule::kStopOnZeroDefaultTrue || rule == Rule::kLastDefaultTrue ||
                  rule == Rule::kAllNonZero)
                     ? 1
                     : 0;
  bool sawZero = false;
  const std::size_t chatSize = chat ? std::strlen(chat) + 1 : 0;
  for (int slot = 0; slot < MAX_FILTER_SCRIPTS; ++slot) {
    AMX* amx = set.GetAmx(slot);  // re-read each time: a call may load or unload scripts
    if (!amx) continue;
    if (!CallScriptPublic(amx, name, args.begin(), args.size(), &running, chat, chatSize)) continue;
    switch (rule) {
      case Rule::kStopOnZero:
      case Rule::kStopOnZeroDefaultTrue:
        if (running == 0) return 0;
        break;
      case Rule::kStopOnNonZero:
        if (running != 0) return 1;
        break;
      case Rule::kAllNonZero:
        if (running == 0) sawZero = true;
        break;
      case Rule::kLast:
      case Rule::kLastDefaultTrue:
        break;
    }
  }
  if (rule == Rule::kAllNonZero) return sawZero ? 0 : 1;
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

cell FilterScripts::CallPublic(const char* name) { return FanOut(*this, name, Rule::kStopOnZero, {}); }

cell FilterScripts::OnGameModeInit() { return FanOut(*this, "OnGameModeInit", Rule::kStopOnZero, {}); }
cell FilterScripts::OnGameModeExit() { return FanOut(*this, "OnGameModeExit", Rule::kStopOnZero, {}); }
cell FilterScripts::OnPlayerConnect(int p) { return FanOut(*this, "OnPlayerConnect", Rule::kStopOnZero, {N(p)}); }
cell FilterScripts::OnPlayerDisconnect(int p, int reason) {
  return FanOut(*this, "OnPlayerDisconnect", Rule::kStopOnZero, {N(p), N(reason)});
}
cell FilterScripts::OnPlayerSpawn(int p) { return FanOut(*this, "OnPlayerSpawn", Rule::kStopOnZero, {N(p)}); }
cell FilterScripts::OnPlayerDeath(int p, int killer, int reason) {
  return FanOut(*this, "OnPlayerDeath", Rule::kStopOnZero, {N(p), N(killer), N(reason)});
}
cell FilterScripts::OnVehicleSpawn(int v) { return FanOut(*this, "OnVehicleSpawn", Rule::kStopOnZero, {N(v)}); }
cell FilterScripts::OnVehicleDeath(int v, int killer) {
  return FanOut(*this, "OnVehicleDeath", Rule::kLast, {N(v), N(killer)});
}
cell FilterScripts::OnPlayerText(int p, char* text) {
  return FanOut(*this, "OnPlayerText", Rule::kStopOnZeroDefaultTrue, {N(p), T(text)}, text);
}
cell FilterScripts::OnPlayerPrivmsg(int p, int to, char* text) {
  return FanOut(*this, "OnPlayerPrivmsg", Rule::kStopOnZeroDefaultTrue, {N(p), N(to), T(text)}, text);
}
cell FilterScripts::OnPlayerTeamPrivmsg(int p, char* text) {
  return FanOut(*this, "OnPlayerTeamPrivmsg", Rule::kStopOnZeroDefaultTrue, {N(p), T(text)}, text);
}
cell FilterScripts::OnPlayerCommandText(int p, const char* cmd) {
  return FanOut(*this, "OnPlayerCommandText", Rule::kStopOnNonZero, {N(p), T(cmd)});
}
cell FilterScripts::OnPlayerRequestClass(int p, int classid) {
  return FanOut(*this, "OnPlayerRequestClass", Rule::kLastDefaultTrue, {N(p), N(classid)});
}
cell FilterScripts::OnPlayerRequestSpawn(int p) {
  return FanOut(*this, "OnPlayerRequestSpawn", Rule::kStopOnZeroDefaultTrue, {N(p)});
}
cell FilterScripts::OnPlayerEnterVehicle(int p, int v, int passenger) {
  return FanOut(*this, "OnPlayerEnterVehicle", Rule::kLast, {N(p), N(v), N(passenger)});
}
cell FilterScripts::OnPlayerExitVehicle(int p, int v) {
  return FanOut(*this, "OnPlayerExitVehicle", Rule::kLast, {N(p), N(v)});
}
cell FilterScripts::OnPlayerStateChange(int p, int newstate, int oldstate) {
  return FanOut(*this, "OnPlayerStateChange", Rule::kLast, {N(p), N(newstate), N(oldstate)});
}
cell FilterScripts::OnPlayerInteriorChange(int p, int newinterior, int oldinterior) {
  return FanOut(*this, "OnPlayerInteriorChange", Rule::kLast, {N(p), N(newinterior), N(oldinterior)});
}
cell FilterScripts::OnPlayerEnterCheckpoint(int p) {
  return FanOut(*this, "OnPlayerEnterCheckpoint", Rule::kLast, {N(p)});
}
cell FilterScripts::OnPlayerLeaveCheckpoint(int p) {
  return FanOut(*this, "OnPlayerLeaveCheckpoint", Rule::kLast, {N(p)});
}
cell FilterScripts::OnPlayerEnterRaceCheckpoint(int p) {
  return FanOut(*this, "OnPlayerEnterRaceCheckpoint", Rule::kLast, {N(p)});
}
cell FilterScripts::OnPlayerLeaveRaceCheckpoint(int p) {
  return FanOut(*this, "OnPlayerLeaveRaceCheckpoint", Rule::kLast, {N(p)});
}
cell FilterScripts::OnPlayerKeyStateChange(int p, int newkeys, int oldkeys) {
  return FanOut(*this, "OnPlayerKeyStateChange", Rule::kLast, {N(p), N(newkeys), N(oldkeys)});
}
cell FilterScripts::OnRconCommand(const char* cmd) { return FanOut(*this, "OnRconCommand", Rule::kLast, {T(cmd)}); }
cell FilterScripts::OnObjectMoved(int o) { return FanOut(*this, "OnObjectMoved", Rule::kLast, {N(o)}); }
cell FilterScripts::OnPlayerObjectMoved(int p, int o) {
  return FanOut(*this, "OnPlayerObjectMoved", Rule::kLast, {N(p), N(o)});
}
cell FilterScripts::OnPlayerPickUpPickup(int p, int pickup) {
  return FanOut(*this, "OnPlayerPickUpPickup", Rule::kLast, {N(p), N(pickup)});
}
cell FilterScripts::OnPlayerExitedMenu(int p) { return FanOut(*this, "OnPlayerExitedMenu", Rule::kLast, {N(p)}); }
cell FilterScripts::OnPlayerSelectedMenuRow(int p, int row) {
  return FanOut(*this, "OnPlayerSelectedMenuRow", Rule::kLast, {N(p), N(row)});
}
cell FilterScripts::OnVehicleRespray(int v, int c1, int c2) {
  return FanOut(*this, "OnVehicleRespray", Rule::kLastDefaultTrue, {N(v), N(c1), N(c2)});
}
cell FilterScripts::OnVehiclePaintjob(int v, int pj) {
  return FanOut(*this, "OnVehiclePaintjob", Rule::kLastDefaultTrue, {N(v), N(pj)});
}
cell FilterScripts::OnVehicleMod(int v, int comp) {
  return FanOut(*this, "OnVehicleMod", Rule::kAllNonZero, {N(v), N(comp)});
}
