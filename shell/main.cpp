// The server process. Later layers (plugins, server core) plug in through the
// hook set; until they exist the loop runs without them.
#include "shell/process.h"

int main() {
  const ServerHooks hooks{};
  return RunServer(hooks);
}
