#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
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
    // Started by hand without `output`, standard error is where the operator looks.
    EXPECT_EQ(server.Stderr(), std::string(kRefusal) + "\n");
    EXPECT_EQ(server.Stdout(), "");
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

// The tail of an over-long line is discarded, not run as a line of its own.
TEST(ServerProcess, OverLongConfigurationLinesKeepOnlyTheirHead) {
  ServerProcess server;
  // WriteConfig puts four lines of its own first.
  server.WriteConfig("// " + std::string(1020, 'x') + "maxplayers 5\n" +   // line 5
                     "hostname " + std::string(1014, 'h') + "rcon_password fixmenow\n" +
                     "maxplayers\n");
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForLog("maxplayers = "));
  EXPECT_TRUE(server.WaitForLog("maxplayers = 32  (int)\n"));
  EXPECT_TRUE(server.WaitForLog("Line 5 of 'server.cfg' is longer than 1023 characters; the rest of it is ignored."));
  EXPECT_TRUE(server.WaitForLog("Line 6 of 'server.cfg' is longer than 1023 characters; the rest of it is ignored."));
  EXPECT_EQ(CountOccurrences(server.Log(), kRefusal), 0u);
  EXPECT_TRUE(server.Running());
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0);
}

// Start-up ends whatever `server.cfg` is: a device that never ends is read up
// to its bound, a FIFO nobody writes until a stop is asked for.
TEST(ServerProcess, EndlessConfigurationStillEndsStartUp) {
  {
    ServerProcess server;
    ASSERT_EQ(symlink("/dev/zero", (server.WorkDir() + "/server.cfg").c_str()), 0);
    ASSERT_TRUE(server.Start());
    EXPECT_EQ(server.WaitExit(), 0);
    EXPECT_TRUE(server.WaitForLog(
        "'server.cfg' is too large: only its first 0 lines were read (at most 16 MiB and 1000000 lines are)."));
    EXPECT_EQ(server.Stderr(), std::string(kRefusal) + "\n");  // nothing set the password
  }
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    ServerProcess server;
    ASSERT_EQ(mkfifo((server.WorkDir() + "/server.cfg").c_str(), 0600), 0);
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.WaitForLog("VURK Dedicated Server"));
    server.Signal(signal);
    EXPECT_EQ(server.WaitExit(), 0);
    EXPECT_EQ(server.Stderr(), "");  // a stop, not a refusal
  }
}

TEST(ServerProcess, LogFileThatCannotBeOpenedIsReportedOnce) {
  ServerProcess server;
  server.MakeDir("server_log.txt");
  server.WriteConfig("output 1\nhostname\n");
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForStdout("hostname = \"VURK Server\"  (string)"));
  EXPECT_TRUE(server.Running());
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0);
  EXPECT_EQ(server.Stderr(), "Failed to load log file: \"server_log.txt\".\n");
}

// A `filterscripts` or `plugins` line longer than 255 characters is cut: the
// log says so once, and the entry the cut went through is named and dropped,
// never loaded under its cut-off name.
TEST(ServerProcess, OverLongListValuesNeverLoadACutOffName) {
  ServerProcess server;
  std::string scripts;
  for (int i = 1; i <= 40; ++i) scripts += (i > 1 ? " script" : "script") + std::to_string(i);
  const std::string plugin(300, 'p');
  // "filterscripts script1 ... script27 script2" is where the cut falls:
  // inside script28.
  server.WriteConfig("filterscripts " + scripts + "\nplugins " + plugin + " next.so\n");
  for (int i = 1; i <= 40; ++i) {
    server.WriteFile("filterscripts/script" + std::to_string(i) + ".amx", server.ReadFile("gamemodes/e2e.amx"));
  }
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForLog("filter scripts."));
  const std::string log = server.Log();
  EXPECT_EQ(CountOccurrences(log, "The value of 'filterscripts' was cut to 241 characters: a console line holds at "
                                  "most 255."),
            1u);
  EXPECT_EQ(CountOccurrences(log, "The value of 'plugins' was cut to 247 characters: a console line holds at most "
                                  "255."),
            1u);
  EXPECT_EQ(CountOccurrences(log, " Loading plugin:"), 0u);
  EXPECT_EQ(CountOccurrences(log, " Plugin '" + plugin + "' not loaded: the line was cut inside its name."), 1u);
  EXPECT_EQ(CountOccurrences(log, " Loaded 0 plugins."), 1u);
  EXPECT_EQ(CountOccurrences(log, "  Loading filter script 'script2.amx'..."), 1u);
  EXPECT_EQ(CountOccurrences(log, "  Loading filter script 'script27.amx'..."), 1u);
  EXPECT_EQ(CountOccurrences(log, "  Filter script 'script28.amx' not loaded: the line was cut inside its name."), 1u);
  EXPECT_EQ(CountOccurrences(log, "Unable to load filter script"), 0u);
  EXPECT_EQ(CountOccurrences(log, "  Loaded 27 filter scripts."), 1u);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0);
}

// A full disk cuts a log line short: the cut-off piece stays a line of its own
// and the next line starts afresh. The file size limit plays the full disk: the
// write that crosses it is cut short and later ones fail until it is lifted.
TEST(ServerProcess, ACutOffLogLineIsNotContinued) {
  ServerProcess server;
  server.WriteConfig("hostname\n");
  // Ignored, a write beyond the limit fails instead of ending the process.
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_TRUE(server.Start());
  std::signal(SIGXFSZ, previous);
  ASSERT_TRUE(server.WaitForStdout("Started Server"));
  const std::string path = server.WorkDir() + "/server_log.txt";
  auto size = [&] { return std::filesystem::file_size(path); };
  // Start-up has written its last line once the file stops growing.
  std::uintmax_t before = size();
  for (int still = 0; still < 30; before = size()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    still = size() == before ? still + 1 : 0;
  }

  // The reopen block's first line ("[hh:mm] " and a line end) fits, its second
  // ("[hh:mm] ----------") is cut after "--", the other two find no room.
  rlimit limit{before + 19, RLIM_INFINITY};
  ASSERT_EQ(prlimit(server.Pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
  server.Signal(SIGUSR1);
  for (int i = 0; i < 500 && size() < before + 19; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(size(), before + 19);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  limit.rlim_cur = RLIM_INFINITY;
  ASSERT_EQ(prlimit(server.Pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
  server.Signal(SIGUSR1);
  const std::string reloaded = "Reloaded log file: \"server_log.txt\".";
  ASSERT_TRUE(server.WaitForLog(reloaded));
  std::vector<std::string> lines;
  for (int i = 0; i < 500 && (lines = SplitLines(server.Log().substr(before))).size() < 6; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(lines.size(), 6u) << server.Log().substr(before);
  const std::vector<std::string> texts = {"", "--", "", "----------", reloaded, "----------"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(Stamped(lines[i])) << lines[i];
    EXPECT_EQ(lines[i].substr(8), texts[i]);
  }
  EXPECT_TRUE(server.Running());
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0);
}

TEST(ServerProcess, PortOutsideTheRangeRunsWithoutNetwork) {
  for (const char* port : {"70000", "-1", "-2147483648", "0"}) {
    SCOPED_TRACE(port);
    ServerProcess server;
    server.WriteConfig(std::string("port ") + port + "\nhostname\n");
    ASSERT_TRUE(server.Start());
    EXPECT_TRUE(server.WaitForLog(std::string("Unable to start server on port: ") + port +
                                  ". The port must be from 1 to 65535."));
    EXPECT_TRUE(server.Running());
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(), 0);
  }
  ServerProcess server;
  server.WriteConfig("port 65535\nhostname\n");
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForLog("hostname = "));
  EXPECT_EQ(CountOccurrences(server.Log(), "Unable to start server"), 0u);
}

}  // namespace
