#include "script/calls.h"

#include <unordered_map>
#include <vector>

#include "script/core_link.h"
#include "script/loader.h"

namespace {

struct CallState {
  int depth = 0;
  bool waiting = false;  // its request waits for every call to have returned
  void (*run)(AMX*, void*) = nullptr;
  void* context = nullptr;
};

// Instances on the call chain, or with a request waiting for their return.
// Reached only under the server lock, like everything that runs scripts.
std::unordered_map<AMX*, CallState>& States() {
  static std::unordered_map<AMX*, CallState> states;
  return states;
}

// Instances whose request waits for the chain to unwind; an entry whose
// request was cancelled or has run meanwhile is skipped.
std::vector<AMX*>& Waiting() {
  static std::vector<AMX*> waiting;
  return waiting;
}

int g_nesting = 0;

void RunRequest(std::unordered_map<AMX*, CallState>::iterator it) {
  AMX* amx = it->first;
  auto run = it->second.run;
  void* context = it->second.context;
  States().erase(it);
  run(amx, context);
}

void RunWaiting() {
  while (!Waiting().empty()) {
    std::vector<AMX*> due;
    due.swap(Waiting());
    for (AMX* amx : due) {
      auto it = States().find(amx);
      if (it != States().end() && it->second.waiting && it->second.run && it->second.depth == 0) RunRequest(it);
    }
  }
}

}  // namespace

ScriptCall::ScriptCall(AMX* amx, By by) : amx_(amx), by_(by) {
  ++States()[amx].depth;
  ++g_nesting;
}

ScriptCall::~ScriptCall() {
  --g_nesting;
  auto& states = States();
  auto it = states.find(amx_);
  if (it != states.end() && --it->second.depth == 0) {
    if (!it->second.run) {
      states.erase(it);
    } else if (by_ == By::kPlugin && g_nesting > 0) {
      it->second.waiting = true;
      Waiting().push_back(amx_);
    } else {
      RunRequest(it);
    }
  }
  if (g_nesting == 0) RunWaiting();
}

bool ScriptCallNestingFull() { return g_nesting >= kMaxScriptCallNesting; }

int ScriptCallDepth(AMX* amx) {
  auto& states = States();
  auto it = states.find(amx);
  return it == states.end() ? 0 : it->second.depth;
}

void DeferUntilReturn(AMX* amx, void (*run)(AMX*, void*), void* context) {
  CallState& s = States()[amx];
  s.run = run;
  s.context = context;
}

void CancelDeferred(AMX* amx) {
  auto& states = States();
  auto it = states.find(amx);
  if (it == states.end()) return;
  it->second.run = nullptr;
  it->second.context = nullptr;
  if (it->second.depth == 0) states.erase(it);
}

bool HasDeferred(AMX* amx) {
  auto& states = States();
  auto it = states.find(amx);
  return it != states.end() && it->second.run != nullptr;
}

bool CallScriptPublic(AMX* amx, const char* name, const ScriptArg* args, std::size_t count, cell* result,
                      char* copyBack, std::size_t copyBackSize) {
  if (!amx || !amx->base) return false;
  int index = 0;
  if (amx_FindPublic(amx, name, &index) != AMX_ERR_NONE) return false;
  if (ScriptCallNestingFull()) return false;
  ScriptCall guard(amx);
  // Last argument first. A failed push makes the machine drop what was pushed
  // before, so the script is skipped without leaving cells for the next call.
  cell firstText = -1;   // heap address of the first text pushed (lowest)
  cell lastText = -1;    // heap address of the last argument when it is a text
  for (std::size_t i = count; i-- > 0;) {
    if (args[i].text) {
      cell address = 0;
      if (amx_PushString(amx, &address, nullptr, args[i].text, 0, 0) != AMX_ERR_NONE) {
        if (firstText >= 0) amx_Release(amx, firstText);
        return false;
      }
      if (firstText < 0) firstText = address;
      if (i + 1 == count) lastText = address;
    } else if (amx_Push(amx, args[i].value) != AMX_ERR_NONE) {
      if (firstText >= 0) amx_Release(amx, firstText);
      return false;
    }
  }
  amx_Exec(amx, result, index);
  if (copyBack && copyBackSize > 0 && lastText >= 0) {
    cell* phys = nullptr;
    if (amx_GetAddr(amx, lastText, &phys) == AMX_ERR_NONE && phys) amx_GetString(copyBack, phys, 0, copyBackSize);
  }
  if (firstText >= 0) amx_Release(amx, firstText);
  return true;
}

void PrepareScriptInstance(AMX* amx) {
  amx_CoreInit(amx);
  amx_FloatInit(amx);
  amx_StringInit(amx);
  amx_FileInit(amx);
  amx_TimeInit(amx);
  const ScriptInstanceHooks& hooks = GetScriptInstanceHooks();
  if (hooks.RegisterNatives) hooks.RegisterNatives(amx);
  if (hooks.AmxLoad) hooks.AmxLoad(amx);
}

void ReleaseScriptInstance(AMX* amx) {
  FreeScript(amx);
  const ScriptInstanceHooks& hooks = GetScriptInstanceHooks();
  if (hooks.AmxUnload) hooks.AmxUnload(amx);
  amx_TimeCleanup(amx);
  amx_FileCleanup(amx);
  amx_StringCleanup(amx);
  amx_FloatCleanup(amx);
  amx_CoreCleanup(amx);
}
