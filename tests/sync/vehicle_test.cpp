// Vehicles: the pool's ids, what a joiner is sent, driving, wrecks and the
// respawn of wrecked and abandoned vehicles.
#include <gtest/gtest.h>

#include "game/messages.h"
#include "tests/sync/sync_env.h"

namespace sync_test {
namespace {

// Checks VehiclePool first as a bare object and then inside a running LiveCore, where bots send
// sync records and the tests read the result from the pool and from what other bots receive. Pool
// access in the live tests goes through With, so it happens under the server lock while the core's
// thread waits. Messages that must come are awaited with kWait, and those that must not are given
// a bounded quiet window. Lines logged by the loaded game mode show which script callbacks ran.
TEST(VehiclePool, LowestFreeIdAndAFullPool) {
  VehiclePool pool;
  EXPECT_EQ(pool.New(400, {1, 2, 3}, 90.0f, 1, 2, 60000), 1);
  EXPECT_EQ(pool.New(401, {}, 0.0f, 0, 0, -1), 2);
  EXPECT_EQ(pool.Delete(1), 1);
  EXPECT_EQ(pool.Delete(1), 0);
  EXPECT_EQ(pool.New(402, {}, 0.0f, 0, 0, -1), 1);
  // Ids 1 and 2 are taken again here, so the loop fills 3 to 699. ASSERT stops at the first
  // mismatch instead of reporting hundreds.
  for (int i = 3; i <= 699; ++i) ASSERT_EQ(pool.New(400, {}, 0.0f, 0, 0, -1), i);
  EXPECT_EQ(pool.New(400, {}, 0.0f, 0, 0, -1), kInvalidVehicleId);
  // Lookups outside 1 to 699 must give null or 0, at both edges and for the largest 16-bit id.
  EXPECT_EQ(pool.GetAt(700), nullptr);
  EXPECT_EQ(pool.GetAt(0), nullptr);
  EXPECT_EQ(pool.GetSlotState(0xFFFF), 0);
  const Vehicle* v = pool.GetAt(1);
  ASSERT_NE(v, nullptr);
  // Id 1 was deleted and handed out again; model 402 instead of 400 shows that the slot holds the
  // new vehicle.
  EXPECT_EQ(v->model, 402);
  EXPECT_EQ(v->lastDriver, kInvalidPlayerId);
  EXPECT_EQ(v->health, 1000.0f);
}

TEST(Vehicles, JoinerReceivesEveryVehicleThenTheirWorlds) {
  LiveCore core;
  {
    auto empty = core.Join("Empty");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->NoRpcWithin(RPC_SpawnVehicle, kQuiet));
    // The wait above already let kQuiet pass, so no further time is needed here.
    EXPECT_TRUE(empty->NoRpcWithin(RPC_SetVehicleVirtualWorld, 0));
  }
  core.With([](NetGame& g) {
    VehiclePool* pool = g.GetVehiclePool();
    pool->New(411, {10, 20, 30}, 45.0f, 3, 6, 60000);
    pool->New(412, {0, 0, 0}, 0.0f, 0, 0, -1);
    pool->New(413, {-1, -2, -3}, 180.0f, 126, 127, 5000);
    pool->SetVirtualWorld(3, 9);
    pool->GetAt(1)->SetNumberPlate("ABC_123");
  });
  auto bot = core.Join("Joiner");
  ASSERT_TRUE(bot);
  std::vector<Event> ams;
  // The messages are expected in id order, so ams[0] is vehicle 1 and ams[2] is vehicle 3.
  for (int i = 0; i < 3; ++i) {
    auto am = bot->WaitRpc(RPC_SpawnVehicle, kWait);
    ASSERT_TRUE(am && am->decoded);
    ams.push_back(*am);
  }
  EXPECT_EQ(ams[0].Int("vehicle"), 1);
  EXPECT_EQ(ams[0].Int("model"), 411);
  EXPECT_EQ(ams[0].Float("y"), 20.0);
  EXPECT_EQ(ams[0].Float("angle"), 45.0);
  EXPECT_EQ(ams[0].Int("colour2"), 6);
  EXPECT_EQ(ams[0].Float("health"), 1000.0);
  // The explicit length keeps the two trailing zero bytes (7 characters + 2 = 9), which a plain
  // literal would drop.
  EXPECT_EQ(ams[0].Text("plate"), std::string("ABC_123\0\0", 9));
  EXPECT_EQ(ams[0].Int("modColour1"), 3);
  EXPECT_EQ(ams[2].Int("vehicle"), 3);
  EXPECT_EQ(ams[2].Int("colour1"), 126);
  const auto cw = bot->WaitRpc(RPC_SetVehicleVirtualWorld, kWait);
  ASSERT_TRUE(cw && cw->decoded);
  EXPECT_EQ(cw->Int("count"), 3);
  EXPECT_EQ(cw->Int("vehicle2"), 3);
  EXPECT_EQ(cw->Int("world2"), 9);
  EXPECT_EQ(cw->Int("world0"), 0);
  // RPC_SpawnVehicle all came before the world list.
  EXPECT_TRUE(bot->NoRpcWithin(RPC_SpawnVehicle, kQuiet));
}

// The rest of the record is zero. Roll lies on z and direction on x, so a test can recognise both
// rows in the stored matrix by which component is 1.
DriverSync DriverRecord(std::uint16_t vehicle, float health, Vector3 at) {
  DriverSync d{};
  d.vehicle = vehicle;
  d.vehicleHealth = health;
  d.position = at;
  PackUnitVector({0.0f, 0.0f, 1.0f}, d.roll);
  PackUnitVector({1.0f, 0.0f, 0.0f}, d.direction);
  return d;
}

TEST(Vehicles, DrivenWreckedAndRespawned) {
  LiveCore core;
  // The delay of -1 rules out an idle respawn, so the respawn seen later must come from the wreck.
  core.With([](NetGame& g) { g.GetVehiclePool()->New(500, {100, 200, 10}, 90.0f, 1, 1, -1); });
  auto driver = core.Join("Driver");
  auto other = core.Join("Other");
  ASSERT_TRUE(driver && other);
  const auto relay = SendUntilRelayed(*driver, *other, PACKET_DRIVER_SYNC,
                                      [&] { driver->SendDriverSync(DriverRecord(1, 850.0f, {110, 210, 11})); });
  ASSERT_TRUE(relay && relay->decoded);
  EXPECT_EQ(relay->Int("vehicleHealth"), 850);
  core.With([&](NetGame& g) {
    Vehicle* v = g.GetVehiclePool()->GetAt(1);
    EXPECT_EQ(v->lastDriver, driver->PlayerId());
    EXPECT_EQ(v->health, 850.0f);
    EXPECT_EQ(v->matrix.Position().x, 110.0f);
    // Rows start at indices 0 and 4, so the roll's z is m[2] and the direction's x is m[4].
    EXPECT_NEAR(v->matrix.m[2], 1.0f, 1e-6);  // roll row
    EXPECT_NEAR(v->matrix.m[4], 1.0f, 1e-6);  // direction row
    EXPECT_EQ(v->matrix.m[8], 0.0f);
    EXPECT_EQ(core.PlayerAt(g, driver->PlayerId())->GetState(), kPlayerStateDriver);
    // Changed by hand so that the respawn has something to reset: the component must return to 0
    // and the colour to the 1 given to New.
    v->mods.components[3] = 7;
    v->mods.colour1 = 44;
  });
  EXPECT_TRUE(core.WaitLog("state " + std::to_string(driver->PlayerId()) + " 2 0"));

  // Left: the next record is on foot.
  SendReliably(*driver, PACKET_ONFOOT_SYNC, OnFootAt(120, 200, 10));
  EXPECT_TRUE(core.WaitLog("state " + std::to_string(driver->PlayerId()) + " 1 2"));

  // Wrecked by the next driver record: the scripts hear of it, everybody is
  // told of the respawn, and the vehicle stands at its spawn point again.
  SendReliably(*driver, PACKET_DRIVER_SYNC, DriverRecord(1, -1.0f, {130, 220, 12}));
  ASSERT_TRUE(core.WaitLog("vdeath 1 255"));
  ASSERT_TRUE(core.WaitLog("vspawn 1"));
  const auto cg = other->WaitRpc(RPC_RespawnVehicle, kWait);
  ASSERT_TRUE(cg && cg->decoded);
  EXPECT_EQ(cg->Int("vehicle"), 1);
  EXPECT_TRUE(driver->WaitRpc(RPC_RespawnVehicle, kWait));
  core.With([&](NetGame& g) {
    Vehicle* v = g.GetVehiclePool()->GetAt(1);
    EXPECT_FALSE(v->dead);
    EXPECT_EQ(v->matrix.Position().x, 100.0f);
    EXPECT_EQ(v->mods.components[3], 0);
    const std::int32_t colour = v->mods.colour1;  // packed: read by value
    EXPECT_EQ(colour, 1);
    EXPECT_EQ(v->health, -1.0f);  // the health stays through a respawn
  });
  // Counted after the respawn, so a second death report for the same wreck would show up.
  EXPECT_EQ(core.LogCount("vdeath"), 1u);
  // A later joiner sees the health it had.
  auto late = core.Join("Late");
  ASSERT_TRUE(late);
  const auto am = late->WaitRpc(RPC_SpawnVehicle, kWait);
  ASSERT_TRUE(am && am->decoded);
  EXPECT_EQ(am->Float("health"), -1.0);
  EXPECT_EQ(am->Float("x"), 100.0);
}

// Idle respawn: only once the vehicle was seen occupied after its spawn and
// then stood empty for its delay. Its ten seconds of grace are skipped by
// moving its spawn time back.
TEST(Vehicles, AbandonedVehiclesRespawnOccupiedOnesStay) {
  LiveCore core;
  core.With([](NetGame& g) {
    VehiclePool* pool = g.GetVehiclePool();
    pool->New(400, {0, 0, 0}, 0.0f, 0, 0, 300);   // 1: driven, then left
    pool->New(401, {5, 0, 0}, 0.0f, 0, 0, 300);   // 2: its passenger stays
    pool->New(402, {9, 0, 0}, 0.0f, 0, 0, 300);   // 3: never entered
    pool->New(403, {12, 0, 0}, 0.0f, 0, 0, -1);   // 4: never idle-respawned
    for (std::uint16_t id = 1; id <= 4; ++id) g.GetVehiclePool()->GetAt(id)->spawnTime -= 20000;
  });
  auto a = core.Join("Alpha");
  auto b = core.Join("Bravo");
  auto c = core.Join("Charlie");
  ASSERT_TRUE(a && b && c);
  PassengerSync p{};
  p.vehicle = 2;
  p.position = {5, 0, 0};
  std::vector<Bot*> all = {a.get(), b.get(), c.get()};
  // Occupied long enough for several idle tests (one pass in twenty).
  for (int i = 0; i < 60; ++i) {
    a->SendDriverSync(DriverRecord(1, 1000.0f, {0, 0, 0}));
    b->SendPassengerSync(p);
    c->SendDriverSync(DriverRecord(4, 1000.0f, {12, 0, 0}));
    PollAll(all, 10);
  }
  core.With([](NetGame& g) {
    EXPECT_TRUE(g.GetVehiclePool()->GetAt(1)->wasOccupied);
    EXPECT_TRUE(g.GetVehiclePool()->GetAt(2)->wasOccupied);
  });
  // Alpha and Charlie leave while Bravo stays vehicle 2's passenger. Vehicle 4 is now empty too,
  // but its delay of -1 must keep it where it is.
  SendReliably(*a, PACKET_ONFOOT_SYNC, OnFootAt(50, 0, 0));
  SendReliably(*c, PACKET_ONFOOT_SYNC, OnFootAt(50, 0, 0));
  const auto cg = b->WaitRpc(RPC_RespawnVehicle, kWait);
  ASSERT_TRUE(cg && cg->decoded);
  EXPECT_EQ(cg->Int("vehicle"), 1);
  EXPECT_TRUE(core.WaitLog("vspawn 1"));
  // Five times the 300 ms delay, enough for a wrong respawn of vehicle 2, 3 or 4 to arrive before
  // the check with no wait.
  PollAll(all, 1500);
  EXPECT_FALSE(b->WaitRpc(RPC_RespawnVehicle, 0));
  EXPECT_EQ(core.LogCount("vspawn"), 1u);
  EXPECT_EQ(core.LogCount("vdeath"), 0u);
  // The respawn clears the flag, so the vehicle must be occupied again before it can idle-respawn
  // once more.
  core.With([](NetGame& g) { EXPECT_FALSE(g.GetVehiclePool()->GetAt(1)->wasOccupied); });
}

TEST(Vehicles, NoIdleTestInTheFirstTenSeconds) {
  LiveCore core;
  // With a delay of 0 an empty vehicle would be due at once. Its spawn time is left alone, so the
  // grace period is what holds the respawn back.
  core.With([](NetGame& g) { g.GetVehiclePool()->New(400, {0, 0, 0}, 0.0f, 0, 0, 0); });
  auto a = core.Join("Alpha");
  ASSERT_TRUE(a);
  for (int i = 0; i < 40; ++i) {
    a->SendDriverSync(DriverRecord(1, 1000.0f, {0, 0, 0}));
    a->Poll(10);
  }
  SendReliably(*a, PACKET_ONFOOT_SYNC, OnFootAt(5, 0, 0));
  EXPECT_TRUE(a->NoRpcWithin(RPC_RespawnVehicle, 1000));
  // The flag stays false although the vehicle was driven: occupation is not noted during the grace
  // period.
  core.With([](NetGame& g) { EXPECT_FALSE(g.GetVehiclePool()->GetAt(1)->wasOccupied); });
}

TEST(Vehicles, TrailerFollowsItsTractor) {
  LiveCore core;
  core.With([](NetGame& g) {
    g.GetVehiclePool()->New(515, {0, 0, 0}, 0.0f, 0, 0, -1);
    g.GetVehiclePool()->New(435, {0, -10, 0}, 0.0f, 0, 0, -1);
    // Lowered so that the 1000.0 read at the end must have been set by the sync records.
    g.GetVehiclePool()->GetAt(2)->health = 300.0f;
  });
  auto a = core.Join("Alpha");
  ASSERT_TRUE(a);
  DriverSync d = DriverRecord(1, 1000.0f, {0, 0, 0});
  d.trailer = 2;
  // The driver record goes first, because it names vehicle 2 as the trailer before the trailer's
  // own position arrives.
  SendReliably(*a, PACKET_DRIVER_SYNC, d);
  TrailerSync t{};
  t.position = {0, -12, 1};
  PackUnitVector({0, 0, 1}, t.roll);
  SendReliably(*a, PACKET_TRAILER_SYNC, t);
  a->Poll(200);
  core.With([&](NetGame& g) {
    Vehicle* trailer = g.GetVehiclePool()->GetAt(2);
    EXPECT_EQ(trailer->matrix.Position().y, -12.0f);
    EXPECT_EQ(trailer->health, 1000.0f);
    EXPECT_EQ(trailer->trailer, 0);
    EXPECT_EQ(trailer->lastDriver, a->PlayerId());
    // The link is kept on the tractor; the trailer's own trailer field stays 0.
    EXPECT_EQ(g.GetVehiclePool()->GetAt(1)->trailer, 2);
  });
}

}  // namespace
}  // namespace sync_test
