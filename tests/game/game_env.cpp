/*
 * Builds the test game modes from assembly text and runs the server that loads them. A test first
 * writes its modes into the server's directory, then calls Start with a configuration naming them,
 * then connects bots. The wait helpers poll against a deadline, and the destructor stops the
 * server and checks its exit status.
 */
#include "tests/game/game_env.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include "tests/support/bots.h"
#include "tools/amxasm/amxasm.h"

namespace game_test {

std::string TestGameModeSource(const std::string& name, float chatRadius) {
  std::string radius;
  if (chatRadius > 0.0f) {
    std::uint32_t bits = 0;
    // push.c takes a whole cell, so the float goes in as its bit pattern: 1.0 becomes 1065353216
    // (0x3F800000).
    std::memcpy(&bits, &chatRadius, sizeof bits);
    radius = "    push.c " + std::to_string(bits) + "\n    push.c 4\n    sysreq.c LimitGlobalChatRadius\n    stack 8\n";
  }
  // Arguments are pushed last first, then their size in bytes: twelve cells make 48, and stack 52
  // drops them with the size cell. In the command callback, offset 16 holds the text's address,
  // and adding 4 skips one cell, the '/'.
  return R"(
public OnGameModeInit
public OnPlayerCommandText
native print
native SendRconCommand
native AddPlayerClassEx
native LimitGlobalChatRadius
.main main
    halt 0
main:
    proc
    zero.pri
    retn
OnGameModeInit:
    proc
    push.c greeting
    push.c 4
    sysreq.c print
    stack 8
    ; AddPlayerClassEx(team, skin, x, y, z, angle, w1, a1, w2, a2, w3, a3)
    push.c 0
    push.c 0
    push.c 0
    push.c 0
    push.c 50
    push.c 24
    push.c 0x42B40000
    push.c 0x40400000
    push.c 0x40000000
    push.c 0x3F800000
    push.c 7
    push.c 2
    push.c 48
    sysreq.c AddPlayerClassEx
    stack 52
    push.c 0
    push.c 0
    push.c 0
    push.c 0
    push.c 0
    push.c 0
    push.c 0
    push.c 0
    push.c 0
    push.c 0
    push.c 1
    push.c 255
    push.c 48
    sysreq.c AddPlayerClassEx
    stack 52
)" + radius + R"(
    const.pri 1
    retn
OnPlayerCommandText:
    proc
    load.s.pri 16
    add.c 4
    push.pri
    push.c 4
    sysreq.c SendRconCommand
    stack 8
    const.pri 1
    retn
.data
greeting:
    string "gm )" + name + R"( init"
)";
}

void WriteTestGameMode(const vurk::test::ServerProcess& proc, const std::string& name, float chatRadius) {
  const vurk::amxasm::AsmResult r = vurk::amxasm::assemble(TestGameModeSource(name, chatRadius));
  if (!r.ok) std::abort();
  proc.WriteFile("gamemodes/" + name + ".amx", std::string(r.image.begin(), r.image.end()));
}

GameServer::~GameServer() {
  if (!proc.Running()) return;
  proc.Signal(SIGTERM);
  // EXPECT, since a gtest ASSERT cannot be used in a destructor.
  EXPECT_EQ(proc.WaitExit(), 0) << proc.Stderr();
}

bool GameServer::Start(const std::string& lines) {
  proc.WriteConfig(lines);
  return proc.Start() && proc.WaitForStdout(" Started Server");
}

std::unique_ptr<Bot> GameServer::Connect() { return vurk::test::ConnectBot(Port()); }

std::unique_ptr<Bot> GameServer::Join(const std::string& name) { return vurk::test::JoinBot(Port(), name); }

std::optional<Event> WaitRpcServing(Bot& bot, std::initializer_list<Bot*> others, const std::string& rpc,
                                    unsigned timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    // Poll(0) does not wait, so a round takes about the 20 ms spent on the awaited bot.
    for (Bot* other : others) other->Poll(0);
    if (auto e = bot.WaitRpc(rpc, 20)) return e;
  }
  return std::nullopt;
}

bool LogHas(const vurk::test::ServerProcess& proc, const std::string& text, std::size_t count) {
  return proc.WaitForLog(text, count, std::chrono::milliseconds(kWait));
}

}  // namespace game_test
