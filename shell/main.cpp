// The server process: the shell's start-up and main loop, with the server
// core plugged into its steps.
#include "game/core_hooks.h"
#include "game/netgame.h"
#include "natives/natives.h"
#include "query/query.h"
#include "script/core_link.h"
#include "shell/process.h"

int main() {
  // Every script gets the server's native table after the machine's modules.
  GetScriptInstanceHooks().RegisterNatives = RegisterScriptNatives;
  // Queries and the remote console are answered from the peer's first datagram.
  SetQueryDatagramHook(HandleQueryDatagram);
  InstallRemoteConsole();
  ServerHooks hooks{};
  hooks.CreateCore = CreateCore;
  hooks.InitCore = InitCore;
  hooks.Process = ProcessCore;
  hooks.EndGameMode = EndGameMode;
  hooks.DestroyCore = DestroyCore;
  return RunServer(hooks);
}
