// The server process: the shell's start-up and main loop, with the server
// core plugged into its steps.
#include "game/core_hooks.h"
#include "natives/natives.h"
#include "script/core_link.h"
#include "shell/process.h"

int main() {
  // Every script gets the server's native table after the machine's modules.
  GetScriptInstanceHooks().RegisterNatives = RegisterScriptNatives;
  ServerHooks hooks{};
  hooks.CreateCore = CreateCore;
  hooks.InitCore = InitCore;
  hooks.Process = ProcessCore;
  hooks.EndGameMode = EndGameMode;
  hooks.DestroyCore = DestroyCore;
  return RunServer(hooks);
}
