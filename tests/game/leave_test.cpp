/*
 * Checks how slots are taken and freed on a server for two: a third connection is turned away, a
 * vanished player's slot is given out again, and the reason sent tells a lost connection (0) from
 * a quit (1).
 */
#include <gtest/gtest.h>

#include "game/messages.h"
#include "tests/game/game_env.h"

namespace game_test {
namespace {

TEST(Leave, FullServerQuitAndTimeOut) {
  GameServer server;
  ASSERT_TRUE(server.Start("maxplayers 2\n"));
  auto alice = server.Join("Alice");
  auto bob = server.Join("Bob");
  ASSERT_TRUE(alice && bob);

  Bot third;
  EXPECT_FALSE(third.Connect("127.0.0.1", server.Port()));
  EXPECT_TRUE(third.WaitMessage(ID_REFUSED_FULL, kWait));

  alice->Drop();
  // Alice sends no goodbye, so the server has to notice by itself; hence the 20 seconds.
  const auto lost = bob->WaitRpc(RPC_RemovePlayer, 20000);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->Int("playerId"), 0);
  EXPECT_EQ(lost->Int("reason"), 0);
  EXPECT_TRUE(LogHas(server.proc, "[part] Alice has left the server (0:0)"));

  // The slot is free again.
  auto carol = server.Join("Carol");
  ASSERT_TRUE(carol);
  EXPECT_EQ(carol->PlayerId(), 0);

  bob->Disconnect();
  EXPECT_TRUE(carol->WaitRpc(RPC_RemovePlayer, kWait,
                             [](const Event& e) { return e.Int("playerId") == 1 && e.Int("reason") == 1; }));
  EXPECT_TRUE(LogHas(server.proc, "[part] Bob has left the server (1:1)"));
}

}  // namespace
}  // namespace game_test
