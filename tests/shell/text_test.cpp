/*
 * Pins down the text helpers, the file check and the millisecond clock with small inputs and known
 * results. The helpers that edit in place get writable arrays, while the file check works in a
 * scratch directory that is removed afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "shell/process.h"
#include "shell/text.h"
#include "tests/shell/shell_env.h"

namespace {

TEST(TextUtilities, NickCharacters) {
  const std::pair<const char*, bool> cases[] = {
      {"[VK]Player_01", false}, {"", false},      {"a b", true},    {"a-b", true},
      {"J\xC3\xBCrgen", true},  {"name%", true},  {"\x7F", true},   {"Zz09[]_", false},
  };
  for (const auto& [name, invalid] : cases) EXPECT_EQ(HasInvalidNickChars(name), invalid) << name;
}

// Each '%' becomes one '#', so "%%" gives "##" and the length stays the same.
TEST(TextUtilities, ReplacePercent) {
  char text[] = "100%% sure %s%";
  ReplacePercent(text);
  EXPECT_STREQ(text, "100## sure #s#");
}

TEST(TextUtilities, BlankControlCharacters) {
  char text[] = "a\nb\rc\td\x7f\x01\xc3\xa9 e";
  BlankControlCharacters(text);
  EXPECT_STREQ(text, "a b c d  \xc3\xa9 e");
}

TEST(TextUtilities, FindNoCase) {
  const char* header = "HTTP/1.0 200 OK\r\ncontent-length: 12\r\nContent-Length: 13\r\n";
  EXPECT_EQ(FindNoCase(header, "CONTENT-LENGTH:"), std::strstr(header, "content-length:"));
  EXPECT_EQ(FindNoCase("aaab", "aab"), static_cast<const char*>("aaab") + 1);
  EXPECT_EQ(FindNoCase("abc", ""), nullptr);
  EXPECT_EQ(FindNoCase("", "a"), nullptr);
  EXPECT_EQ(FindNoCase("ab", "abc"), nullptr);
  // Bytes with the high bit set are compared as they are.
  EXPECT_EQ(FindNoCase("x\xE4y", "\xC4"), nullptr);
  // Only the ASCII Y is folded here; the byte E4 has to match itself.
  EXPECT_NE(FindNoCase("x\xE4y", "\xE4Y"), nullptr);
}

// Being readable is what counts: a file that exists with mode 0 is expected to give false.
TEST(TextUtilities, FileExists) {
  const ScratchDir scratch;
  const std::string& dir = scratch.path();
  const std::string readable = dir + "/readable";
  const std::string locked = dir + "/locked";
  std::ofstream(readable) << "x";
  std::ofstream(locked) << "x";
  chmod(locked.c_str(), 0);
  EXPECT_TRUE(FileExists(readable.c_str()));
  EXPECT_FALSE(FileExists((dir + "/missing").c_str()));
  if (geteuid() != 0) {  // root reads anything
    EXPECT_FALSE(FileExists(locked.c_str()));
  }
}

TEST(Clock, TickCountFollowsMonotonicTime) {
  const auto start = std::chrono::steady_clock::now();
  const std::uint32_t before = TickCountMs();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const std::uint32_t after = TickCountMs();
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Holds across a wrap of the counter: from 0xFFFFFFF0 to 0x0000000E is still 30.
  const std::uint32_t elapsed = after - before;  // wrapping subtraction
  EXPECT_GE(elapsed, 29u);
  // The steady-clock span encloses both ticks. The extra 1 covers rounding: ticks at 0.9 and 31.0
  // ms read 0 and 31, while the 30.1 ms between them truncates to 30.
  EXPECT_LE(elapsed, static_cast<std::uint32_t>(waited.count()) + 1);
}

}  // namespace
