// The ban file as the running server meets it: not a regular file, and large
// enough that a reload takes a while.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/netkit/raw_client.h"
#include "tests/support/acl.h"
#include "tests/support/bots.h"
#include "tests/support/operator_lines.h"
#include "tests/support/server_process.h"
#include "tools/bot/admin.h"
#include "tools/bot/bot.h"
#include "tools/query/query_client.h"

namespace {

using vurk::bot::Bot;
using vurk::bot::Event;
using vurk::test::CheckOperatorLines;
using vurk::test::CountOccurrences;
using vurk::test::LargeBanFile;
using vurk::test::OperatorAppends;
using vurk::test::OperatorLines;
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

// Bans and unbans from in-game RCON and the remote console, with a reload
// among them, against a large file: each is in force at the next connect, none
// waits for the file, and a stop right after the last one still leaves the
// file as the commands one by one would: every ban made, none of those lifted,
// the rest as it was.
TEST(BanFile, CommandsInOrderWithAReloadBetweenAndAStopRightAfter) {
  ServerProcess server;
  server.WriteConfig();
  const std::string original = LargeBanFile(200000) +
                               "127.0.0.21 [18/12/26 | 10:00:00] lifted - IP BAN\n"
                               "127.0.0.22 [18/12/26 | 10:00:00] kept - IP BAN\n";
  server.WriteFile("vurk.ban", original);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForStdout("Started Server"));
  ASSERT_TRUE(server.WaitForLog(" 200002 bans; 0 lines not understood"));
  const auto port = static_cast<std::uint16_t>(server.Port());
  auto admin = vurk::test::JoinBot(port, "Boss");
  ASSERT_TRUE(admin);
  ASSERT_TRUE(vurk::bot::RconLogin(*admin, "e2e-secret"));

  vurk::query::Client rcon("127.0.0.1", port);
  const auto send = [&](const std::string& line) {
    rcon.Send(rcon.Request('x', vurk::query::RemoteConsolePayload("e2e-secret", line)));
  };
  // Waits for the reply that confirms a banip: the commands before it on the
  // same path are done too.
  const auto confirmed = [&](const std::string& mask) {
    const std::string text = "IP " + mask + " has been banned.";
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < end;) {
      const auto reply = rcon.Receive(100);
      if (reply && std::string(reply->begin(), reply->end()).find(text) != std::string::npos) return true;
    }
    return false;
  };

  admin->SendRcon("unbanip 10.0.0.5");
  admin->SendRcon("banip 127.0.0.31");
  EXPECT_TRUE(admin->WaitClientMessage("IP 127.0.0.31 has been banned.", 5000));
  send("banip 127.0.0.32");
  send("unbanip 127.0.0.31");
  send("reloadbans");
  send("unbanip 127.0.0.21");
  send("banip 127.0.0.33");
  ASSERT_TRUE(confirmed("127.0.0.33"));
  EXPECT_TRUE(RefusedFrom(server, "127.0.0.33"));
  EXPECT_TRUE(RefusedFrom(server, "127.0.0.32"));
  EXPECT_TRUE(RefusedFrom(server, "127.0.0.22"));
  EXPECT_FALSE(RefusedFrom(server, "127.0.0.31"));
  EXPECT_FALSE(RefusedFrom(server, "127.0.0.21"));
  send("unbanip 127.0.0.32");
  send("banip 127.0.0.34");
  ASSERT_TRUE(confirmed("127.0.0.34"));
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0);

  const std::string file = server.ReadFile("vurk.ban");
  std::string kept = original;
  for (const char* lifted : {"10.0.0.5 ", "127.0.0.21 "}) {
    const std::size_t at = kept.find(std::string("\n") + lifted);
    ASSERT_NE(at, std::string::npos);
    kept.erase(at + 1, kept.find('\n', at + 1) - at);
  }
  ASSERT_EQ(file.compare(0, kept.size(), kept), 0) << "the lines that were there are not kept as they were";
  const std::vector<std::string> added = vurk::test::SplitLines(file.substr(kept.size()));
  ASSERT_EQ(added.size(), 2u) << file.substr(kept.size());
  EXPECT_EQ(added[0].rfind("127.0.0.33 [", 0), 0u) << added[0];
  EXPECT_EQ(added[1].rfind("127.0.0.34 [", 0), 0u) << added[1];
  EXPECT_NE(added[1].find("] NONE - IP BAN"), std::string::npos) << added[1];
}

// Replies of the remote console until none comes for `quietMs`.
std::vector<std::string> RemoteLines(vurk::query::Client& rcon, const std::string& line, unsigned quietMs = 1000) {
  std::vector<std::string> lines;
  const vurk::query::Bytes request = rcon.Request('x', vurk::query::RemoteConsolePayload("e2e-secret", line));
  for (const vurk::query::Bytes& reply : rcon.AskMany(request, quietMs))
    if (const auto text = vurk::query::DecodeRemoteConsoleLine(request, reply)) lines.push_back(*text);
  return lines;
}

// An append that the disk cannot hold leaves the file as it was, byte for byte:
// no "127.0.0.12" of "127.0.0.123" is banned at the next load. The ban holds in
// memory until then, and the block counts what the file holds.
TEST(BanFile, AFullDiskLeavesTheFileAsItWas) {
  ServerProcess server;
  server.WriteConfig();
  const std::string original = LargeBanFile(2000);
  server.WriteFile("vurk.ban", original);
  server.LimitFileSize(original.size() + 10);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForLog(" 2000 bans; 0 lines not understood"));
  vurk::query::Client rcon("127.0.0.1", static_cast<std::uint16_t>(server.Port()));
  EXPECT_EQ(RemoteLines(rcon, "banip 127.0.0.123"),
            (std::vector<std::string>{"IP 127.0.0.123 has been banned.", "Unable to write ban file."}));
  EXPECT_EQ(server.ReadFile("vurk.ban"), original);
  EXPECT_TRUE(RefusedFrom(server, "127.0.0.123"));
  const std::vector<std::string> block = RemoteLines(rcon, "reloadbans", 3000);
  EXPECT_NE(std::find(block.begin(), block.end(), " 2000 bans; 0 lines not understood"), block.end());
  EXPECT_FALSE(RefusedFrom(server, "127.0.0.12"));
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0);
  EXPECT_EQ(server.ReadFile("vurk.ban"), original);
}

// A vurk.ban the server may not write (mode 0444, the server another user than
// root) is not replaced by an unban, as a ban cannot append to it: both say so
// and hold in memory, and the file keeps its bytes, mode and owner.
TEST(BanFile, AFileTheServerMayNotWriteStaysAsItWas) {
  ServerProcess server;
  server.WriteConfig();
  const std::string original = LargeBanFile(10) + "127.0.0.41 [18/12/26 | 10:00:00] lifted - IP BAN\n";
  server.WriteFile("vurk.ban", original);
  if (geteuid() == 0) server.RunAs(65534, 65534);  // nobody
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForLog(" 11 bans; 0 lines not understood")) << server.Stderr();
  const std::string path = server.WorkDir() + "/vurk.ban";
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
  }
  ASSERT_TRUE(RefusedFrom(server, "127.0.0.41"));

  vurk::query::Client rcon("127.0.0.1", static_cast<std::uint16_t>(server.Port()));
  EXPECT_EQ(RemoteLines(rcon, "unbanip 127.0.0.41"), std::vector<std::string>{"Unable to write ban file."});
  EXPECT_EQ(RemoteLines(rcon, "banip 127.0.0.42"),
            (std::vector<std::string>{"IP 127.0.0.42 has been banned.", "Unable to write ban file."}));
  EXPECT_FALSE(RefusedFrom(server, "127.0.0.41"));
  EXPECT_TRUE(RefusedFrom(server, "127.0.0.42"));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(server.ReadFile("vurk.ban"), original);
  EXPECT_FALSE(std::filesystem::exists(server.WorkDir() + "/vurk.ban.temp"));
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0);
}

// The server's appends fail (a file-size limit, as a quota or the disk's
// reserve for root would have it) while an operator's do not: the bans hold
// in memory, and his lines, appended all the while, are all in the file and
// whole, none cut off by the server taking its own bytes back.
TEST(BanFile, AFailedAppendKeepsTheLinesOfAnOperatorBesideIt) {
  ServerProcess server;
  server.WriteConfig();
  const std::string original = LargeBanFile(1800);
  server.WriteFile("vurk.ban", original);
  server.LimitFileSize(original.size() + 200);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForLog(" 1800 bans; 0 lines not understood"));
  OperatorAppends op(server.WorkDir() + "/vurk.ban", std::chrono::microseconds(20));
  vurk::query::Client rcon("127.0.0.1", static_cast<std::uint16_t>(server.Port()));
  constexpr int kBans = 3000;
  const auto mask = [](int i) { return "192.168." + std::to_string(i / 250) + "." + std::to_string(i % 250); };
  // The log file is held by the limit too: the replies tell when the last ban is in.
  std::atomic<bool> lastIn{false};
  std::atomic<int> unwritten{0};
  std::thread replies([&] {
    const std::string last = "IP " + mask(kBans - 1) + " has been banned.";
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !lastIn.load() && std::chrono::steady_clock::now() < end;)
      if (const auto reply = rcon.Receive(100)) {
        const std::string text(reply->begin(), reply->end());
        unwritten += text.find("Unable to write ban file.") != std::string::npos;
        lastIn = text.find(last) != std::string::npos;
      }
  });
  for (int i = 0; i < kBans; ++i) {
    rcon.Send(rcon.Request('x', vurk::query::RemoteConsolePayload("e2e-secret", "banip " + mask(i))));
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  replies.join();
  EXPECT_TRUE(lastIn.load());
  EXPECT_GT(unwritten.load(), 0);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0);
  const int appended = op.Stop();

  const std::string file = server.ReadFile("vurk.ban");
  ASSERT_EQ(file.compare(0, original.size(), original), 0);
  const OperatorLines lines = CheckOperatorLines(file, appended, original);
  EXPECT_EQ(lines.whole, appended);
  EXPECT_TRUE(lines.broken.empty()) << lines.broken.size() << " lines cut or glued, such as " << lines.broken[0];
}

// Unbans rewrite a large file while an operator appends a line every half
// millisecond: every line of his stays, whole, and those lifted go.
TEST(BanFile, ARewriteKeepsTheLinesOfAnOperatorBesideIt) {
  ServerProcess server;
  server.WriteConfig();
  std::string lifted;
  for (int i = 1; i <= 5; ++i) lifted += "127.0.0.5" + std::to_string(i) + " [18/12/26 | 10:00:00] lifted - IP BAN\n";
  const std::string kept = LargeBanFile(300000);
  server.WriteFile("vurk.ban", lifted + kept);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForLog(" 300005 bans; 0 lines not understood", 1, std::chrono::seconds(60)));
  OperatorAppends op(server.WorkDir() + "/vurk.ban", std::chrono::microseconds(500));
  vurk::query::Client rcon("127.0.0.1", static_cast<std::uint16_t>(server.Port()));
  for (int i = 1; i <= 5; ++i) {
    const std::string line = "unbanip 127.0.0.5" + std::to_string(i);
    rcon.Send(rcon.Request('x', vurk::query::RemoteConsolePayload("e2e-secret", line)));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  server.Signal(SIGTERM);  // the last unban is written before the process ends
  EXPECT_EQ(server.WaitExit(std::chrono::seconds(60)), 0);
  const int appended = op.Stop();
  EXPECT_EQ(CountOccurrences(server.Log(), "Unable to write ban file."), 0u);

  const std::string file = server.ReadFile("vurk.ban");
  ASSERT_EQ(file.compare(0, kept.size(), kept), 0) << "the lines that were there are not kept as they were";
  const OperatorLines lines = CheckOperatorLines(file.substr(kept.size()), appended, "");
  EXPECT_EQ(lines.whole, appended);
  EXPECT_TRUE(lines.broken.empty()) << lines.broken.size() << " lines cut or glued, such as " << lines.broken[0];
}

// The server, another user than root, keeps the access ACL of a ban file it
// owns across an unban (the group bits of the mode are the ACL's mask, so a
// copy of the mode alone would give the owning group the mask's rights).
TEST(BanFile, AnUnbanKeepsTheAclOfAFileTheServerOwns) {
  ServerProcess server;
  server.WriteConfig();
  server.WriteFile("vurk.ban", "127.0.0.61 [18/12/26 | 10:00:00] lifted - IP BAN\n127.0.0.62 kept\n");
  if (geteuid() == 0) server.RunAs(65534, 65534);  // nobody
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForLog(" 2 bans; 0 lines not understood")) << server.Stderr();
  const std::string path = server.WorkDir() + "/vurk.ban";
  const std::string acl = vurk::test::NamedUserAcl();
  if (!vurk::test::SetAcl(path, vurk::test::kAccessAcl, acl)) {
    server.Signal(SIGTERM);
    GTEST_SKIP() << "this file system takes no ACL";
  }
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);

  vurk::query::Client rcon("127.0.0.1", static_cast<std::uint16_t>(server.Port()));
  EXPECT_EQ(RemoteLines(rcon, "unbanip 127.0.0.61"), std::vector<std::string>{});
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0);
  EXPECT_EQ(server.ReadFile("vurk.ban"), "127.0.0.62 kept\n");
  EXPECT_EQ(vurk::test::GetAcl(path, vurk::test::kAccessAcl), acl);
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
}

// The reload's answer goes to the connection that asked: three reloadbans from
// one admin come back as three whole blocks in order, and an admin who leaves
// before his answer is ready leaves it to nobody, not to a newcomer who takes
// his id and his name.
TEST(BanFile, AKeptAnswerGoesToTheConnectionThatAskedWhole) {
  ServerProcess server;
  server.WriteConfig();
  server.WriteFile("vurk.ban", LargeBanFile(500000));
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForLog(" Loaded: vurk.ban", 1, std::chrono::seconds(60)));
  const auto port = static_cast<std::uint16_t>(server.Port());
  auto admin = vurk::test::JoinBot(port, "Boss");
  ASSERT_TRUE(admin);
  ASSERT_TRUE(vurk::bot::RconLogin(*admin, "e2e-secret"));

  for (int i = 0; i < 3; ++i) admin->SendRcon("reloadbans");
  std::vector<std::string> got;
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       got.size() < 18 && std::chrono::steady_clock::now() < end;)
    if (const auto e = admin->WaitRpc(RPC_ClientMessage, 100)) got.push_back(e->Text("text"));
  std::vector<std::string> blocks;
  for (int i = 0; i < 3; ++i)
    for (const char* line : {"", "Ban list", "--------", " Loaded: vurk.ban", " 500000 bans; 0 lines not understood", ""})
      blocks.push_back(line);
  EXPECT_EQ(got, blocks);

  // An unban's rewrite first, so that the reload is answered well after the admin left.
  const std::size_t loads = CountOccurrences(server.Log(), " Loaded: vurk.ban");
  vurk::query::Client rcon("127.0.0.1", port);
  rcon.Send(rcon.Request('x', vurk::query::RemoteConsolePayload("e2e-secret", "unbanip 10.0.0.1")));
  admin->SendRcon("reloadbans");
  ASSERT_TRUE(server.WaitForLog("RCON (In-Game): Player [Boss] sent command: reloadbans", 4));
  admin->Disconnect();
  ASSERT_TRUE(server.WaitForLog("[part] Boss"));
  auto newcomer = vurk::test::JoinBot(port, "Boss");
  ASSERT_TRUE(newcomer);
  EXPECT_EQ(newcomer->PlayerId(), 0);
  ASSERT_TRUE(server.WaitForLog(" Loaded: vurk.ban", loads + 1, std::chrono::seconds(60)));
  // Meaningful only if the newcomer was in before the answer was ready.
  const std::string log = server.Log();
  std::size_t lastBlock = 0;
  for (std::size_t at = log.find(" Loaded: vurk.ban"); at != std::string::npos; at = log.find(" Loaded: vurk.ban", at + 1))
    lastBlock = at;
  ASSERT_LT(log.rfind("[join] Boss has joined the server (0:"), lastBlock);
  EXPECT_TRUE(newcomer->NoRpcWithin(RPC_ClientMessage, 1000));
}

}  // namespace
