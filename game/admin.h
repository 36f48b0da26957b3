// In-game administration: PACKET_RCON_COMMAND, through which a player logs in
// with the RCON password and then runs console lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// Failed logins after which the player is kicked (the reply warns of it).
inline constexpr unsigned kMaxFailedRconLogins = 3;
inline constexpr std::size_t kMaxRconCommandLength = 255;

// The text of a PACKET_RCON_COMMAND whose identifier sits at `offset`: at most the
// bytes that follow the length field and kMaxRconCommandLength, up to the
// first zero byte. nullopt when the message ends inside its length field.
std::optional<std::string> ReadRconCommandText(const std::uint8_t* data, std::size_t length, unsigned offset);

// For a text whose first blank-separated word is "login" in any case and
// which has a second word: that word. nullopt otherwise.
std::optional<std::string> LoginPassword(const std::string& text);

// The command as the log shows it: the value of a `rcon_password` or
// `password` line, and the password of a login, as "********".
std::string MaskedRconCommand(const std::string& text);
