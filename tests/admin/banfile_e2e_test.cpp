// The ban file as the running server meets it: not a regular file, and large
// enough that a reload takes a while.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/netkit/raw_client.h"
#include "tests/support/server_process.h"
#include "tools/bot/bot.h"
#include "tools/query/query_client.h"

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

// The kit's disconnect data for a banned address, as a raw ENet client sees it.
constexpr std::uint32_t kRefusedBanned = 5;

// True when a connect from `ip` is refused as banned; false when accepted.
bool RefusedFrom(const ServerProcess& server, const char* ip) {
  nktest::RawClient raw(16, ip);
  raw.Connect(static_cast<std::uint16_t>(server.Port()));
  EXPECT_TRUE(nktest::Until(5000, [&] {
    raw.Pump();
    return raw.closed || raw.index >= 0;
  })) << ip;
  return raw.closed && raw.closeData == kRefusedBanned;
}

// SIGUSR2 with 200,000 lines: the block is logged, the address the file adds
// is refused and others are not, and queries are answered all along. A
// SIGUSR2 just before a stop does not keep the server from ending cleanly.
TEST(BanFile, ASignalReloadOfALargeFile) {
  ServerProcess server;
  server.WriteConfig();
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForStdout("Started Server"));
  EXPECT_FALSE(RefusedFrom(server, "127.0.0.7"));

  constexpr int kLines = 200000;
  std::string file;
  file.reserve(kLines * 56);
  for (int i = 0; i < kLines; ++i) {
    char line[96];
    if (i == kLines / 2) {
      std::snprintf(line, sizeof line, "127.0.0.7 [18/12/26 | 10:00:00] target - INGAME BAN\n");
    } else {
      std::snprintf(line, sizeof line, "10.%d.%d.%d [18/12/26 | 10:00:00] player%d - INGAME BAN\n", i >> 16,
                    (i >> 8) & 255, i & 255, i);
    }
    file += line;
  }
  server.WriteFile("vurk.ban", file);

  std::atomic<bool> stop{false};
  int asked = 0, unanswered = 0;
  std::thread browser([&] {
    vurk::query::Client client("127.0.0.1", static_cast<std::uint16_t>(server.Port()));
    const vurk::query::Bytes requests[] = {client.Request('i'), client.Request('p', {1, 2, 3, 4})};
    while (!stop.load()) {
      unanswered += !client.Ask(requests[asked++ % 2], 2000);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  server.Signal(SIGUSR2);
  const bool loaded = server.WaitForLog(" Loaded: vurk.ban");
  stop = true;
  browser.join();
  ASSERT_TRUE(loaded);
  EXPECT_GT(asked, 0);
  EXPECT_EQ(unanswered, 0);
  EXPECT_TRUE(RefusedFrom(server, "127.0.0.7"));
  EXPECT_FALSE(RefusedFrom(server, "127.0.0.8"));
  EXPECT_EQ(ConnectOutcome(server), ID_CONNECTION_ACCEPTED);

  server.Signal(SIGUSR2);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0);
}

}  // namespace
