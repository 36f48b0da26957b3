// The password guards: the one the join password and in-game RCON share, the
// remote console's own, their window, block, log lines and bounded table.
#include "shell/login_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/log.h"

namespace {

constexpr std::uint32_t kA = 0x0403020Au;  // 10.2.3.4 as received
constexpr std::uint32_t kB = 0x0503020Au;  // 10.2.3.5
constexpr const char* kBlockLine = "Password attempts from 10.2.3.4 are refused for 60 seconds after 5 failures.";
constexpr const char* kRemoteBlockLine =
    "Remote console attempts from 10.2.3.4 are dropped for 60 seconds after 5 failures.";

std::atomic<std::uint32_t> gNow{0};

// The process-wide guard on a clock of the test's, with the log collected.
class ProcessGuard : public testing::Test {
 protected:
  void SetUp() override {
    gNow = 0xFFFF0000u;  // the 32-bit clock wraps during the tests
    SetGuardClock([] { return gNow.load(); });
    ResetLoginGuard();
    ResetRemoteConsoleGuard();
    SetLogSink(Collect, this);
  }
  void TearDown() override {
    SetLogSink(nullptr, nullptr);
    SetGuardClock(nullptr);
    ResetLoginGuard();
    ResetRemoteConsoleGuard();
  }
  static void Collect(void* self, const char* line) { static_cast<ProcessGuard*>(self)->lines_.emplace_back(line); }
  void Fail(std::uint32_t address, int times = 1) {
    for (int i = 0; i < times; ++i) RecordFailedLogin(address);
  }

  std::vector<std::string> lines_;  // written under the log lock, read after
};

TEST_F(ProcessGuard, FifthFailureWithinAMinuteBlocksForAMinute) {
  // Four failures, a second apart: the next attempt is still compared.
  for (int i = 0; i < 4; ++i, gNow += 1000) Fail(kA);
  EXPECT_FALSE(IsLoginBlocked(kA));
  EXPECT_TRUE(lines_.empty());
  // The fifth starts the block, with one line naming the address.
  const std::uint32_t start = gNow;
  Fail(kA);
  EXPECT_EQ(lines_, std::vector<std::string>{kBlockLine});
  EXPECT_TRUE(IsLoginBlocked(kA));
  EXPECT_FALSE(IsLoginBlocked(kB));
  // Failures that slip in during the block (compared before it began) neither
  // log again nor make it longer.
  gNow = start + 30000;
  Fail(kA, 5);
  EXPECT_EQ(lines_.size(), 1u);
  gNow = start + 59999;
  EXPECT_TRUE(IsLoginBlocked(kA));
  // It ends 60 s after it began, and the address starts afresh.
  gNow = start + 60000;
  EXPECT_FALSE(IsLoginBlocked(kA));
  Fail(kA, 4);
  EXPECT_FALSE(IsLoginBlocked(kA));
  Fail(kA);
  EXPECT_TRUE(IsLoginBlocked(kA));
  EXPECT_EQ(lines_, (std::vector<std::string>{kBlockLine, kBlockLine}));
}

TEST_F(ProcessGuard, OnlyFailuresOfTheLastMinuteCount) {
  // Spread over more than 60 s, any number of failures never blocks.
  for (int i = 0; i < 20; ++i, gNow += 15001) Fail(kA);
  EXPECT_FALSE(IsLoginBlocked(kA));
  // Five within 60 s block, the older ones having left the window.
  gNow += 60000;
  Fail(kA, 4);
  gNow += 59999;
  Fail(kA);
  EXPECT_TRUE(IsLoginBlocked(kA));
  EXPECT_EQ(lines_, std::vector<std::string>{kBlockLine});

  // A failure after the block has ended is the first of a fresh count.
  gNow += 60000;
  Fail(kA);
  EXPECT_FALSE(IsLoginBlocked(kA));
}

TEST_F(ProcessGuard, ThreadsShareOneCount) {
  // The update thread (join password) and the main thread
  // (in-game login) count into the same entry: one block, one line.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        RecordFailedLogin(kA);
        RecordFailedLogin(0x0A000000u + static_cast<std::uint32_t>(i));  // other addresses grow the table
        IsLoginBlocked(kA);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(IsLoginBlocked(kA));
  EXPECT_EQ(std::count(lines_.begin(), lines_.end(), kBlockLine), 1);
}

// Remote-console sources can be forged: their failures drop that address's
// remote-console attempts for a minute and never block its joins or in-game
// logins. A block of those does drop its remote-console attempts.
TEST_F(ProcessGuard, RemoteConsoleFailuresBlockOnlyTheRemoteConsole) {
  for (int i = 0; i < 4; ++i, gNow += 1000) RecordFailedRemoteConsole(kA);
  EXPECT_FALSE(IsRemoteConsoleBlocked(kA));
  const std::uint32_t start = gNow;
  RecordFailedRemoteConsole(kA);
  EXPECT_EQ(lines_, std::vector<std::string>{kRemoteBlockLine});
  EXPECT_TRUE(IsRemoteConsoleBlocked(kA));
  EXPECT_FALSE(IsRemoteConsoleBlocked(kB));
  EXPECT_FALSE(IsLoginBlocked(kA));
  // Nor do they lend the kit's count anything: four of its own still leave it open.
  Fail(kA, 4);
  EXPECT_FALSE(IsLoginBlocked(kA));
  gNow = start + 59999;
  EXPECT_TRUE(IsRemoteConsoleBlocked(kA));
  gNow = start + 60000;
  EXPECT_FALSE(IsRemoteConsoleBlocked(kA));

  Fail(kB, 5);
  EXPECT_TRUE(IsLoginBlocked(kB));
  EXPECT_TRUE(IsRemoteConsoleBlocked(kB));
  EXPECT_EQ(lines_.size(), 2u);
}

TEST(LoginGuardTest, BoundedTableUnderForgedAddresses) {
  // A flood of forged senders cannot grow the table past its bound, and a
  // blocked address outlives the unblocked ones.
  LoginGuard guard;
  for (std::uint32_t i = 0; i < 5; ++i) guard.RecordFailure(8, 10 + i);
  for (std::uint32_t i = 0; i < LoginGuard::kMaxTracked + 100; ++i) guard.RecordFailure(1000 + i, 20);
  EXPECT_LE(guard.Tracked(), LoginGuard::kMaxTracked);
  EXPECT_TRUE(guard.IsBlocked(8, 30));

  // A full table makes room for many senders at once, not for one per
  // datagram, and drops those seen longest ago: a sender seen last still
  // has its failures counted.
  LoginGuard full;
  constexpr std::size_t kMax = LoginGuard::kMaxTracked;
  for (std::uint32_t i = 0; i < kMax - 1; ++i) full.RecordFailure(1000 + i, i / 1024);
  for (std::uint32_t i = 0; i < 4; ++i) full.RecordFailure(9, 100);
  ASSERT_EQ(full.Tracked(), kMax);
  full.RecordFailure(5, 100);
  EXPECT_LE(full.Tracked(), kMax - kMax / 16 + 1);
  EXPECT_TRUE(full.RecordFailure(9, 101));

  // An ended block no longer counts: it goes before any entry that does.
  LoginGuard stale;
  for (std::uint32_t i = 0; i < 5; ++i) stale.RecordFailure(7, i);
  for (std::uint32_t i = 0; i < kMax - 1; ++i) stale.RecordFailure(1000 + i, LoginGuard::kBlockMs);
  ASSERT_EQ(stale.Tracked(), kMax);
  stale.RecordFailure(6, LoginGuard::kBlockMs + 4);
  EXPECT_EQ(stale.Tracked(), kMax);
}

}  // namespace
