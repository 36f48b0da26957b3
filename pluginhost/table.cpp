// The API table's functions that reach the server core. They run on whatever
// thread the plugin calls them from, so they take the server lock before they
// touch the core, and answer 0 or null while no core exists.
#include <mutex>

#include "game/netgame.h"
#include "pluginhost/plugins.h"
#include "script/filterscripts.h"
#include "script/gamemode.h"
#include "shell/console.h"
#include "shell/process.h"

namespace {
using Lock = std::lock_guard<std::recursive_mutex>;
}  // namespace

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
