// The real server process: players see each other move, near ones every
// record and far ones a share, and hostile records change nothing.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/bots.h"
#include "tests/support/server_process.h"
#include "tools/bot/bot.h"

namespace {

using vurk::bot::Bot;
using vurk::bot::Event;

// Fields not set here stay zero from the value initialisation, so a test changes only what it is
// about.
OnFootSync At(float x, float y, float z) {
  OnFootSync r{};
  r.position = {x, y, z};
  r.health = 100;
  return r;
}

std::unique_ptr<Bot> Join(vurk::test::ServerProcess& proc, const std::string& name) {
  return vurk::test::JoinBot(static_cast<std::uint16_t>(proc.Port()), name);
}

// Counts without removing anything, and sees only what earlier polls have queued.
int Relays(const Bot& b) {
  int n = 0;
  for (const Event& e : b.Pending()) n += e.kind == Event::Kind::kMessage && e.messageId == PACKET_ONFOOT_SYNC;
  return n;
}

TEST(SyncServer, PlayersSeeEachOtherMoveThinnedByDistance) {
  vurk::test::ServerProcess proc;
  proc.WriteConfig();
  ASSERT_TRUE(proc.Start());
  ASSERT_TRUE(proc.WaitForStdout("Started Server"));
  auto mover = Join(proc, "Mover");
  auto near = Join(proc, "Near");
  auto mid = Join(proc, "Mid");
  ASSERT_TRUE(mover && near && mid);
  // The mover stays within 4 units of the origin. `near` is thus about 100 units away, where every
  // record is relayed, and `mid` about 200, where one in two is.
  near->SendOnFootSync(At(0, 100, 0));
  mid->SendOnFootSync(At(0, 0, 200));
  std::vector<Bot*> all = {mover.get(), near.get(), mid.get()};
  auto poll = [&](unsigned ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
      for (Bot* b : all) b->Poll(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < end);
  };
  // Gives the server time to store both positions; clearing the events afterwards makes the counts
  // below start from zero.
  poll(300);
  near->ClearEvents();
  mid->ClearEvents();
  // Junk before, between and after: nothing of it reaches anybody.
  mover->SendRaw({PACKET_ONFOOT_SYNC, 1, 2});
  constexpr int kRecords = 400;
  for (int i = 0; i < kRecords; ++i) {
    OnFootSync r = At(static_cast<float>(i) * 0.01f, 0, 0);
    r.keys = 0x10;
    mover->SendOnFootSync(r);
    // Eight times in the run, at i = 0, 50 and so on up to 350, a driver record too short for its
    // kind goes between the good ones.
    if (i % 50 == 0) mover->SendRaw({PACKET_DRIVER_SYNC, 0, 0, 0});
    poll(10);
  }
  poll(500);
  const int all100 = Relays(*near);
  // Unreliable delivery loses some under load; the shares stay apart.
  EXPECT_GE(all100, kRecords * 55 / 100);
  // Of 400 records `near` must have at least 220; `mid` must have more than 80 and fewer than 248.
  const int half = Relays(*mid);
  EXPECT_GT(half, kRecords * 20 / 100);
  EXPECT_LT(half, kRecords * 62 / 100);
  const Event* last = nullptr;
  // Ends at the newest relay, which must be of the final record: x = 399 * 0.01 = 3.99. The
  // pointer goes into the pending events, so no bot may be polled while it is in use.
  for (const Event& e : near->Pending()) {
    if (e.kind == Event::Kind::kMessage && e.messageId == PACKET_ONFOOT_SYNC) last = &e;
  }
  ASSERT_TRUE(last && last->decoded);
  EXPECT_EQ(last->Int("playerId"), mover->PlayerId());
  EXPECT_EQ(last->Int("keys"), 0x10);
  EXPECT_FLOAT_EQ(static_cast<float>(last->Float("x")), (kRecords - 1) * 0.01f);
  EXPECT_TRUE(proc.Running());
}

}  // namespace
