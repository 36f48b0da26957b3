// The API table's functions that reach the server core or its scripts. They
// run on whatever thread the plugin calls them from, so they take the server
// lock before they touch either, and answer 0 or null while no core exists.
#include <cstdint>
#include <mutex>

#include "game/netgame.h"
#include "pluginhost/plugins.h"
#include "script/calls.h"
#include "script/filterscripts.h"
#include "script/gamemode.h"
#include "shell/console.h"
#include "shell/process.h"

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// A call refused before it starts leaves the instance as the machine leaves
// one it refuses: what was pushed for it is dropped (heap the plugin took
// stays for its amx_Release), so no cell is taken for an argument of a later call.
void DropPushes(AMX* amx) {
  if (!amx) return;
  const std::int64_t top = std::int64_t{amx->stk} + std::int64_t{amx->paramcount} * std::int64_t{sizeof(cell)};
  if (amx->paramcount > 0 && top <= amx->stp) amx->stk = static_cast<cell>(top);
  amx->paramcount = 0;
}

}  // namespace

int Plugins::Exec(AMX* amx, cell* retval, int index) {
  Lock lock(ServerMutex());
  if (ScriptCallNestingFull()) {
    DropPushes(amx);
    return AMX_ERR_STACKERR;
  }
  ScriptCall call(amx, ScriptCall::By::kPlugin);
  return amx_Exec(amx, retval, index);
}

int Plugins::CallFilterScriptPublic(const char* name) {
  if (!name) return 0;
  Lock lock(ServerMutex());
  NetGame* core = ::GetNetGame();
  FilterScripts* scripts = core ? core->GetFilterScripts() : nullptr;
  return scripts ? scripts->CallPublic(name) : 0;
}

int Plugins::CallGameModePublic(const char* name) {
  if (!name) return 0;
  Lock lock(ServerMutex());
  NetGame* core = ::GetNetGame();
  GameMode* gameMode = core ? core->GetGameMode() : nullptr;
  return gameMode ? gameMode->CallPublic(name) : 0;
}

void* Plugins::GetNetGame() { return ::GetNetGame(); }

void* Plugins::GetRakServer() {
  Lock lock(ServerMutex());
  NetGame* core = ::GetNetGame();
  return core ? core->GetRakServer() : nullptr;
}

int Plugins::LoadFilterScriptImage(const char* name, const void* image) {
  if (!name || !image) return 0;
  Lock lock(ServerMutex());
  NetGame* core = ::GetNetGame();
  FilterScripts* scripts = core ? core->GetFilterScripts() : nullptr;
  return scripts && scripts->LoadFilterScriptFromMemory(name, image) ? 1 : 0;
}

void* Plugins::GetConsole() { return ::GetConsole(); }
