// The server process. Later layers (plugins, server core) plug in through the
// hook set; until they exist the loop runs without them.
#include "pluginhost/plugins.h"
#include "shell/process.h"

namespace {

Plugins* gPluginSet = nullptr;

void LoadPlugins() {
  gPluginSet = new Plugins;
  SetPlugins(gPluginSet);
  gPluginSet->LoadFromList("plugins");
}

void UnloadPlugins() {
  SetPlugins(nullptr);
  delete gPluginSet;
  gPluginSet = nullptr;
}

}  // namespace

int main() {
  ServerHooks hooks{};
  hooks.LoadPlugins = LoadPlugins;
  hooks.UnloadPlugins = UnloadPlugins;
  return RunServer(hooks);
}
