/*
 * Checks the join handshake against a real server: who is admitted or refused and why, what a
 * newcomer is told about the players present, and what an unjoined connection gets to hear. Each
 * test starts its own server and compares the RPCs that bots receive with the lines in the server
 * log. Player ids follow the order of the joins and a freed id is used again, so the order of the
 * Join and Disconnect calls decides the numbers expected later.
 */
#include <gtest/gtest.h>

#include "game/messages.h"
#include "tests/game/game_env.h"

namespace game_test {
namespace {

using vurk::test::CountOccurrences;

// One join request and its expected outcome. In the table below, reason 1 stands for the version,
// 2 for the name and 3 for the world.
struct JoinCase {
  std::int32_t version;
  std::uint8_t world;
  std::string name;
  int reason;  // 0: admitted
};

TEST(Join, AdmittedOrRefusedWithTheReason) {
  GameServer server;
  ASSERT_TRUE(server.Start());
  // Stays connected for the whole test, since it holds the name that "ABC" collides with: names
  // are compared without regard to case.
  auto first = server.Join("abc");
  ASSERT_TRUE(first);
  // The name lengths sit on both sides of the limits: 2 and 17 characters are refused, 3 and 16
  // admitted. Brackets and underscores pass, while a space, a dash and non-ASCII bytes do not.
  const JoinCase cases[] = {
      {5521, 1, "Valid", 1},
      {5522, 2, "Valid", 3},
      {5521, 2, "Valid", 1},  // the version is tested first
      {5522, 1, "ab", 2},
      {5522, 1, "abcdefghijklmnopq", 2},
      {5522, 1, "two words", 2},
      {5522, 1, "dash-name", 2},
      {5522, 1, "caf\xC3\xA9", 2},
      {5522, 1, "ABC", 2},  // in use by "abc"
      {5522, 1, "xyz", 0},
      {5522, 1, "[Sixteen]_chars_", 0},
  };
  for (const JoinCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own connection, because a refusal closes it and an admitted one cannot
    // join again.
    auto bot = server.Connect();
    ASSERT_TRUE(bot);
    // Returns on an admission as well as on a refusal, so a wrong verdict shows up in the checks
    // below with the RPC that came.
    const auto reply = bot->JoinAndWait(c.name, c.version, c.world);
    ASSERT_TRUE(reply);
    if (c.reason == 0) {
      EXPECT_EQ(reply->rpc, RPC_InitGame);
      EXPECT_TRUE(LogHas(server.proc, "[join] " + c.name + " has joined the server ("));
    } else {
      EXPECT_EQ(reply->rpc, RPC_JoinRefused);
      EXPECT_EQ(reply->Int("reason"), c.reason);
      // The server closes the connection after the refusal.
      EXPECT_TRUE(bot->WaitMessage(ID_DISCONNECTION_NOTIFICATION, kWait));
    }
  }
  // The three are "abc", "xyz" and the name of sixteen characters; a refused join must not leave
  // such a line.
  EXPECT_EQ(CountOccurrences(server.proc.Log(), "[join]"), 3u);
}

TEST(Join, NameEndsAtItsFirstNul) {
  GameServer server;
  ASSERT_TRUE(server.Start());
  auto bot = server.Connect();
  ASSERT_TRUE(bot);
  BitStream bs;
  bs.PutInt32(vurk::bot::kClientVersion);
  bs.PutInt8(1);
  // The 20 bytes are five letters, the NUL and 14 more. That is over the limit of 16 and includes
  // a dash, so being admitted shows that the name is cut at the NUL before it is checked.
  bs.PutInt8(20);
  bs.PutBytes("Short\0garbage-here!!", 20);
  bot->SendRpc(RPC_Join, bs);
  const auto reply = bot->WaitRpc(RPC_InitGame, kWait);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(LogHas(server.proc, "[join] Short has joined the server (0:127.0.0.1)"));
}

TEST(Join, JoinerCatchesUpWithThePlayersPresent) {
  GameServer server;
  ASSERT_TRUE(server.Start());
  // Joining in this order gives them the ids 0, 1 and 2.
  auto a = server.Join("Anna");
  auto b = server.Join("Bert");
  auto c = server.Join("Cleo");
  ASSERT_TRUE(a && b && c);
  // Newcomers are announced to the others with the 32-bit zero form.
  const auto seen = a->WaitRpc(RPC_AddPlayer, kWait, [](const Event& e) { return e.Int("playerId") == 2; });
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->Text("name"), "Cleo");
  EXPECT_TRUE(seen->Has("zero"));

  b->Disconnect();
  const auto left = a->WaitRpc(RPC_RemovePlayer, kWait);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->Int("playerId"), 1);
  // Reason 1 marks a player who quit; a lost connection is announced with 0.
  EXPECT_EQ(left->Int("reason"), 1);
  ASSERT_TRUE(LogHas(server.proc, "[part] Bert has left the server (1:1)"));

  // Bert's id 1 is free by now, so Dora gets 1 and not 3.
  auto d = server.Connect();
  ASSERT_TRUE(d);
  d->Join("Dora");
  // Takes the next five RPCs whatever they are, so that one missing, out of order or slipped in
  // between fails the checks. Expected are the init, one RPC_AddPlayer each for ids 0 and 2, one
  // virtual world RPC covering both, and one for Dora herself.
  std::vector<Event> got;
  for (int i = 0; i < 5; ++i) {
    auto e = d->WaitFor([](const Event& ev) { return ev.kind == Event::Kind::kRpc; }, kWait);
    ASSERT_TRUE(e);
    got.push_back(*e);
  }
  ASSERT_EQ(got[0].rpc, RPC_InitGame);
  EXPECT_EQ(got[0].Int("playerId"), 1);
  ASSERT_EQ(got[1].rpc, RPC_AddPlayer);
  EXPECT_EQ(got[1].Int("playerId"), 0);
  EXPECT_EQ(got[1].Text("name"), "Anna");
  EXPECT_EQ(got[1].Int("state"), 0);
  ASSERT_EQ(got[2].rpc, RPC_AddPlayer);
  EXPECT_EQ(got[2].Int("playerId"), 2);
  ASSERT_EQ(got[3].rpc, RPC_SetPlayerVirtualWorld);
  EXPECT_EQ(got[3].Int("count"), 2);
  EXPECT_EQ(got[3].Int("playerId0"), 0);
  EXPECT_EQ(got[3].Int("playerId1"), 2);
  // Then everybody, the joiner included, hears its virtual world.
  ASSERT_EQ(got[4].rpc, RPC_SetPlayerVirtualWorld);
  EXPECT_EQ(got[4].Int("count"), 1);
  EXPECT_EQ(got[4].Int("playerId0"), 1);
  EXPECT_TRUE(LogHas(server.proc, "[join] Dora has joined the server (1:127.0.0.1)"));
}

TEST(Join, FirstJoinerGetsNoCatchUp) {
  GameServer server;
  ASSERT_TRUE(server.Start());
  auto bot = server.Join("Solo");
  ASSERT_TRUE(bot);
  const auto cv = bot->WaitRpc(RPC_SetPlayerVirtualWorld, kWait);
  ASSERT_TRUE(cv);
  // A catch-up would have come first and listed others; here the first virtual world RPC is
  // already the one for the joiner itself.
  EXPECT_EQ(cv->Int("count"), 1);
  EXPECT_TRUE(bot->NoRpcWithin(RPC_AddPlayer, kQuiet));
}

// A connection joins once: later join requests, whatever they hold, change
// nothing and nobody hears of them.
TEST(Join, SecondJoinFromAJoinedConnectionIsIgnored) {
  GameServer server;
  ASSERT_TRUE(server.Start());
  auto watcher = server.Join("Watcher");
  auto bot = server.Join("First");
  ASSERT_TRUE(watcher && bot);
  const int id = bot->PlayerId();
  ASSERT_TRUE(watcher->WaitRpc(RPC_AddPlayer, kWait, [](const Event& e) { return e.Text("name") == "First"; }));
  bot->Poll(50);
  // Drops what the first join brought, so that an RPC_InitGame found later can only be the answer
  // to a repeated join.
  bot->ClearEvents();
  for (int i = 0; i < 200; ++i) {
    bot->Join("Other" + std::to_string(i));
    bot->Poll(0);
  }
  bot->Join("FIRST");        // its own name, which a fresh join would refuse
  bot->Join("Valid", 5521);  // a wrong version, likewise
  bot->SendChat("still First");
  const auto chat = WaitRpcServing(*watcher, {bot.get()}, RPC_Chat, kWait);
  ASSERT_TRUE(chat);
  // Id and name must both be those of the first join; had a later one been taken, the chat would
  // come from another player.
  EXPECT_EQ(chat->Int("playerId"), id);
  EXPECT_EQ(chat->Text("text"), "still First");
  EXPECT_TRUE(LogHas(server.proc, "[chat] [First]: still First"));
  EXPECT_EQ(CountOccurrences(server.proc.Log(), "[join]"), 2u);
  EXPECT_EQ(CountOccurrences(server.proc.Log(), "[part]"), 0u);
  EXPECT_TRUE(watcher->NoRpcWithin(RPC_AddPlayer, kQuiet));
  // Watcher's own RPC_AddPlayer belongs to the first join and may still arrive late, so it is let
  // through. Any other one, an init or a refusal would be an answer to a repeated join.
  EXPECT_TRUE(bot->NothingWithin(
      [](const Event& e) {
        return e.rpc == RPC_InitGame || e.rpc == RPC_JoinRefused ||
               (e.rpc == RPC_AddPlayer && e.Text("name") != "Watcher");
      },
      kQuiet));
  EXPECT_TRUE(bot->IsConnected());
}

// What goes to everybody (join and leave announcements, chat, client messages
// to all) reaches the players who have joined, not a connection that has not;
// that one gets the players present when it joins.
TEST(Join, WhatGoesToEverybodyReachesOnlyJoinedPlayers) {
  GameServer server;
  // This game mode provides the /say command, whose text goes to all players as a client message.
  WriteTestGameMode(server.proc, "cmds");
  ASSERT_TRUE(server.Start("gamemode0 cmds\n"));
  // Connected before the others join, so that every announcement below is made while it is there
  // to hear it.
  auto stranger = server.Connect();
  ASSERT_TRUE(stranger);
  auto alice = server.Join("Alice");
  auto bob = server.Join("Bob");
  ASSERT_TRUE(alice && bob);
  alice->SendChat("hello all");
  alice->SendCommand("/say to everybody");
  // Joined players must be seen to receive each broadcast first; otherwise the stranger's silence
  // would prove nothing.
  EXPECT_TRUE(WaitRpcServing(*bob, {alice.get(), stranger.get()}, RPC_Chat, kWait));
  EXPECT_TRUE(bob->WaitClientMessage("* Admin: to everybody", kWait));
  bob->Disconnect();
  EXPECT_TRUE(WaitRpcServing(*alice, {stranger.get()}, RPC_RemovePlayer, kWait));
  EXPECT_TRUE(stranger->NothingWithin([](const Event& e) { return e.kind == Event::Kind::kRpc; }, kQuiet))
      << stranger->Pending().front().ToString();

  const auto admitted = stranger->JoinAndWait("Late");
  ASSERT_TRUE(admitted);
  ASSERT_EQ(admitted->rpc, RPC_InitGame);
  const auto present = stranger->WaitRpc(RPC_AddPlayer, kWait);
  ASSERT_TRUE(present);
  // Bob has left by now, so the player shown to the newcomer must be Alice.
  EXPECT_EQ(present->Text("name"), "Alice");
  EXPECT_TRUE(WaitRpcServing(*alice, {stranger.get()}, RPC_AddPlayer, kWait));
}

}  // namespace
}  // namespace game_test
