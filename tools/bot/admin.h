// In-game administration for bots: PACKET_RCON_COMMAND (login and console lines)
// and the white client messages that answer it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/bot/bot.h"

namespace vurk::bot {

inline constexpr std::uint32_t kRconReplyColour = 0xFFFFFFFFu;

// PACKET_RCON_COMMAND with a length field of our choosing (it may lie about the text
// that follows), optionally behind the kit's time-stamp marker.
void SendRconRaw(Bot& bot, std::uint32_t claimedLength, const std::string& bytes, bool timestamped = false);

// "login PASSWORD"; the server's answer (a white RPC_ClientMessage), nullopt when none came.
std::optional<Event> RconLogin(Bot& bot, const std::string& password, unsigned timeoutMs = 5000);

// Sends a console line and collects the texts of the white client messages
// that arrive until none has come for quietMs.
std::vector<std::string> RconCommand(Bot& bot, const std::string& line, unsigned quietMs = 500);

}  // namespace vurk::bot
