/*
 * Runs console lines through a ShellEnv and compares the resulting variable values and log lines
 * with exact expectations. Set and show requests go in through Run or Execute, values come back
 * through the typed getters, and logged text gathers in env.lines in the order it was produced.
 * ShellEnv(false) stands for a server still starting, when the start-up rules apply. A FakeCore
 * placed beside the environment records what the console passes on to the game side, so tests
 * without one check the behaviour when no core exists.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "tests/shell/shell_env.h"

namespace {

using Lines = std::vector<std::string>;

// One console line and its expected outcome. A null variable skips the value check, for lines that
// name no variable or whose value is only judged by how it is shown. An empty logged list is a
// demand too: the line must log nothing.
struct LineCase {
  const char* what;
  std::string line;
  const char* variable;  // checked afterwards when set
  std::string value;
  Lines logged;
};

TEST(ConsoleExecute, ShowsAndSetsVariables) {
  const std::string longValue(300, 'x');
  // Blanks separate the name from its value, but a tab does not end a word. A value of one word
  // therefore keeps its tabs ("a\tb\t"), while a value with a blank in it loses trailing blanks
  // and tabs alike ("a b\t \t" becomes "a b"). In the cut case "hostname " takes 9 of the 255
  // characters, which leaves 246 for the value. The gravity and weather lines must leave the
  // variables of the same name at 0.008 and 10.
  const LineCase cases[] = {
      {"capitals fold", "HOSTNAME New Name", "hostname", "New Name", {}},
      {"mixed case", "HostName x", "hostname", "x", {}},
      {"bare name shows", "hostname", "hostname", "VURK Server", {"hostname = \"VURK Server\"  (string)"}},
      {"read-only shows", "maxplayers 100", "maxplayers", "32", {"maxplayers = 32  (int, read-only)"}},
      {"read-only string", "version 9", "version", "0.2.0", {"version = \"0.2.0\"  (string, read-only)"}},
      {"inner blanks kept", "hostname  a  b  ", "hostname", "a  b", {}},
      {"one word", "hostname a", "hostname", "a", {}},
      {"only blanks after word", "hostname a   ", "hostname", "a", {}},
      {"tab is part of a word", "hostname a\tb\t", "hostname", "a\tb\t", {}},
      {"trailing tabs trimmed from rest", "hostname a b\t \t", "hostname", "a b", {}},
      {"leading blanks", "   hostname   x", "hostname", "x", {}},
      {"cut to 255", "hostname " + longValue, "hostname", std::string(246, 'x'),
       {"The value of 'hostname' was cut to 246 characters: a console line holds at most 255."}},
      {"bool 2", "lanmode 2", "lanmode", "1", {}},
      {"bool -1", "lanmode -1", "lanmode", "0", {}},
      {"bool word", "lanmode yes", "lanmode", "0", {}},
      {"bool show", "timestamp", "timestamp", "1", {"timestamp = 1  (bool)"}},
      {"int digits", "testint 12abc", "testint", "12", {}},
      {"int negative", "testint -7", "testint", "-7", {}},
      {"int no number", "testint x", "testint", "0", {}},
      {"int saturates", "testint 99999999999", "testint", "2147483647", {}},
      {"empty line", "", nullptr, "", {}},
      {"blank line", "     ", nullptr, "", {}},
      {"debug variable", "secretdebug 1", "secretdebug", "hidden",
       {"Unable to access variable 'secretdebug'. Debug mode required."}},
      {"unknown without core", "nosuchthing 1", nullptr, "", {}},
      {"gravity is a command", "gravity 0.5", "gravity", "0.008", {}},
      {"weather is a command", "WEATHER 3", "weather", "10", {}},
      {"rcon password masked", "rcon_password", nullptr, "", {"rcon_password = \"********\"  (string)"}},
      {"empty password not masked", "password", nullptr, "", {"password = \"\"  (string)"}},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new environment for each row brings back the defaults and an empty log, so no row depends
    // on what an earlier one set.
    ShellEnv env;
    env.Run(c.line);
    if (c.variable) {
      EXPECT_EQ(env.Value(c.variable), c.value);
    }
    // Comparing the whole list also catches extra lines, such as a message after a set that should
    // be silent.
    EXPECT_EQ(env.lines, c.logged);
  }
}

// A list value (filter scripts, plugins) from a line longer than 255
// characters: the cut is logged once, and an entry it went through is left
// out of the list and named whole.
TEST(ConsoleVariables, ListValueCutByAnOverLongLine) {
  // The lengths are chosen around "testlist ", which takes 9 characters. With a240 and a blank,
  // 250 are used and only "bcdef" of the next entry fits, so that entry is dropped and reported in
  // full as "bcdefghijk". With a246 the line reaches exactly 255 at the end of an entry: no entry
  // is split, yet "next" is lost and the cut is still logged. Losing nothing but blanks does not
  // count as a cut.
  const std::string a240(240, 'a'), a246(246, 'a'), x300(300, 'x');
  const std::string cutLine = "The value of 'testlist' was cut to 246 characters: a console line holds at most 255.";
  struct Case {
    const char* what;
    std::string line;
    std::vector<std::string> entries;
    std::string cutOff;
    Lines logged;
  } cases[] = {
      {"short line", "testlist  one two ", {"one", "two"}, "", {}},
      {"cut inside the last entry", "testlist " + a240 + " bcdefghijk next", {a240}, "bcdefghijk", {cutLine}},
      {"cut at a blank", "testlist " + a246 + " next", {a246}, "", {cutLine}},
      {"cut inside the only entry", "testlist " + x300, {}, x300, {cutLine}},
      {"only blanks past the cut", "testlist one" + std::string(300, ' '), {"one"}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ShellEnv env;
    env.console().AddStringVariable("testlist", 0, "", nullptr);
    env.Run(c.line);
    // A starting value that no case expects, so the check fails if GetListVariable leaves the
    // output untouched when there was no cut.
    std::string cutOff = "unset";
    EXPECT_EQ(env.console().GetListVariable("testlist", &cutOff), c.entries);
    EXPECT_EQ(cutOff, c.cutOff);
    EXPECT_EQ(env.lines, c.logged);
    // Any later set forgets the cut.
    env.console().SetStringVariable("testlist", "p q");
    // In the cases with a split entry, cutOff still holds that entry here, so the call has to
    // overwrite it with an empty string.
    EXPECT_EQ(env.console().GetListVariable("testlist", &cutOff), (std::vector<std::string>{"p", "q"}));
    EXPECT_EQ(cutOff, "");
  }
}

TEST(ConsoleExecute, FloatValues) {
  ShellEnv env;
  env.Run("testfloat 1.5");
  env.Run("testfloat");
  env.Run("testfloat abc");
  env.Run("testfloat");
  // Four lines run but two are logged, because setting is silent. Text without a number is stored
  // as zero, not refused, so "abc" replaces the earlier 1.5.
  EXPECT_EQ(env.lines, (Lines{"testfloat = 1.500000  (float)", "testfloat = 0.000000  (float)"}));
}

TEST(ConsoleExecute, SetPasswordIsMaskedWhenShown) {
  ShellEnv env;
  env.Run("password s3cret");
  env.Run("password");
  env.Run("varlist");
  EXPECT_EQ(env.console().GetStringVariable("password"), "s3cret");
  // The mask has to hold in both outputs, the single show and the full varlist, while the getter
  // above still returns the real value.
  for (const std::string& line : env.lines) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  EXPECT_EQ(env.lines.front(), "password = \"********\"  (string)");
}

TEST(ConsoleExecute, PlaceholderRconPasswordRefusedAtRunTime) {
  const char* error = "Error: Your password must be changed from the default password, please change it.";
  ShellEnv env;
  env.Run("rcon_password fixmenow");
  EXPECT_EQ(env.console().GetStringVariable("rcon_password"), "unit-test");
  // The direct setter is held to the same rule as a typed line, so the refusal is logged twice and
  // the old value survives both attempts.
  env.console().SetStringVariable("rcon_password", "fixmenow");
  EXPECT_EQ(env.console().GetStringVariable("rcon_password"), "unit-test");
  EXPECT_EQ(env.lines, (Lines{error, error}));
  // The comparison is case-sensitive: another spelling of the same word is accepted and stored as
  // typed.
  env.Run("rcon_password FixMeNow");
  EXPECT_EQ(env.console().GetStringVariable("rcon_password"), "FixMeNow");

  ShellEnv starting(false);  // while server.cfg runs the start-up check decides
  starting.Run("rcon_password fixmenow");
  EXPECT_TRUE(starting.lines.empty());
}

TEST(ConsoleVariables, VarlistLayout) {
  ShellEnv env;
  // Five letters are the longest name that needs two tabs. With the indent of two, "fivec" ends at
  // column 7, before the first tab stop at 8, while the six letters of "zeltra" reach 8 and need
  // only one tab. Both values then line up at column 16.
  env.console().AddStringVariable("fivec", 0, "5", nullptr);
  env.Run("varlist");
  // The body below is taken without the first and last line, so a shorter list has to end the test
  // before those iterators are formed.
  ASSERT_GE(env.lines.size(), 3u);
  EXPECT_EQ(env.lines.front(), "Console Variables:");
  EXPECT_EQ(env.lines.back(), "");
  const Lines body(env.lines.begin() + 1, env.lines.end() - 1);
  auto has = [&](const std::string& l) { return std::find(body.begin(), body.end(), l) != body.end(); };
  EXPECT_TRUE(has("  port\t\t= 8192  (int) (read-only)"));
  EXPECT_TRUE(has("  bind\t\t= \"\"  (string) (read-only)"));
  EXPECT_TRUE(has("  hostname\t= \"VURK Server\"  (string)"));
  EXPECT_TRUE(has("  fivec\t\t= \"5\"  (string)"));
  EXPECT_TRUE(has("  zeltra\t= 0  (bool)"));
  EXPECT_TRUE(has("  mapname\t= \"Costa Serena\"  (string) (rule)"));
  EXPECT_TRUE(has("  version\t= \"0.2.0\"  (string) (read-only) (rule)"));
  EXPECT_TRUE(has("  rcon_password\t= \"********\"  (string)"));
  EXPECT_TRUE(has("  secretdebug\t= \"hidden\"  (string) (debug)"));
  EXPECT_TRUE(has("  testfloat\t= 0.000000  (float)"));
  // Byte order of the folded names.
  Lines names;
  // The name runs from after the indent to the first tab: in "  port\t\t= 8192" the tab is at
  // index 6, giving a length of 4.
  for (const std::string& l : body) names.push_back(l.substr(2, l.find('\t') - 2));
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // 23 server variables, 16 numbered gamemode entries, and four that exist for tests: secretdebug,
  // testint, testfloat and the fivec added above. A new server variable changes the first number
  // and needs a row in ServerTableAfterStartUp.
  EXPECT_EQ(names.size(), 23u + 16u + 4u);
}

// Every server variable with its type, default and flags once start-up is done.
TEST(ConsoleVariables, ServerTableAfterStartUp) {
  ShellEnv env;
  env.Run("varlist");
  Lines expected = {
      "  announce\t= 1  (bool)",
      "  maxplayers\t= 32  (int) (read-only)",
      "  port\t\t= 8192  (int) (read-only)",
      "  lanmode\t= 0  (bool)",
      "  output\t= 0  (bool)",
      "  timestamp\t= 1  (bool)",
      "  bind\t\t= \"\"  (string) (read-only)",
      "  password\t= \"\"  (string)",
      "  hostname\t= \"VURK Server\"  (string)",
      "  mapname\t= \"Costa Serena\"  (string) (rule)",
      "  weburl\t= \"localhost\"  (string) (rule)",
      "  rcon_password\t= \"********\"  (string)",
      "  gravity\t= \"0.008\"  (string) (rule)",
      "  weather\t= \"10\"  (string) (rule)",
      "  gamemodetext\t= \"Unknown\"  (string)",
      "  filterscripts\t= \"\"  (string) (read-only)",
      "  plugins\t= \"\"  (string) (read-only)",
      "  nosign\t= \"\"  (string) (read-only)",
      "  anticheat\t= 0  (bool) (read-only)",
      "  kvxhost\t= \"localhost\"  (string)",
      "  instagib\t= 0  (bool) (rule)",
      "  zeltra\t= 0  (bool)",
      "  version\t= \"0.2.0\"  (string) (read-only) (rule)",
  };
  for (int i = 0; i < 16; ++i) expected.push_back("  gamemode" + std::to_string(i) + "\t= \"\"  (string)");
  // Sorting whole lines thus gives the order of the names alone: "gamemode1" comes before
  // "gamemode10", which comes before "gamemode2".
  std::sort(expected.begin(), expected.end());  // a tab sorts before any name character

  Lines listed;
  for (const std::string& line : env.lines) {
    // Drops the variables registered for tests. The heading and the closing empty line fall out
    // below because they lack the two-blank indent.
    const bool testOnly = line.rfind("  test", 0) == 0 || line.rfind("  secretdebug", 0) == 0;
    if (line.rfind("  ", 0) == 0 && !testOnly) listed.push_back(line);
  }
  EXPECT_EQ(listed, expected);
}

// The callback takes no arguments, so it leaves its findings in these globals. The count is set
// back to 0 by the test that uses it.
int gCallbackRuns = 0;
bool gCallbackSawItself = false;

void SelfLookingCallback() {
  ++gCallbackRuns;
  gCallbackSawItself = GetConsole()->FindVariable("probe").has_value();
}

TEST(ConsoleVariables, RegistrationAndCallbacks) {
  ShellEnv env;
  gCallbackRuns = 0;
  // Registered with a capital but looked up as "probe", since names are folded. Registration
  // itself runs the callback once, before the variable can be found.
  env.console().AddStringVariable("Probe", 0, "a", SelfLookingCallback);
  EXPECT_EQ(gCallbackRuns, 1);
  EXPECT_FALSE(gCallbackSawItself);  // not yet in the registry while it runs

  // The clash is found on the folded name, and the existing variable keeps its own value instead
  // of taking "other".
  env.console().AddStringVariable("PASSWORD", 0, "other", nullptr);
  EXPECT_EQ(env.lines, (Lines{"Unable to add console variable 'password'. Already exists."}));
  EXPECT_EQ(env.console().GetStringVariable("password"), "");

  env.console().SetStringVariable("probe", "b");  // setters call no callback
  EXPECT_EQ(gCallbackRuns, 1);
  env.Run("probe c");
  EXPECT_EQ(gCallbackRuns, 2);
  EXPECT_TRUE(gCallbackSawItself);

  // Getters answer 0 or "" for unknown names and other types.
  EXPECT_EQ(env.console().GetIntVariable("hostname"), 0);
  EXPECT_EQ(env.console().GetBoolVariable("maxplayers"), 0);
  EXPECT_EQ(env.console().GetStringVariable("port"), "");
  EXPECT_EQ(env.console().GetIntVariable("nothing"), 0);
  // A setter of the wrong type changes nothing; the number is not converted to text.
  env.console().SetIntVariable("hostname", 5);
  EXPECT_EQ(env.console().GetStringVariable("hostname"), "VURK Server");
}

TEST(ConsoleVariables, MaxPlayersClamped) {
  const std::pair<const char*, const char*> cases[] = {{"300", "200"}, {"-4", "0"}, {"150", "150"}, {"200", "200"}};
  for (const auto& [given, kept] : cases) {
    SCOPED_TRACE(given);
    // Start-up must still be open, because maxplayers is read-only afterwards and the line would
    // merely show it. Values are held within 0 to 200, both ends included.
    ShellEnv env(false);
    env.Run(std::string("maxplayers ") + given);
    EXPECT_EQ(env.Value("maxplayers"), kept);
  }
}

TEST(ConsoleVariables, PasswordAndInstagibCallbacksNeedCore) {
  {
    ShellEnv env;
    env.Run("password abc");
    env.Run("instagib 1");
    EXPECT_TRUE(env.lines.empty());
  }
  // With a core present the same lines reach it. The value "0" removes the password instead of
  // setting it, and the message logged for a new password must not contain it.
  ShellEnv env;
  FakeCore core;
  env.Run("password abc");
  env.Run("password 0");
  env.Run("instagib 1");
  EXPECT_EQ(core.calls, (Lines{"password abc", "password none", "instagib"}));
  ASSERT_EQ(env.lines.size(), 2u);
  EXPECT_EQ(env.lines[0].find("abc"), std::string::npos);
  EXPECT_EQ(env.lines[1], "Server password has been removed.");
}

TEST(ConsoleExecute, UnknownLineOfferedToScripts) {
  struct Case {
    int filterScripts;
    bool hasGameMode;
    int gameMode;
    Lines calls;
    bool logged;
  };
  const std::string line = "MyCmd  Some Arg ";
  // Filter scripts are asked first, and a nonzero answer ends the search. The game mode is asked
  // next if there is one, and only its zero answer produces the "Unknown command" message; with no
  // game mode nothing is logged. Scripts receive the line with its capitals and blanks, while the
  // message names just the folded first word.
  const Case cases[] = {
      {0, true, 0, {"fs-rcon " + line, "gm-rcon " + line}, true},
      {0, true, 1, {"fs-rcon " + line, "gm-rcon " + line}, false},
      {1, true, 0, {"fs-rcon " + line}, false},
      {0, false, 0, {"fs-rcon " + line}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.filterScripts << c.hasGameMode << c.gameMode);
    ShellEnv env;
    FakeCore core;
    core.filterScriptsResult = c.filterScripts;
    core.hasGameMode = c.hasGameMode;
    core.gameModeResult = c.gameMode;
    env.Run(line);
    EXPECT_EQ(core.calls, c.calls);
    EXPECT_EQ(env.lines, c.logged ? Lines{"Unknown command or variable:\n  mycmd"} : Lines{});
  }
}

// The scripts get the whole line, not the console's 255-character working copy.
TEST(ConsoleExecute, LongUnknownLineOfferedWhole) {
  ShellEnv env;
  FakeCore core;
  core.hasGameMode = true;
  // The nonzero answer stops the search at the filter scripts, so a single call is expected
  // although a game mode exists.
  core.filterScriptsResult = 1;
  const std::string line = "mycmd " + std::string(300, 'x');
  env.Run(line);
  EXPECT_EQ(core.calls, Lines{"fs-rcon " + line});
}

// Many threads executing lines, setting and reading one string value: every
// value read is one that some thread wrote, never a released or torn one.
TEST(ConsoleThreads, ConcurrentSetAndGet) {
  ShellEnv env;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&env, t] {
      // All four values are 47 characters long (6 + 1 + 40), so a reader can check size and prefix
      // without knowing which thread wrote last. Each thread writes before its first read, so the
      // default host name is never seen.
      const std::string mine = "value-" + std::to_string(t) + std::string(40, static_cast<char>('a' + t));
      for (int i = 0; i < 2000; ++i) {
        // Alternates between the parsed line and the direct setter, so both write paths compete
        // with each other and with the getter.
        if (i % 2) {
          env.console().Execute(("hostname " + mine).c_str());
        } else {
          env.console().SetStringVariable("hostname", mine.c_str());
        }
        const std::string seen = env.console().GetStringVariable("hostname");
        EXPECT_TRUE(seen.size() == mine.size() && seen.rfind("value-", 0) == 0) << seen;
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
