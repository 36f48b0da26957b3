/*
 * Runs console lines and .cfg files through a ShellEnv and compares what they leave behind:
 * printed lines, variable values, calls recorded by a FakeCore, and the global flags for exit,
 * game mode change and in-game admin. Declaring a FakeCore in a test stands for a loaded core;
 * leaving it out checks the commands without one. The `exec` tests first write their files to a
 * scratch directory, then run an `exec` line and read the results from the environment. Tables of
 * commands and files build a fresh environment for each row, so that nothing carries over.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/commands.h"
#include "tests/shell/shell_env.h"

namespace {

using Lines = std::vector<std::string>;

// One console line with the exact core calls and printed lines it must cause, in order. Empty
// lists mean that it must do nothing and say nothing.
struct CommandCase {
  const char* line;
  Lines calls;
  Lines logged;
};

// Players 0 (Alice) and 7 are connected in the fake core.
TEST(ConsoleCommands, ActOnTheCore) {
  // Numbers are cut to one byte: "kick 256" hits player 0, as 256 - 256 = 0, and "weather 300"
  // sets 300 - 256 = 44. Kick skips extra spaces and ignores text after the id, while changemode
  // and loadfs drop one space and keep the rest: "changemode  my mode" asks for " my mode". An id
  // that is not connected gives no call and no line.
  const CommandCase cases[] = {
      {"kick 256", {"kick 0"}, {"Alice <#0 - 10.0.0.0> has been kicked."}},
      {"KICK  7 extra", {"kick 7"}, {"Player7 <#7 - 10.0.0.7> has been kicked."}},
      {"kick 5", {}, {}},
      {"kick", {}, {}},
      {"ban 0", {"ban Alice 10.0.0.0 CONSOLE BAN", "kick 0"}, {"Alice <#0 - 10.0.0.0> has been banned."}},
      {"ban 9", {}, {}},
      {"banip 192.168.*.*", {"ban NONE 192.168.*.* IP BAN"}, {"IP 192.168.*.* has been banned."}},
      {"banip 1.2.3", {}, {}},
      {"banip 1.2.3.256", {}, {}},
      {"unbanip 10.0.0.1", {"unban 10.0.0.1"}, {}},
      {"unbanip 10..0", {}, {}},
      {"changemode  my mode", {"next  my mode"}, {}},
      {"changemode", {}, {}},
      {"say hello %s %d", {"all 2587CEAA * Admin: hello %s %d"}, {}},
      {"say", {}, {}},
      {"reloadbans", {"loadbans"}, {}},
      {"gravity 0.02", {"gravity 0.02"}, {}},
      {"gravity", {}, {}},
      {"weather 300", {"weather 44"}, {}},
      {"players", {}, {"ID\tName\tPing\tIP", "0\tAlice\t42\t10.0.0.0", "7\tPlayer7\t-1\t10.0.0.7"}},
      {"loadfs  admin", {"loadfs  admin"}, {"  Filterscript ' admin.amx' loaded."}},
      {"unloadfs admin", {"unloadfs admin"}, {"  Filterscript 'admin.amx' unloaded."}},
      {"loadfs", {}, {}},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.line);
    ShellEnv env;
    FakeCore core;
    core.connected = {0, 7};
    env.Run(c.line);
    EXPECT_EQ(core.calls, c.calls);
    EXPECT_EQ(env.lines, c.logged);
    // Only a row whose single core call is a "next" may leave a game mode change pending.
    EXPECT_EQ(GameModeChangePending.load(), c.calls.size() == 1 && c.calls[0].rfind("next", 0) == 0 ? 1u : 0u);
  }
}

TEST(ConsoleCommands, DoNothingWithoutCore) {
  // No FakeCore is declared here, so each of these must return without output and without a
  // pending change.
  const char* lines[] = {"kick 0",    "ban 0",         "gmx",        "changemode x", "say hi",
                         "reloadbans", "players",      "banip 1.2.3.4", "unbanip 1.2.3.4", "gravity 1",
                         "weather 1", "loadfs x",      "unloadfs x", "reloadfs x"};
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    ShellEnv env;
    env.Run(line);
    EXPECT_TRUE(env.lines.empty());
    EXPECT_EQ(GameModeChangePending.load(), 0u);
  }
}

TEST(ConsoleCommands, NextGameMode) {
  ShellEnv env;
  FakeCore core;
  env.Run("gmx");  // no next game mode
  EXPECT_EQ(GameModeChangePending.load(), 0u);
  // The first gmx had no name to pass on, so it asked nothing of the core. The second asks and is
  // refused, which must leave no change pending; the third succeeds. Hence "next lvdm" is recorded
  // twice, not three times.
  core.nextScript = "lvdm";
  core.setNextOk = false;
  env.Run("gmx");
  EXPECT_EQ(GameModeChangePending.load(), 0u);
  core.setNextOk = true;
  env.Run("gmx");
  EXPECT_EQ(GameModeChangePending.load(), 1u);
  EXPECT_EQ(core.calls, (Lines{"next lvdm", "next lvdm"}));
  EXPECT_TRUE(env.lines.empty());
}

TEST(ConsoleCommands, NobodyConnectedListsNothing) {
  ShellEnv env;
  FakeCore core;
  env.Run("players");
  EXPECT_TRUE(env.lines.empty());
}

// Script output during a load is not echoed to the in-game admin; the result is.
TEST(ConsoleCommands, FilterScriptCommandsAndTheAdminEcho) {
  ShellEnv env;
  FakeCore core;
  core.unloadOk = false;
  InGameRconPlayer.store(3);
  env.Run("reloadfs base");
  // The fake records InGameRconPlayer during the unload and the load. Both must see
  // kInvalidPlayerId, and the id 3 must be back in time for each result line to reach that player.
  EXPECT_EQ(core.adminDuringFs, (std::vector<std::uint8_t>{kInvalidPlayerId, kInvalidPlayerId}));
  EXPECT_EQ(InGameRconPlayer.load(), 3);
  // A failed unload does not stop a reload: the load is tried all the same.
  EXPECT_EQ(env.lines, (Lines{"  Filter script 'base.amx' unload failed.", "  Filterscript 'base.amx' loaded."}));
  EXPECT_EQ(core.calls, (Lines{"unloadfs base", "to 3 FFFFFFFF   Filter script 'base.amx' unload failed.",
                               "loadfs base", "to 3 FFFFFFFF   Filterscript 'base.amx' loaded."}));

  core.calls.clear();
  env.lines.clear();
  core.loadOk = false;
  core.unloadOk = true;
  env.Run("reloadfs base");
  env.Run("loadfs base");
  env.Run("unloadfs base");
  EXPECT_EQ(env.lines, (Lines{"  Filter script 'base.amx' unloaded.", "  Filter script 'base.amx' load failed'.",
                              "  Filter script 'base.amx' load failed.", "  Filterscript 'base.amx' unloaded."}));
}

TEST(ConsoleCommands, EchoExitAndCmdlist) {
  ShellEnv env;
  env.Run("echo  hello  world ");
  env.Run("echo");
  env.Run("echo ");
  // Echo drops the one space after its name and keeps the others, so two spaces before "hello"
  // leave one. Without text it still prints an empty line.
  EXPECT_EQ(env.lines, (Lines{" hello  world ", "", ""}));

  env.lines.clear();
  env.Run("cmdlist");
  // Compared in order and with the closing empty line, so a new command needs its place here too.
  const Lines expected = {"Console Commands:", "  echo",     "  exec",     "  cmdlist",  "  varlist",
                          "  exit",            "  kick",     "  ban",      "  gmx",      "  changemode",
                          "  say",             "  reloadbans", "  reloadlog", "  players", "  banip",
                          "  unbanip",         "  gravity",  "  weather",  "  loadfs",   "  unloadfs",
                          "  reloadfs",        ""};
  EXPECT_EQ(env.lines, expected);

  EXPECT_EQ(ExitRequested.load(), 0);
  env.Run("Exit");
  EXPECT_EQ(ExitRequested.load(), 1);
}

TEST(IpMask, Cases) {
  // Each of the four parts is one to three digits up to 255, or a lone '*': "001" passes, "0001"
  // does not. The newline rows make sure that the whole text is matched, not one line of it.
  const std::pair<const char*, bool> cases[] = {
      {"192.168.1.1", true},   {"192.168.*.*", true},     {"*.*.*.*", true},         {"0.0.0.0", true},
      {"255.255.255.255", true}, {"001.002.003.004", true}, {"a.b.c.d", false},      {"1..2.3.4", false},
      {".1.2.3.4.", false},    {"1.2.3", false},          {"1.2.3.4.5", false},      {"1.2.3.256", false},
      {"-1.2.3.4", false},     {"", false},               {"....", false},           {"1.2.3.99999999999", false},
      {" 7.8.9.10", false},    {"1\n*.*.*.*", false},     {"1.2.3.4\n", false},      {"1.2.3.4 x", false},
      {"1*.2.3.4", false},     {"**.1.2.3", false},       {"0001.2.3.4", false},     {"1.2.3.4.", false},
  };
  for (const auto& [mask, valid] : cases) EXPECT_EQ(IsValidIpMask(mask), valid) << mask;
}

class ExecFile : public testing::Test {
 protected:
  // Writes <dir>/<name>.cfg and returns the name to give `exec`.
  std::string Write(const std::string& name, const std::string& content) {
    // The temporary stream closes at the end of the statement, so the file is complete before
    // `exec` opens it.
    std::ofstream(dir_ + "/" + name + ".cfg", std::ios::binary) << content;
    return dir_ + "/" + name;
  }
  ScratchDir scratch_;
  // Must stay below scratch_: members are initialised in declaration order, and this one reads its
  // path from scratch_.
  const std::string dir_ = scratch_.path();
};

TEST_F(ExecFile, CommentsAndSkipRules) {
  ShellEnv env;
  // The two lengths lie on either side of a limit: a file can set a name of 127 characters, but
  // not one of 128.
  std::string oddLength(128, 'q');
  std::string longName(127, 'n');
  env.console().AddStringVariable("xy", 0, "two", nullptr);
  env.console().AddStringVariable("xyz", 0, "three", nullptr);
  env.console().AddStringVariable(oddLength.c_str(), 0, "unset", nullptr);
  env.console().AddStringVariable(longName.c_str(), 0, "unset", nullptr);
  const std::string content =
      "gamemode0 a // comment\n"
      "gamemode1 b#c\n"
      "gamemode2 http://example.org\n"
      "// gamemode3 x\n"
      "#gamemode3 y\n"
      " gamemode4 x\n"
      "\tgamemode4 y\n"
      "echo from a file\n"
      "exec " + dir_ + "/nested\n"
      "cmdlist\n"
      "GAMEMODE5 upper\n"
      "gamemode6 crlf\r\n"
      "gamemode7 x#\n"
      "gamemode8 end#  \n"
      "\n\r\n"
      "xy\n"
      "xyz\n"
      "xyz# comment\n" +
      oddLength + " set\n" + longName + " set\n" + "gamemode11 last";
  const std::string name = Write("test", content);
  Write("nested", "hostname nested\n");
  env.Run("exec " + name);
  EXPECT_EQ(env.Value("gamemode0"), "a");
  EXPECT_EQ(env.Value("gamemode1"), "b");
  EXPECT_EQ(env.Value("gamemode2"), "http:");
  EXPECT_EQ(env.Value("gamemode3"), "");
  EXPECT_EQ(env.Value("gamemode4"), "");
  EXPECT_EQ(env.Value("hostname"), "VURK Server");
  EXPECT_EQ(env.Value("gamemode5"), "upper");
  EXPECT_EQ(env.Value("gamemode6"), "crlf");
  EXPECT_EQ(env.Value("gamemode7"), "x#");
  EXPECT_EQ(env.Value("gamemode8"), "end");
  EXPECT_EQ(env.Value(oddLength), "unset");
  EXPECT_EQ(env.Value(longName), "set");
  EXPECT_EQ(env.Value("gamemode11"), "last");
  // "xy" is too short to run; "xyz" alone shows its value, also when a comment follows.
  EXPECT_EQ(env.lines, (Lines{"xyz = \"three\"  (string)", "xyz = \"three\"  (string)"}));
}

// Only a line's first 1023 characters count; its tail is never a line of its own.
TEST_F(ExecFile, OverLongLinesKeepTheirHead) {
  struct Case {
    const char* what;
    std::string content;
    std::string gamemode1;  // the value it leaves
    unsigned longLine;      // the line reported as too long, 0 for none
    bool valueCut = false;  // the console line's cut is reported too
  };
  const std::string head = "gamemode1 ";
  // `head` has 10 characters, so with "v" and 1012 spaces it makes exactly 1023; one space more is
  // too long, but a CR before the LF does not count. In the first row 3 + 1020 characters put the
  // cut right before "gamemode1 tail", which must not run. For the long value, 255 - 10 leaves 245
  // characters.
  const Case cases[] = {
      {"comment whose tail names a variable", "// " + std::string(1020, 'x') + "gamemode1 tail\n", "", 1},
      {"value beyond the cut", head + std::string(1100, 'y') + "\n", std::string(245, 'y'), 1, true},
      {"tail holds a variable line", head + "v" + std::string(1012, ' ') + "gamemode1 tail\n", "v", 1},
      {"exactly 1023 characters", "#\n" + head + "v" + std::string(1012, ' ') + "\n", "v", 0},
      {"1023 characters and CR LF", head + "v" + std::string(1012, ' ') + "\r\n", "v", 0},
      {"1024 characters", "#\n#\n" + head + "v" + std::string(1013, ' ') + "\n", "v", 3},
      {"last line without newline", "#\n" + head + "w" + std::string(2000, ' '), "w", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ShellEnv env;
    const std::string name = Write("long", c.content);
    env.Run("exec " + name);
    EXPECT_EQ(env.Value("gamemode1"), c.gamemode1);
    Lines expected;
    if (c.longLine != 0) {
      expected.push_back("Line " + std::to_string(c.longLine) + " of '" + name +
                         ".cfg' is longer than 1023 characters; the rest of it is ignored.");
    }
    if (c.valueCut) {
      expected.push_back("The value of 'gamemode1' was cut to 245 characters: a console line holds at most 255.");
    }
    EXPECT_EQ(env.lines, expected);
  }
}

// Reading ends after 16 MiB or a million lines, whichever comes first; a file
// right at a bound is read whole.
TEST_F(ExecFile, ReadingIsBounded) {
  // '#', 30 spaces and a newline are 32 bytes, and 524288 such lines are 16 MiB. The last of them
  // is the gamemode1 line, padded to 14 + 17 + 1 = 32 bytes so that it ends right at the bound.
  const std::string comment32 = "#" + std::string(30, ' ') + "\n";
  std::string atByteBound;
  atByteBound.reserve(std::size_t{16} << 20);
  for (int i = 0; i < 524287; ++i) atByteBound += comment32;
  atByteBound += "gamemode1 edge" + std::string(17, ' ') + "\n";
  ASSERT_EQ(atByteBound.size(), std::size_t{16} << 20);
  std::string atLineBound;
  // Two bytes a line keep this file near 2 MB, so only the line bound can be reached.
  for (int i = 0; i < 999999; ++i) atLineBound += "#\n";
  atLineBound += "gamemode1 edge\n";

  struct Case {
    const char* what;
    std::string content;
    unsigned linesRead;  // 0: read whole
  };
  const Case cases[] = {
      {"16 MiB", atByteBound, 0},
      {"16 MiB and a line", atByteBound + "gamemode2 late\n", 524288},
      {"16 MiB and a byte", atByteBound + "g", 524288},
      {"a million lines", atLineBound, 0},
      {"a million lines and one", atLineBound + "gamemode2 late\n", 1000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ShellEnv env;
    const std::string name = Write("big", c.content);
    env.Run("exec " + name);
    // gamemode1 sits on the last line within the bound and gamemode2 just after it, which checks
    // the cut from both sides.
    EXPECT_EQ(env.Value("gamemode1"), "edge");
    EXPECT_EQ(env.Value("gamemode2"), "");
    Lines expected;
    if (c.linesRead != 0) {
      expected.push_back("'" + name + ".cfg' is too large: only its first " + std::to_string(c.linesRead) +
                         " lines were read (at most 16 MiB and 1000000 lines are).");
    }
    EXPECT_EQ(env.lines, expected);
  }
}

// A FIFO still works as a configuration file, and one that nobody writes
// holds the reader only until a stop is requested.
TEST_F(ExecFile, FifoIsReadUntilItsWriterCloses) {
  const std::string name = dir_ + "/fifo";
  ASSERT_EQ(mkfifo((name + ".cfg").c_str(), 0600), 0);
  {
    ShellEnv env;
    // Opening a FIFO blocks until its other end is opened too, so the writer needs its own thread.
    std::thread writer([&] { std::ofstream(name + ".cfg") << "hostname from a pipe\n"; });
    env.Run("exec " + name);
    writer.join();
    EXPECT_EQ(env.Value("hostname"), "from a pipe");
  }
  ShellEnv env;
  // Nobody writes this time, so only ExitRequested can end the `exec` below. The delay gives it
  // time to start waiting, and a read ended this way must print no error.
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ExitRequested.store(1);
  });
  env.Run("exec " + name);  // returns once the stop is seen
  stopper.join();
  EXPECT_TRUE(env.lines.empty());
}

TEST_F(ExecFile, WorldLinesRunTheirCommands) {
  const std::string name = Write("world", "gravity 0.05\nweather 7\n");
  {
    ShellEnv env;  // no core, as while server.cfg runs at start-up
    env.Run("exec " + name);
    // Without a core the gravity line changes nothing: the variable keeps 0.008, and no message
    // appears.
    EXPECT_EQ(env.Value("gravity"), "0.008");
    EXPECT_TRUE(env.lines.empty());
  }
  ShellEnv env;
  FakeCore core;
  env.Run("EXEC " + name);
  EXPECT_EQ(core.calls, (Lines{"gravity 0.05", "weather 7"}));
}

TEST_F(ExecFile, MissingFileAndUsage) {
  ShellEnv env;
  env.Run("exec " + dir_ + "/absent");
  env.Run("exec");
  // The message names the file with the .cfg that `exec` adds itself.
  EXPECT_EQ(env.lines, (Lines{"Unable to exec file '" + dir_ + "/absent.cfg'.", "Usage:", "  exec <filename>"}));
}

}  // namespace
