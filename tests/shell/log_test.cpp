/*
 * Follows a LogMessage call to its destinations: the captured lines, the log file, and an echo to
 * an in-game admin or a remote console. The echo depends on process-wide state (InGameRconPlayer,
 * the installed RemoteConsoleLink, gReplying), which the tests set before a call and put back
 * afterwards. An EchoScope replaces that choice with targets captured earlier. The last test
 * checks that signals are only noted in flags.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "shell/log.h"
#include "tests/shell/shell_env.h"

namespace {

using Lines = std::vector<std::string>;

TEST(Log, LineIsCutTo511Characters) {
  ShellEnv env;
  LogMessage("%s", std::string(600, 'x').c_str());
  ASSERT_EQ(env.lines.size(), 1u);
  EXPECT_EQ(env.lines[0], std::string(511, 'x'));
}

// The link's lambdas capture nothing, so the state they read and write has to live outside the
// test body.
bool gReplying = false;
Lines gReplies;
const RemoteConsoleLink kRemote{[] { return gReplying; }, [](const char* line) { gReplies.emplace_back(line); },
                                nullptr, nullptr};

TEST(Log, EchoGoesToAdminThenRemoteConsole) {
  ShellEnv env;
  FakeCore core;
  SetRemoteConsoleLink(&kRemote);
  gReplies.clear();
  gReplying = true;

  LogMessage("plain %s", "%s%n");  // arguments stay text in every target
  // gReplying is still true here, yet the line goes to the admin alone: an admin takes precedence
  // over the remote console. The captured log receives the line in either case.
  InGameRconPlayer.store(4);
  LogMessage("to admin");
  InGameRconPlayer.store(kInvalidPlayerId);
  gReplying = false;
  LogMessage("nobody");

  EXPECT_EQ(gReplies, (Lines{"plain %s%n"}));
  EXPECT_EQ(core.calls, (Lines{"to 4 FFFFFFFF to admin"}));
  EXPECT_EQ(env.lines, (Lines{"plain %s%n", "to admin", "nobody"}));
  SetRemoteConsoleLink(nullptr);
}

// Work that answers after its command returned: the admin or remote sender
// captured while the command ran, and no one else, on whichever thread logs,
// each target getting the scope's lines whole before the next; an admin whose
// connection has gone hears nothing, nor does a newcomer who took his id.
TEST(Log, AKeptEchoTargetIsAnsweredLater) {
  ShellEnv env;
  FakeCore core;
  struct Sent {
    std::uint32_t address;
    std::uint16_t port;
    std::string header, line;
  };
  // Static, because a lambda without captures can reach it only that way; the clear keeps a
  // repeated run from seeing old entries.
  static std::vector<Sent> sent;
  sent.clear();
  static const RemoteConsoleLink remote{
      [] { return gReplying; }, [](const char* line) { gReplies.emplace_back(line); },
      [](RemoteReplyTo* to) {
        if (!gReplying) return false;
        to->address = 0x0100007F;
        to->port = 4000;
        std::memcpy(to->header, "VURK123456x", kRemoteReplyHeaderBytes);
        return true;
      },
      [](const RemoteReplyTo& to, const char* line) {
        // The header is raw bytes, so its length is given explicitly: 11, the length of
        // "VURK123456x".
        sent.push_back({to.address, to.port, std::string(reinterpret_cast<const char*>(to.header), 11), line});
      }};
  SetRemoteConsoleLink(&remote);
  gReplies.clear();

  EXPECT_FALSE(CurrentEchoTarget().remote);
  EXPECT_EQ(CurrentEchoTarget().player, kInvalidPlayerId);
  gReplying = true;
  const EchoTarget sender = CurrentEchoTarget();
  gReplying = false;
  // Player 4 has to be connected before the capture, which records his connection as well as his
  // id.
  core.connected = {4};
  InGameRconPlayer.store(4);
  const EchoTarget admin = CurrentEchoTarget();
  InGameRconPlayer.store(kInvalidPlayerId);
  EXPECT_TRUE(sender.remote);
  EXPECT_EQ(admin.player, 4);
  EXPECT_NE(admin.connection, 0u);

  std::thread([&] {
    // Listing the admin twice shows the delivery order: he gets both lines, then the remote sender
    // does, then he gets both again. The captured log still holds each line once.
    EchoScope scope({admin, sender, admin});
    LogMessage("later");
    LogMessage("and more");
  }).join();
  // Another command's echo is not taken over: lines outside the scope go as before.
  gReplying = true;
  {
    // An empty scope silences the echo even while a remote command is being answered. The line is
    // logged all the same, and the echo returns when the scope ends.
    EchoScope none({});
    LogMessage("to nobody");
  }
  LogMessage("running command");
  gReplying = false;
  core.connected.clear();
  {
    EchoScope gone({admin});
    LogMessage("admin left");
  }
  core.connected = {4};
  // Id 4 is in use again but under another join, so the connection kept in the target no longer
  // matches.
  ++core.joins;
  {
    EchoScope newcomer({admin});
    LogMessage("a newcomer has his id");
  }

  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].address, 0x0100007Fu);
  EXPECT_EQ(sent[0].port, 4000);
  EXPECT_EQ(sent[0].header, "VURK123456x");
  EXPECT_EQ(sent[0].line, "later");
  EXPECT_EQ(sent[1].line, "and more");
  EXPECT_EQ(core.calls, (Lines{"to 4 FFFFFFFF later", "to 4 FFFFFFFF and more", "to 4 FFFFFFFF later",
                               "to 4 FFFFFFFF and more"}));
  EXPECT_EQ(gReplies, (Lines{"running command"}));
  EXPECT_EQ(env.lines, (Lines{"later", "and more", "to nobody", "running command", "admin left",
                              "a newcomer has his id"}));
  SetRemoteConsoleLink(nullptr);
}

class LogFile : public testing::Test {
 protected:
  // Runs before scratch_ is destroyed, so the log is closed by the time the directory object goes.
  void TearDown() override { CloseLogFile(); }
  Lines FileLines() {
    std::ifstream in("server_log.txt");
    Lines lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  ScratchDir scratch_{true};
};

TEST_F(LogFile, StampsOnlyOnceTheConsoleExists) {
  LoadLogFile();
  LogMessage("before console");
  {
    ShellEnv env;
    LogMessage("stamped");
    env.Run("timestamp 0");
    LogMessage("unstamped");
    env.Run("timestamp 1");
    LoadLogFile();
  }
  const Lines lines = FileLines();
  // Four header lines, three messages and four reload lines. The reload happens after "timestamp
  // 1", so even its empty line carries a stamp.
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "----------");
  EXPECT_EQ(lines[2], "Loaded log file: \"server_log.txt\".");
  EXPECT_EQ(lines[3], "----------");
  EXPECT_EQ(lines[4], "before console");
  const std::regex stamp(R"(\[\d\d:\d\d\] (.*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[5], m, stamp)) << lines[5];
  EXPECT_EQ(m[1], "stamped");
  EXPECT_EQ(lines[6], "unstamped");
  const Lines reload = {"", "----------", "Reloaded log file: \"server_log.txt\".", "----------"};
  for (std::size_t i = 0; i < reload.size(); ++i) {
    ASSERT_TRUE(std::regex_match(lines[7 + i], m, stamp)) << lines[7 + i];
    EXPECT_EQ(m[1], reload[i]);
  }
}

// Without a file the server runs on; a later open is a first load, not a reload.
TEST_F(LogFile, OpenFailureLogsTheFailureLine) {
  // A directory with the log's name makes the open fail; removing it further down lets the second
  // attempt succeed.
  std::filesystem::create_directory("server_log.txt");
  ShellEnv env;
  testing::internal::CaptureStderr();
  LoadLogFile();
  LogMessage("a line with no file to go to");
  std::filesystem::remove("server_log.txt");
  LoadLogFile();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to load log file: \"server_log.txt\".\n");
  EXPECT_EQ(env.lines, (Lines{"Failed to load log file: \"server_log.txt\".", "a line with no file to go to", "", "----------",
                              "Loaded log file: \"server_log.txt\".", "----------"}));
}

TEST_F(LogFile, ConcurrentWritersNeverInterleave) {
  LoadLogFile();
  ShellEnv env;
  constexpr int kThreads = 4;
  constexpr int kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string body(100, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) LogMessage("%d %s", t, body.c_str());
    });
  }
  // Switches stamping on and off during the writes, which is why the stamp is optional in the
  // pattern below.
  threads.emplace_back([&env] {
    for (int i = 0; i < kLines; ++i) env.Run(i % 2 ? "timestamp 0" : "timestamp 1");
  });
  for (auto& th : threads) th.join();
  CloseLogFile();

  // One letter plus 99 repeats of it makes the 100-character body, so a line mixed from two
  // threads cannot match.
  const std::regex whole(R"((\[\d\d:\d\d\] )?([0-3]) ([a-d])\3{99})");
  int logged = 0;
  for (const std::string& line : FileLines()) {
    if (line.empty() || line[0] == '-' || line.find("log file") != std::string::npos) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
    // Number and letter must come from the same thread: 2 goes with 'c'.
    EXPECT_EQ(m[2].str()[0] - '0', m[3].str()[0] - 'a');
    ++logged;
  }
  EXPECT_EQ(logged, kThreads * kLines);
}

TEST(Signals, HandlerOnlySetsFlags) {
  ShellEnv env;
  SignalHandler(SIGUSR2);  // no core: no reload requested
  EXPECT_FALSE(BanReloadRequested.load());
  SignalHandler(SIGQUIT);
  EXPECT_EQ(ExitRequested.load(), 0);
  SignalHandler(SIGUSR1);
  EXPECT_TRUE(LogReopenRequested.load());
  {
    FakeCore core;
    SignalHandler(SIGUSR2);
    EXPECT_TRUE(BanReloadRequested.load());
    EXPECT_TRUE(core.calls.empty());  // the main loop does the reload
  }
  SignalHandler(SIGTERM);
  EXPECT_EQ(ExitRequested.load(), 1);
  // Cleared so that the next check proves SIGINT sets the flag itself.
  ExitRequested.store(0);
  SignalHandler(SIGINT);
  EXPECT_EQ(ExitRequested.load(), 1);
  EXPECT_TRUE(env.lines.empty());
}

}  // namespace
