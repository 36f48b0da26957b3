// Console commands that act on the core, run by a script on a player's
// command (the test game mode runs "/LINE" as the console line LINE).
#include <gtest/gtest.h>

#include "game/messages.h"
#include "tests/game/game_env.h"

namespace game_test {
namespace {

TEST(ConsoleCommands, WorldSettingsMessagesKicksAndThePlayerList) {
  GameServer server;
  WriteTestGameMode(server.proc, "console");
  ASSERT_TRUE(server.Start("gamemode0 console\n"));
  auto admin = server.Join("Admin");
  auto other = server.Join("Other");
  ASSERT_TRUE(admin && other);

  admin->SendCommand("/gravity 0.01");
  const auto gravity = other->WaitRpc(RPC_SetGravity, kWait);
  ASSERT_TRUE(gravity);
  EXPECT_FLOAT_EQ(gravity->Float("gravity"), 0.01f);

  admin->SendCommand("/weather 261");  // taken as 8 bits
  const auto weather = other->WaitRpc(RPC_SetWeather, kWait);
  ASSERT_TRUE(weather);
  EXPECT_EQ(weather->Int("weather"), 5);

  admin->SendCommand("/instagib 1");
  const auto instagib = other->WaitRpc(RPC_SetInstagib, kWait);
  ASSERT_TRUE(instagib);
  EXPECT_EQ(instagib->Int("instagib"), 1);

  admin->SendCommand("/say hello %s all");  // player text: '%' arrives as '#'
  const auto said = other->WaitClientMessage("* Admin: hello #s all", kWait);
  ASSERT_TRUE(said);
  EXPECT_EQ(said->Int("colour"), 0x2587CEAA);

  admin->SendCommand("/players");
  EXPECT_TRUE(LogHas(server.proc, "ID\tName\tPing\tIP"));
  EXPECT_TRUE(LogHas(server.proc, "1\tOther\t"));

  admin->SendCommand("/kick 257");  // player 1
  EXPECT_TRUE(LogHas(server.proc, "Other <#1 - 127.0.0.1> has been kicked."));
  const auto kicked = admin->WaitRpc(RPC_RemovePlayer, kWait);
  ASSERT_TRUE(kicked);
  EXPECT_EQ(kicked->Int("playerId"), 1);
  EXPECT_EQ(kicked->Int("reason"), 2);
  EXPECT_TRUE(other->WaitMessage(ID_DISCONNECTION_NOTIFICATION, kWait));
  EXPECT_TRUE(LogHas(server.proc, "[part] Other has left the server (1:2)"));

  // A joiner afterwards gets the instagib setting in RPC_InitGame.
  auto late = server.Connect();
  ASSERT_TRUE(late);
  const auto ac = late->JoinAndWait("Late");
  ASSERT_TRUE(ac);
  EXPECT_EQ(ac->Int("instagib"), 1);
  EXPECT_FLOAT_EQ(ac->Float("gravity"), 0.01f);
}

}  // namespace
}  // namespace game_test
