#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/server_process.h"

namespace {

using vurk::test::CountOccurrences;
using vurk::test::ServerProcess;
using vurk::test::SplitLines;

const char* const kRefusal = "Error: Your password must be changed from the default password, please change it.";

bool Stamped(const std::string& line) { return std::regex_match(line, std::regex(R"(\[\d\d:\d\d\] .*)")); }

TEST(ServerProcess, BannerUnstampedThenStampedLinesAndStdoutEcho) {
  ServerProcess server;
  server.WriteConfig("output 1\nhostname\n");
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForLog("hostname = \"VURK Server\"  (string)"));
  const std::vector<std::string> lines = SplitLines(server.Log());
  ASSERT_GE(lines.size(), 10u);
  const std::vector<std::string> head(lines.begin(), lines.begin() + 7);
  EXPECT_EQ(head, (std::vector<std::string>{"", "----------", "Loaded log file: \"server_log.txt\".", "----------",
                                            "", "VURK Dedicated Server", "----------------------"}));
  EXPECT_EQ(lines[7].rfind("v0.2.0", 0), 0u) << lines[7];
  EXPECT_EQ(lines[8], "");
  EXPECT_TRUE(Stamped(lines[9])) << lines[9];
  EXPECT_EQ(lines[9].substr(8), "hostname = \"VURK Server\"  (string)");

  // Standard output gets the console-time lines unstamped, never the banner.
  ASSERT_TRUE(server.WaitForStdout("hostname"));
  EXPECT_EQ(SplitLines(server.Stdout()).front(), "hostname = \"VURK Server\"  (string)");

  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0);
}

TEST(ServerProcess, PlaceholderRconPasswordRefused) {
  const char* configs[] = {"hostname x\n", "rcon_password fixmenow\n"};
  for (const char* config : configs) {
    SCOPED_TRACE(config);
    ServerProcess server;
    server.WriteFile("server.cfg", config);
    ASSERT_TRUE(server.Start());
    EXPECT_EQ(server.WaitExit(), 0);
    const std::vector<std::string> lines = SplitLines(server.Log());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().substr(8), kRefusal);  // and nothing after it
    EXPECT_EQ(CountOccurrences(server.Log(), kRefusal), 1u);
  }
  // Case matters: this one is a real password.
  ServerProcess server;
  server.WriteConfig("rcon_password FIXMENOW\nhostname\n");
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForLog("hostname = "));
  EXPECT_TRUE(server.Running());
  EXPECT_EQ(CountOccurrences(server.Log(), kRefusal), 0u);
}

TEST(ServerProcess, MaxPlayersClampedAtStartUp) {
  const std::pair<const char*, const char*> cases[] = {{"300", "200"}, {"-4", "0"}};
  for (const auto& [given, kept] : cases) {
    SCOPED_TRACE(given);
    ServerProcess server;
    server.WriteConfig(std::string("maxplayers ") + given + "\nmaxplayers\n");
    ASSERT_TRUE(server.Start());
    EXPECT_TRUE(server.WaitForLog(std::string("maxplayers = ") + kept + "  (int)\n"));
  }
}

TEST(ServerProcess, Usr1ReopensTheLogAndQuitIsIgnored) {
  ServerProcess server;
  server.WriteConfig("hostname\n");
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForLog("hostname = "));
  const std::string reloaded = "Reloaded log file: \"server_log.txt\".";
  server.Signal(SIGUSR1);
  ASSERT_TRUE(server.WaitForLog(reloaded, 1));
  // SIGQUIT goes first: had it ended the process, the second reopen never shows.
  server.Signal(SIGQUIT);
  server.Signal(SIGUSR1);
  ASSERT_TRUE(server.WaitForLog(reloaded, 2));
  EXPECT_TRUE(server.Running());

  // Each block: an empty line, dashes, the line, dashes, all stamped.
  const std::vector<std::string> lines = SplitLines(server.Log());
  std::size_t blocks = 0;
  for (std::size_t i = 2; i + 1 < lines.size(); ++i) {
    if (lines[i].find(reloaded) == std::string::npos) continue;
    ++blocks;
    for (std::size_t j = i - 2; j <= i + 1; ++j) EXPECT_TRUE(Stamped(lines[j])) << lines[j];
    EXPECT_EQ(lines[i - 2].substr(8), "");
    EXPECT_EQ(lines[i - 1].substr(8), "----------");
    EXPECT_EQ(lines[i].substr(8), reloaded);
    EXPECT_EQ(lines[i + 1].substr(8), "----------");
  }
  EXPECT_EQ(blocks, 2u);

  server.Signal(SIGINT);
  EXPECT_EQ(server.WaitExit(), 0);
}

TEST(ServerProcess, StopSignalsEndWithStatusZero) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    ServerProcess server;
    server.WriteConfig("hostname\n");
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.WaitForLog("hostname = "));
    server.Signal(signal);
    EXPECT_EQ(server.WaitExit(), 0);
    EXPECT_EQ(server.Stderr(), "");
  }
}

}  // namespace
