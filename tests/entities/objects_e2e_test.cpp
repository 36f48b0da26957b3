// Global and player objects as scripts make them and bots see them.
#include "game/messages.h"
#include "tests/entities/world_e2e.h"

namespace worldtest {
namespace {

using vurk::bot::Event;

double Fl(const Event& ev, const char* name) { return ev.Float(name); }

// One server runs through the whole life of global objects. The stages build on each other: each
// expects the ids and the RPC queues that the one before left behind.
TEST(ObjectsE2E, CreateMoveArriveStopAttachDestroyAndWhatJoinersGet) {
  // Runs before anyone has joined, so player 0 is nobody and the player natives fail. An empty id
  // is not treated alike everywhere: DestroyObject still returns 1, the others return 0. The last
  // row passes too few arguments and must create nothing, which the two RPCs at the first join
  // confirm.
  const std::vector<Expect> init = {
      {"@c1", "CreateObject", {I(1000), F(1), F(2), F(3), F(10), F(20), F(30)}, 1},
      {"@c2", "CreateObject", {I(1001), F(0), F(0), F(0), F(0), F(0), F(0)}, 2},
      {"@destroyFree", "DestroyObject", {I(5)}, 1},
      {"@valid0", "IsValidObject", {I(0)}, 0},
      {"@valid255", "IsValidObject", {I(255)}, 0},
      {"@valid1", "IsValidObject", {I(1)}, 1},
      {"@valid257", "IsValidObject", {I(257)}, 1},  // cut to 1
      {"@rot", "GetObjectRot", {I(1), Ref("rx"), Ref("ry"), Ref("rz")}, 1},
      {"@pos", "GetObjectPos", {I(1), Ref("x"), Ref("y"), Ref("z")}, 1},
      {"@setPosMissing", "SetObjectPos", {I(4), F(1), F(1), F(1)}, 0},
      {"@setRotMissing", "SetObjectRot", {I(4), F(1), F(1), F(1)}, 0},
      {"@getPosMissing", "GetObjectPos", {I(4), Ref("x4"), Ref("y4"), Ref("z4")}, 0},
      {"@moveMissing", "MoveObject", {I(4), F(1), F(1), F(1), F(1)}, 0},
      {"@stopMissing", "StopObject", {I(4)}, 0},
      {"@playerObjectNobody", "CreatePlayerObject", {I(0), I(1), F(0), F(0), F(0), F(0), F(0), F(0)}, 255},
      {"@validPlayerNobody", "IsValidPlayerObject", {I(0), I(1)}, 0},
      {"@destroyPlayerNobody", "DestroyPlayerObject", {I(0), I(1)}, 0},
      {"@countCheck", "CreateObject", {I(1), F(0)}, 0},
  };
  // A distance of 10 at speed 4 takes 2.5 s, returned as 2500 ms.
  const std::vector<Expect> move = {{"@move", "MoveObject", {I(2), F(10), F(0), F(0), F(4)}, 2500}};
  // Seven calls but five RPCs: attaching to the absent player 7 and the validity check send
  // nothing. AttachObjectToPlayer returns 0 even when it does send.
  const std::vector<Expect> change = {
      {"@setPos", "SetObjectPos", {I(1), F(7), F(8), F(9)}, 1},
      {"@setRot", "SetObjectRot", {I(1), F(1), F(2), F(3)}, 1},
      {"@stop", "StopObject", {I(1)}, 1},  // not moving: still RPC_StopObject
      {"@attach", "AttachObjectToPlayer", {I(1), P(0), F(0), F(0), F(1), F(0), F(0), F(0)}, 0},
      {"@attachNobody", "AttachObjectToPlayer", {I(1), I(7), F(0), F(0), F(1), F(0), F(0), F(0)}, 0},
      {"@destroy", "DestroyObject", {I(1)}, 1},
      {"@validGone", "IsValidObject", {I(1)}, 0},
  };
  // A slow movement, still under way when the next player joins.
  const std::vector<Expect> slow = {
      {"@create3", "CreateObject", {I(1002), F(0), F(0), F(0), F(0), F(0), F(0)}, 1},
      {"@slow", "MoveObject", {I(1), F(100), F(0), F(0), F(1)}, 100000},
  };
  ScriptBuilder gm;
  gm.Init(Steps(init)).Command('a', Steps(move)).Command('d', Steps(change)).Command('s', Steps(slow));
  // The arrival callback reads where the object stands and destroys it.
  gm.Callback("OnObjectMoved", 1, 1,
              {{"@arrivedPos", "GetObjectPos", {P(0), Ref("ax"), Ref("ay"), Ref("az")}},
               {"@arrivedDestroy", "DestroyObject", {P(0)}}});
  WorldServer w;
  ASSERT_TRUE(w.Start(gm));
  ASSERT_TRUE(w.WaitLog("@countCheck="));
  w.Check(init);
  // Reference arguments are logged as the bits of the float, so the expected numbers go through
  // Bits and the comparison is exact.
  EXPECT_EQ(w.Value("@rot.rx"), std::to_string(Bits(10)));
  EXPECT_EQ(w.Value("@rot.ry"), std::to_string(Bits(20)));
  EXPECT_EQ(w.Value("@rot.rz"), std::to_string(Bits(30)));
  EXPECT_EQ(w.Value("@pos.z"), std::to_string(Bits(3)));

  auto& a = w.Join("Alpha");
  const auto joined = EntityRpcs(a, 2);
  ASSERT_EQ(RpcIds(joined), (std::vector<std::string>{RPC_CreateObject, RPC_CreateObject}));
  EXPECT_EQ(joined[0].Int("objectId"), 1);
  EXPECT_EQ(joined[0].Int("model"), 1000);
  EXPECT_EQ(Fl(joined[0], "x"), 1.0);
  EXPECT_EQ(Fl(joined[0], "rz"), 30.0);
  EXPECT_EQ(joined[1].Int("objectId"), 2);
  auto& b = w.Join("Bravo");
  // Empties Bravo's queue, so that both bots start the next stage with the movement as their first
  // entity RPC.
  EntityRpcs(b, 2);

  w.Run(a, 'a', "@move");
  w.Check(move);
  for (auto* bot : {&a, &b}) {
    const auto got = EntityRpcs(*bot, 1, 100);
    ASSERT_EQ(RpcIds(got), std::vector<std::string>{RPC_MoveObject});
    EXPECT_EQ(got[0].Int("objectId"), 2);
    // The RPC carries the starting point as well as the target, and object 2 started at the
    // origin.
    EXPECT_EQ(Fl(got[0], "x"), 0.0);
    EXPECT_EQ(Fl(got[0], "targetX"), 10.0);
    EXPECT_EQ(Fl(got[0], "speed"), 4.0);
  }
  ASSERT_TRUE(w.WaitLog("OnObjectMoved=2"));
  ASSERT_TRUE(w.WaitLog("@arrivedDestroy="));
  EXPECT_EQ(w.Value("@arrivedPos"), "1");
  EXPECT_EQ(w.Value("@arrivedPos.ax"), std::to_string(Bits(10)));  // exactly on the target
  EXPECT_EQ(w.Value("@arrivedPos.ay"), std::to_string(Bits(0)));
  EXPECT_EQ(w.Value("@arrivedDestroy"), "1");
  // The arrival itself sends nothing to the clients; the one RPC they get comes from the
  // DestroyObject in the callback.
  for (auto* bot : {&a, &b}) {
    const auto got = EntityRpcs(*bot, 1, 100);
    ASSERT_EQ(RpcIds(got), std::vector<std::string>{RPC_DestroyObject});
    EXPECT_EQ(got[0].Int("objectId"), 2);
  }
  EXPECT_EQ(w.Count("OnObjectMoved="), 1u);

  w.Run(a, 'd', "@validGone");
  w.Check(change);
  // Both bots get the same list, Bravo included, although the object is attached to Alpha.
  for (auto* bot : {&a, &b}) {
    const auto got = EntityRpcs(*bot, 5);
    ASSERT_EQ(RpcIds(got), (std::vector<std::string>{RPC_SetObjectPos, RPC_SetObjectRot, RPC_StopObject,
                                                     RPC_AttachObjectToPlayer, RPC_DestroyObject}));
    EXPECT_EQ(Fl(got[0], "z"), 9.0);
    EXPECT_EQ(Fl(got[1], "ry"), 2.0);
    EXPECT_EQ(Fl(got[2], "x"), 7.0);  // where it stands: the position set before
    EXPECT_EQ(got[3].Int("playerId"), a.PlayerId());
    EXPECT_EQ(Fl(got[3], "offsetZ"), 1.0);
    EXPECT_EQ(got[4].Int("objectId"), 1);
  }

  w.Run(a, 's', "@slow");
  // Objects 1 and 2 are both gone by now, so the new one gets id 1 again. At speed 1 it needs 100
  // s for its 100 units, far longer than Charlie takes to join.
  w.Check(slow);
  // Uses up Alpha's two RPCs for this stage.
  EntityRpcs(a, 2);  // RPC_CreateObject and RPC_MoveObject
  auto& c = w.Join("Charlie");
  const auto late = EntityRpcs(c, 1);
  ASSERT_EQ(RpcIds(late), std::vector<std::string>{RPC_CreateObject});
  EXPECT_EQ(late[0].Int("objectId"), 1);
  // The position depends on how long the join took, so only the range is checked. Above zero means
  // the server had already moved the object; zero would be the place where it was created.
  EXPECT_GT(Fl(late[0], "x"), 0.0);  // where its steps have taken it, without the movement
  EXPECT_LT(Fl(late[0], "x"), 100.0);
}

// Alpha and Bravo each own an object with id 2. The test keeps them apart by what each bot
// receives, then checks that the id becomes free for a global object.
TEST(ObjectsE2E, PlayerObjectsReachOnlyTheirPlayerAndLeaveWithIt) {
  // The player object gets id 2 because global object 1 takes the first, and that id is not valid
  // as a player object. Later rows refer to the returned id through its tag. Moving 1 unit at
  // speed 2 gives 500 ms.
  const std::vector<Expect> create = {
      {"@global", "CreateObject", {I(1), F(0), F(0), F(0), F(0), F(0), F(0)}, 1},
      {"@mine", "CreatePlayerObject", {P(0), I(1500), F(5), F(5), F(5), F(0), F(0), F(0)}, 2},
      {"@valid", "IsValidPlayerObject", {P(0), R("@mine")}, 1},
      {"@validGlobalId", "IsValidPlayerObject", {P(0), I(1)}, 0},
      {"@valid255", "IsValidPlayerObject", {P(0), I(255)}, 0},
      {"@move", "MovePlayerObject", {P(0), R("@mine"), F(5), F(5), F(6), F(2)}, 500},
      {"@rot", "SetPlayerObjectRot", {P(0), R("@mine"), F(0), F(0), F(90)}, 1},
      {"@getRot", "GetPlayerObjectRot", {P(0), R("@mine"), Ref("rx"), Ref("ry"), Ref("rz")}, 1},
      {"@attach", "AttachPlayerObjectToPlayer", {P(0), R("@mine"), P(0), F(0), F(0), F(0), F(0), F(0), F(0)}, 0},
  };
  // Bravo's objects: the same id as Alpha's, a separate record.
  const std::vector<Expect> other = {
      {"@other", "CreatePlayerObject", {P(0), I(1600), F(1), F(1), F(1), F(0), F(0), F(0)}, 2},
      {"@otherPos", "GetPlayerObjectPos", {P(0), I(2), Ref("ox"), Ref("oy"), Ref("oz")}, 1},
      {"@setPos", "SetPlayerObjectPos", {P(0), I(2), F(3), F(3), F(3)}, 1},
      {"@stop", "StopPlayerObject", {P(0), I(2)}, 1},
      {"@destroy", "DestroyPlayerObject", {P(0), I(2)}, 1},
      {"@destroyAgain", "DestroyPlayerObject", {P(0), I(2)}, 1},  // nothing left: still 1, nothing sent
      {"@setPosGone", "SetPlayerObjectPos", {P(0), I(2), F(3), F(3), F(3)}, 0},
      {"@moveGone", "MovePlayerObject", {P(0), I(2), F(3), F(3), F(3), F(1)}, 0},
  };
  // After Alpha has left, its id 2 is free for a global object.
  const std::vector<Expect> after = {
      {"@after", "CreateObject", {I(1), F(0), F(0), F(0), F(0), F(0), F(0)}, 2},
  };
  ScriptBuilder gm;
  gm.Command('a', Steps(create)).Command('b', Steps(other)).Command('c', Steps(after));
  gm.Callback("OnPlayerObjectMoved", 2, 1);
  WorldServer w;
  ASSERT_TRUE(w.Start(gm));
  auto& a = w.Join("Alpha");
  auto& b = w.Join("Bravo");
  w.Run(a, 'a', "@attach");
  w.Check(create);
  EXPECT_EQ(w.Value("@getRot.rz"), std::to_string(Bits(90)));
  // Player objects travel in the same RPCs as global ones, so the client gets two RPC_CreateObject
  // that differ by id and model.
  const auto mine = EntityRpcs(a, 5);
  ASSERT_EQ(RpcIds(mine), (std::vector<std::string>{RPC_CreateObject, RPC_CreateObject, RPC_MoveObject,
                                                    RPC_SetObjectRot, RPC_AttachObjectToPlayer}));
  EXPECT_EQ(mine[1].Int("objectId"), 2);
  EXPECT_EQ(mine[1].Int("model"), 1500);
  EXPECT_EQ(Fl(mine[2], "targetZ"), 6.0);
  EXPECT_EQ(mine[4].Int("playerId"), a.PlayerId());
  // Bravo was already connected when Alpha's command ran, so anything sent to everyone would be in
  // this queue.
  const auto seen = EntityRpcs(b, 1);  // the global object only
  ASSERT_EQ(RpcIds(seen), std::vector<std::string>{RPC_CreateObject});
  EXPECT_EQ(seen[0].Int("objectId"), 1);
  ASSERT_TRUE(w.WaitLog("OnPlayerObjectMoved=" + std::to_string(a.PlayerId()) + ",2"));

  // The command now comes from Bravo, so P(0) stands for Bravo and id 2 for an object that is not
  // Alpha's.
  w.Run(b, 'b', "@moveGone");
  w.Check(other);
  EXPECT_EQ(w.Value("@otherPos.ox"), std::to_string(Bits(1)));
  // Eight calls, four RPCs: reading the position, destroying a second time and using the destroyed
  // object send nothing.
  const auto theirs = EntityRpcs(b, 4);
  ASSERT_EQ(RpcIds(theirs),
            (std::vector<std::string>{RPC_CreateObject, RPC_SetObjectPos, RPC_StopObject, RPC_DestroyObject}));
  // The stop reports where the object stands, which is the position set just before and not the 1
  // it was created with.
  EXPECT_EQ(Fl(theirs[2], "x"), 3.0);
  // Alpha has an object with id 2 as well, so an RPC sent to the wrong player would change it
  // there.
  EXPECT_TRUE(a.NothingWithin(IsEntityRpc, 200));

  a.Disconnect();
  // The command must not run before the server has dropped Alpha, because until then Alpha's
  // object still holds id 2.
  ASSERT_TRUE(w.WaitLog("has left the server"));
  w.Run(b, 'c', "@after");
  // Bravo destroyed its own object 2 earlier and Alpha's left with Alpha. Only global object 1
  // remains, so the next free id is 2.
  w.Check(after);
}

}  // namespace
}  // namespace worldtest
