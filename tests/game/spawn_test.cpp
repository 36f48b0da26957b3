/*
 * Follows a player from class selection through spawn to death and checks the replies to that
 * player, the announcements to the others and the log. The order of calls matters: RequestClass
 * gives the player its spawn data, and a Spawn without any is not announced. Alice joins first and
 * is id 0, Bob is id 1, and the checks rely on these numbers.
 */
#include <gtest/gtest.h>

#include "game/messages.h"
#include "tests/game/game_env.h"

namespace game_test {
namespace {

// The data of class 0 in the "classes" game mode. The class reply and the spawn announcement carry
// the same fields, so both are held against it.
void ExpectClassZero(const Event& e) {
  EXPECT_EQ(e.Int("team"), 2);
  EXPECT_EQ(e.Int("skin"), 7);
  EXPECT_FLOAT_EQ(e.Float("x"), 1.0f);
  EXPECT_FLOAT_EQ(e.Float("y"), 2.0f);
  EXPECT_FLOAT_EQ(e.Float("z"), 3.0f);
  EXPECT_FLOAT_EQ(e.Float("angle"), 90.0f);
}

TEST(Spawn, ClassSpawnAndDeathAreAnnounced) {
  GameServer server;
  WriteTestGameMode(server.proc, "classes");
  ASSERT_TRUE(server.Start("gamemode0 classes\n"));
  auto alice = server.Join("Alice");
  auto bob = server.Join("Bob");
  ASSERT_TRUE(alice && bob);
  ASSERT_TRUE(LogHas(server.proc, "gm classes init"));

  alice->RequestClass(0);
  const auto chosen = alice->WaitRpc(RPC_RequestClass, kWait);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->Int("verdict"), 1);
  ExpectClassZero(*chosen);
  EXPECT_EQ(chosen->Int("weapon1"), 24);
  EXPECT_EQ(chosen->Int("ammo1"), 50);

  // Indices outside the table keep the spawn data the player has.
  for (std::int32_t index : {-1, 2, 499, 100000}) {
    alice->RequestClass(index);
    const auto kept = alice->WaitRpc(RPC_RequestClass, kWait);
    ASSERT_TRUE(kept);
    ExpectClassZero(*kept);
  }

  alice->RequestSpawn();
  const auto allowed = alice->WaitRpc(RPC_RequestSpawn, kWait);
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->Int("verdict"), 1);
  alice->Spawn();
  const auto spawned = bob->WaitRpc(RPC_Spawn, kWait);
  ASSERT_TRUE(spawned);
  EXPECT_EQ(spawned->Int("playerId"), 0);
  ExpectClassZero(*spawned);
  EXPECT_TRUE(alice->NoRpcWithin(RPC_Spawn, kQuiet));  // the others only

  // A later joiner is shown the spawned player where it stands.
  auto carol = server.Join("Carol");
  ASSERT_TRUE(carol);
  const auto shown = carol->WaitRpc(RPC_Spawn, kWait);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->Int("playerId"), 0);
  EXPECT_FLOAT_EQ(shown->Float("x"), 1.0f);

  // Without a killer the log shows the bare number, here 54; with one it gives the killer's name
  // and the weapon's, 24 being Desert Eagle.
  alice->Death(54);
  EXPECT_TRUE(bob->WaitRpc(RPC_Death, kWait, [](const Event& e) { return e.Int("playerId") == 0; }));
  EXPECT_TRUE(LogHas(server.proc, "[death] Alice died 54"));
  alice->Death(24, 1);
  EXPECT_TRUE(LogHas(server.proc, "[kill] Bob killed Alice Desert Eagle"));
  // A killer past the last slot has no name.
  alice->Death(30, 230);
  // The two spaces are intended: the empty killer name stands between them.
  EXPECT_TRUE(LogHas(server.proc, "[kill]  killed Alice AK47"));
}

TEST(Spawn, NoSpawnWithoutSpawnData) {
  GameServer server;
  ASSERT_TRUE(server.Start());
  auto alice = server.Join("Alice");
  auto bob = server.Join("Bob");
  ASSERT_TRUE(alice && bob);
  // Sent before any RequestClass, so there is no spawn data yet and Bob must hear nothing.
  alice->Spawn();
  EXPECT_TRUE(bob->NoRpcWithin(RPC_Spawn, kQuiet));
  // The empty game mode has no classes: the reply carries empty data.
  alice->RequestClass(0);
  const auto reply = alice->WaitRpc(RPC_RequestClass, kWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Int("skin"), 0);
}

}  // namespace
}  // namespace game_test
