// The ban file as the running server meets it when it is not a regular file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "tests/support/server_process.h"
#include "tools/bot/bot.h"

namespace {

using vurk::bot::Bot;
using vurk::bot::Event;
using vurk::test::CountOccurrences;
using vurk::test::ServerProcess;

// The outcome of a fresh connection from loopback (accepted, refused banned...).
std::uint8_t ConnectOutcome(const ServerProcess& server) {
  Bot bot;
  if (bot.Connect("127.0.0.1", static_cast<std::uint16_t>(server.Port()))) return ID_CONNECTION_ACCEPTED;
  for (const Event& e : bot.Pending()) {
    if (e.kind == Event::Kind::kConnection) return e.messageId;
  }
  return 0;
}

void ReplaceWithFifo(const ServerProcess& server) {
  const std::string path = server.WorkDir() + "/vurk.ban";
  std::remove(path.c_str());
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
}

// A FIFO named vurk.ban, at start and at a reload, is refused with one line
// and holds nothing up: the server starts, its main loop goes on (a log reopen
// is served), the bans in force stay and a stop ends it.
TEST(BanFile, AFifoIsRefusedAndTheBansInForceStay) {
  {
    ServerProcess server;
    server.WriteConfig();
    ReplaceWithFifo(server);
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.WaitForStdout("Started Server"));
    EXPECT_TRUE(server.WaitForLog("Unable to read ban file."));
    EXPECT_EQ(ConnectOutcome(server), ID_CONNECTION_ACCEPTED);
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(), 0);
  }
  ServerProcess server;
  server.WriteConfig();
  server.WriteFile("vurk.ban", "127.0.0.1\n");
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForLog(" Loaded: vurk.ban"));
  ASSERT_EQ(ConnectOutcome(server), ID_REFUSED_BANNED);
  ReplaceWithFifo(server);
  for (int reload = 1; reload <= 2; ++reload) {
    server.Signal(SIGUSR2);
    EXPECT_TRUE(server.WaitForLog("Unable to read ban file.", reload));
    server.Signal(SIGUSR1);
    EXPECT_TRUE(server.WaitForLog("Reloaded log file: \"server_log.txt\".", reload));
  }
  EXPECT_EQ(CountOccurrences(server.Log(), "Unable to read ban file."), 2u);
  EXPECT_EQ(CountOccurrences(server.Log(), " Loaded: vurk.ban"), 1u);
  EXPECT_EQ(ConnectOutcome(server), ID_REFUSED_BANNED);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0);
}

}  // namespace
