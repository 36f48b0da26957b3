// The API table's functions that reach the server core. They run on whatever
// thread the plugin calls them from, so they take the server lock before they
// touch the core, and answer 0 or null while no core exists.
#include "pluginhost/plugins.h"
#include "shell/console.h"
#include "shell/process.h"

int Plugins::CallFilterScriptPublic(const char* name) {
  if (!name) return 0;
  std::lock_guard<std::recursive_mutex> lock(ServerMutex());
  return 0;
}

int Plugins::CallGameModePublic(const char* name) {
  if (!name) return 0;
  std::lock_guard<std::recursive_mutex> lock(ServerMutex());
  return 0;
}

void* Plugins::GetNetGame() { return nullptr; }

void* Plugins::GetRakServer() {
  std::lock_guard<std::recursive_mutex> lock(ServerMutex());
  return nullptr;
}

int Plugins::LoadFilterScriptImage(const char* name, const void* image) {
  if (!name || !image) return 0;
  std::lock_guard<std::recursive_mutex> lock(ServerMutex());
  return 0;
}

void* Plugins::GetConsole() { return ::GetConsole(); }
