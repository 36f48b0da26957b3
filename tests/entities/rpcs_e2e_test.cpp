// The client RPCs of vehicles, interiors, the map teleport, pickups and menus,
// each accepted and refused as a bot meets them.
#include <functional>

#include "game/messages.h"
#include "tests/entities/world_e2e.h"
#include "tools/bot/admin.h"

namespace worldtest {
namespace {

using namespace vurk::bot;

// Adds the callbacks that the game mode and the filter script both log, and returns the builder so
// that calls can be chained. The first number is how many arguments are logged: 2 for
// OnPlayerPickUpPickup gives a line such as "OnPlayerPickUpPickup=0,7".
ScriptBuilder& Listen(ScriptBuilder& s) {
  return s.Callback("OnPlayerPickUpPickup", 2, 1)
      .Callback("OnPlayerInteriorChange", 3, 1)
      .Callback("OnPlayerSelectedMenuRow", 2, 1)
      .Callback("OnPlayerExitedMenu", 1, 1);
}

// A running server with a game mode, a filter script and two joined bots. Vehicle 1 is model 560
// and vehicle 2 is model 400, which the vehicle tests rely on. Log lines of the filter script
// start with "fs:", those of the game mode have no prefix.
class WorldRpcs : public ::testing::Test {
 protected:
  // Both scripts must be complete before Start takes them. Only the game mode hears the vehicle
  // callbacks, so a vehicle event leaves one log line and Count can be compared with 1. The polls
  // and ClearEvents at the end drop what the joins brought, so a test sees only the RPCs it causes
  // itself.
  void SetUp() override {
    gm.Init({{"@v1", "AddStaticVehicle", {I(560), F(1), F(2), F(3), F(0), I(1), I(2)}},
             {"@v2", "AddStaticVehicle", {I(400), F(4), F(5), F(6), F(0), I(3), I(4)}}})
        .Command('t', {{"@teleport", "AllowPlayerTeleport", {P(0), I(1)}}})
        .Command('f', {{"@fill", "AddVehicleComponent", {I(2), I(1025)}, 14}})
        .Command('m', {{"@adminTeleport", "AllowAdminTeleport", {I(1)}}})
        .Callback("OnPlayerEnterVehicle", 3, 1)
        .Callback("OnPlayerExitVehicle", 2, 1)
        .Callback("OnVehicleMod", 2, 1)
        .Callback("OnVehiclePaintjob", 2, 1)
        .Callback("OnVehicleRespray", 3, 1)
        .Callback("OnVehicleDeath", 2, 1);
    Listen(gm);
    Listen(fs);
    ASSERT_TRUE(w.Start(gm, &fs));
    a = &w.Join("Alpha");
    b = &w.Join("Bravo");
    a->Poll(300);
    b->Poll(300);
    a->ClearEvents();
    b->ClearEvents();
  }

  // A marker through RPC_MenuRowSelected: every RPC the bot sent before it has been handled.
  void Sync(Bot& bot) {
    // The row is static and grows with each call, so the log line of an earlier marker cannot end
    // a later wait. It starts at 101, clear of the row 3 that one test sends. The row travels as
    // one byte while the awaited line holds the full number, so it must not pass 255: that allows
    // 155 calls in one process. A failed assertion here leaves Sync only, not the test that called
    // it.
    static int row = 100;
    ++row;
    SendMenuRowSelected(bot, static_cast<std::uint8_t>(row));
    ASSERT_TRUE(w.WaitLog("fs:OnPlayerSelectedMenuRow=" + std::to_string(bot.PlayerId()) + "," + std::to_string(row)));
  }

  std::string Id(const Bot& bot) const { return std::to_string(bot.PlayerId()); }

  ScriptBuilder gm;
  // The filter script, handed to Start beside the game mode. Sync waits for its line, not the game
  // mode's, because the filter script is called last.
  ScriptBuilder fs{true};
  WorldServer w;
  Bot* a = nullptr;
  Bot* b = nullptr;
};

TEST_F(WorldRpcs, InteriorPickupAndMenuReachTheGameModeThenTheFilterScripts) {
  struct Case {
    std::function<void(Bot&)> send;
    std::string line;  // without the "fs:" prefix
  };
  const std::string p = Id(*a);
  // The order of the cases matters for the interior: the callback logs the new and then the
  // previous one. The first change gives "5,0" and the second "200,5", because the server kept the
  // 5.
  const std::vector<Case> cases = {
      {[](Bot& x) { SendPickUpPickup(x, 7); }, "OnPlayerPickUpPickup=" + p + ",7"},
      {[](Bot& x) { SendPickUpPickup(x, -5); }, "OnPlayerPickUpPickup=" + p + ",-5"},  // not looked up
      {[](Bot& x) { SendInteriorChange(x, 5); }, "OnPlayerInteriorChange=" + p + ",5,0"},
      {[](Bot& x) { SendInteriorChange(x, 200); }, "OnPlayerInteriorChange=" + p + ",200,5"},
      {[](Bot& x) { SendMenuRowSelected(x, 3); }, "OnPlayerSelectedMenuRow=" + p + ",3"},
      {[](Bot& x) { SendMenuExited(x); }, "OnPlayerExitedMenu=" + p},
  };
  for (const Case& c : cases) {
    c.send(*a);
    // The filter script's line is expected second, so once it is there the log read next also
    // holds the game mode's line.
    ASSERT_TRUE(w.WaitLog("fs:" + c.line)) << c.line << "\n" << w.server.Log();
    const std::string log = w.server.Log();
    auto gmAt = log.find(c.line);
    // The game mode's line is also the tail of the filter script's, so a plain search can hit
    // either. A hit with "fs:" right before it is passed over and the search goes on one character
    // later; the check for 3 keeps the subtraction from going below the start of the log.
    while (gmAt != std::string::npos && gmAt >= 3 && log.compare(gmAt - 3, 3, "fs:") == 0) {
      gmAt = log.find(c.line, gmAt + 1);
    }
    const auto fsAt = log.find("fs:" + c.line);
    ASSERT_NE(gmAt, std::string::npos) << c.line << "\n" << log;
    EXPECT_LT(gmAt, fsAt) << c.line;
  }
}

TEST_F(WorldRpcs, EnterExitRelayTeleportAndVehicleDeath) {
  const std::string p = Id(*a);
  SendEnterVehicle(*a, 1, 0);
  ASSERT_TRUE(w.WaitLog("OnPlayerEnterVehicle=" + p + ",1,0"));
  auto enter = b->WaitRpc(RPC_EnterVehicle, 3000);
  ASSERT_TRUE(enter);
  EXPECT_EQ(enter->Int("playerId"), a->PlayerId());
  SendExitVehicle(*a, 1);
  ASSERT_TRUE(w.WaitLog("OnPlayerExitVehicle=" + p + ",1"));
  ASSERT_TRUE(b->WaitRpc(RPC_ExitVehicle, 3000));
  // The enter RPC goes to the others only: Bravo got it above, and the sender must not get it
  // back. The relayed byte below is different and reaches the sender too.
  EXPECT_TRUE(a->NoRpcWithin(RPC_EnterVehicle, 100));

  SendRelayByte(*a, 17);
  for (Bot* bot : {a, b}) {
    auto relayed = bot->WaitRpc(RPC_RelayedByte, 3000);
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->Int("value"), 17);
  }

  // Without permission nothing answers; with it RPC_SetPlayerPos carries the point.
  SendMapTeleport(*a, 1.5f, 2.5f, 3.5f);
  // Once the marker is logged, the server has handled the teleport request. The quiet check after
  // it then has to cover only the way back to the bot, not the time the server needs.
  Sync(*a);
  EXPECT_TRUE(a->NoRpcWithin(RPC_SetPlayerPos, 200));
  w.Run(*a, 't', "@teleport");
  SendMapTeleport(*a, 1.5f, 2.5f, 3.5f);
  auto bk = a->WaitRpc(RPC_SetPlayerPos, 3000);
  ASSERT_TRUE(bk);
  EXPECT_EQ(bk->Float("x"), 1.5);
  EXPECT_EQ(bk->Float("z"), 3.5);

  SendVehicleDestroyed(*a, 99);  // no such vehicle
  SendVehicleDestroyed(*a, 2);
  ASSERT_TRUE(w.WaitLog("OnVehicleDeath=2,"));
  // The report for vehicle 99 was sent first, so it had been handled by the time vehicle 2 was
  // logged. A count of 1 therefore shows that the missing vehicle raised no callback.
  EXPECT_EQ(w.Count("OnVehicleDeath="), 1u);
}

TEST_F(WorldRpcs, MapTeleportForAdministratorsOnlyWhileTheServerAllowsIt) {
  ASSERT_TRUE(RconLogin(*a, "e2e-secret"));
  SendMapTeleport(*a, 1.0f, 2.0f, 3.0f);  // an administrator, but not allowed yet
  Sync(*a);
  EXPECT_TRUE(a->NoRpcWithin(RPC_SetPlayerPos, 200));
  // The switch is server-wide and any player's command can run the native here. Bravo turns it on
  // without being logged in, and is still refused below, while Alpha, who logged in through rcon,
  // gets the teleport.
  w.Run(*b, 'm', "@adminTeleport");
  SendMapTeleport(*b, 1.0f, 2.0f, 3.0f);  // allowed for administrators only
  Sync(*b);
  EXPECT_TRUE(b->NoRpcWithin(RPC_SetPlayerPos, 200));
  SendMapTeleport(*a, 4.0f, 5.0f, 6.0f);
  auto bk = a->WaitRpc(RPC_SetPlayerPos, 3000);
  ASSERT_TRUE(bk);
  EXPECT_EQ(bk->Float("y"), 5.0);
}

TEST_F(WorldRpcs, VehicleEventsAreJudgedStoredRelayedOrRefused) {
  struct Case {
    std::uint32_t type, vehicle, a, b;
    std::string callback;   // "" none
    std::string outcome;    // "relay", "refused" or "none"
  };
  // As the callbacks show, type 1 is a paint job, 2 a modification and 3 a respray; types 0 and 7
  // raise no callback. Vehicle 65537 is 0x10001, whose low 16 bits are 1, so it finds vehicle 1,
  // yet the callback and the relay carry the number uncut. The cases share one server, and what
  // they store is checked after the loop.
  const std::vector<Case> cases = {
      {2, 1, 1026, 0, "OnVehicleMod=1,1026", "relay"},         // fits model 560 only
      {2, 2, 1026, 0, "OnVehicleMod=2,1026", "refused"},       // model 400: refused by the table
      {2, 2, 1025, 0, "OnVehicleMod=2,1025", "relay"},         // fits every model
      {2, 2, 1194, 0, "OnVehicleMod=2,1194", "refused"},       // entry 194: outside the table
      {2, 99, 1025, 0, "", "none"},                            // no such vehicle: no answer at all
      {1, 65537, 2, 9, "OnVehiclePaintjob=65537,2", "relay"},  // looked up as vehicle 1
      {1, 99, 2, 0, "", "none"},
      {3, 2, 5, 6, "OnVehicleRespray=2,5,6", "relay"},
      {3, 99, 5, 6, "", "none"},
      {7, 12345, 1, 2, "", "relay"},  // the clients' own: relayed unchanged
      {0, 0, 0, 0, "", "relay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.vehicle) + "/" + std::to_string(c.a));
    SendVehicleEvent(*a, c.type, c.vehicle, c.a, c.b);
    // Makes sure the event has been judged before the log is counted and before silence is taken
    // as a result.
    Sync(*a);
    if (!c.callback.empty()) {
      // The log grows over the whole loop, so a count of 1 needs each callback line to appear in
      // one case only. A repeated vehicle and component pair in the table would break this.
      EXPECT_EQ(w.Count(c.callback), 1u) << w.server.Log();
    }
    if (c.outcome == "relay") {
      auto relayed = b->WaitRpc(RPC_VehicleEvent, 3000);
      ASSERT_TRUE(relayed);
      EXPECT_EQ(relayed->Int("playerId"), a->PlayerId());
      EXPECT_EQ(relayed->Int("type"), c.type);
      EXPECT_EQ(relayed->Int("vehicleId"), c.vehicle);
      EXPECT_EQ(relayed->Int("a"), c.a);
      EXPECT_EQ(relayed->Int("b"), c.b);
    } else if (c.outcome == "refused") {
      auto refused = a->WaitRpc(RPC_RemoveVehicleComponent, 3000);
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->Int("vehicleId"), c.vehicle);
      EXPECT_EQ(refused->Int("component"), c.a);
    }
    EXPECT_TRUE(a->NothingWithin(IsEntityRpc, 100)) << "the sender gets only a refusal";
    EXPECT_TRUE(b->NothingWithin(IsEntityRpc, 100));
  }
  // What was stored reaches the next player with the vehicle list.
  auto& c = w.Join("Charlie");
  auto first = c.WaitRpc(RPC_SpawnVehicle, 3000);
  auto second = c.WaitRpc(RPC_SpawnVehicle, 3000);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Text("mods").substr(0, 2), std::string("\x1a\0", 2));  // 1026 - 1000
  EXPECT_EQ(first->Int("paintJob"), 2);
  // The mod byte is the component less 1000, so 1025 is stored as 25. The refused 1026 and 1194
  // took no slot, or one of them would stand here, as 1026 was sent first.
  EXPECT_EQ(second->Text("mods")[0], 25);
  EXPECT_EQ(second->Int("modColour1"), 5);
  EXPECT_EQ(second->Int("modColour2"), 6);

  // With all 14 slots taken a modification is relayed unasked, unjudged and
  // unstored: even a component the model cannot take.
  w.Run(*a, 'f', "@fill");
  for (Bot* bot : {a, b}) {
    // Vehicle 2 already holds one 1025, so the 14 calls of @fill ask for one slot more than there
    // is. An event is still sent for each call, and both bots must take all 14 off before the
    // relay of the next modification can be told apart.
    for (int i = 0; i < 14; ++i) ASSERT_TRUE(bot->WaitRpc(RPC_VehicleEvent, 3000));
  }
  SendVehicleEvent(*a, 2, 2, 1026, 0);
  Sync(*a);
  auto relayed = b->WaitRpc(RPC_VehicleEvent, 3000);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->Int("a"), 1026);
  EXPECT_TRUE(a->NoRpcWithin(RPC_RemoveVehicleComponent, 100));
  // The one line is from the refused case in the table; this time the callback was not called.
  EXPECT_EQ(w.Count("OnVehicleMod=2,1026"), 1u);
}

TEST_F(WorldRpcs, PeersThatHaveNotJoinedAreIgnoredAndVehicle0xFFFFKicks) {
  Bot& stranger = w.Connect();
  SendInteriorChange(stranger, 4);
  SendEnterVehicle(stranger, 1, 0);
  SendExitVehicle(stranger, 0xFFFF);
  SendMapTeleport(stranger, 1, 1, 1);
  // Alpha's marker below orders only Alpha's own RPCs, so this poll gives the stranger's time to
  // arrive and be handled.
  stranger.Poll(300);
  Sync(*a);
  EXPECT_EQ(w.Count("OnPlayerInteriorChange="), 0u);
  EXPECT_EQ(w.Count("OnPlayerEnterVehicle="), 0u);
  EXPECT_TRUE(stranger.NoRpcWithin(RPC_SetPlayerPos, 100));
  // Even the exit with vehicle 0xFFFF leaves the stranger connected; the same number gets a joined
  // player kicked below.
  EXPECT_TRUE(stranger.IsConnected());

  SendEnterVehicle(*b, 0xFFFF, 0);
  ASSERT_TRUE(w.WaitLog("(" + Id(*b) + ":2)")) << w.server.Log();  // left with reason 2, a kick
  SendExitVehicle(*a, 0xFFFF);
  ASSERT_TRUE(w.WaitLog("(" + Id(*a) + ":2)")) << w.server.Log();
  // The kick comes instead of the callback, so neither script function was reached for either
  // player.
  EXPECT_EQ(w.Count("OnPlayerEnterVehicle="), 0u);
  EXPECT_EQ(w.Count("OnPlayerExitVehicle="), 0u);
}

}  // namespace
}  // namespace worldtest
