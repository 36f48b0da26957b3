// PACKET_RCON_COMMAND: reading its text, the login words and the logged form.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "game/admin.h"
#include "game/messages.h"
#include "game/sync.h"

namespace {

// Builds offset prefix bytes, the message id, claimed as four little-endian bytes, then the text.
// The claimed length is independent of the real one, so a test can make it lie.
std::vector<std::uint8_t> Message(std::uint32_t claimed, const std::string& text, unsigned offset = 0) {
  std::vector<std::uint8_t> m(offset, 0);
  if (offset) m[0] = 26;  // time-stamp marker
  m.push_back(PACKET_RCON_COMMAND);
  for (int shift = 0; shift < 32; shift += 8) m.push_back(static_cast<std::uint8_t>(claimed >> shift));
  m.insert(m.end(), text.begin(), text.end());
  return m;
}

// The text is the shortest of the claimed length, the bytes present and 255, cut at the first zero
// byte. An incomplete length field gives nullopt, while a complete one with no text gives an empty
// string. In the last case, 14 bytes read from offset 10 leave four, one short of id and length.
TEST(InGameRconText, LengthFieldNeverReachesPastTheMessage) {
  struct Case {
    std::vector<std::uint8_t> message;
    unsigned offset;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {Message(5, "login"), 0, "login"},
      {Message(3, "login"), 0, "log"},
      {Message(100, "abc"), 0, "abc"},
      {Message(0xFFFFFFFFu, "abc"), 0, "abc"},
      {Message(0xFFFFFFFFu, ""), 0, ""},
      {Message(6, std::string("ab\0cd", 5)), 0, "ab"},
      {Message(300, std::string(300, 'q')), 0, std::string(255, 'q')},
      {Message(4, "echo", 5), 5, "echo"},
      {{PACKET_RCON_COMMAND, 1, 0, 0}, 0, std::nullopt},
      {{PACKET_RCON_COMMAND}, 0, std::nullopt},
      {Message(4, "echo", 5), 10, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadRconCommandText(c.message.data(), c.message.size(), c.offset), c.text) << c.message.size();
  }
  EXPECT_EQ(ReadRconCommandText(nullptr, 0, 0), std::nullopt);
}

// Only a first word equal to "login" in any case counts, and the password is the next word alone;
// blanks around them are skipped.
TEST(InGameRconText, LoginWords) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"login pw", "pw"},          {"LOGIN pw", "pw"},   {"LoGiN  pw extra words", "pw"},
      {"  login pw", "pw"},        {"login", std::nullopt}, {"login   ", std::nullopt},
      {"logins pw", std::nullopt}, {"", std::nullopt},    {"echo login pw", std::nullopt},
      {"login\tpw", std::nullopt},  // a tab is part of the word
  };
  for (const auto& [text, password] : cases) EXPECT_EQ(LoginPassword(text), password) << text;
}

// The mask is eight asterisks whatever the secret's length, and it covers the whole rest of the
// line. The command keeps its case but loses leading blanks; without an argument the line stays
// unchanged.
TEST(InGameRconText, SecretsAreMaskedInTheLoggedForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"rcon_password newsecret", "rcon_password ********"},
      {"RCON_PASSWORD two words", "RCON_PASSWORD ********"},
      {"password joinme", "password ********"},
      {"  password joinme", "password ********"},
      {"login guess", "login ********"},
      {"rcon_password", "rcon_password"},
      {"password   ", "password   "},
      {"hostname My Server", "hostname My Server"},
      {"echo rcon_password x", "echo rcon_password x"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(MaskedRconCommand(text), shown) << text;
}

}  // namespace
