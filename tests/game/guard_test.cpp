/*
 * Checks that a player kicked from inside a script callback leaves exactly once and that the
 * interrupted join or death goes no further. Small scripts assembled here call Kick at the
 * delicate moments, while bots and the server log show what the others were told. A last test
 * plays a prebuilt sample game mode with two bots, from class selection to one seeing the other.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "game/messages.h"
#include "tests/game/game_env.h"
#include "tools/amxasm/amxasm.h"

namespace game_test {
namespace {

using vurk::test::CountOccurrences;

// Kicks player 3 as it connects, every player whose state changes, and every
// player that is leaving.
const char* const kKicker = R"(
public OnPlayerConnect
public OnPlayerDisconnect
public OnPlayerStateChange
native Kick
.main main
    halt 0
main:
    proc
    zero.pri
    retn
OnPlayerConnect:
    proc
    load.s.pri 12
    add.c -3
    jnz keep
    push.s 12
    push.c 4
    sysreq.c Kick
    stack 8
keep:
    const.pri 1
    retn
OnPlayerStateChange:
OnPlayerDisconnect:
    proc
    push.s 12
    push.c 4
    sysreq.c Kick
    stack 8
    const.pri 1
    retn
)";

// The first three joiners take ids 0 to 2, so Bob gets 3, the one id the connect callback kicks:
// adding -3 gives zero and jnz falls through to Kick. The state-change and disconnect labels share
// one body, which kicks whichever player id it is given.
TEST(Guards, KicksFromTheConnectAndDisconnectCallbacks) {
  GameServer server;
  const auto image = vurk::amxasm::assemble(kKicker);
  ASSERT_TRUE(image.ok) << image.message();
  server.proc.WriteFile("gamemodes/kicker.amx", std::string(image.image.begin(), image.image.end()));
  ASSERT_TRUE(server.Start("gamemode0 kicker\n"));
  auto alice = server.Join("Alice");
  auto eve = server.Join("Eve");
  auto zed = server.Join("Zed");
  ASSERT_TRUE(alice && eve && zed);
  alice->Poll(100);
  // Drops what the earlier joins sent Alice, so that the checks below see only what Bob's join
  // causes.
  alice->ClearEvents();

  // Kicked while connecting: the join goes no further, so no world.
  auto bob = server.Connect();
  ASSERT_TRUE(bob);
  bob->Join("Bob");
  EXPECT_TRUE(bob->WaitMessage(ID_DISCONNECTION_NOTIFICATION, kWait));
  // A wait of 0 looks only at what has already come; the disconnection notice has arrived by now,
  // so nothing more is due.
  EXPECT_FALSE(bob->WaitRpc(RPC_InitGame, 0));
  const auto gone = alice->WaitRpc(RPC_RemovePlayer, kWait);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->Int("playerId"), 3);
  EXPECT_EQ(gone->Int("reason"), 2);
  EXPECT_TRUE(alice->NoRpcWithin(RPC_SetPlayerVirtualWorld, kQuiet));

  // A kick of the leaving player from its own disconnect callback does not
  // start the leave again.
  alice->Disconnect();
  // In the pair, 0 is the player id and 1 the reason; a kick gives reason 2. Waiting for this line
  // also makes sure that id 0 is free before Carol joins.
  EXPECT_TRUE(LogHas(server.proc, "[part] Alice has left the server (0:1)"));
  auto carol = server.Join("Carol");
  ASSERT_TRUE(carol);
  eve->ClearEvents();

  // Kicked from the state change of its death: the death goes no further.
  carol->Death(54);
  // Carol has taken over id 0, which the connect callback lets through, so her kick comes from the
  // state change.
  EXPECT_TRUE(LogHas(server.proc, "[part] Carol has left the server (0:2)"));
  EXPECT_TRUE(eve->WaitRpc(RPC_RemovePlayer, kWait, [](const Event& e) { return e.Int("playerId") == 0; }));
  EXPECT_TRUE(eve->NoRpcWithin(RPC_Death, kQuiet));

  const std::string log = server.proc.Log();
  EXPECT_EQ(CountOccurrences(log, "[part] Bob has left the server (3:2)"), 1u);
  // The shorter text matches any reason, so a second leave logged as a kick would be counted too.
  EXPECT_EQ(CountOccurrences(log, "[part] Alice"), 1u);
  EXPECT_EQ(CountOccurrences(log, "[death]"), 0u);
  // The destructor skips its exit check when the server is no longer running, so a server that
  // died earlier has to be caught here.
  EXPECT_TRUE(server.proc.Running());
}

// A filter script that kicks player 1 as it connects, and a game mode that
// logs every connect it hears of.
const char* const kConnectKicker = R"(
public OnPlayerConnect
native Kick
.main main
    halt 0
main:
    proc
    zero.pri
    retn
OnPlayerConnect:
    proc
    load.s.pri 12
    add.c -1
    jnz keep
    push.s 12
    push.c 4
    sysreq.c Kick
    stack 8
keep:
    const.pri 1
    retn
)";

// Prints one line per call, whoever connects, so counting the lines counts the connects the game
// mode heard of.
const char* const kConnectLogger = R"(
public OnPlayerConnect
native print
.main main
    halt 0
main:
    proc
    zero.pri
    retn
OnPlayerConnect:
    proc
    push.c seen
    push.c 4
    sysreq.c print
    stack 8
    const.pri 1
    retn
.data
seen:
    string "gm heard a connect"
)";

// Alice, id 0, passes the filter script and accounts for the one logged connect. Bob, id 1, is
// kicked there, and the game mode must not hear of him.
TEST(Guards, PlayerKickedByAFilterScriptIsNotAnnouncedToTheGameMode) {
  GameServer server;
  const auto fs = vurk::amxasm::assemble(kConnectKicker);
  const auto gm = vurk::amxasm::assemble(kConnectLogger);
  ASSERT_TRUE(fs.ok && gm.ok) << fs.message() << gm.message();
  server.proc.WriteFile("filterscripts/kick1.amx", std::string(fs.image.begin(), fs.image.end()));
  server.proc.WriteFile("gamemodes/logger.amx", std::string(gm.image.begin(), gm.image.end()));
  ASSERT_TRUE(server.Start("gamemode0 logger\nfilterscripts kick1\n"));
  auto alice = server.Join("Alice");
  ASSERT_TRUE(alice);
  // Waits for Alice's own line first, so that the final count of one cannot be reached by Bob's
  // connect in its place.
  ASSERT_TRUE(LogHas(server.proc, "gm heard a connect"));
  auto bob = server.Connect();
  ASSERT_TRUE(bob);
  bob->Join("Bob");
  EXPECT_TRUE(bob->WaitMessage(ID_DISCONNECTION_NOTIFICATION, kWait));
  ASSERT_TRUE(LogHas(server.proc, "[part] Bob has left the server (1:2)"));
  // A line handled after the join shows that the join is over.
  alice->SendChat("after");
  ASSERT_TRUE(LogHas(server.proc, "[chat] [Alice]: after"));
  EXPECT_EQ(CountOccurrences(server.proc.Log(), "gm heard a connect"), 1u) << server.proc.Log();
}

TEST(Guards, SampleGameModeTwoBotsSeeEachOther) {
  GameServer server;
  std::string image;
  {
    std::ifstream in(std::string(VURK_TEST_DATA) + "/game/sample.amx", std::ios::binary);
    image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // A file that cannot be opened leaves the string empty, which stops the test before the server
  // starts.
  ASSERT_FALSE(image.empty());
  server.proc.WriteFile("gamemodes/sample.amx", image);
  ASSERT_TRUE(server.Start("gamemode0 sample\n"));
  auto alice = server.Join("Alice");
  ASSERT_TRUE(alice);
  EXPECT_TRUE(alice->WaitClientMessage("Welcome to free roam! Type /help for the commands.", kWait));
  alice->RequestClass(0);
  const auto cls = alice->WaitRpc(RPC_RequestClass, kWait);
  ASSERT_TRUE(cls);
  EXPECT_FLOAT_EQ(cls->Float("x"), 250.0f);
  alice->RequestSpawn();
  const auto allowed = alice->WaitRpc(RPC_RequestSpawn, kWait);
  ASSERT_TRUE(allowed);
  // The spawn request has to be granted, verdict 1, before Alice reports her spawn.
  ASSERT_EQ(allowed->Int("verdict"), 1);
  alice->Spawn();
  alice->SendChat("hello all");
  // The sender gets its own chat line back as well.
  ASSERT_TRUE(alice->WaitRpc(RPC_Chat, kWait, [](const Event& e) { return e.Text("text") == "hello all"; }));

  // Bob joins after Alice has spawned, so he has to learn of her from the join itself: first that
  // she exists, with her state, then her spawn under id 0.
  auto bob = server.Join("Bob");
  ASSERT_TRUE(bob);
  const auto seen = bob->WaitRpc(RPC_AddPlayer, kWait, [](const Event& e) { return e.Text("name") == "Alice"; });
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->Int("state"), 8);  // spawned
  const auto shown = bob->WaitRpc(RPC_Spawn, kWait);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->Int("playerId"), 0);
  EXPECT_TRUE(alice->WaitClientMessage("Bob has joined the server.", kWait));
  EXPECT_TRUE(LogHas(server.proc, "[chat] [Alice]: hello all"));
}

}  // namespace
}  // namespace game_test
