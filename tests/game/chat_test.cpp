/*
 * Checks what the server does with text and requests from players: public chat, private and team
 * messages, commands, scores and network statistics. Each test starts its own server and joins its
 * bots in a fixed order, so Alice is player 0, Bob 1 and Carol 2, and the ids in the checks depend
 * on that order. Results are read in two places, the RPCs that reach each bot and the lines in the
 * server's log. Where nothing should arrive, a test waits for a quiet time or for a later answer
 * that would have come after it.
 */
#include <gtest/gtest.h>

#include "game/messages.h"
#include "tests/game/game_env.h"

namespace game_test {
namespace {

using vurk::test::CountOccurrences;

// Compares the whole text, so it also shows exactly what the server changed in it and what it left
// alone.
bool From(const Event& e, int id, const std::string& text) {
  return e.Int("playerId") == id && e.Text("text") == text;
}

TEST(Chat, RelayedToEverybodyWithPercentTurnedToHash) {
  GameServer server;
  ASSERT_TRUE(server.Start());
  auto alice = server.Join("Alice");
  auto bob = server.Join("Bob");
  ASSERT_TRUE(alice && bob);
  alice->SendChat("50% off %s%d");
  for (Bot* b : {alice.get(), bob.get()}) {
    EXPECT_TRUE(b->WaitRpc(RPC_Chat, kWait, [](const Event& e) { return From(e, 0, "50# off #s#d"); }));
  }
  EXPECT_TRUE(LogHas(server.proc, "[chat] [Alice]: 50# off #s#d"));

  // Control characters never reach the log as such; the players get the
  // text as sent.
  alice->SendChat("line\nforged [join] x\r");
  // The two copies differ: the player gets the newline and the carriage return, while the log has
  // a space for each, which leaves "x " with a space at its end.
  EXPECT_TRUE(bob->WaitRpc(RPC_Chat, kWait, [](const Event& e) { return From(e, 0, "line\nforged [join] x\r"); }));
  EXPECT_TRUE(LogHas(server.proc, "[chat] [Alice]: line forged [join] x "));
  EXPECT_EQ(CountOccurrences(server.proc.Log(), "\nforged"), 0u);

  alice->SendChat("");
  EXPECT_TRUE(bob->WaitRpc(RPC_Chat, kWait, [](const Event& e) { return From(e, 0, ""); }));
  // The newline in the pattern ties it to the end of the line. Without it the earlier chat lines
  // of Alice, which begin the same way, would match.
  EXPECT_TRUE(LogHas(server.proc, "[chat] [Alice]: \n"));
}

TEST(Chat, PrivateAndTeamMessages) {
  GameServer server;
  // The game mode has to be written before Start, whose extra configuration line names it.
  WriteTestGameMode(server.proc, "teams");
  ASSERT_TRUE(server.Start("gamemode0 teams\n"));
  auto alice = server.Join("Alice");
  auto bob = server.Join("Bob");
  auto carol = server.Join("Carol");
  ASSERT_TRUE(alice && bob && carol);

  alice->SendPrivateMessage(1, "psst 100%");
  // The sender gets a copy of the private message as well, with the same two ids, and "%" becomes
  // "#" here as in public chat.
  for (Bot* b : {alice.get(), bob.get()}) {
    const auto pm = b->WaitRpc(RPC_PrivateMessage, kWait);
    ASSERT_TRUE(pm);
    EXPECT_EQ(pm->Int("playerId"), 0);
    EXPECT_EQ(pm->Int("to"), 1);
    EXPECT_EQ(pm->Text("text"), "psst 100#");
  }
  EXPECT_TRUE(carol->NoRpcWithin(RPC_PrivateMessage, kQuiet));
  EXPECT_TRUE(LogHas(server.proc, "[pm] [Alice to Bob]: psst 100#"));

  // An id past the last slot has no name.
  alice->SendPrivateMessage(230, "anyone");
  EXPECT_TRUE(LogHas(server.proc, "[pm] [Alice to ]: anyone"));

  // Class 1 has no team (255).
  alice->RequestClass(1);
  ASSERT_TRUE(alice->WaitRpc(RPC_RequestClass, kWait));
  alice->SendTeamMessage("hello team");
  // The refusal goes to the sender as a client message; the text is not passed on as a team
  // message.
  EXPECT_TRUE(alice->WaitRpc(RPC_ClientMessage, kWait, [](const Event& e) {
    return e.Text("text") == "You are not on a team!" && e.Int("colour") == 0xDC181AFF;
  }));

  // Class 0 is team 2: Alice and Bob, not Carol.
  alice->RequestClass(0);
  bob->RequestClass(0);
  carol->RequestClass(1);
  // The bots are separate connections, so one's message may overtake another's request. Waiting
  // for all three answers makes sure the teams are set before the message is sent; Alice was in
  // class 1 until now.
  for (Bot* b : {alice.get(), bob.get(), carol.get()}) ASSERT_TRUE(b->WaitRpc(RPC_RequestClass, kWait));
  alice->SendTeamMessage("hi team");
  for (Bot* b : {alice.get(), bob.get()}) {
    EXPECT_TRUE(b->WaitRpc(RPC_TeamMessage, kWait, [](const Event& e) { return From(e, 0, "hi team"); }));
  }
  EXPECT_TRUE(carol->NoRpcWithin(RPC_TeamMessage, kQuiet));
  EXPECT_TRUE(LogHas(server.proc, "[pm] [Alice to team]: hi team"));
}

TEST(Chat, LimitedChatRadiusReachesOnlyThoseNear) {
  GameServer server;
  // The last argument limits the chat radius to 2.0, less than the 3.74 between the two spawn
  // points, so Bob is out of reach while Carol, at Alice's own spot, is within it.
  WriteTestGameMode(server.proc, "near", 2.0f);
  ASSERT_TRUE(server.Start("gamemode0 near\n"));
  auto alice = server.Join("Alice");
  auto bob = server.Join("Bob");
  auto carol = server.Join("Carol");
  ASSERT_TRUE(alice && bob && carol);
  // Alice and Carol spawn at (1, 2, 3), Bob at the origin, 3.74 away.
  const std::pair<Bot*, int> classes[] = {{alice.get(), 0}, {bob.get(), 1}, {carol.get(), 0}};
  for (const auto& [bot, index] : classes) {
    bot->RequestClass(index);
    ASSERT_TRUE(bot->WaitRpc(RPC_RequestClass, kWait));
    bot->Spawn();
  }
  // Carol is player 2 and the last to spawn. Once Alice sees that, the server has Carol in the
  // world and can measure the distance to her.
  ASSERT_TRUE(alice->WaitRpc(RPC_Spawn, kWait, [](const Event& e) { return e.Int("playerId") == 2; }));
  alice->SendChat("close by");
  for (Bot* b : {alice.get(), carol.get()}) {
    EXPECT_TRUE(b->WaitRpc(RPC_Chat, kWait, [](const Event& e) { return From(e, 0, "close by"); }));
  }
  EXPECT_TRUE(bob->NoRpcWithin(RPC_Chat, kQuiet));
}

TEST(Chat, UnknownCommandAndTheScoreList) {
  GameServer server;
  ASSERT_TRUE(server.Start());
  auto alice = server.Join("Alice");
  auto bob = server.Join("Bob");
  ASSERT_TRUE(alice && bob);
  alice->SendCommand("/nothing");
  EXPECT_TRUE(alice->WaitRpc(RPC_ClientMessage, kWait, [](const Event& e) {
    return e.Text("text") == "SERVER: Unknown command." && e.Int("colour") == 0xFFFFFFFF;
  }));

  // Lengths outside 1..255 get no answer at all.
  for (std::int32_t length : {0, 256, -1}) {
    BitStream bs;
    bs.PutInt32(static_cast<std::uint32_t>(length));
    bs.PutBytes("/x", 2);
    alice->SendRpc(RPC_CommandText, bs);
  }
  EXPECT_TRUE(alice->NoRpcWithin(RPC_ClientMessage, kQuiet));

  bob->RequestScores();
  const auto scores = bob->WaitRpc(RPC_ScoresAndPings, kWait);
  ASSERT_TRUE(scores);
  ASSERT_EQ(scores->Int("count"), 2);
  EXPECT_EQ(scores->Int("playerId0"), 0);
  EXPECT_EQ(scores->Int("playerId1"), 1);
  EXPECT_EQ(scores->Int("score1"), 0);
  // The ping depends on timing, so only its lower bound is checked, and -1 is accepted.
  EXPECT_GE(scores->Int("ping1"), -1);

  // Network statistics are for administrators only.
  bob->RequestNetworkStats();
  EXPECT_TRUE(bob->NoRpcWithin(RPC_NetworkStats, kQuiet));

  // A connection that has not joined has no player to run a command for: no
  // answer, which would have come before the answer to its join.
  auto stranger = server.Connect();
  ASSERT_TRUE(stranger);
  stranger->SendCommand("/who");
  const auto joined = stranger->JoinAndWait("Stranger");
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->rpc, RPC_InitGame);
  // A wait of 0 looks only at what has already arrived. That is enough here, because an answer to
  // the command would have come before the join's answer, which is already in hand.
  EXPECT_TRUE(stranger->NothingWithin([](const Event& e) { return e.rpc == RPC_ClientMessage; }, 0));
  // The same command is answered now, which shows that the silence before was due to not having
  // joined and not to the command.
  stranger->SendCommand("/who");
  EXPECT_TRUE(stranger->WaitClientMessage("SERVER: Unknown command.", kWait));
}

}  // namespace
}  // namespace game_test
