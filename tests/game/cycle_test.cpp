/*
 * Takes a real server through two game-mode changes, one by gmx and one by changemode, while two
 * bots stay connected. The bots' commands reach the console through the running test game mode.
 * Restart and init messages mark the two ends of a pause, and the log tells which mode came up.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "game/messages.h"
#include "tests/game/game_env.h"

namespace game_test {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

TEST(GameModeCycle, GmxAndChangemodeKeepPlayersAcrossTheTwelveSecondPause) {
  GameServer server;
  WriteTestGameMode(server.proc, "alpha");
  WriteTestGameMode(server.proc, "beta");
  ASSERT_TRUE(server.Start("gamemode0 alpha 2\ngamemode1 beta\n"));
  ASSERT_TRUE(LogHas(server.proc, "gm alpha init"));
  auto alice = server.Join("Alice");
  ASSERT_TRUE(alice);

  alice->SendCommand("/gmx");
  ASSERT_TRUE(alice->WaitRpc(RPC_GameModeRestart, kWait));
  const Clock::time_point paused = Clock::now();

  // Joining during the pause: the world settings, the others, then RPC_GameModeRestart.
  auto late = server.Connect();
  ASSERT_TRUE(late);
  late->Join("Late");
  const auto ac = late->WaitRpc(RPC_InitGame, kWait);
  ASSERT_TRUE(ac);
  EXPECT_TRUE(late->WaitRpc(RPC_AddPlayer, kWait, [](const Event& e) { return e.Text("name") == "Alice"; }));
  EXPECT_TRUE(late->WaitRpc(RPC_GameModeRestart, kWait));
  // Commands are not taken while no game mode runs.
  alice->SendCommand("/changemode alpha");

  // Late is polled meanwhile because the pause outlasts the ten seconds after which an idle bot
  // times out.
  const auto back = WaitRpcServing(*alice, {late.get()}, RPC_InitGame, 20000);
  ASSERT_TRUE(back);
  const double pause = SecondsSince(paused);
  // Timing starts once the restart message has reached Alice, so the measured pause may fall a
  // little short of twelve seconds.
  EXPECT_GT(pause, 11.5);
  EXPECT_LT(pause, 16.0);
  // Alpha has a count of 2 and has run once, yet gmx goes on to beta.
  EXPECT_TRUE(LogHas(server.proc, "gm beta init"));
  EXPECT_EQ(back->Int("classCount"), 2);  // the new game mode's own table
  EXPECT_TRUE(late->WaitRpc(RPC_InitGame, kWait));
  EXPECT_EQ(server.proc.Log().find("[part]"), std::string::npos) << server.proc.Log();

  alice->SendCommand("/changemode alpha");
  ASSERT_TRUE(alice->WaitRpc(RPC_GameModeRestart, kWait));
  ASSERT_TRUE(WaitRpcServing(*alice, {late.get()}, RPC_InitGame, 20000));
  EXPECT_TRUE(LogHas(server.proc, "gm alpha init", 2));
  EXPECT_EQ(vurk::test::CountOccurrences(server.proc.Log(), "gm beta init"), 1u);
}

}  // namespace
}  // namespace game_test
