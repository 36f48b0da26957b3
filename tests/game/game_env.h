// End-to-end fixture for the game protocol: the real server in a scratch
// directory and bots that join it over loopback.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/server_process.h"
#include "tools/bot/bot.h"

namespace game_test {

using vurk::bot::Bot;
using vurk::bot::Event;

inline constexpr unsigned kWait = 5000;    // for what must come
inline constexpr unsigned kQuiet = 400;    // for what must not

// A game mode that logs "gm NAME init" when it starts, has two classes
// (0: team 2, skin 7 at (1, 2, 3) facing 90 with weapon 24 and 50 rounds;
// 1: no team, skin 1) and runs every command a player sends, without its
// '/', as a console line. A chat radius above 0 limits chat to it.
std::string TestGameModeSource(const std::string& name, float chatRadius = 0.0f);
void WriteTestGameMode(const vurk::test::ServerProcess& proc, const std::string& name, float chatRadius = 0.0f);

class GameServer {
 public:
  // Stops a server still running and expects it to end cleanly: status 0
  // (under the sanitizers that also means nothing leaked).
  ~GameServer();

  vurk::test::ServerProcess proc;

  // WriteConfig(lines), start, wait for the start line.
  bool Start(const std::string& lines = "");
  std::uint16_t Port() const { return static_cast<std::uint16_t>(proc.Port()); }
  // A bot with a connection but no join.
  std::unique_ptr<Bot> Connect();
  // A bot that joined and got RPC_InitGame; null otherwise.
  std::unique_ptr<Bot> Join(const std::string& name);
};

// Waits for an RPC at one bot while the others are kept serviced (a bot left
// alone for ten seconds times out).
std::optional<Event> WaitRpcServing(Bot& bot, std::initializer_list<Bot*> others, const std::string& rpc,
                                    unsigned timeoutMs);

// The log shows the text (count times) within the usual wait.
bool LogHas(const vurk::test::ServerProcess& proc, const std::string& text, std::size_t count = 1);

}  // namespace game_test
