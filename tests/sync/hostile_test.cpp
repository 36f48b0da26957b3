// Hostile and broken records: each is dropped without effect on anybody, or
// for a vehicle id of 0xFFFF costs the sender its connection.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "game/messages.h"
#include "tests/sync/sync_env.h"

namespace sync_test {
namespace {

// Builds the message by hand, the identifier and then the record's bytes as they lie in memory,
// because the bot's own send methods take only whole records. A negative `extra` cuts that many
// bytes off the end, a positive one appends that many of 0xAB: -1 leaves sizeof r bytes in all, 3
// gives sizeof r + 4.
template <class Record>
std::vector<std::uint8_t> Message(std::uint8_t id, const Record& r, int extra = 0) {
  std::vector<std::uint8_t> bytes(1 + sizeof r);
  bytes[0] = id;
  std::memcpy(bytes.data() + 1, &r, sizeof r);
  if (extra < 0) bytes.resize(bytes.size() - static_cast<std::size_t>(-extra));
  if (extra > 0) bytes.resize(bytes.size() + static_cast<std::size_t>(extra), 0xAB);
  return bytes;
}

// Puts the five bytes of a time stamp, identifier and four bytes of time, in front of the message.
// The argument is taken by value, so the caller's message stays as it was.
std::vector<std::uint8_t> Stamped(std::vector<std::uint8_t> m) {
  const std::uint8_t stamp[5] = {ID_TIMESTAMP, 1, 2, 3, 4};
  m.insert(m.begin(), stamp, stamp + 5);
  return m;
}

TEST(Hostile, BadRecordsAreDroppedWithoutEffect) {
  LiveCore core;
  auto a = core.Join("Alpha");
  auto b = core.Join("Bravo");
  auto unjoined = core.Connect();
  ASSERT_TRUE(a && b && unjoined);
  // Fixes a known starting point: Alpha is on foot at (1, 2, 3), and the relay proves that the
  // server has stored it. The checks after the bad records compare with this.
  ASSERT_TRUE(SendUntilRelayed(*a, *b, PACKET_ONFOOT_SYNC, [&] { a->SendOnFootSync(OnFootAt(1, 2, 3)); }));
  const float nan = std::nanf("");
  const float inf = INFINITY;

  // The driver variants below are copies of this record with a single field spoiled, so a drop can
  // only be due to that field. Unspoiled, it serves for the truncated and oversized messages and
  // for the connection that never joined.
  DriverSync good = {};
  good.vehicle = 5;
  good.vehicleHealth = 500.0f;
  DriverSync zeroVehicle = good, bigVehicle = good, bigTrailer = good, nanHealth = good, infPos = good;
  zeroVehicle.vehicle = 0;
  bigVehicle.vehicle = 700;
  bigTrailer.trailer = 700;
  nanHealth.vehicleHealth = nan;
  infPos.position.y = -inf;
  PassengerSync badPassenger{};
  badPassenger.vehicle = 1000;
  OnFootSync nanFoot = OnFootAt(nan, 0, 0);
  OnFootSync bigSurf = OnFootAt(0, 0, 0);
  bigSurf.surfVehicle = 800;
  SpectatorSync nanSpec{};
  nanSpec.position.z = nan;
  TrailerSync nanTrailer{};
  // An infinity here and a NaN in the spectator record above, so that both kinds of non-finite
  // number are tried on positions.
  nanTrailer.position.x = inf;

  const std::vector<std::vector<std::uint8_t>> bad = {
      Message(PACKET_ONFOOT_SYNC, OnFootAt(9, 9, 9), -1),   // truncated
      Message(PACKET_ONFOOT_SYNC, OnFootAt(9, 9, 9), 3),    // oversized
      Message(PACKET_DRIVER_SYNC, good, -20),
      Message(PACKET_DRIVER_SYNC, good, 1),
      Message(PACKET_PASSENGER_SYNC, badPassenger),
      Message(PACKET_DRIVER_SYNC, zeroVehicle),
      Message(PACKET_DRIVER_SYNC, bigVehicle),
      Message(PACKET_DRIVER_SYNC, bigTrailer),
      Message(PACKET_DRIVER_SYNC, nanHealth),
      Message(PACKET_DRIVER_SYNC, infPos),
      Message(PACKET_ONFOOT_SYNC, nanFoot),
      Message(PACKET_ONFOOT_SYNC, bigSurf),
      Message(PACKET_SPECTATOR_SYNC, nanSpec),
      Message(PACKET_AIM_SYNC, AimSync{}, -1),
      Message(PACKET_TRAILER_SYNC, nanTrailer),
      {PACKET_STATS_UPDATE, 1, 2, 3},                       // too short for money and ammunition
      {PACKET_ONFOOT_SYNC},
      {ID_TIMESTAMP, 1, 2, 3},                              // a stamp with nothing behind it
      {ID_TIMESTAMP, 1, 2, 3, 4},
      Stamped(Message(PACKET_ONFOOT_SYNC, OnFootAt(9, 9, 9), -5)),
      {87},                                                 // unused identifier
  };
  // Each message goes out twice, from a joined player and from a connection that has no player,
  // since neither may have an effect.
  for (const auto& m : bad) {
    a->SendRaw(m);
    unjoined->SendRaw(m);
  }
  // Even a well-formed record from a connection that never joined is nobody's.
  unjoined->SendRaw(Message(PACKET_ONFOOT_SYNC, OnFootAt(9, 9, 9)));
  unjoined->SendRaw(Message(PACKET_DRIVER_SYNC, good));
  std::vector<Bot*> all = {a.get(), b.get(), unjoined.get()};
  // The half second lets the server work through everything sent; the check after it then needs no
  // waiting time of its own.
  PollAll(all, 500);
  EXPECT_TRUE(b->NothingWithin([](const Event& e) { return e.kind == Event::Kind::kMessage; }, 0));
  // Any record that slipped through would show here: a driver record in the state or vehicle, an
  // on-foot record in x (9 or NaN instead of 1), the short stats message in the money.
  core.With([&](NetGame& g) {
    Player* p = core.PlayerAt(g, a->PlayerId());
    EXPECT_EQ(p->GetState(), kPlayerStateOnFoot);
    EXPECT_EQ(p->position.x, 1.0f);
    EXPECT_EQ(p->vehicle, 0);
    EXPECT_EQ(g.GetPlayerPool()->GetMoney(static_cast<std::uint8_t>(a->PlayerId())), 0);
    EXPECT_EQ(g.GetPlayerPool()->GetSlotState(static_cast<std::uint8_t>(unjoined->KitIndex())), 0);
  });

  // A stamped record is read after its stamp, and relayed as any other.
  const auto ev = SendUntilRelayed(*a, *b, PACKET_ONFOOT_SYNC,
                                  [&] { a->SendRaw(Stamped(Message(PACKET_ONFOOT_SYNC, OnFootAt(7, 8, 9)))); });
  ASSERT_TRUE(ev && ev->decoded);
  EXPECT_EQ(ev->Float("x"), 7.0);
  EXPECT_EQ(ev->Float("z"), 9.0);
  // Weapons entries: a trailing partial entry is no entry.
  a->SendRaw({PACKET_WEAPONS_UPDATE, 3, 25, 10, 0, 4, 30});
  // An entry is four bytes: slot, weapon and the ammunition in two bytes, low byte first. So 3,
  // 25, 10, 0 puts weapon 25 with 10 rounds in slot 3, and the left-over 4, 30 must leave slot 4
  // empty.
  a->Poll(200);
  core.With([&](NetGame& g) {
    Player* p = core.PlayerAt(g, a->PlayerId());
    EXPECT_EQ(p->weapon[3], 25);
    EXPECT_EQ(p->weaponAmmo[3], 10);
    EXPECT_EQ(p->weapon[4], 0);
  });
}

TEST(Hostile, NoVehicleIdKicksTheSender) {
  // A new server for each kind of record, as the sender is gone after the first.
  for (std::uint8_t kind : {PACKET_DRIVER_SYNC, PACKET_PASSENGER_SYNC}) {
    LiveCore core;
    auto a = core.Join("Alpha");
    auto b = core.Join("Bravo");
    ASSERT_TRUE(a && b);
    if (kind == PACKET_DRIVER_SYNC) {
      DriverSync d{};
      d.vehicle = kInvalidVehicleId;
      a->SendRaw(Message(kind, d));
    } else {
      PassengerSync p{};
      p.vehicle = kInvalidVehicleId;
      a->SendRaw(Message(kind, p));
    }
    // The kick is seen from the other player's side: Bravo is told that Alpha left, with the kick
    // reason, and gets no relay of the record.
    const auto left = b->WaitRpc(RPC_RemovePlayer, kWait);
    ASSERT_TRUE(left && left->decoded);
    EXPECT_EQ(left->Int("playerId"), a->PlayerId());
    EXPECT_EQ(left->Int("reason"), kDisconnectKick);
    EXPECT_TRUE(b->NothingWithin([](const Event& e) { return e.kind == Event::Kind::kMessage; }, kQuiet));
  }
}

// A script that kicks the sender from a callback the record raises ends the
// storing there: nothing of the record is relayed.
TEST(Hostile, KickFromACallbackOfTheRecord) {
  LiveCore core;
  auto a = core.Join("Alpha");
  auto b = core.Join("Bravo");
  ASSERT_TRUE(a && b);
  OnFootSync r = OnFootAt(1, 1, 1);
  // The one key value for which OnPlayerKeyStateChange in CallbackGameModeSource calls Kick.
  r.keys = 0x4000;
  SendReliably(*a, PACKET_ONFOOT_SYNC, r);
  const auto left = b->WaitRpc(RPC_RemovePlayer, kWait);
  ASSERT_TRUE(left && left->decoded);
  EXPECT_EQ(left->Int("playerId"), a->PlayerId());
  EXPECT_TRUE(b->NothingWithin([](const Event& e) { return e.kind == Event::Kind::kMessage; }, kQuiet));
  // OnPlayerStateChange logs a "state " line when it runs. None at all means that the record
  // stopped at the key callback, before any change of state.
  EXPECT_EQ(core.LogCount("state "), 0u);
}

// Records before a game mode runs, or between two, are dropped.
TEST(Hostile, RecordsWhileNoGameModeRuns) {
  LiveCore core;
  auto a = core.Join("Alpha");
  auto b = core.Join("Bravo");
  ASSERT_TRUE(a && b);
  // Ends the game mode but keeps the core and its players, so both bots stay connected and their
  // records still reach the server.
  core.With([](NetGame& g) { g.ShutdownForGameModeRestart(); });
  DriverSync d{};
  d.vehicle = 1;
  SendReliably(*a, PACKET_DRIVER_SYNC, d);
  SendReliably(*a, PACKET_ONFOOT_SYNC, OnFootAt(3, 3, 3));
  a->SendStats(42, 1);
  std::vector<Bot*> all = {a.get(), b.get()};
  PollAll(all, kQuiet);
  EXPECT_TRUE(b->NothingWithin([](const Event& e) { return e.kind == Event::Kind::kMessage; }, 0));
  core.With([&](NetGame& g) {
    // With no vehicle pool a driver record has nothing to be checked against. Alpha had sent no
    // position before the shutdown, so x must still be 0 and not the 3 of the dropped record.
    EXPECT_EQ(g.GetVehiclePool(), nullptr);
    EXPECT_EQ(core.PlayerAt(g, a->PlayerId())->position.x, 0.0f);
    // The stats update counts in any state.
    EXPECT_EQ(g.GetPlayerPool()->GetMoney(static_cast<std::uint8_t>(a->PlayerId())), 42);
  });
}

}  // namespace
}  // namespace sync_test
