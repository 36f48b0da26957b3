/*
 * Starts the server under different configurations and checks the start line, the log, the exit
 * status and what clients get to see. Tests with players go through GameServer; those in which no
 * network comes up drive a ServerProcess directly. The settings covered are player limit, bind
 * address, game mode, port, world kind, announce program and join password, and the last test runs
 * the command-line bot as a separate program.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "game/messages.h"
#include "tests/game/game_env.h"

namespace game_test {
namespace {

using vurk::test::CountOccurrences;
using vurk::test::ServerProcess;

TEST(CoreStart, StartLineClampsMaxPlayersAndReportsLanMode) {
  GameServer server;
  // 500 is cut to the limit of 200, and the final maxplayers line without a value must not change
  // that result.
  ASSERT_TRUE(server.Start("maxplayers 500\nlanmode 1\nmaxplayers\n"));
  const std::string expect = " Started Server on port: " + std::to_string(server.Port()) +
                             ", with maxplayers: 200 lanmode is ON.\n";
  EXPECT_NE(server.proc.Stdout().find(expect), std::string::npos) << server.proc.Stdout();
  auto bot = server.Join("Lanny");
  ASSERT_TRUE(bot);
  // The ac of a LAN server says so; the world kind stays the standard one.
  EXPECT_TRUE(LogHas(server.proc, "[join] Lanny has joined the server (0:127.0.0.1)"));
}

TEST(CoreStart, BindAddressFormOfTheStartLine) {
  GameServer server;
  ASSERT_TRUE(server.Start("bind 127.0.0.1\n"));
  // With a bind address the line gives address and port together, in place of the "port:" wording.
  EXPECT_NE(server.proc.Stdout().find(" Started Server on 127.0.0.1:" + std::to_string(server.Port()) +
                                      ", with maxplayers: 32 lanmode is OFF.\n"),
            std::string::npos);
  EXPECT_TRUE(server.Join("Bound"));
}

TEST(CoreStart, NoGameModeEndsWithStatusOne) {
  // Two ways to end up without a game mode: no gamemode0 line at all, and one that names a script
  // that is not there.
  for (const bool empty : {true, false}) {
    SCOPED_TRACE(empty);
    ServerProcess server;
    if (empty) {
      server.WriteFile("server.cfg", "rcon_password x\nport " + std::to_string(server.Port()) + "\n");
    } else {
      server.WriteConfig("gamemode0 missing\n");
    }
    ASSERT_TRUE(server.Start());
    EXPECT_EQ(server.WaitExit(), 1);
    const std::string log = server.Log();
    EXPECT_NE(log.find("I couldn't load any gamemode scripts. Please verify your server.cfg"), std::string::npos);
    EXPECT_NE(log.find("It needs a gamemode0 line at the very least."), std::string::npos);
    EXPECT_EQ(server.Stdout().find("Started Server"), std::string::npos);
    // Started by hand without `output 1`, the operator still sees why it ended.
    EXPECT_NE(server.Stderr().find("It needs a gamemode0 line at the very least."), std::string::npos);
  }
}

TEST(CoreStart, PortOutOfRangeKeepsRunningWithoutNetwork) {
  ServerProcess server;
  // Cut to 16 bits, 70000 would become 4464. The server must refuse the number as it stands and
  // not start on that other port.
  server.WriteConfig("port 70000\n");
  ASSERT_TRUE(server.Start());
  EXPECT_TRUE(server.WaitForLog("Unable to start server on port: 70000. The port must be from 1 to 65535."));
  EXPECT_TRUE(server.Running());
  EXPECT_EQ(server.Stdout().find("Started Server"), std::string::npos);
  // The range error has its own message, so the one for a failed bind must not appear as well.
  EXPECT_EQ(server.Log().find("Port in use?"), std::string::npos);
  // A server without network still handles the signal and ends with status 0.
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0);
}

TEST(CoreStart, PortInUseKeepsRunningWithoutNetwork) {
  // Has to stay alive to the end of the test, because it is what occupies the port.
  GameServer first;
  ASSERT_TRUE(first.Start());
  ServerProcess second;
  second.WriteConfig("port " + std::to_string(first.Port()) + "\n");
  ASSERT_TRUE(second.Start());
  EXPECT_TRUE(second.WaitForLog("Unable to start server on port: " + std::to_string(first.Port()) +
                                ". Port in use?"));
  EXPECT_TRUE(second.Running());
  EXPECT_EQ(second.Stdout().find("Started Server"), std::string::npos);
  second.Signal(SIGTERM);
  EXPECT_EQ(second.WaitExit(), 0);
}

TEST(CoreStart, ZeltraNeedsWorldKindTwo) {
  GameServer server;
  ASSERT_TRUE(server.Start("zeltra 1\n"));
  auto standard = server.Connect();
  ASSERT_TRUE(standard);
  // World 1, which a standard server admits, is refused here with the reason 3 that a standard
  // server gives for world 2.
  auto refused = standard->JoinAndWait("Standard", vurk::bot::kClientVersion, 1);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->rpc, RPC_JoinRefused);
  EXPECT_EQ(refused->Int("reason"), 3);
  auto island = server.Connect();
  ASSERT_TRUE(island);
  auto admitted = island->JoinAndWait("Islander", vurk::bot::kClientVersion, 2);
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->rpc, RPC_InitGame);
}

TEST(CoreStart, AnnounceProgramGetsThePortWithoutAShell) {
  GameServer server;
  // The program writes its arguments, one per line: exactly one, the port.
  server.proc.WriteFile("announce", "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > announced.txt\n");
  // The script is started as a program and so needs the execute permission.
  std::filesystem::permissions(server.proc.WorkDir() + "/announce", std::filesystem::perms::owner_all);
  ASSERT_TRUE(server.Start("announce 1\n"));
  std::string announced;
  // The program runs beside the server, so the file appears at some later moment: up to 300 looks,
  // 10 ms apart, give it about 3 seconds.
  for (int i = 0; i < 300 && announced.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    announced = server.proc.ReadFile("announced.txt");
  }
  EXPECT_EQ(announced, "[" + std::to_string(server.Port()) + "]\n");
}

TEST(CoreStart, ShutdownWithPlayersConnected) {
  GameServer server;
  ASSERT_TRUE(server.Start());
  auto alice = server.Join("Alice");
  auto bob = server.Join("Bob");
  ASSERT_TRUE(alice && bob);
  server.proc.Signal(SIGTERM);
  EXPECT_EQ(server.proc.WaitExit(), 0);
  const std::string log = server.proc.Log();
  const std::size_t down = log.find("--- Server Shutting Down.");
  ASSERT_NE(down, std::string::npos);
  EXPECT_GT(log.find("[part] Alice has left the server (0:0)"), down);
  EXPECT_GT(log.find("[part] Bob has left the server (1:0)"), down);
  // Clients are told of the shutdown and need not wait for a timeout.
  EXPECT_TRUE(alice->WaitMessage(ID_DISCONNECTION_NOTIFICATION, kWait));
}

}  // namespace
}  // namespace game_test

namespace game_test {
namespace {

TEST(CoreStart, JoinPasswordFromTheConfigurationEvenBeginningWithZero) {
  GameServer server;
  // At run time a password of "0" removes the password, so one that merely begins with a zero must
  // still count as a real one.
  ASSERT_TRUE(server.Start("password 0pen\n"));
  Bot without;
  EXPECT_FALSE(without.Connect("127.0.0.1", server.Port()));
  EXPECT_TRUE(without.WaitMessage(ID_REFUSED_PASSWORD, kWait));
  Bot with;
  ASSERT_TRUE(with.Connect("127.0.0.1", server.Port(), "0pen"));
  const auto reply = with.JoinAndWait("Keyholder");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->rpc, RPC_InitGame);
}

TEST(CoreStart, JoinPasswordSetAndRemovedWhileRunning) {
  GameServer server;
  WriteTestGameMode(server.proc, "console");
  ASSERT_TRUE(server.Start("gamemode0 console\n"));
  auto admin = server.Join("Admin");
  ASSERT_TRUE(admin);
  // The admin joined before there was a password and stays connected, so it can both set and
  // remove it.
  admin->SendCommand("/password later");
  // Needed before the next step: a connection tried before the password is set would be let in.
  ASSERT_TRUE(LogHas(server.proc, "Setting server password."));
  Bot without;
  EXPECT_FALSE(without.Connect("127.0.0.1", server.Port()));
  admin->SendCommand("/password 0");
  ASSERT_TRUE(LogHas(server.proc, "Server password has been removed."));
  // Join gives no password, so it succeeds only if the removal worked.
  EXPECT_TRUE(server.Join("Anyone"));
}

TEST(CoreStart, CommandLineBotShowsWhatItReceives) {
  GameServer server;
  ASSERT_TRUE(server.Start());
  auto watcher = server.Join("Watcher");
  ASSERT_TRUE(watcher);
  // popen passes the command to a shell, where the single quotes keep the chat text together as
  // one argument.
  const std::string command = std::string(VURK_BOT_BINARY) + " --server 127.0.0.1:" +
                              std::to_string(server.Port()) + " --name Cli --chat 'hi there' --duration 1";
  FILE* out = popen(command.c_str(), "r");
  ASSERT_TRUE(out);
  std::string text;
  char buf[512];
  // Reads until the bot closes its output, and polls the watcher on the way so that its connection
  // is serviced meanwhile. Only then does pclose collect the exit status.
  while (std::fgets(buf, sizeof buf, out)) {
    text += buf;
    watcher->Poll(0);
  }
  EXPECT_EQ(pclose(out), 0);
  EXPECT_NE(text.find("rpc ac classCount=0 playerId=1 "), std::string::npos) << text;
  EXPECT_NE(text.find("rpc aa playerId=0 name=\"Watcher\" state=0"), std::string::npos) << text;
  // The length of 8 counts the characters of "hi there" with the space, and without the shell's
  // quotes.
  EXPECT_NE(text.find("rpc ad playerId=1 length=8 text=\"hi there\""), std::string::npos) << text;
  EXPECT_TRUE(watcher->WaitRpc(RPC_Chat, kWait, [](const Event& e) { return e.Text("text") == "hi there"; }));
}

}  // namespace
}  // namespace game_test
