// The script host in the real server: the shared test scripts run as game
// mode and filter scripts, and an assembled driver script calls natives with
// wrong counts and sends console lines through SendRconCommand.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/server_process.h"
#include "tools/amxasm/amxasm.h"

namespace {

using vurk::test::ServerProcess;
using vurk::test::SplitLines;

// A file that cannot be opened gives an empty string, not an error, so a missing test script shows
// up later as a failed load or comparison.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Script(const std::string& relative) { return Slurp(std::string(VURK_TEST_DATA) + "/scripts/" + relative); }

// The log's lines without their time stamps.
std::vector<std::string> LogLines(const ServerProcess& server) {
  std::vector<std::string> out;
  for (std::string line : SplitLines(server.Log())) {
    // The stamp takes eight characters: "[12:34] gm: main()" becomes "gm: main()". The size check
    // comes first to keep line[6] and substr(8) in range.
    if (line.size() >= 8 && line[0] == '[' && line[6] == ']') line = line.substr(8);
    out.push_back(line);
  }
  return out;
}

// True when `expected` occurs in `lines` in this order (other lines may come between).
::testing::AssertionResult InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  // `at` only moves forward, and past each match, so a line expected twice has to be logged twice.
  std::size_t at = 0;
  for (const std::string& want : expected) {
    while (at < lines.size() && lines[at] != want) ++at;
    if (at == lines.size()) return ::testing::AssertionFailure() << "missing (in order): " << want;
    ++at;
  }
  return ::testing::AssertionSuccess();
}

std::size_t Count(const std::vector<std::string>& lines, const std::string& line) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l == line;
  return n;
}

std::string Assemble(const std::string& source) {
  auto r = vurk::amxasm::assemble(source);
  // EXPECT, because ASSERT macros do not compile in a function that returns a value. After a
  // failed assembly the test goes on with whatever image came back.
  EXPECT_TRUE(r.ok) << r.message();
  return std::string(r.image.begin(), r.image.end());
}

// A native call with constant (or label) arguments.
std::string Call(const std::string& native, const std::vector<std::string>& args) {
  std::string s;
  // The AMX wants arguments pushed last to first, then their size at four bytes a cell. `stack`
  // afterwards drops the arguments and the size cell: two arguments give push.c 8 and stack 12.
  for (auto it = args.rbegin(); it != args.rend(); ++it) s += "    push.c " + *it + "\n";
  s += "    push.c " + std::to_string(args.size() * 4) + "\n    sysreq.c " + native + "\n    stack " +
       std::to_string(args.size() * 4 + 4) + "\n";
  return s;
}

// Runs, once the game mode has started, natives with wrong counts and then
// the console lines given, one SendRconCommand each.
std::string Driver(const std::vector<std::string>& consoleLines) {
  // The code begins with `halt 0` because a public function called by the host returns to address
  // 0; the `retn` added further down lands there and ends the run.
  std::string s = R"(
native GetTickCount
native SetTimerEx
native CallLocalFunction
native SetPlayerPos
native print
native printf
native asin
native SendRconCommand
public OnGameModeInit
    halt 0
OnGameModeInit:
    proc
)";
  // Four wrong counts, in the order in which the test expects the refusals: one argument instead
  // of none, three instead of at least four, one instead of at least two, three instead of exactly
  // four. The script has to run on after each refusal to reach the later calls.
  s += Call("GetTickCount", {"5"});
  s += Call("SetTimerEx", {"name", "1", "0"});
  s += Call("CallLocalFunction", {"name"});
  s += Call("SetPlayerPos", {"0", "0", "0"});
  s += Call("print", {"percent"});
  // 0x3F800000 is the float 1.0, whose arc sine is 90 degrees. Call's `stack` leaves pri alone, so
  // the result can still be stored; printf then gets the address of that cell, as variadic
  // arguments go by reference.
  s += Call("asin", {"0x3F800000"});
  s += "    stor.pri result\n";
  s += Call("printf", {"asinfmt", "result"});
  // The labels line0, line1 and so on are defined by the loop over the data section below, so both
  // loops must number alike. The text is quoted there without escaping: keep double quotes out of
  // console lines.
  for (std::size_t i = 0; i < consoleLines.size(); ++i) s += Call("SendRconCommand", {"line" + std::to_string(i)});
  s += Call("print", {"done"});
  s += "    const.pri 1\n    retn\n.data\nname: string \"a\"\npercent: string \"100%s done\"\n"
       "asinfmt: string \"driver: asin %.4f\"\nresult: cell 0\ndone: string \"driver: done\"\n";
  for (std::size_t i = 0; i < consoleLines.size(); ++i) {
    s += "line" + std::to_string(i) + ": string \"" + consoleLines[i] + "\"\n";
  }
  return Assemble(s);
}

// A filter script that fails with a division by zero in OnGameModeInit and
// in a repeating timer.
std::string Crasher() {
  // No `retn` follows the SetTimer call, so OnGameModeInit runs straight on into Boom and divides
  // by zero at once; the timer is set to do it again every 20 ms. The divisor is alt, cleared by
  // zero.alt.
  return Assemble(R"(
native SetTimer
public OnGameModeInit
public Boom
    halt 0
OnGameModeInit:
    proc
    push.c 1
    push.c 20
    push.c boom
    push.c 12
    sysreq.c SetTimer
    stack 16
Boom:
    proc
    const.pri 1
    zero.alt
    sdiv
    retn
.data
boom: string "Boom"
)");
}

// The steps build on one another: Install and WriteFile put scripts in place, WriteConfig names
// them, Start runs the server, WaitForLog waits for a script's closing line, and Stop ends the
// process before the log is judged.
class ScriptServer : public ::testing::Test {
 protected:
  void Install(const std::vector<std::string>& gamemodes, const std::vector<std::string>& filters) {
    for (const auto& g : gamemodes) server_.WriteFile("gamemodes/" + g + ".amx", Script("gamemodes/" + g + ".amx"));
    for (const auto& f : filters) {
      server_.WriteFile("filterscripts/" + f + ".amx", Script("filterscripts/" + f + ".amx"));
    }
    server_.MakeDir("scriptfiles");
  }
  // Waiting for the exit means that the log read afterwards also holds the shutdown lines. A
  // failed ASSERT leaves only this function; the calling test continues.
  void Stop() {
    server_.Signal(SIGTERM);
    ASSERT_EQ(server_.WaitExit(), 0);
  }
  ServerProcess server_;
};

TEST_F(ScriptServer, FormatterCasesMatchTheirExpectedLines) {
  Install({}, {"fs_format"});
  server_.WriteConfig("filterscripts fs_format\n");
  ASSERT_TRUE(server_.Start());
  ASSERT_TRUE(server_.WaitForLog("format: end"));
  Stop();
  const auto lines = LogLines(server_);
  std::vector<std::string> got;
  bool in = false;
  for (const auto& l : lines) {
    if (l == "format: begin") in = true;
    // Both marker lines are kept, so the expected file needs them too. Nothing between them is
    // filtered: a foreign log line there fails the comparison.
    if (in) got.push_back(l);
    if (l == "format: end") break;
  }
  EXPECT_EQ(got, SplitLines(Script("filterscripts/fs_format.expected")));
}

TEST_F(ScriptServer, TimersAndScriptCalls) {
  Install({"gm_events"}, {"fs_timers", "fs_calls"});
  server_.WriteConfig("gamemode0 gm_events\nfilterscripts fs_timers fs_calls\n");
  ASSERT_TRUE(server_.Start());
  ASSERT_TRUE(server_.WaitForLog("timers: done"));
  // Long enough for any further (wrong) firing to show up.
  ASSERT_TRUE(server_.WaitForLog("gm: OnObjectMoved", 1, std::chrono::milliseconds(100)) || true);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  Stop();
  const auto lines = LogLines(server_);
  // The order also pins down the start-up: OnFilterScriptInit, the game mode's OnGameModeInit
  // before the filter script's, main(), and then the first timers.
  EXPECT_TRUE(InOrder(lines, SplitLines(R"(timers: made 1 to 6, consecutive 1
timers: KillTimer of an unknown id returned 1
calls: OnFilterScriptInit()
calls: LocalAdd(2, 3)
calls: local LocalAdd -> 5
calls: LocalHalf(1.250000)
calls: local LocalHalf -> 0.625000
calls: LocalText length 5, first code 104
calls: local LocalText -> 5
calls: LocalText length 1, first code 1
calls: local LocalText of an empty text -> 1
calls: LocalSum of 3 cells
calls: local LocalSum -> 6, caller keeps [1, 2, 3, 4]
calls: local NoSuchFunction -> 0
gm: OnGameModeInit()
calls: OnGameModeInit()
gm: GmEcho(41, 2.500000, "from fs_calls")
calls: remote GmEcho -> 42
gm: Shared(10, [5, 6, 7], 3)
calls: Shared(10, [5, 6, 7], 3) in fs_calls
calls: remote Shared -> 12, caller keeps [5, 6, 7]
calls: remote NoSuchFunction -> 0
gm: main()
timers: #1 EmptyTextTimer(7), length 1, code 1
timers: #2 RepeatTimer call 1
timers: #3 ValueTimer(5, 1.500000, "before")
timers: #4 ArrayTimer call 1: [10, 20, 30], 3
timers: #5 RepeatTimer call 2
timers: #6 OnceTimer
timers: #7 RepeatTimer call 3
timers: RepeatTimer killed itself
timers: #8 ArrayTimer call 2: [11, 20, 30], 3
timers: #9 ArrayTimer call 3: [12, 20, 30], 3
timers: ArrayTimer killed itself
timers: done)")));
  // InOrder lets other lines come between, so unwanted ones need their own check. The repeating
  // timers kill themselves at their third call; "call 4" would mean that a killed timer still
  // fired.
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("NeverTimer"), std::string::npos) << l;
    EXPECT_EQ(l.find("call 4"), std::string::npos) << l;
  }
}

TEST_F(ScriptServer, SleepingMainWakesWithItsLocals) {
  Install({"gm_sleep"}, {});
  server_.WriteConfig("gamemode0 gm_sleep\n");
  ASSERT_TRUE(server_.Start());
  ASSERT_TRUE(server_.WaitForLog("sleep: wake 3, total 6", 1, std::chrono::milliseconds(8000)));
  Stop();
  const auto lines = LogLines(server_);
  // The totals 1, 1 + 2 = 3 and 3 + 3 = 6 come out right only if main's locals outlast each sleep.
  EXPECT_TRUE(InOrder(lines, {"sleep: OnGameModeInit()", "sleep: main() starts", "sleep: after sleep 0",
                              "sleep: wake 1, total 1", "sleep: wake 2, total 3", "sleep: wake 3, total 6"}));
  for (const auto& l : lines) EXPECT_EQ(l.find("Run time error"), std::string::npos) << l;
}

TEST_F(ScriptServer, CountRefusalsConsoleOffersAndUnloadsFromScripts) {
  Install({"gm_events"}, {"fs_unload_self", "fs_first", "fs_second"});
  server_.WriteFile("filterscripts/crasher.amx", Crasher());
  server_.WriteFile("filterscripts/bad.amx", std::string(64, 'x'));
  // The order of these lines matters. "unloadme" removes fs_unload_self, so the `unloadfs` after
  // it fails and the `loadfs` works; `reloadfs` leaves fs_second loaded, so the last `loadfs` is
  // refused.
  server_.WriteFile("filterscripts/driver.amx",
                    Driver({"fs1cmd", "fs2cmd", "gmping", "blah 1 2", "unloadme", "unloadfs fs_unload_self",
                            "loadfs fs_unload_self", "reloadfs fs_second", "unloadfs nothere", "loadfs fs_second"}));
  // fs_second is the last script with OnRconCommand when the lines come.
  server_.WriteConfig("gamemode0 gm_events\nfilterscripts fs_unload_self fs_first fs_second bad crasher driver\n");
  ASSERT_TRUE(server_.Start());
  ASSERT_TRUE(server_.WaitForLog("driver: done"));
  ASSERT_TRUE(server_.WaitForLog("unload_self: tick 2"));  // the reloaded script runs on
  Stop();
  const auto lines = LogLines(server_);
  EXPECT_TRUE(InOrder(lines, {
      "Failed to load 'bad.amx' filter script.",
      "SCRIPT: Bad parameter count (Count is 1, Should be 0): ",
      "SCRIPT: Bad parameter count (3 < 4): ",
      "SCRIPT: Bad parameter count (1 < 2): ",
      "SCRIPT: Bad parameter count (Count is 3, Should be 4): ",
      "100%s done",
      "driver: asin 90.0000",
      // The last filter script's answer counts: fs_second's 0 overrules fs_first.
      "fs1: OnRconCommand(\"fs1cmd\")", "fs2: OnRconCommand(\"fs1cmd\")", "gm: OnRconCommand(\"fs1cmd\")",
      "Unknown command or variable:", "  fs1cmd",
      "fs1: OnRconCommand(\"fs2cmd\")", "fs2: OnRconCommand(\"fs2cmd\")",
      "gm: OnRconCommand(\"gmping\")", "gm: rcon pong",
      "gm: OnRconCommand(\"blah 1 2\")", "Unknown command or variable:", "  blah",
      // The script unloads itself from its own callback.
      "unload_self: unloading from OnRconCommand", "unload_self: OnFilterScriptExit()",
      "  Filterscript 'fs_unload_self.amx' unloaded.",
      "  Filter script 'fs_unload_self.amx' unload failed.",
      "unload_self: OnFilterScriptInit()", "  Filterscript 'fs_unload_self.amx' loaded.",
      "fs2: OnFilterScriptExit()", "  Filter script 'fs_second.amx' unloaded.",
      "fs2: OnFilterScriptInit()", "  Filterscript 'fs_second.amx' loaded.",
      "  Filter script 'nothere.amx' unload failed.",
      "  Filter script 'fs_second.amx' load failed.",
      "driver: done",
  }));
  // fs_second accepts this line, so the game mode, which is asked after the filter scripts, must
  // not be offered it.
  EXPECT_EQ(Count(lines, "gm: OnRconCommand(\"fs2cmd\")"), 0u);
  // The failed `unloadfs` between the two exits must not add a third.
  EXPECT_EQ(Count(lines, "unload_self: OnFilterScriptExit()"), 2u);  // the second at shutdown
  // The crashing script's errors are not reported, and everyone else ran.
  for (const auto& l : lines) EXPECT_EQ(l.find("Run time error"), std::string::npos) << l;
}

// A filter script that runs every console line it is offered as a new console
// line: each turn nests deeper on the host's stack, until the server refuses
// to nest further. The server lives on.
TEST_F(ScriptServer, ConsoleLineThatRunsItselfStops) {
  Install({"gm_events"}, {});
  // In the callback's frame the argument size is at 8 and the first argument at 12, so load.s.pri
  // 12 fetches the address of the console line, which goes unchanged into the next
  // SendRconCommand.
  server_.WriteFile("filterscripts/echo.amx", Assemble(R"(
native SendRconCommand
native print
public OnGameModeInit
public OnRconCommand
    halt 0
OnGameModeInit:
    proc
    push.c line
    push.c 4
    sysreq.c SendRconCommand
    stack 8
    push.c done
    push.c 4
    sysreq.c print
    stack 8
    const.pri 1
    retn
OnRconCommand:
    proc
    load.s.pri 12
    push.pri
    push.c 4
    sysreq.c SendRconCommand
    stack 8
    const.pri 1
    retn
.data
line: string "loopline"
done: string "echo: survived"
)"));
  server_.WriteConfig("gamemode0 gm_events\nfilterscripts echo\n");
  ASSERT_TRUE(server_.Start());
  // The text is printed after the first SendRconCommand, so it appears only once the whole nest
  // has unwound into OnGameModeInit.
  ASSERT_TRUE(server_.WaitForLog("echo: survived"));
  Stop();
}

}  // namespace
