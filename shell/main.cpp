// The server process: the shell's start-up and main loop, with the server
// core plugged into its steps.
#include "game/core_hooks.h"
#include "shell/process.h"

int main() {
  ServerHooks hooks{};
  hooks.CreateCore = CreateCore;
  hooks.InitCore = InitCore;
  hooks.Process = ProcessCore;
  hooks.EndGameMode = EndGameMode;
  hooks.DestroyCore = DestroyCore;
  return RunServer(hooks);
}
