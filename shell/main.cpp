// The server process: the shell's start-up and main loop, with the plugin set
// and the server core plugged into its steps.
#include "anticheat/kvxauth_core.h"
#include "game/core_hooks.h"
#include "game/netgame.h"
#include "natives/natives.h"
#include "pluginhost/plugins.h"
#include "query/query.h"
#include "script/core_link.h"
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

void TellPluginsLoaded(AMX* amx) {
  if (Plugins* plugins = GetPlugins()) plugins->CallAmxLoad(amx);
}

void TellPluginsUnloaded(AMX* amx) {
  if (Plugins* plugins = GetPlugins()) plugins->CallAmxUnload(amx);
}

}  // namespace

int main() {
  InstallKvxAuth();
  // Every script gets the server's native table after the machine's modules,
  // then the plugins see it (and may bind natives of their own).
  ScriptInstanceHooks& scripts = GetScriptInstanceHooks();
  scripts.RegisterNatives = RegisterScriptNatives;
  scripts.AmxLoad = TellPluginsLoaded;
  scripts.AmxUnload = TellPluginsUnloaded;

  // Queries and the remote console are answered from the peer's first datagram.
  SetQueryDatagramHook(HandleQueryDatagram);
  InstallRemoteConsole();
  ServerHooks hooks{};
  hooks.LoadPlugins = LoadPlugins;
  hooks.CreateCore = CreateCore;
  hooks.InitCore = InitCore;
  hooks.Process = [] {
    ProcessCore();
    ReportRemoteConsoleDrops();
  };
  hooks.EndGameMode = EndGameMode;
  hooks.DestroyCore = DestroyCore;
  hooks.UnloadPlugins = UnloadPlugins;
  return RunServer(hooks);
}
