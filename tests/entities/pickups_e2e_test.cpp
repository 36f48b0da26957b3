// Pickups: the limit, static and dynamic ones, what joiners get, pickup events.
#include "game/messages.h"
#include "tests/entities/world_e2e.h"

namespace worldtest {
namespace {

TEST(PickupsE2E, LimitDestroyReuseAndTheJoinersList) {
  // A step gives the expected result and, after it, how many times to run; for a repeated step the
  // result is that of the last run. Ten static calls take ids 0 to 9, 89 dynamic ones end at id 98
  // and one more takes 99, so the next creation of either kind finds the pool full. The wide id
  // 0x10000032 has 50 in its low bits: cut down, it would destroy the live dynamic pickup 50 and
  // return 1 instead of 0.
  const std::vector<Expect> init = {
      {"@static", "AddStaticPickup", {I(1240), I(2), F(1), F(2), F(3)}, 1, 10},  // ids 0..9, never the id
      {"@dynamic", "CreatePickup", {I(1241), I(3), F(4), F(5), F(6)}, 98, 89},
      {"@last", "CreatePickup", {I(1242), I(19), F(7), F(8), F(9)}, 99},
      {"@full", "CreatePickup", {I(1), I(1), F(0), F(0), F(0)}, -1},
      {"@fullStatic", "AddStaticPickup", {I(1), I(1), F(0), F(0), F(0)}, 0},
      {"@destroyStatic", "DestroyPickup", {I(5)}, 0},
      {"@destroyNegative", "DestroyPickup", {I(-1)}, 0},
      {"@destroy100", "DestroyPickup", {I(100)}, 0},
      {"@destroyWide", "DestroyPickup", {I(0x10000032)}, 0},  // the whole cell counts
  };
  const std::vector<Expect> reuse = {
      {"@destroy50", "DestroyPickup", {I(50)}, 1},
      {"@again50", "DestroyPickup", {I(50)}, 0},
      {"@reuse", "CreatePickup", {I(1300), I(1), F(0), F(0), F(0)}, 50},
  };
  ScriptBuilder gm;
  gm.Init(Steps(init)).Command('a', Steps(reuse));
  WorldServer w;
  ASSERT_TRUE(w.Start(gm));
  // @destroyWide is the last step of init, so once it is logged all the results that Check
  // compares are there.
  ASSERT_TRUE(w.WaitLog("@destroyWide="));
  w.Check(init);

  auto& a = w.Join("Alpha");
  const auto list = EntityRpcs(a, 100);
  ASSERT_EQ(list.size(), 100u);
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].rpc, RPC_CreatePickup);
    EXPECT_EQ(list[i].Int("pickupId"), static_cast<std::int64_t>(i));
  }
  EXPECT_EQ(list[0].Int("model"), 1240);
  EXPECT_EQ(list[0].Int("type"), 2);
  EXPECT_EQ(list[0].Float("z"), 3.0);
  EXPECT_EQ(list[10].Int("model"), 1241);
  EXPECT_EQ(list[99].Int("type"), 19);
  EXPECT_EQ(list[99].Float("y"), 8.0);
  auto& b = w.Join("Bravo");
  // Bravo's own 100 creations are taken off here, or they would be mistaken for the two RPCs
  // awaited after the command.
  EntityRpcs(b, 100);

  w.Run(b, 'a', "@reuse");
  w.Check(reuse);
  for (auto* bot : {&a, &b}) {
    const auto got = EntityRpcs(*bot, 2);
    // Three natives ran but two RPCs arrive: the second DestroyPickup of id 50 returned 0 and sent
    // nothing.
    ASSERT_EQ(RpcIds(got), (std::vector<std::string>{RPC_DestroyPickup, RPC_CreatePickup}));
    EXPECT_EQ(got[0].Int("pickupId"), 50);
    EXPECT_EQ(got[1].Int("pickupId"), 50);
    EXPECT_EQ(got[1].Int("model"), 1300);
  }
}

}  // namespace
}  // namespace worldtest
