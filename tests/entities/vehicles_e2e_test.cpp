// Vehicle natives: results for good and bad ids, and what the bots receive.
#include "game/messages.h"
#include "tests/entities/world_e2e.h"

namespace worldtest {
namespace {

using vurk::bot::Event;

TEST(VehiclesE2E, NativesResultsAndTheirRpcs) {
  // Runs before anybody joins, so no RPC is seen for these steps. Id 99 stands for a missing
  // vehicle: most natives answer 0 for it, but the paint job, attach and detach natives answer 1.
  // Ids are cut to 16 bits, so 65538 (0x10002) is vehicle 2 and gives model 400. A virtual world
  // is kept in one byte, so 300 reads back as 300 - 256 = 44.
  const std::vector<Expect> init = {
      {"@static", "AddStaticVehicle", {I(560), F(1), F(2), F(3), F(90), I(1), I(2)}, 1},
      {"@staticEx", "AddStaticVehicleEx", {I(400), F(4), F(5), F(6), F(0), I(3), I(4), I(-1)}, 2},
      {"@create", "CreateVehicle", {I(411), F(7), F(8), F(9), F(0), I(5), I(6), I(0)}, 3},
      {"@model", "GetVehicleModel", {I(1)}, 560},
      {"@modelWide", "GetVehicleModel", {I(65538)}, 400},
      {"@modelMissing", "GetVehicleModel", {I(99)}, 0},
      {"@pos", "GetVehiclePos", {I(1), Ref("x"), Ref("y"), Ref("z")}, 1},
      {"@angle", "GetVehicleZAngle", {I(1), Ref("angle")}, 1},
      {"@setPos", "SetVehiclePos", {I(1), F(10), F(20), F(30)}, 1},  // nobody drove it: nothing sent
      {"@newPos", "GetVehiclePos", {I(1), Ref("nx"), Ref("ny"), Ref("nz")}, 1},
      {"@setAngle", "SetVehicleZAngle", {I(1), F(45)}, 1},
      {"@health", "GetVehicleHealth", {I(1), Ref("hp")}, 1},
      {"@trailer", "IsTrailerAttachedToVehicle", {I(1)}, 0},
      {"@trailerMissing", "IsTrailerAttachedToVehicle", {I(99)}, 0},
      {"@getTrailerMissing", "GetVehicleTrailer", {I(99)}, 0},
      {"@world", "SetVehicleVirtualWorld", {I(3), I(300)}, 1},
      {"@getWorld", "GetVehicleVirtualWorld", {I(3)}, 44},
      {"@getWorldMissing", "GetVehicleVirtualWorld", {I(99)}, 0},
      {"@paintMissing", "ChangeVehiclePaintjob", {I(99), I(1)}, 1},
      {"@colourMissing", "ChangeVehicleColor", {I(99), I(1), I(1)}, 0},
      {"@attachMissing", "AttachTrailerToVehicle", {I(99), I(1)}, 1},
      {"@detachMissing", "DetachTrailerFromVehicle", {I(99)}, 1},
      {"@destroyMissing", "DestroyVehicle", {I(99)}, 0},
      {"@paramsNobody", "SetVehicleParamsForPlayer", {I(1), I(0), I(1), I(1)}, 0},
      {"@healthMissing", "SetVehicleHealth", {I(99), F(1)}, 0},
      {"@plateMissing", "SetVehicleNumberPlate", {I(99), S("X")}, 0},
      {"@linkMissing", "LinkVehicleToInterior", {I(99), I(1)}, 0},
      {"@respawnMissing", "SetVehicleToRespawn", {I(99)}, 0},
      {"@componentMissing", "AddVehicleComponent", {I(99), I(1010)}, 0},
  };
  // The order here fixes the order of the RPCs in the expected list below, so a step added or
  // moved needs the same change there. The indexes into got depend on it too.
  const std::vector<Expect> act = {
      {"@createLive", "CreateVehicle", {I(522), F(0), F(0), F(0), F(0), I(1), I(1), I(60)}, 4},
      {"@staticLive", "AddStaticVehicle", {I(400), F(0), F(0), F(0), F(0), I(1), I(1)}, 5},  // sends nothing
      {"@component", "AddVehicleComponent", {I(65537), I(1010)}, 1},
      {"@component2", "AddVehicleComponent", {I(1), I(1010)}, 1},
      {"@component1000", "AddVehicleComponent", {I(1), I(1000)}, 1},  // mod byte 0: nothing stored
      {"@remove", "RemoveVehicleComponent", {I(1), I(1010)}, 1},
      {"@colour", "ChangeVehicleColor", {I(1), I(7), I(8)}, 1},
      {"@paint", "ChangeVehiclePaintjob", {I(1), I(258)}, 1},
      {"@link", "LinkVehicleToInterior", {I(1), I(257)}, 1},
      {"@plate", "SetVehicleNumberPlate", {I(1), S("ab-12")}, 1},
      {"@setHealth", "SetVehicleHealth", {I(1), F(500)}, 1},
      {"@attach", "AttachTrailerToVehicle", {I(2), I(1)}, 1},
      {"@detach", "DetachTrailerFromVehicle", {I(1)}, 1},
      {"@params", "SetVehicleParamsForPlayer", {I(1), P(0), I(257), I(2)}, 1},
      {"@destroy", "DestroyVehicle", {I(4)}, 1},
      {"@world2", "SetVehicleVirtualWorld", {I(2), I(3)}, 1},
  };
  const std::vector<Expect> respawn = {
      {"@respawn", "SetVehicleToRespawn", {I(1)}, 1},
      {"@longPlate", "SetVehicleNumberPlate", {I(2), S("abcdefghijkl")}, 1},
      {"@emptyPlate", "SetVehicleNumberPlate", {I(3), S("")}, 1},
  };
  ScriptBuilder gm;
  gm.Init(Steps(init)).Command('a', Steps(act)).Command('b', Steps(respawn));
  WorldServer w;
  ASSERT_TRUE(w.Start(gm));
  ASSERT_TRUE(w.WaitLog("@componentMissing="));
  w.Check(init);
  // The script logs a by-reference result as the integer value of its cell, so a float is compared
  // through its bits.
  EXPECT_EQ(w.Value("@pos.z"), std::to_string(Bits(3)));
  EXPECT_EQ(w.Value("@angle.angle"), std::to_string(Bits(-0.0f)));  // no driver: the matrix holds no heading
  EXPECT_EQ(w.Value("@newPos.ny"), std::to_string(Bits(20)));
  EXPECT_EQ(w.Value("@health.hp"), std::to_string(Bits(1000)));

  auto& a = w.Join("Alpha");
  const auto list = EntityRpcs(a, 4);
  ASSERT_EQ(RpcIds(list), (std::vector<std::string>{RPC_SpawnVehicle, RPC_SpawnVehicle, RPC_SpawnVehicle,
                                                    RPC_SetVehicleVirtualWorld}));
  EXPECT_EQ(list[0].Int("model"), 560);
  EXPECT_EQ(list[2].Int("vehicle"), 3);
  // The batch numbers its entries from 0, so vehicle2 is the third entry and holds vehicle 3, the
  // one whose world was set to 300 and kept as 44.
  EXPECT_EQ(list[3].Int("vehicle2"), 3);
  EXPECT_EQ(list[3].Int("world2"), 44);
  auto& b = w.Join("Bravo");
  // Bravo's join list has the same four RPCs. They are taken off here so that the reads after the
  // command start at its first RPC.
  EntityRpcs(b, 4);

  w.Run(a, 'a', "@world2");
  w.Check(act);
  // Sixteen steps give fifteen RPCs, because the AddStaticVehicle on a running server sends none.
  // @destroy comes after the trailer and parameter steps and only removes the vehicle made by
  // @createLive.
  const std::vector<std::string> expected = {
      RPC_SpawnVehicle,  RPC_VehicleEvent,  RPC_VehicleEvent,          RPC_VehicleEvent,   RPC_RemoveVehicleComponent,
      RPC_VehicleEvent,  RPC_VehicleEvent,  RPC_LinkVehicleToInterior, RPC_SetNumberPlate, RPC_SetVehicleHealth,
      RPC_AttachTrailer, RPC_DetachTrailer, RPC_SetVehicleParams,      RPC_DestroyVehicle, RPC_SetVehicleVirtualWorld};
  for (auto* bot : {&a, &b}) {
    std::vector<std::string> ids = expected;
    // Index 12 is RPC_SetVehicleParams. The entries before it have the same index for both bots;
    // those after it are one lower for Bravo, which is why the last RPC is read with back() and
    // the objective only for Alpha.
    if (bot == &b) ids.erase(ids.begin() + 12);  // RPC_SetVehicleParams goes to the player named only
    const auto got = EntityRpcs(*bot, ids.size());
    ASSERT_EQ(RpcIds(got), ids);
    EXPECT_EQ(got[0].Int("vehicle"), 4);
    EXPECT_EQ(got[0].Int("model"), 522);
    // An event raised by a script has no player behind it and carries 255 where a relayed one has
    // the sender's id.
    EXPECT_EQ(got[1].Int("playerId"), 255);
    EXPECT_EQ(got[1].Int("type"), 2);
    EXPECT_EQ(got[1].Int("vehicleId"), 65537);  // as the script gave it
    EXPECT_EQ(got[1].Int("a"), 1010);
    // Component 1000 is sent although its mod byte is 0, the mark of an empty slot, so nothing of
    // it is kept.
    EXPECT_EQ(got[3].Int("a"), 1000);
    EXPECT_EQ(got[4].Int("vehicleId"), 1);
    EXPECT_EQ(got[4].Int("component"), 1010);
    EXPECT_EQ(got[5].Int("type"), 3);
    EXPECT_EQ(got[5].Int("b"), 8);
    EXPECT_EQ(got[6].Int("type"), 1);
    // The RPC carries the paint job as the script gave it, but the vehicle keeps one byte of it:
    // 258 - 256 = 2, as the newcomer sees below.
    EXPECT_EQ(got[6].Int("a"), 258);
    // Here it is the other way round: the RPC carries the low byte of 257, which is 1, while the
    // vehicle keeps 257 and the newcomer gets it whole.
    EXPECT_EQ(got[7].Int("interior"), 1);
    // "ab-12" is put in capitals, the hyphen becomes an underscore, and underscores fill it up to
    // eight characters before the closing zero: nine bytes in all.
    EXPECT_EQ(got[8].Text("plate"), std::string("AB_12___\0", 9));
    EXPECT_EQ(got[9].Float("health"), 500.0);
    EXPECT_EQ(got[10].Int("trailerId"), 2);
    EXPECT_EQ(got[10].Int("vehicleId"), 1);
    if (bot == &a) {
      // The objective was given as 257 and arrives as its low byte, 1.
      EXPECT_EQ(got[12].Int("objective"), 1);
    }
    EXPECT_EQ(got.back().Int("vehicle0"), 2);
    EXPECT_EQ(got.back().Int("world0"), 3);
  }

  // What the vehicles hold now reaches a newcomer with the list.
  auto& c = w.Join("Charlie");
  const auto late = EntityRpcs(c, 5);
  ASSERT_EQ(RpcIds(late), (std::vector<std::string>{RPC_SpawnVehicle, RPC_SpawnVehicle, RPC_SpawnVehicle,
                                                    RPC_SpawnVehicle, RPC_SetVehicleVirtualWorld}));
  const Event& v1 = late[0];
  // Both 1010s were stored as 10 in the first two slots, the one given for vehicle 65537 included.
  // Removing 1010 emptied only the first, and the second did not move up. The third slot is 0
  // because component 1000 left nothing behind.
  EXPECT_EQ(v1.Text("mods").substr(0, 3), std::string("\0\x0a\0", 3));  // the first of the two 1010s removed
  EXPECT_EQ(v1.Int("paintJob"), 2);
  EXPECT_EQ(v1.Int("modColour1"), 7);
  EXPECT_EQ(v1.Int("interior"), 257);
  EXPECT_EQ(v1.Text("plate"), std::string("AB_12___\0", 9));
  EXPECT_EQ(v1.Float("health"), 500.0);
  // Vehicle 4 was destroyed, so the fourth spawn is vehicle 5. It was not announced when it was
  // made, so the list at joining is what tells a player about it.
  EXPECT_EQ(late[3].Int("vehicle"), 5);

  w.Run(a, 'b', "@emptyPlate");
  w.Check(respawn);
  const auto after = EntityRpcs(b, 3);
  ASSERT_EQ(RpcIds(after), (std::vector<std::string>{RPC_RespawnVehicle, RPC_SetNumberPlate, RPC_SetNumberPlate}));
  // Twelve letters are cut to the eight that fit, with the closing zero kept.
  EXPECT_EQ(after[1].Text("plate"), std::string("ABCDEFGH\0", 9));
  EXPECT_EQ(after[2].Text("plate"), std::string(9, '\0'));
}

}  // namespace
}  // namespace worldtest
