// Entities around callbacks that change the world, across a game-mode change,
// and vehicles as their driver's synchronisation leaves them.
#include <cstring>
#include <set>

#include "game/messages.h"
#include "game/sync.h"
#include "tests/entities/world_e2e.h"

namespace worldtest {
namespace {

using vurk::bot::Event;

// Both objects arrive on the same pass; the first arrival's callback destroys
// the second, and a player's arrival callback kicks the player while its
// other object arrives on that pass too.
TEST(LifecycleE2E, ArrivalCallbacksThatDestroyOrKickEndTheWalkCleanly) {
  // Each row holds a log tag, a native, its arguments and the expected return value. MoveObject
  // returns the travel time in milliseconds: a distance of 1 at speed 1000 takes 1 ms, which lets
  // both objects arrive together.
  const std::vector<Expect> global = {
      {"@g1", "CreateObject", {I(1), F(0), F(0), F(0), F(0), F(0), F(0)}, 1},
      {"@g2", "CreateObject", {I(1), F(0), F(0), F(0), F(0), F(0), F(0)}, 2},
      {"@m1", "MoveObject", {I(1), F(1), F(0), F(0), F(1000)}, 1},
      {"@m2", "MoveObject", {I(2), F(1), F(0), F(0), F(1000)}, 1},
  };
  // Getting id 2 here also shows that the arrival callback really destroyed global object 2, since
  // ids of global objects are skipped.
  const std::vector<Expect> mine = {
      {"@p2", "CreatePlayerObject", {P(0), I(1), F(0), F(0), F(0), F(0), F(0), F(0)}, 2},  // 1 is global
      {"@p3", "CreatePlayerObject", {P(0), I(1), F(0), F(0), F(0), F(0), F(0), F(0)}, 3},
      {"@pm2", "MovePlayerObject", {P(0), I(2), F(1), F(0), F(0), F(1000)}, 1},
      {"@pm3", "MovePlayerObject", {P(0), I(3), F(1), F(0), F(0), F(1000)}, 1},
  };
  ScriptBuilder gm;
  gm.Command('g', Steps(global)).Command('p', Steps(mine));
  // Object 1 arrives first and removes object 2, whose own arrival must then go unreported.
  gm.Callback("OnObjectMoved", 1, 1, {{"@destroyOther", "DestroyObject", {I(2)}}});
  gm.Callback("OnPlayerObjectMoved", 2, 1, {{"@kick", "Kick", {P(0)}}});
  WorldServer w;
  ASSERT_TRUE(w.Start(gm));
  auto& a = w.Join("Alpha");
  auto& b = w.Join("Bravo");
  w.Run(a, 'g', "@m2");
  ASSERT_TRUE(w.WaitLog("@destroyOther="));
  // Leaves time for a wrong second callback to reach the log before the lines are counted.
  a.Poll(300);
  // The first count takes in arrivals of every object, the second those of object 1, so together
  // they rule out a call for object 2.
  EXPECT_EQ(w.Count("OnObjectMoved="), 1u);
  EXPECT_EQ(w.Count("OnObjectMoved=1"), 1u);

  w.Run(b, 'p', "@pm3");
  w.Check(mine);
  ASSERT_TRUE(w.WaitLog("has left the server (" + std::to_string(b.PlayerId()) + ":2)"));
  a.Poll(300);
  EXPECT_EQ(w.Count("OnPlayerObjectMoved="), 1u);
  // The kick removes the player while its objects are being walked; the server process has to
  // survive that.
  EXPECT_TRUE(w.server.Running());
}

// Follows one player through three states: the first game mode with its entities, the gap in which
// only the filter script runs, and the next game mode with fresh pools.
TEST(LifecycleE2E, AGameModeChangeTakesEveryEntityAwaySilentlyAndStartsAfresh) {
  const std::vector<Expect> init = {
      {"@obj", "CreateObject", {I(1), F(0), F(0), F(0), F(0), F(0), F(0)}, 1},
      {"@pickup", "CreatePickup", {I(1240), I(1), F(0), F(0), F(0)}, 0},
      {"@static", "AddStaticPickup", {I(1240), I(1), F(0), F(0), F(0)}, 1},
      {"@veh", "CreateVehicle", {I(400), F(0), F(0), F(0), F(0), I(1), I(1), I(10)}, 1},
  };
  // From the filter script while no game mode runs (an interior change is
  // heard in every game state): the pools are gone.
  const std::vector<Expect> pause = {
      {"@pObj", "CreateObject", {I(1), F(0), F(0), F(0), F(0), F(0), F(0)}, 255},
      {"@pPlayerObj", "CreatePlayerObject", {P(0), I(1), F(0), F(0), F(0), F(0), F(0), F(0)}, 255},
      {"@pValid", "IsValidObject", {I(1)}, 0},
      {"@pDestroyObj", "DestroyObject", {I(1)}, 1},
      {"@pMove", "MoveObject", {I(1), F(1), F(1), F(1), F(1)}, 0},
      {"@pPickup", "CreatePickup", {I(1), I(1), F(0), F(0), F(0)}, -1},
      {"@pStatic", "AddStaticPickup", {I(1), I(1), F(0), F(0), F(0)}, 0},
      {"@pDestroyPickup", "DestroyPickup", {I(0)}, 0},
      {"@pVeh", "CreateVehicle", {I(400), F(0), F(0), F(0), F(0), I(1), I(1), I(10)}, 65535},
      {"@pStaticVeh", "AddStaticVehicle", {I(400), F(0), F(0), F(0), F(0), I(1), I(1)}, 65535},
      {"@pModel", "GetVehicleModel", {I(1)}, 0},
      {"@pPaint", "ChangeVehiclePaintjob", {I(1), I(1)}, 1},
  };
  ScriptBuilder gm;
  gm.Init(Steps(init)).Command('x', {{"@exit", "GameModeExit", {}}});
  ScriptBuilder fs(true);
  fs.Callback("OnPlayerInteriorChange", 3, 1, Steps(pause)).Callback("OnPlayerPickUpPickup", 2, 1);
  // The game mode listens to the same callback as the filter script, so a count of one later on
  // proves that it was no longer running.
  gm.Callback("OnPlayerInteriorChange", 3, 1);
  WorldServer w;
  ASSERT_TRUE(w.Start(gm, &fs));
  ASSERT_TRUE(w.WaitLog("@veh="));
  auto& a = w.Join("Alpha");
  // Five RPCs for four entities: the vehicle brings its virtual world as a second one, and each
  // pickup and the object bring one.
  const auto first = EntityRpcs(a, 5);
  ASSERT_EQ(RpcIds(first), (std::vector<std::string>{RPC_SpawnVehicle, RPC_SetVehicleVirtualWorld, RPC_CreatePickup,
                                                     RPC_CreatePickup, RPC_CreateObject}));

  w.Run(a, 'x', "@exit");
  // Gives the exit time to finish, so that the interior change falls into the gap between the game
  // modes.
  a.Poll(500);
  vurk::bot::SendInteriorChange(a, 3);
  ASSERT_TRUE(w.WaitLog("@pPaint="));
  w.Check(pause);
  // Pickup 0 went with the pools, yet the filter script is still told of the id the client sends.
  vurk::bot::SendPickUpPickup(a, 0);
  const std::string p = std::to_string(a.PlayerId());
  ASSERT_TRUE(w.WaitLog("fs:OnPlayerPickUpPickup=" + p + ",0"));
  EXPECT_EQ(w.Count("OnPlayerInteriorChange=" + p + ",3,0"), 1u);  // the filter script's alone
  EXPECT_TRUE(a.NothingWithin(IsEntityRpc, 200)) << "nothing is destroyed on the clients";

  // The next game mode starts from empty pools: the same ids again, sent to
  // the player who stayed.
  ASSERT_TRUE(w.WaitLog("@veh=", 2, std::chrono::milliseconds(25000)));
  // The wait above asks for the second line with this tag, as the first game mode has already
  // logged one. The same table then holds again, ids included.
  w.Check(init);
  std::set<std::string> kinds;
  // Reads until two seconds pass without an entity RPC. Only the kinds are gathered, so neither
  // their order nor their number is checked here.
  while (auto ev = a.WaitFor(IsEntityRpc, 2000)) {
    EXPECT_NE(ev->rpc, RPC_DestroyPickup);
    EXPECT_NE(ev->rpc, RPC_DestroyObject);
    if (ev->rpc == RPC_CreatePickup) {
      EXPECT_LE(ev->Int("pickupId"), 1);
    }
    if (ev->rpc == RPC_CreateObject) {
      EXPECT_EQ(ev->Int("objectId"), 1);
    }
    kinds.insert(ev->rpc);
  }
  EXPECT_EQ(kinds,
            (std::set<std::string>{RPC_SpawnVehicle, RPC_SetVehicleVirtualWorld, RPC_CreatePickup, RPC_CreateObject}));
}

// The direction a driver reports gives the heading; the position and angle
// natives then reach that driver alone.
TEST(LifecycleE2E, HeadingAndTheLastDriversRpcs) {
  const std::vector<Expect> read = {
      {"@angle", "GetVehicleZAngle", {I(1), Ref("angle")}, 1},
      {"@setPos", "SetVehiclePos", {I(1), F(10), F(20), F(30)}, 1},
      {"@setAngle", "SetVehicleZAngle", {I(1), F(45)}, 1},
  };
  ScriptBuilder gm;
  gm.Init({{"@veh", "AddStaticVehicle", {I(400), F(0), F(0), F(0), F(0), I(1), I(1)}}})
      .Command('r', Steps(read));
  WorldServer w;
  ASSERT_TRUE(w.Start(gm));
  auto& a = w.Join("Alpha");
  auto& b = w.Join("Bravo");
  // Takes in the RPCs from joining and then discards them, so the waits below can only find what
  // the command sends.
  a.Poll(300);
  b.Poll(300);
  a.ClearEvents();
  b.ClearEvents();
  struct Case {
    // The heading runs counter-clockwise from the positive y axis: facing negative x gives 90,
    // facing positive x gives 270.
    Vector3 direction;
    float heading;
  } cases[] = {{{-1.0f, 0.0f, 0.0f}, 90.0f}, {{1.0f, 0.0f, 0.0f}, 270.0f}, {{0.0f, 1.0f, 0.0f}, 0.0f}};
  std::size_t run = 0;
  for (const Case& c : cases) {
    DriverSync record{};
    record.vehicle = 1;
    record.position = {1.0f, 2.0f, 3.0f};
    record.vehicleHealth = 1000.0f;
    PackUnitVector(c.direction, record.direction);
    a.SendDriverSync(record);
    // The record must reach the server before the command does, or the script would read the
    // heading of the previous case.
    a.Poll(200);
    ++run;
    a.SendCommand("/r");
    // Waits for as many lines as there have been runs, since the lines of earlier cases stay in
    // the log. This is the last step, so the angle is already logged.
    ASSERT_TRUE(w.WaitLog("@setAngle=", run));
    // The script logs a float as the integer with the same bits, so 90.0 appears as 1119092736.
    // Copying the bytes turns it back without a numeric conversion.
    std::int32_t bits = std::stoi(w.Value("@angle.angle"));
    float heading;
    std::memcpy(&heading, &bits, sizeof heading);
    EXPECT_NEAR(heading, c.heading, 0.001f) << c.direction.x << "," << c.direction.y;
    auto bu = a.WaitRpc(RPC_SetVehiclePos, 3000);
    ASSERT_TRUE(bu);
    EXPECT_EQ(bu->Int("vehicleId"), 1);
    EXPECT_EQ(bu->Float("y"), 20.0);
    auto bv = a.WaitRpc(RPC_SetVehicleZAngle, 3000);
    ASSERT_TRUE(bv);
    EXPECT_EQ(bv->Float("angle"), 45.0);
    // The first wait has already given stray RPCs time to arrive, so the second can be short.
    EXPECT_TRUE(b.NoRpcWithin(RPC_SetVehiclePos, 100));
    EXPECT_TRUE(b.NoRpcWithin(RPC_SetVehicleZAngle, 10));
  }
}

}  // namespace
}  // namespace worldtest
