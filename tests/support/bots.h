// Bots for the end-to-end tests, on loopback. Header only, so fixtures that
// run the core in-process can use it without the server-process library.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "game/messages.h"
#include "tools/bot/bot.h"

namespace vurk::test {

// A bot with a connection but no join; null when the server did not accept it.
// It sends from localAddress when one is named (any 127.x.y.z).
inline std::unique_ptr<vurk::bot::Bot> ConnectBot(std::uint16_t port, const char* password = nullptr,
                                                  const char* localAddress = nullptr) {
  auto bot = std::make_unique<vurk::bot::Bot>();
  if (!bot->Connect("127.0.0.1", port, password, 5000, localAddress)) return nullptr;
  return bot;
}

// A bot that joined under `name` and got the world (RPC_InitGame); null otherwise.
inline std::unique_ptr<vurk::bot::Bot> JoinBot(std::uint16_t port, const std::string& name,
                                               const char* password = nullptr, const char* localAddress = nullptr) {
  auto bot = ConnectBot(port, password, localAddress);
  if (!bot) return nullptr;
  const auto reply = bot->JoinAndWait(name);
  if (!reply || reply->rpc != RPC_InitGame) return nullptr;
  return bot;
}

}  // namespace vurk::test
