// Message natives seen from a game client: client messages never taken as a
// format, the player addressed by its 8-bit id, player chat cut to an 8-bit
// length, game texts and death messages with their payloads.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "game/messages.h"
#include "tests/support/server_process.h"
#include "tools/amxasm/amxasm.h"
#include "tools/bot/bot.h"

namespace {

using vurk::bot::Bot;
using vurk::bot::Event;
using vurk::test::ServerProcess;

// Assembles a script whose connect callback makes one native call after another, starts a server
// with it as a filterscript and joins one bot, so that the join itself sets off the messages. The
// test then picks the bot's events by kind and compares their fields or raw bits. Script, config
// and directory have to be in place before the server starts, and the bot connects once the log
// shows the start line.
constexpr unsigned kWait = 5000;

// OnPlayerConnect sends the new player everything the test looks for.
std::string MessagesScript() {
  const std::string text300(300, 'm');
  // Arguments go on the stack last to first, followed by their size in bytes, and the script drops
  // both after the call: two arguments need push.c 8 and then stack 12. Offset 12 in the frame is
  // the callback's first parameter, the player id. Adding 256 to it leaves its low byte as it was.
  const std::string source = R"(
native SendClientMessage
native SendPlayerMessageToAll
native GameTextForPlayer
native GameTextForAll
native SendDeathMessage
native GetPlayerName
native format
public OnPlayerConnect
    halt 0
OnPlayerConnect:
    proc
    push.c pct
    push.c 0x11223344
    push.s 12
    push.c 12
    sysreq.c SendClientMessage
    stack 16
    load.s.pri 12
    add.c 256
    push.c wide
    push.c 0x55667788
    push.pri
    push.c 12
    sysreq.c SendClientMessage
    stack 16
    push.c long
    push.s 12
    push.c 8
    sysreq.c SendPlayerMessageToAll
    stack 12
    push.c 1
    push.c 1
    push.c empty
    push.c 12
    sysreq.c GameTextForAll
    stack 16
    push.c 3
    push.c 1000
    push.c hi
    push.s 12
    push.c 16
    sysreq.c GameTextForPlayer
    stack 20
    push.c 47
    push.c 3
    push.c 255
    push.c 12
    sysreq.c SendDeathMessage
    stack 16
    push.c 32
    push.c name
    push.s 12
    push.c 12
    sysreq.c GetPlayerName
    stack 16
    push.c name
    push.c namefmt
    push.c 64
    push.c out
    push.c 16
    sysreq.c format
    stack 20
    push.c out
    push.c 0x01020304
    push.s 12
    push.c 12
    sysreq.c SendClientMessage
    stack 16
    const.pri 1
    retn
.data
pct: string "50%s off"
wide: string "by the low byte"
hi: string "hi"
empty: string ""
namefmt: string "name %s!"
name: space 32
out: space 64
long: string ")" + text300 + R"("
)";
  auto r = vurk::amxasm::assemble(source);
  EXPECT_TRUE(r.ok) << r.message();
  // The image contains zero bytes, so the string is built from iterators to keep its full length.
  return std::string(r.image.begin(), r.image.end());
}

TEST(MessageNatives, WhatAClientReceives) {
  ServerProcess server;
  server.WriteFile("filterscripts/messages.amx", MessagesScript());
  server.MakeDir("scriptfiles");
  server.WriteConfig("filterscripts messages\n");
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForStdout("Started Server on port"));
  Bot bot;
  ASSERT_TRUE(bot.Connect("127.0.0.1", static_cast<std::uint16_t>(server.Port())));
  auto admitted = bot.JoinAndWait("Alice");
  ASSERT_TRUE(admitted && admitted->rpc == RPC_InitGame) << server.Log();

  auto pct = bot.WaitClientMessage("50%s off", kWait);
  ASSERT_TRUE(pct);
  EXPECT_EQ(pct->Int("colour"), 0x11223344);
  EXPECT_TRUE(bot.WaitClientMessage("by the low byte", kWait));  // player cell 256 + id
  EXPECT_TRUE(bot.WaitClientMessage("name Alice!", kWait));

  // The script sends the chat line before "name Alice!", so this wait depends on the earlier ones
  // keeping events they did not ask for.
  auto chat = bot.WaitRpc(RPC_Chat, kWait);
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->Int("playerId"), bot.PlayerId());
  EXPECT_EQ(chat->Text("text"), std::string(44, 'm'));  // 300 modulo 256

  // GameTextForAll runs first in the script, with style 1 and time 1. Had its empty text been
  // sent, it would be the event taken here and the check for style 3 would fail.
  auto text = bot.WaitRpc(RPC_GameText, kWait);
  ASSERT_TRUE(text);
  BitStream bs(text->raw.data(), text->bitCount);
  std::uint32_t style = 0, time = 0, length = 0;
  ASSERT_TRUE(bs.GetInt32(style) && bs.GetInt32(time) && bs.GetInt32(length));
  EXPECT_EQ(style, 3u);
  EXPECT_EQ(time, 1000u);
  ASSERT_EQ(length, 2u);
  char hi[2];
  ASSERT_TRUE(bs.GetBytes(hi, 2));
  EXPECT_EQ(std::string(hi, 2), "hi");
  EXPECT_TRUE(bot.NoRpcWithin(RPC_GameText, 300));  // the empty text to everyone went nowhere

  auto death = bot.WaitRpc(RPC_DeathMessage, kWait);
  ASSERT_TRUE(death);
  BitStream ds(death->raw.data(), death->bitCount);
  std::uint8_t killer = 0, victim = 0, weapon = 0;
  ASSERT_TRUE(ds.GetInt8(killer) && ds.GetInt8(victim) && ds.GetInt8(weapon));
  EXPECT_EQ(killer, 255);
  EXPECT_EQ(victim, 3);
  EXPECT_EQ(weapon, 47);
}

}  // namespace
