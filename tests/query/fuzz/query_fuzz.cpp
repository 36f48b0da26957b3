// Fuzz target over the query datagram handler and the text of message 86.
// The first byte chooses: even, the rest is a datagram for the hook; odd, the
// rest is a message 86 whose identifier sits at offset (byte >> 1) % 8.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "game/admin.h"
#include "query/query.h"
#include "shell/console.h"
#include "shell/links.h"
#include "shell/process.h"

namespace {

struct World {
  Console console;
  ServerCells cells;
  CoreLink link{};
  int socket = -1;

  World() {
    // Console lines reached through a good password may write files.
    static char dir[] = "/tmp/vurk-query-fuzz-XXXXXX";
    if (mkdtemp(dir) && chdir(dir) == 0) {
      std::atexit([] { std::filesystem::remove_all(dir); });
    }
    SetConsole(&console);
    RegisterServerVariables(console, cells);
    console.Execute("rcon_password Secret");
    console.RefuseRconPlaceholder();
    FinishServerVariables(console);
    link.IsPlayerConnected = [](std::uint8_t id) { return id % 3 == 0; };
    link.GetPlayerName = [](std::uint8_t id) { return std::string(id % 40, 'n'); };
    link.GetPlayerScore = [](std::uint8_t id) { return static_cast<std::int32_t>(id) - 100; };
    link.GetPlayerPing = [](std::uint8_t id) { return id % 2 ? -1 : id; };
    SetCoreLink(&link);
    InstallRemoteConsole();
    // Replies go to the discard port of loopback: built and sent, never read.
    socket = ::socket(AF_INET, SOCK_DGRAM, 0);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  if (size == 0) return 0;
  const std::uint8_t* body = data + 1;
  const std::size_t n = size - 1;
  if ((data[0] & 1) == 0) {
    HandleQueryDatagram(0x0100007F, 9, body, static_cast<int>(n), world.socket);
  } else if (const auto text = ReadRconCommandText(body, n, (data[0] >> 1) % 8)) {
    if (text->size() > kMaxRconCommandLength) abort();
    LoginPassword(*text);
    MaskedRconCommand(*text);
  }
  ExitRequested.store(0);
  GameModeChangePending.store(0);
  return 0;
}
