// The script host against small assembled scripts: the result rules of the
// fan-outs, chat text editing, the game-mode wrappers' guards and defaults,
// a sleeping main, run-time errors, timers, and scripts unloaded while they
// run.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "script/calls.h"
#include "script/core_link.h"
#include "script/filterscripts.h"
#include "script/formatter.h"
#include "script/gamemode.h"
#include "script/loader.h"
#include "script/timers.h"
#include "shell/log.h"
#include "tools/amxasm/amxasm.h"

namespace {

// ---- the host around the scripts ------------------------------------------------

std::vector<cell> g_hits;
std::vector<std::string> g_log;
std::vector<std::string> g_relays;
int g_connected[256];
FilterScripts* g_fs = nullptr;
GameMode* g_gm = nullptr;
ScriptTimers* g_timers = nullptr;

cell n_hit(AMX*, const cell* p) {
  g_hits.push_back(p[1]);
  return 0;
}
// Unloads the filter script loaded as "s<N>".
cell n_unload(AMX*, const cell* p) {
  return g_fs->UnloadFilterScript(("s" + std::to_string(p[1])).c_str()) ? 1 : 0;
}
cell n_kill(AMX*, const cell* p) {
  g_timers->Kill(static_cast<std::uint32_t>(p[1]));
  return 1;
}
const AMX_NATIVE_INFO kNatives[] = {{"hit", n_hit}, {"unload", n_unload}, {"kill", n_kill}, {nullptr, nullptr}};
void Register(AMX* amx) { amx_Register(amx, kNatives, -1); }

int SlotState(std::uint8_t id) { return g_connected[id]; }
void Chat(std::uint8_t id, const char* text, std::uint8_t len) {
  g_relays.push_back("chat " + std::to_string(id) + " " + std::string(text, len));
}
void Privmsg(std::uint8_t id, std::uint8_t to, const char* text, std::uint8_t len) {
  g_relays.push_back("pm " + std::to_string(id) + ">" + std::to_string(to) + " " + std::string(text, len));
}
void Team(std::uint8_t id, const char* text, std::uint8_t len) {
  g_relays.push_back("team " + std::to_string(id) + " " + std::string(text, len));
}
const ScriptCoreLink kLink = {
    .GetPlayerSlotState = SlotState,
    .SendChat = Chat,
    .SendPrivateMessage = Privmsg,
    .SendTeamMessage = Team,
    .GetGameMode = [] { return g_gm; },
    .GetFilterScripts = [] { return g_fs; },
    .GetScriptTimers = [] { return g_timers; },
};

void Sink(void*, const char* line) { g_log.push_back(line); }

// ---- scripts --------------------------------------------------------------------

// One public: calls hit(tag), runs `extra`, returns `ret`.
struct Pub {
  std::string name;
  cell tag;
  cell ret;
  std::string extra;
};

std::string Source(const std::vector<Pub>& pubs, const std::string& mainBody = "") {
  std::string s = "native hit\nnative unload\nnative kill\n";
  for (const Pub& p : pubs) s += "public " + p.name + "\n";
  if (!mainBody.empty()) s += ".main main\n";
  s += "    halt 0\n";
  for (const Pub& p : pubs) {
    s += p.name + ":\n    proc\n    push.c " + std::to_string(p.tag) +
         "\n    push.c 4\n    sysreq.c hit\n    stack 8\n" + p.extra + "\n    const.pri " + std::to_string(p.ret) +
         "\n    retn\n";
  }
  if (!mainBody.empty()) s += "main:\n    proc\n" + mainBody + "\n    zero.pri\n    retn\n";
  return s;
}

std::vector<std::uint8_t> Image(const std::string& source) {
  auto r = vurk::amxasm::assemble(source);
  EXPECT_TRUE(r.ok) << r.message() << "\n" << source;
  return r.image;
}

// hit(tag) as a statement.
std::string Hit(cell tag) { return "    push.c " + std::to_string(tag) + "\n    push.c 4\n    sysreq.c hit\n    stack 8\n"; }
// unload(n) as a statement.
std::string Unload(int n) {
  return "    push.c " + std::to_string(n) + "\n    push.c 4\n    sysreq.c unload\n    stack 8\n";
}
// Writes cell `value` at index `index` of the text argument at frame offset `offset`.
std::string PokeText(int offset, int index, cell value) {
  return "    load.s.pri " + std::to_string(offset) + "\n    add.c " + std::to_string(index * 4) +
         "\n    move.alt\n    const.pri " + std::to_string(value) + "\n    stor.i\n";
}
const char* const kDivideByZero = "    const.pri 1\n    zero.alt\n    sdiv\n";

class ScriptHost : public ::testing::Test {
 protected:
  void SetUp() override {
    g_hits.clear();
    g_log.clear();
    g_relays.clear();
    std::memset(g_connected, 0, sizeof g_connected);
    GetScriptInstanceHooks() = ScriptInstanceHooks{Register, nullptr, nullptr};
    SetScriptCoreLink(&kLink);
    SetLogSink(Sink, nullptr);
    g_timers = new ScriptTimers;
    g_fs = new FilterScripts;
    dir_ = std::filesystem::temp_directory_path() / ("vurk_host_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    delete g_gm;
    g_gm = nullptr;
    delete g_fs;
    g_fs = nullptr;
    delete g_timers;
    g_timers = nullptr;
    SetScriptCoreLink(nullptr);
    SetLogSink(nullptr, nullptr);
    GetScriptInstanceHooks() = ScriptInstanceHooks{};
    std::filesystem::remove_all(dir_);
  }

  // Loads filter scripts s0, s1, ... from these sources.
  void LoadFilters(const std::vector<std::string>& sources) {
    for (std::size_t i = 0; i < sources.size(); ++i) {
      const auto image = Image(sources[i]);
      ASSERT_TRUE(g_fs->LoadFilterScriptFromMemory(("s" + std::to_string(i)).c_str(), image.data()));
    }
  }
  std::string WriteImage(const std::string& name, const std::string& source) {
    const auto image = Image(source);
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                static_cast<std::streamsize>(image.size()));
    return path;
  }
  bool Logged(const std::string& line) const {
    for (const auto& l : g_log) {
      if (l == line) return true;
    }
    return false;
  }

  std::filesystem::path dir_;
};

// ---- result rules -------------------------------------------------------------------

struct RuleCase {
  const char* callback;
  std::vector<cell> returns;  // per filter script; -1: the script lacks the public
  cell expected;
  std::vector<cell> called;   // the tags (slot numbers) that ran
};

cell Raise(const char* callback) {
  char text[] = "hello";
  const std::string name = callback;
  if (name == "OnPlayerConnect") return g_fs->OnPlayerConnect(0);
  if (name == "OnPlayerCommandText") return g_fs->OnPlayerCommandText(0, "/x");
  if (name == "OnPlayerText") return g_fs->OnPlayerText(0, text);
  if (name == "OnVehicleDeath") return g_fs->OnVehicleDeath(1, 255);
  if (name == "OnPlayerRequestClass") return g_fs->OnPlayerRequestClass(0, 0);
  if (name == "OnVehicleMod") return g_fs->OnVehicleMod(1, 1010);
  ADD_FAILURE() << name;
  return -99;
}

TEST_F(ScriptHost, FanOutRules) {
  const RuleCase cases[] = {
      {"OnPlayerConnect", {1, 0, 1}, 0, {0, 1}},             // stop on zero
      {"OnPlayerConnect", {1, 5}, 5, {0, 1}},                // else the last value
      {"OnPlayerConnect", {-1, -1}, 0, {}},                  // nobody: 0
      {"OnPlayerText", {-1}, 1, {}},                         // stop on zero, default true
      {"OnPlayerText", {2, 0, 1}, 0, {0, 1}},
      {"OnPlayerCommandText", {0, 1, 1}, 1, {0, 1}},         // stop on non-zero
      {"OnPlayerCommandText", {0, 0}, 0, {0, 1}},
      {"OnVehicleDeath", {3, 0, -1}, 0, {0, 1}},             // last counts
      {"OnPlayerRequestClass", {-1, -1}, 1, {}},             // last, default true
      {"OnPlayerRequestClass", {0, 7}, 7, {0, 1}},
      {"OnVehicleMod", {0, 1}, 0, {0, 1}},                   // all non-zero
      {"OnVehicleMod", {2, 3}, 1, {0, 1}},
      {"OnVehicleMod", {-1}, 1, {}},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(std::string(c.callback) + " case with " + std::to_string(c.returns.size()) + " scripts");
    g_fs->UnloadFilterScripts();
    std::vector<std::string> sources;
    for (std::size_t i = 0; i < c.returns.size(); ++i) {
      std::vector<Pub> pubs;
      if (c.returns[i] >= 0) pubs.push_back({c.callback, static_cast<cell>(i), c.returns[i], ""});
      sources.push_back(Source(pubs));
    }
    LoadFilters(sources);
    g_hits.clear();
    EXPECT_EQ(Raise(c.callback), c.expected);
    EXPECT_EQ(g_hits, c.called);
  }
}

TEST_F(ScriptHost, RunTimeErrorKeepsTheRunningResultAndTheOtherScripts) {
  LoadFilters({Source({{"OnVehicleDeath", 0, 4, ""}}), Source({{"OnVehicleDeath", 1, 9, kDivideByZero}}),
               Source({{"OnVehicleSpawn", 2, 0, ""}})});
  EXPECT_EQ(g_fs->OnVehicleDeath(1, 255), 4);  // the failing script leaves 4 standing
  EXPECT_EQ(g_hits, (std::vector<cell>{0, 1}));
  EXPECT_EQ(g_fs->OnVehicleSpawn(1), 0);
  EXPECT_TRUE(g_log.empty()) << g_log.front();
}

// ---- chat texts -------------------------------------------------------------------

TEST_F(ScriptHost, ChatEditsPassOnAndAreNeverLonger) {
  // s0 cuts the text to two characters; s1 sees the cut text and turns its
  // first letter into 'X'.
  LoadFilters({Source({{"OnPlayerText", 0, 1, PokeText(16, 2, 0)}}),
               Source({{"OnPlayerText", 1, 1, PokeText(16, 0, 'X')}})});
  char text[] = "hello";
  EXPECT_EQ(g_fs->OnPlayerText(3, text), 1);
  EXPECT_STREQ(text, "Xe");

  // A script that overwrites the terminator cannot make the text longer
  // than it came in.
  char longer[] = "ab";
  g_fs->UnloadFilterScripts();
  LoadFilters({Source({{"OnPlayerText", 0, 1, PokeText(16, 2, 'c') + PokeText(16, 3, 0)}})});
  EXPECT_EQ(g_fs->OnPlayerText(3, longer), 1);
  EXPECT_STREQ(longer, "ab");
}

TEST_F(ScriptHost, GameModeChatRelaysTheEditedTextWhenAllowed) {
  g_gm = new GameMode;
  ASSERT_EQ(g_gm->Load(WriteImage("gm.amx", Source({{"OnPlayerText", 0, 1, PokeText(16, 3, 0)},
                                                    {"OnPlayerPrivmsg", 1, 0, ""},
                                                    {"OnPlayerTeamPrivmsg", 2, 1, ""}},
                                                   "    nop"))
                           .c_str()),
            1);
  g_connected[4] = 1;
  char chat[] = "hello";
  EXPECT_EQ(g_gm->OnPlayerText(4, chat), 1);
  char pm[] = "psst";
  EXPECT_EQ(g_gm->OnPlayerPrivmsg(4, 5, pm), 0);
  char team[] = "hi team";
  EXPECT_EQ(g_gm->OnPlayerTeamPrivmsg(4, team), 1);
  char gone[] = "late";
  g_connected[4] = 0;
  EXPECT_EQ(g_gm->OnPlayerText(4, gone), 1);  // no relay for a player who left
  EXPECT_EQ(g_relays, (std::vector<std::string>{"chat 4 hel", "team 4 hi team"}));
}

// ---- game-mode wrappers -----------------------------------------------------------

TEST_F(ScriptHost, WrapperGuardsAndDefaults) {
  g_gm = new GameMode;
  // Not loaded: every wrapper answers 0.
  EXPECT_EQ(g_gm->OnPlayerRequestSpawn(0), 0);
  EXPECT_EQ(g_gm->OnVehicleRespray(1, 0, 0), 0);
  ASSERT_EQ(g_gm->Load(WriteImage("gm.amx", Source({{"OnPlayerCommandText", 1, 1, ""},
                                                    {"OnPlayerStateChange", 2, 5, ""}},
                                                   "    nop"))
                           .c_str()),
            1);
  g_hits.clear();
  // Loaded, but the player is not connected: the guard value, no call.
  EXPECT_EQ(g_gm->OnPlayerRequestClass(9, 0), 1);
  EXPECT_EQ(g_gm->OnPlayerRequestSpawn(9), 1);
  EXPECT_EQ(g_gm->OnPlayerCommandText(9, "/x"), 0);
  EXPECT_EQ(g_gm->OnPlayerStateChange(9, 1, 0), 0);
  EXPECT_TRUE(g_hits.empty());
  // Connected: missing publics give their defaults, present ones their value.
  g_connected[9] = 1;
  EXPECT_EQ(g_gm->OnPlayerRequestSpawn(9), 1);
  EXPECT_EQ(g_gm->OnVehicleMod(1, 1010), 1);
  EXPECT_EQ(g_gm->OnPlayerConnect(9), 0);
  EXPECT_EQ(g_gm->OnPlayerCommandText(9, "/x"), 1);
  EXPECT_EQ(g_gm->OnPlayerStateChange(9, 1, 0), 5);
  EXPECT_EQ(g_gm->CallPublic("OnPlayerStateChange"), 5);
  EXPECT_EQ(g_gm->CallPublic("Missing"), 0);
}

// ---- the game mode's main ---------------------------------------------------------

TEST_F(ScriptHost, SleepingMainResumesOnTheRightPass) {
  g_gm = new GameMode;
  const std::string main = "    const.pri 1000\n    halt 12\n" + Hit(7) + "    zero.pri\n    halt 12\n" + Hit(8);
  ASSERT_EQ(g_gm->Load(WriteImage("gm.amx", Source({{"OnGameModeInit", 1, 1, ""}}, main)).c_str()), 1);
  EXPECT_EQ(g_hits, (std::vector<cell>{1}));
  EXPECT_TRUE(g_gm->IsMainSleeping());
  EXPECT_FLOAT_EQ(g_gm->GetSleepSeconds(), 1.0f);
  for (int pass = 0; pass < 4; ++pass) g_gm->Process(0.3f);
  EXPECT_EQ(g_hits, (std::vector<cell>{1}));  // 0.7, 0.4, 0.1, -0.2
  g_gm->OnPlayerConnect(0);                   // callbacks meanwhile do not disturb main
  g_gm->Process(0.3f);
  EXPECT_EQ(g_hits, (std::vector<cell>{1, 7}));
  EXPECT_TRUE(g_gm->IsMainSleeping());  // slept 0: the next pass resumes
  g_gm->Process(0.3f);
  EXPECT_EQ(g_hits, (std::vector<cell>{1, 7, 8}));
  EXPECT_FALSE(g_gm->IsMainSleeping());
  EXPECT_TRUE(g_log.empty());
}

TEST_F(ScriptHost, GameModeErrorsAreReportedWithThePath) {
  g_gm = new GameMode;
  const std::string path = WriteImage("err.amx", Source({}, kDivideByZero));
  EXPECT_EQ(g_gm->Load(path.c_str()), 1);
  EXPECT_TRUE(Logged("Script[" + path + "]: Run time error 11: \"Divide by zero\"")) << g_log.size();
  g_log.clear();
  // No main at all: error 20, still loaded.
  const std::string nomain = WriteImage("nomain.amx", Source({{"OnGameModeInit", 1, 1, ""}}));
  EXPECT_EQ(g_gm->Load(nomain.c_str()), 1);
  EXPECT_TRUE(g_gm->IsLoaded());
  EXPECT_TRUE(Logged("Script[" + nomain + "]: Run time error 20: \"Invalid index parameter (bad entry point)\""));
  // A bad image: the report and the failure line, not loaded.
  g_log.clear();
  const std::string bad = (dir_ / "bad.amx").string();
  std::ofstream(bad, std::ios::binary) << std::string(64, 'x');
  EXPECT_EQ(g_gm->Load(bad.c_str()), 0);
  EXPECT_FALSE(g_gm->IsLoaded());
  EXPECT_TRUE(Logged("Failed to load '" + bad + "' script."));
  // A missing file: nothing logged.
  g_log.clear();
  EXPECT_EQ(g_gm->Load((dir_ / "none.amx").string().c_str()), 0);
  EXPECT_TRUE(g_log.empty());
}

TEST_F(ScriptHost, GameModeStartAndEndReachTheFilterScriptsOnce) {
  LoadFilters({Source({{"OnGameModeInit", 10, 1, ""}, {"OnGameModeExit", 11, 1, ""}})});
  g_gm = new GameMode;
  ASSERT_EQ(g_gm->Load(WriteImage("gm.amx", Source({{"OnGameModeInit", 1, 1, ""}, {"OnGameModeExit", 2, 1, ""}},
                                                   Hit(3)))
                           .c_str()),
            1);
  EXPECT_EQ(g_hits, (std::vector<cell>{1, 10, 3}));
  g_hits.clear();
  g_gm->Unload();
  delete g_gm;  // after an explicit unload the filter scripts hear of it once
  g_gm = nullptr;
  EXPECT_EQ(g_hits, (std::vector<cell>{2, 11}));
}

// ---- filter-script slots ----------------------------------------------------------

TEST_F(ScriptHost, SlotsNamesAndLimits) {
  const auto image = Image(Source({}));
  EXPECT_TRUE(g_fs->LoadFilterScriptFromMemory("a", image.data()));
  EXPECT_FALSE(g_fs->LoadFilterScriptFromMemory("a", image.data()));
  EXPECT_TRUE(g_fs->LoadFilterScriptFromMemory("b", image.data()));
  EXPECT_TRUE(g_fs->LoadFilterScriptFromMemory("c", image.data()));
  EXPECT_TRUE(g_fs->UnloadFilterScript("b"));
  EXPECT_FALSE(g_fs->UnloadFilterScript("b"));
  EXPECT_FALSE(g_fs->UnloadFilterScript(""));
  EXPECT_TRUE(g_fs->LoadFilterScriptFromMemory("d", image.data()));
  EXPECT_STREQ(g_fs->GetName(1), "d");
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(g_fs->UnloadFilterScript("d"));
    ASSERT_TRUE(g_fs->LoadFilterScriptFromMemory("d", image.data()));
  }
  for (int i = g_fs->GetCount(); i < MAX_FILTER_SCRIPTS; ++i) {
    ASSERT_TRUE(g_fs->LoadFilterScriptFromMemory(("n" + std::to_string(i)).c_str(), image.data()));
  }
  EXPECT_FALSE(g_fs->LoadFilterScriptFromMemory("one-too-many", image.data()));
  EXPECT_FALSE(g_fs->LoadFilterScript(std::string(300, 'x').c_str()));
  g_fs->UnloadFilterScripts();
  EXPECT_EQ(g_fs->GetCount(), 0);
  std::string bad = std::string(64, '\0');
  EXPECT_FALSE(g_fs->LoadFilterScriptFromMemory("bad", bad.data()));
  EXPECT_EQ(g_fs->GetCount(), 0);
}

TEST_F(ScriptHost, FilterScriptUnloadsItselfWhileRunning) {
  // s1 unloads itself in OnPlayerConnect, goes on running, and is removed
  // once the call has returned; s2 is still called.
  LoadFilters({Source({{"OnPlayerConnect", 0, 1, ""}}),
               Source({{"OnPlayerConnect", 1, 1, Unload(1) + Hit(101)}, {"OnFilterScriptExit", 111, 0, ""}}),
               Source({{"OnPlayerConnect", 2, 1, ""}})});
  EXPECT_EQ(g_fs->OnPlayerConnect(0), 1);
  EXPECT_EQ(g_hits, (std::vector<cell>{0, 1, 111, 101, 2}));
  EXPECT_EQ(g_fs->GetAmx(1), nullptr);
  EXPECT_EQ(g_fs->GetCount(), 2);
  g_hits.clear();
  EXPECT_EQ(g_fs->OnPlayerConnect(0), 1);
  EXPECT_EQ(g_hits, (std::vector<cell>{0, 2}));
}

TEST_F(ScriptHost, UnloadInsideTheExitCallbackAndOfALaterSlot) {
  // s0 unloads s2 before the fan-out reaches it; s1 unloads itself again
  // from its own exit callback.
  LoadFilters({Source({{"OnPlayerSpawn", 0, 1, Unload(2)}}),
               Source({{"OnPlayerSpawn", 1, 1, Unload(1)}, {"OnFilterScriptExit", 11, 0, Unload(1)}}),
               Source({{"OnPlayerSpawn", 2, 1, ""}, {"OnFilterScriptExit", 12, 0, ""}})});
  EXPECT_EQ(g_fs->OnPlayerSpawn(0), 1);
  EXPECT_EQ(g_hits, (std::vector<cell>{0, 12, 1, 11}));
  EXPECT_EQ(g_fs->GetCount(), 1);
  g_fs->UnloadFilterScripts();
  EXPECT_EQ(g_fs->GetCount(), 0);
}

// ---- timers ----------------------------------------------------------------------

TEST_F(ScriptHost, TimerPassOrderKillsAndRearming) {
  g_gm = new GameMode;  // timers run only while a game-mode object exists
  // T1 kills itself and the timer with the next id (3); T2 kills timer 1... see below.
  LoadFilters({Source({{"A", 1, 0, "    push.c 1\n    push.c 4\n    sysreq.c kill\n    stack 8\n"
                                     "    push.c 3\n    push.c 4\n    sysreq.c kill\n    stack 8\n"},
                       {"B", 2, 0, ""},
                       {"C", 3, 0, ""},
                       {"D", 4, 0, ""}})});
  AMX* owner = g_fs->GetAmx(0);
  EXPECT_EQ(g_timers->New("A", 100, true, owner), 1u);
  EXPECT_EQ(g_timers->New("B", 1000, true, owner), 2u);
  EXPECT_EQ(g_timers->New("C", 100, true, owner), 3u);
  EXPECT_EQ(g_timers->New("D", 0, true, owner), 4u);
  EXPECT_EQ(g_timers->New("Missing", 50, false, owner), 5u);
  g_timers->Process(60);
  EXPECT_EQ(g_hits, (std::vector<cell>{4}));  // an interval of 0 fires every pass
  EXPECT_FALSE(g_timers->Exists(5));          // a one-shot without a function is gone
  g_hits.clear();
  g_timers->Process(60);  // A fires, kills itself and C, which is not called
  EXPECT_EQ(g_hits, (std::vector<cell>{1, 4}));
  EXPECT_FALSE(g_timers->Exists(1));
  EXPECT_FALSE(g_timers->Exists(3));
  g_hits.clear();
  g_timers->Process(1030);  // B due with remaining -150: re-armed to the full interval
  EXPECT_EQ(g_hits, (std::vector<cell>{2, 4}));
  g_hits.clear();
  g_timers->Process(999);
  EXPECT_EQ(g_hits, (std::vector<cell>{4}));
  g_timers->Kill(12345);  // no such timer: nothing happens
  // Without a game-mode object nothing fires, but timers still count down.
  GameMode* gm = g_gm;
  g_gm = nullptr;
  g_hits.clear();
  g_timers->Process(10);
  EXPECT_TRUE(g_hits.empty());
  g_gm = gm;
  // The owner's unload removes its timers.
  g_fs->UnloadFilterScripts();
  EXPECT_EQ(g_timers->Count(), 0u);
  EXPECT_EQ(g_timers->New("X", 1, false, nullptr), 6u);  // ids are never reused
}

TEST_F(ScriptHost, TimerFunctionUnloadsItsOwnScript) {
  g_gm = new GameMode;
  LoadFilters({Source({{"T", 1, 0, Unload(0) + Hit(2)}, {"OnFilterScriptExit", 3, 0, ""}})});
  AMX* owner = g_fs->GetAmx(0);
  g_timers->New("T", 10, true, owner);
  g_timers->New("T", 10, true, owner);
  g_timers->Process(10);
  EXPECT_EQ(g_hits, (std::vector<cell>{1, 3, 2}));
  EXPECT_EQ(g_timers->Count(), 0u);
  EXPECT_EQ(g_fs->GetCount(), 0);
}

// SetTimerEx's captures, driven with the parameter cells the native would get.
TEST_F(ScriptHost, TimerCapturesLiveInTheHostAndVisitTheHeapOnlyWhileCalled) {
  g_gm = new GameMode;
  // T(arr[], n): hit(arr[0]), arr[0] += 1, hit(n).  S(text[]): hit(text[0]).  V(a, b): hit(a), hit(b).
  const std::string source = Source({}) + R"(
public T
public S
public V
T:
    proc
    load.s.pri 12
    load.i
    push.pri
    push.c 4
    sysreq.c hit
    stack 8
    load.s.pri 12
    load.i
    add.c 1
    load.s.alt 12
    stor.i
    push.s 16
    push.c 4
    sysreq.c hit
    stack 8
    zero.pri
    retn
S:
    proc
    load.s.pri 12
    load.i
    push.pri
    push.c 4
    sysreq.c hit
    stack 8
    zero.pri
    retn
V:
    proc
    push.s 12
    push.c 4
    sysreq.c hit
    stack 8
    push.s 16
    push.c 4
    sysreq.c hit
    stack 8
    zero.pri
    retn
.data
arr: cell 10 20 30
three: cell 3
seven: cell 7
empty: cell 0
fmt_ai: string "ai"
fmt_a: string "a"
fmt_s: string "s"
fmt_dd: string "dd"
)";
  LoadFilters({source});
  AMX* amx = g_fs->GetAmx(0);
  // Data addresses of the labels above, in order.
  const cell arr = 0, three = 12, seven = 16, empty = 20, fmt_ai = 24, fmt_a = 36, fmt_s = 44, fmt_dd = 52;
  auto params = [](std::vector<cell> args) {
    args.insert(args.begin(), static_cast<cell>(args.size() * 4));
    return args;
  };
  const cell heapBefore = amx->hea;
  auto ai = params({0, 10, 1, fmt_ai, arr, three});
  const std::uint32_t t = g_timers->NewEx("T", 10, true, ai.data(), amx);
  ASSERT_NE(t, 0u);
  EXPECT_EQ(amx->hea, heapBefore);  // nothing stays on the heap
  cell* script = ScriptCellAddress(amx, arr, 3);
  script[0] = 99;                   // a later change of the script's array is not seen
  g_timers->Process(10);
  g_timers->Process(10);
  EXPECT_EQ(g_hits, (std::vector<cell>{10, 3, 11, 3}));  // the function's own change stays
  EXPECT_EQ(amx->hea, heapBefore);
  g_timers->Kill(t);
  g_timers->Process(10);

  g_hits.clear();
  auto s = params({0, 10, 0, fmt_s, empty});
  ASSERT_NE(g_timers->NewEx("S", 10, false, s.data(), amx), 0u);
  auto dd = params({0, 10, 0, fmt_dd, seven});  // only one letter has an argument
  ASSERT_NE(g_timers->NewEx("V", 10, false, dd.data(), amx), 0u);
  g_timers->Process(10);
  ASSERT_GE(g_hits.size(), 2u);
  EXPECT_EQ(g_hits[0], 1);  // an empty string arrives as the text of code 1
  EXPECT_EQ(g_hits[1], 7);

  auto a = params({0, 10, 0, fmt_a, arr});  // an array without its size
  EXPECT_EQ(g_timers->NewEx("T", 10, false, a.data(), amx), 0u);
  auto bad = params({0, 10, 0, fmt_ai, -400, three});  // an array outside the script
  EXPECT_EQ(g_timers->NewEx("T", 10, false, bad.data(), amx), 0u);
  for (int i = 0; i < 10000; ++i) {  // captures never wear the heap down
    auto again = params({0, 1000000, 0, fmt_ai, arr, three});
    ASSERT_NE(g_timers->NewEx("T", 1000000, false, again.data(), amx), 0u);
  }
  EXPECT_EQ(amx->hea, heapBefore);
}

TEST_F(ScriptHost, FormatterStaysWithinItsArgumentsAndDigits) {
  LoadFilters({Source({}) + R"(
.data
minus1: cell -1
five: cell 5
nan: cell 0x7FC00000
inf: cell 0x7F800000
ninf: cell 0xFF800000
huge: cell 0x60AD78EC
half: cell 0x3F000000
f_b: string "%b"
f_x: string "%x"
f_f: string "%f"
f_p: string "%.50f"
f_dd: string "%d,%d|"
f_s: string "[%s]"
)"});
  AMX* amx = g_fs->GetAmx(0);
  enum : cell { minus1 = 0, five = 4, nan = 8, inf = 12, ninf = 16, huge = 20, half = 24 };
  const cell f_b = 28, f_x = 40, f_f = 52, f_p = 64, f_dd = 88, f_s = 116;
  auto format = [&](cell fmt, std::vector<cell> args) {
    std::vector<cell> params{static_cast<cell>((args.size() + 1) * 4), fmt};
    params.insert(params.end(), args.begin(), args.end());
    char out[kFormatBufferSize];
    int index = 2;
    FormatString(out, kFormatBufferSize - 1, amx, fmt, params.data(), &index);
    return std::string(out);
  };
  EXPECT_EQ(format(f_b, {minus1}), std::string(32, '1'));
  EXPECT_EQ(format(f_x, {minus1}), "FFFFFFFF");
  EXPECT_EQ(format(f_f, {nan}), "nan");
  EXPECT_EQ(format(f_f, {inf}), "inf");
  EXPECT_EQ(format(f_f, {ninf}), "-inf");
  EXPECT_EQ(format(f_f, {huge}), "2147483647.000000");  // 1e20: the integer part saturates
  EXPECT_EQ(format(f_p, {half}), "0.5" + std::string(39, '0'));  // at most 40 fraction digits
  EXPECT_EQ(format(f_dd, {five}), "5,|");                        // no argument: nothing written
  EXPECT_EQ(format(f_s, {-4000}), "[]");                         // a string outside the script
  char tiny[4];
  std::vector<cell> params{8, f_b, minus1};
  int index = 2;
  EXPECT_EQ(FormatString(tiny, 3, amx, f_b, params.data(), &index), 3);
  EXPECT_STREQ(tiny, "111");
}

// ---- script memory ----------------------------------------------------------------

TEST_F(ScriptHost, ScriptStringsAndErrorTexts) {
  LoadFilters({Source({}) + ".data\nbuf: space 8\n"});
  AMX* amx = g_fs->GetAmx(0);
  cell* cells = ScriptCellAddress(amx, 0, 8);
  ASSERT_NE(cells, nullptr);
  EXPECT_EQ(SetScriptString(amx, 0, "abc", 10), 3);
  EXPECT_EQ(cells[0], 'a');
  EXPECT_EQ(cells[3], 0);
  EXPECT_EQ(SetScriptString(amx, 0, "abc", 3), 2);
  EXPECT_EQ(cells[2], 0);
  EXPECT_EQ(SetScriptString(amx, 0, "abc", 1), 0);
  EXPECT_EQ(cells[0], 0);
  EXPECT_EQ(SetScriptString(amx, 0, "\xE9", 2), 1);
  EXPECT_EQ(cells[0], -23);
  EXPECT_EQ(SetScriptString(amx, 0, "abc", 0), 0);
  EXPECT_EQ(SetScriptString(amx, -4, "abc", 4), 0);
  // A size beyond the script's memory is clamped to it.
  const cell top = amx->hea;
  EXPECT_LE(SetScriptString(amx, top - 4, "abcdef", 1000), 0);
  EXPECT_EQ(ScriptCellAddress(amx, top - 4, 2), nullptr);
  EXPECT_STREQ(ScriptErrorText(12), "(sleep mode)");
  EXPECT_STREQ(ScriptErrorText(14), "(reserved)");
  EXPECT_STREQ(ScriptErrorText(26), "(unknown)");
  EXPECT_STREQ(ScriptErrorText(-1), "(unknown)");
  AMX empty{};
  EXPECT_EQ(FreeScript(&empty), 0);
  EXPECT_EQ(FreeScript(&empty), 0);
}

}  // namespace
