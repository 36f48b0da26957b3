/*
 * Extracts remote console commands from raw packet bytes and examines their text.
 * ReadRconCommandText cuts a bounded string out of a packet; LoginPassword and MaskedRconCommand
 * work on command text, splitting it with NextWord, whose position moves on from word to word. No
 * state is kept between calls.
 */
#include "game/admin.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace {

// The blank-separated word that starts at or after `pos`; `pos` moves past it.
std::string NextWord(const std::string& text, std::size_t& pos) {
  pos = text.find_first_not_of(' ', pos);
  if (pos == std::string::npos) {
    pos = text.size();
    return std::string();
  }
  const std::size_t end = std::min(text.find(' ', pos), text.size());
  std::string word = text.substr(pos, end - pos);
  pos = end;
  return word;
}

bool EqualsNoCase(const std::string& word, const char* name) { return strcasecmp(word.c_str(), name) == 0; }

}  // namespace

std::optional<std::string> ReadRconCommandText(const std::uint8_t* data, std::size_t length, unsigned offset) {
  // One skipped byte and a four-byte little-endian length must follow the offset: at offset 0,
  // five bytes give an empty string, four give nullopt.
  if (!data || length < static_cast<std::size_t>(offset) + 5) return std::nullopt;
  const std::uint8_t* field = data + offset + 1;
  const std::uint32_t claimed = static_cast<std::uint32_t>(field[0]) | (static_cast<std::uint32_t>(field[1]) << 8) |
                                (static_cast<std::uint32_t>(field[2]) << 16) |
                                (static_cast<std::uint32_t>(field[3]) << 24);
  const std::size_t present = length - offset - 5;
  // The claimed length is only an upper bound: claiming 1000 with 12 bytes present reads at most
  // 12.
  const std::size_t n = std::min({static_cast<std::size_t>(claimed), present, kMaxRconCommandLength});
  const auto* text = reinterpret_cast<const char*>(field + 4);
  return std::string(text, strnlen(text, n));
}

std::optional<std::string> LoginPassword(const std::string& text) {
  std::size_t pos = 0;
  if (!EqualsNoCase(NextWord(text, pos), "login")) return std::nullopt;
  std::string password = NextWord(text, pos);
  if (password.empty()) return std::nullopt;
  return password;
}

std::string MaskedRconCommand(const std::string& text) {
  std::size_t pos = 0;
  const std::string first = NextWord(text, pos);
  const bool secret = EqualsNoCase(first, "rcon_password") || EqualsNoCase(first, "password") ||
                      EqualsNoCase(first, "login");
  // A secret command without an argument comes back unchanged, as there is nothing to hide.
  if (!secret || NextWord(text, pos).empty()) return text;
  return first + " ********";
}
