// The player natives that need a vehicle, against a core in this process whose
// vehicle pool the test fills (no script native makes vehicles here).
#include <gtest/gtest.h>

#include "game/messages.h"
#include "natives/handlers.h"
#include "tests/sync/sync_env.h"

namespace {

using sync_test::kQuiet;
using sync_test::kWait;
using sync_test::LiveCore;

TEST(VehiclePlayerNatives, PutInAndSpectateAnExistingVehicle) {
  LiveCore core;
  // The first vehicle in the pool gets id 1, which the cases rely on; id 2 stays free.
  core.With([](NetGame& g) { g.GetVehiclePool()->New(411, {10, 20, 30}, 0.0f, 1, 1, -1); });
  auto bot = core.Join("Rider");
  ASSERT_TRUE(bot);
  const cell id = bot->PlayerId();
  struct Case {
    const char* what;
    cell (*native)(AMX*, const cell*);
    cell player, vehicle, third;
    cell result;
    const char* rpc;  // nullptr: nothing is sent
  };
  // Seat 256 is 0 in its low 8 bits, the driver's seat, so the first case sets lastDriver and must
  // stay first: the later cases expect to find it unchanged. Likewise 65536 + 1 is vehicle 1 in
  // its low 16 bits.
  const Case cases[] = {
      {"seat 256 drives, by the player's low 8 bits", n_PutPlayerInVehicle, id + 256, 1, 256, 1,
       RPC_PutPlayerInVehicle},
      {"vehicle by its low 16 bits, a passenger", n_PutPlayerInVehicle, id, 65536 + 1, 2, 1, RPC_PutPlayerInVehicle},
      {"a free vehicle id", n_PutPlayerInVehicle, id, 2, 0, 0, nullptr},
      {"a player who is not connected", n_PutPlayerInVehicle, id + 1, 1, 0, 0, nullptr},
      {"spectate the vehicle", n_PlayerSpectateVehicle, id, 65536 + 1, 2, 1, RPC_SpectateVehicle},
      {"spectate a free vehicle id", n_PlayerSpectateVehicle, id, 2, 1, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bot->ClearEvents();
    // Three arguments of 4 bytes each.
    const cell params[] = {12, c.player, c.vehicle, c.third};
    cell result = -1;
    std::uint8_t lastDriver = 0;
    std::int32_t target = 0;
    // The call and the reads after it share one With block, and the values are copied out for the
    // checks below, which wait on the bot.
    core.With([&](NetGame& g) {
      result = c.native(nullptr, params);
      lastDriver = g.GetVehiclePool()->GetAt(1)->lastDriver;
      target = core.PlayerAt(g, id)->spectateTarget;
    });
    EXPECT_EQ(result, c.result);
    if (!c.rpc) {
      // The first check has already waited out the quiet time, so the second needs none of its
      // own.
      EXPECT_TRUE(bot->NoRpcWithin(RPC_PutPlayerInVehicle, kQuiet) && bot->NoRpcWithin(RPC_SpectateVehicle, 0));
      continue;
    }
    auto ev = bot->WaitRpc(c.rpc, kWait);
    ASSERT_TRUE(ev && ev->decoded);
    EXPECT_EQ(ev->Int("vehicleId"), 1);
    // The third argument goes out as one byte under a name that depends on the native; 256 arrives
    // as seat 0.
    EXPECT_EQ(ev->Int(c.native == n_PutPlayerInVehicle ? "seat" : "mode"), static_cast<std::uint8_t>(c.third));
    EXPECT_EQ(lastDriver, id);  // set by seat 0 only, and kept
    if (c.native == n_PlayerSpectateVehicle) {
      // The stored target is the shortened id 1, not the 65537 that was passed.
      EXPECT_EQ(target, 1);
    }
  }
}

}  // namespace
