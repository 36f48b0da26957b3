/*
 * Drives the plugin host inside the test process, with probe shared objects as plugins and small
 * assembled scripts as their counterpart. The loading tests set the `plugins` console variable or
 * name a path, then compare the log lines gathered in ShellEnv with the expected ones; ShellEnv is
 * declared before Plugins so that it outlives it and still hears the unload messages. The later
 * tests hand script instances to the load and unload hooks, or run them through the function table
 * as a plugin would. The call chain tests share the event list g_events, which has to be cleared
 * before each run that is checked.
 */
#include "pluginhost/plugins.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "script/calls.h"
#include "shell/log.h"
#include "tests/shell/shell_env.h"
#include "tools/amxasm/amxasm.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// A scratch plugins folder holding copies of the probe plugins.
class PluginDir {
 public:
  // Each fixture gets its own copies, so a test can add broken or renamed files without touching
  // the built probes.
  PluginDir() {
    for (const auto& entry : fs::directory_iterator(PROBE_DIR)) fs::copy_file(entry.path(), Path(entry.path().filename()));
  }
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  const std::string& path() const { return dir_.path(); }
  void Write(const std::string& name, const std::string& content) const {
    // The stream is a temporary, closed at the end of this statement, so the content is on disk
    // before the host tries to open the file.
    std::ofstream(Path(name), std::ios::binary) << content;
  }

 private:
  ScratchDir dir_;
};

// Gives the lines from the first one equal to `first` up to the end, or none when it does not
// occur, which then shows up as a size mismatch in the caller.
Lines From(const Lines& lines, const std::string& first) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i] == first) return Lines(lines.begin() + static_cast<long>(i), lines.end());
  return {};
}

// Searching backwards from position 0 can only match at the start of the line, so a prefix found
// further in does not count.
Lines Matching(const Lines& lines, const std::string& prefix) {
  Lines out;
  for (const std::string& line : lines)
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}

// The number is the probe's own count of its Load calls; the rest is what a plugin is expected to
// see when no server core is running: a console and a table, but nothing else.
const char* const kGoodLoad = "Load %d core=0 rak=0 console=1 image=0 fs=0 gm=0 table=1";

std::string ProbeLoad(const char* name, int count) {
  char text[128];
  std::snprintf(text, sizeof text, kGoodLoad, count);
  return std::string("probe[") + name + "] " + text;
}

// Nine names go in and three plugins stay: probe_hooks.so twice and probe_plain.so once. A failure
// in the middle of the list must not stop the names after it from being tried.
TEST(Plugins, ListLoadsInOrderAndRefusesEveryBrokenPlugin) {
  ShellEnv env;
  PluginDir dir;
  dir.Write("not_elf.so", "this is a text file, not a shared object\n");
  // The uneven gaps are deliberate: a run of spaces has to count as one separator and yield no
  // empty names.
  const std::string list =
      "probe_hooks.so  missing.so not_elf.so probe_no_load.so probe_no_supports.so   probe_wrong_abi.so "
      "probe_refuses.so probe_plain.so probe_hooks.so";
  env.console().SetStringVariable("plugins", list.c_str());
  {
    // The inner block ends the host's life before the last check, so its destructor does the
    // unloading while the log is still being captured.
    Plugins plugins;
    plugins.LoadFromList((dir.path() + "/").c_str());  // a trailing '/' is not doubled
    EXPECT_EQ(plugins.GetCount(), 3);
    // Splitting the list must work on a copy: cutting it up in the variable's own storage would
    // leave only the first name readable here.
    EXPECT_EQ(env.console().GetStringVariable("plugins"), list);

    const std::string d = dir.path() + "/";
    const Lines expected = {
        "",
        "Server Plugins",
        "--------------",
        " Loading plugin: probe_hooks.so",
        ProbeLoad("hooks", 1),
        "  Loaded.",
        " Loading plugin: missing.so",
        "  Failed (" + d + "missing.so: cannot open shared object file: No such file or directory)",
        " Loading plugin: not_elf.so",
        "NOT-ELF",
        " Loading plugin: probe_no_load.so",
        "  Failed (" + d + "probe_no_load.so: undefined symbol: Load)",
        " Loading plugin: probe_no_supports.so",
        "  Failed (" + d + "probe_no_supports.so: undefined symbol: Supports)",
        " Loading plugin: probe_wrong_abi.so",
        "  Failed.",
        " Loading plugin: probe_refuses.so",
        ProbeLoad("refuses", 1),
        "  Failed.",
        " Loading plugin: probe_plain.so",
        ProbeLoad("plain", 1),
        "  Loaded.",
        " Loading plugin: probe_hooks.so",
        ProbeLoad("hooks", 2),  // listed twice: loaded twice
        "  Loaded.",
        " Loaded 3 plugins.\n",
    };
    // The search starts at the title, which drops the blank line logged before it; the next line
    // puts one back so that the indices agree with `expected`. The empty list test is where that
    // blank line itself is checked.
    Lines got = From(env.lines, "Server Plugins");
    got.insert(got.begin(), "");
    // Fatal on purpose, since the loop below indexes `got` by the length of `expected`.
    ASSERT_EQ(got.size(), expected.size()) << testing::PrintToString(got);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      // The system loader words this reason itself, so only the frame around it is fixed: the
      // path, a colon and some text.
      if (expected[i] == "NOT-ELF") {
        EXPECT_TRUE(std::regex_match(got[i], std::regex("  Failed \\(" + d + "not_elf\\.so: .+\\)"))) << got[i];
      } else {
        EXPECT_EQ(got[i], expected[i]) << "line " << i;
      }
    }
    // Leaves only what the unloading writes for the check after the block.
    env.lines.clear();
  }
  // Unloaded first loaded first; a refused plugin never hears Unload.
  EXPECT_EQ(Matching(env.lines, "probe["),
            (Lines{"probe[hooks] Unload core=0", "probe[plain] Unload core=0", "probe[hooks] Unload core=0"}));
}

// A list of nothing but blanks has to behave like an empty one: header, zero count and no attempt
// to load a nameless plugin.
TEST(Plugins, EmptyListLogsTheHeaderAndZero) {
  ShellEnv env;
  for (const char* value : {"", "   "}) {
    env.console().SetStringVariable("plugins", value);
    env.lines.clear();
    Plugins plugins;
    plugins.LoadFromList("plugins");
    EXPECT_EQ(env.lines, (Lines{"", "Server Plugins", "--------------", " Loaded 0 plugins.\n"}));
  }
}

TEST(Plugins, PathsLongerThanTheBoundAreRefusedUncut) {
  ShellEnv env;
  PluginDir dir;
  // Pad a copy's name so that its whole path is exactly the longest accepted.
  const std::string prefix = dir.path() + "/";
  // What the folder and its '/' leave for the file name. With a 30 character prefix and the bound
  // of 255 that is 225: 222 times 'p' plus ".so" fits exactly, and one more 'p' makes 256.
  const std::size_t nameLength = Plugins::kMaxPathLength - prefix.size();
  ASSERT_GT(nameLength, 20u);
  const std::string fits = std::string(nameLength - 3, 'p') + ".so";
  const std::string longer = std::string(nameLength - 2, 'p') + ".so";
  fs::copy_file(dir.Path("probe_plain.so"), dir.Path(fits));
  fs::copy_file(dir.Path("probe_plain.so"), dir.Path(longer));  // exists, still too long

  Plugins plugins;
  EXPECT_TRUE(plugins.LoadPlugin((prefix + fits).c_str()));
  EXPECT_FALSE(plugins.LoadPlugin((prefix + longer).c_str()));
  EXPECT_EQ(plugins.LastError(), "plugin path longer than 255 characters");
  // Null and empty paths are refused like any other bad path, and no refusal adds to the count,
  // which stays at the one plugin that fitted.
  EXPECT_FALSE(plugins.LoadPlugin(nullptr));
  EXPECT_FALSE(plugins.LoadPlugin(""));
  EXPECT_EQ(plugins.GetCount(), 1);

  // The same bound has to hold for a path the host joins itself. The folder is passed without a
  // trailing '/', so the host's own separator brings the path to one character over.
  env.console().SetStringVariable("plugins", longer.c_str());
  env.lines.clear();
  plugins.LoadFromList(dir.path().c_str());
  EXPECT_EQ(Matching(env.lines, "  Failed"), (Lines{"  Failed (plugin path longer than 255 characters)"}));
}

// The positions plugins are built against: entry 0, the core-facing entries,
// and the machine's functions in alphabetical order from position 3.
TEST(Plugins, TableHoldsTheServerFunctionsAtTheirIndices) {
  ShellEnv env;
  Plugins plugins;
  void** table = plugins.Table();
  // Table entries are untyped, so the function's address is cast to the same type before
  // comparing; `auto*` lets one helper take functions of any signature.
  auto is = [](void* entry, auto* function) { return entry == reinterpret_cast<void*>(function); };

  EXPECT_TRUE(is(table[0], &LogMessage));
  // Entry 16 points back into the same array: the machine's functions form a table of their own
  // that begins at entry 256, and plugins reach them through this pointer.
  EXPECT_EQ(table[16], &table[256]);
  EXPECT_TRUE(is(table[17], &Plugins::CallFilterScriptPublic));
  EXPECT_TRUE(is(table[18], &Plugins::CallGameModePublic));
  EXPECT_TRUE(is(table[225], &Plugins::GetNetGame));
  EXPECT_TRUE(is(table[226], &Plugins::GetRakServer));
  EXPECT_TRUE(is(table[227], &Plugins::LoadFilterScriptImage));
  EXPECT_TRUE(is(table[228], &Plugins::GetConsole));

  // The order is the contract: element k must sit at table entry 259 + k. Exec is element 4 and so
  // entry 263, and it is the host's own Exec rather than amx_Exec, so that a plugin's calls join
  // the script call chain. Adding, dropping or moving one name here shifts the expected position
  // of all after it.
  const std::vector<void*> amx = {
      reinterpret_cast<void*>(&amx_Allot),       reinterpret_cast<void*>(&amx_Callback),
      reinterpret_cast<void*>(&amx_Cleanup),     reinterpret_cast<void*>(&amx_Clone),
      reinterpret_cast<void*>(&Plugins::Exec),   reinterpret_cast<void*>(&amx_FindNative),
      reinterpret_cast<void*>(&amx_FindPublic),  reinterpret_cast<void*>(&amx_FindPubVar),
      reinterpret_cast<void*>(&amx_FindTagId),   reinterpret_cast<void*>(&amx_Flags),
      reinterpret_cast<void*>(&amx_GetAddr),     reinterpret_cast<void*>(&amx_GetNative),
      reinterpret_cast<void*>(&amx_GetPublic),   reinterpret_cast<void*>(&amx_GetPubVar),
      reinterpret_cast<void*>(&amx_GetString),   reinterpret_cast<void*>(&amx_GetTag),
      reinterpret_cast<void*>(&amx_GetUserData), reinterpret_cast<void*>(&amx_Init),
      reinterpret_cast<void*>(&amx_InitJIT),     reinterpret_cast<void*>(&amx_MemInfo),
      reinterpret_cast<void*>(&amx_NameLength),  reinterpret_cast<void*>(&amx_NativeInfo),
      reinterpret_cast<void*>(&amx_NumNatives),  reinterpret_cast<void*>(&amx_NumPublics),
      reinterpret_cast<void*>(&amx_NumPubVars),  reinterpret_cast<void*>(&amx_NumTags),
      reinterpret_cast<void*>(&amx_Push),        reinterpret_cast<void*>(&amx_PushArray),
      reinterpret_cast<void*>(&amx_PushString),  reinterpret_cast<void*>(&amx_RaiseError),
      reinterpret_cast<void*>(&amx_Register),    reinterpret_cast<void*>(&amx_Release),
      reinterpret_cast<void*>(&amx_SetCallback), reinterpret_cast<void*>(&amx_SetDebugHook),
      reinterpret_cast<void*>(&amx_SetString),   reinterpret_cast<void*>(&amx_SetUserData),
      reinterpret_cast<void*>(&amx_StrLen),
  };
  ASSERT_EQ(amx.size(), 37u);
  // Walks the whole table, so an entry that is neither in the machine's range 259 to 295 nor among
  // those checked by name above must be null; a function put in a wrong slot fails here.
  for (int i = 0; i < PLUGIN_TABLE_SIZE; ++i) {
    const bool named = i == 0 || (i >= 16 && i <= 18) || (i >= 225 && i <= 228);
    if (i >= 256 + 3 && i <= 256 + 39) {
      EXPECT_EQ(table[i], amx[static_cast<std::size_t>(i - 259)]) << "entry " << i;
    } else if (!named) {
      EXPECT_EQ(table[i], nullptr) << "entry " << i;
    }
  }

  // Without a server core the core-facing entries answer none; the console is there.
  EXPECT_EQ(Plugins::CallFilterScriptPublic("OnAnything"), 0);
  EXPECT_EQ(Plugins::CallGameModePublic("OnAnything"), 0);
  EXPECT_EQ(Plugins::GetNetGame(), nullptr);
  EXPECT_EQ(Plugins::GetRakServer(), nullptr);
  // The image is never meant to run: without a server core the answer has to be 0 whatever is
  // handed over.
  static const unsigned char kImage[64] = {};
  EXPECT_EQ(Plugins::LoadFilterScriptImage("fs", kImage), 0);
  EXPECT_EQ(Plugins::CallFilterScriptPublic(nullptr), 0);
  EXPECT_EQ(Plugins::LoadFilterScriptImage(nullptr, nullptr), 0);
  EXPECT_EQ(Plugins::GetConsole(), &env.console());
}

// A script that calls the probe's native ProbeAdd(2, 40) from main.
const char* const kProbeScript = R"(
public ProbeEntry
native ProbeAdd
.main main
    halt 0
ProbeEntry:
    proc
    zero.pri
    retn
main:
    proc
    push.c 40
    push.c 2
    push.c 8
    sysreq.c ProbeAdd
    stack 12
    retn
)";

// Owns one script instance together with the memory it runs in. The machine keeps pointers into
// block_, so the block must neither move nor be resized while amx_ is in use.
class Script {
 public:
  explicit Script(const char* text = kProbeScript) {
    const auto assembled = vurk::amxasm::assemble(text);
    if (!assembled.ok) ADD_FAILURE() << assembled.message();
    std::int32_t stp = 0;
    // Offset 24 of the image header holds the top of the stack, which is the size of the whole
    // memory block. The image ends after code and data, so the block is made larger than the image
    // to give heap and stack their room behind it, all zeroed.
    std::memcpy(&stp, assembled.image.data() + 24, sizeof stp);
    block_.assign(static_cast<std::size_t>(stp), 0);
    std::memcpy(block_.data(), assembled.image.data(), assembled.image.size());
    std::memset(&amx_, 0, sizeof amx_);
    EXPECT_EQ(amx_Init(&amx_, block_.data()), AMX_ERR_NONE);
  }
  ~Script() { Release(); }
  AMX* amx() { return &amx_; }
  // Calls the machine directly, not through the plugin table, so this run does not appear on the
  // script call chain.
  int RunMain(cell* result) { return amx_Exec(&amx_, result, AMX_EXEC_MAIN); }
  // As the script host releases an instance: cleaned up and cleared.
  void Release() {
    // A cleared instance has a null base, which makes a second Release harmless: tests release
    // early and the destructor releases again.
    if (amx_.base) amx_Cleanup(&amx_);
    std::memset(&amx_, 0, sizeof amx_);
  }

 private:
  std::vector<unsigned char> block_;
  AMX amx_;
};

TEST(Plugins, ScriptHooksReachOnlyPluginsThatDeclareThem) {
  ShellEnv env;
  PluginDir dir;
  Plugins plugins;
  for (const char* name : {"probe_plain.so", "probe_unhooked.so", "probe_hooks.so"})
    ASSERT_TRUE(plugins.LoadPlugin(dir.Path(name).c_str())) << name << ": " << plugins.LastError();

  Script first, second;
  cell result = 0;
  // The machine refuses to run a script whose natives are not all bound. It is the AmxLoad hook of
  // probe_hooks.so that registers ProbeAdd, so the same call gives 2 + 40 = 42 further down.
  EXPECT_EQ(first.RunMain(&result), AMX_ERR_NOTFOUND);  // ProbeAdd not bound yet
  env.lines.clear();
  plugins.CallAmxLoad(first.amx());
  plugins.CallAmxLoad(second.amx());
  EXPECT_EQ(first.RunMain(&result), AMX_ERR_NONE);
  EXPECT_EQ(result, 42);

  // The unload hook comes after the release, so the pointer only identifies the instance by then;
  // the probe reports cleared=1 because it finds the struct already zeroed.
  AMX* const firstId = first.amx();
  first.Release();
  plugins.CallAmxUnload(firstId);
  second.Release();
  plugins.CallAmxUnload(second.amx());
  // The plain plugin exports AmxLoad but never asked for it; the unhooked one
  // asked but exports nothing.
  EXPECT_EQ(Matching(env.lines, "probe["),
            (Lines{"probe[hooks] AmxLoad #1 ProbeEntry", "probe[hooks] AmxLoad #2 ProbeEntry",
                   "probe[hooks] AmxUnload #1 cleared=1", "probe[hooks] AmxUnload #2 cleared=1"}));
}

// The sample plugin's natives, called by a script as a script would: its
// count follows the scripts loaded, and an echo of an address outside the
// script is refused rather than read.
const char* const kSampleScript = R"(
native SampleScriptCount
native SampleEcho
.main main
    halt 0
main:
    proc
    load.s.pri 12
    jzer count
    push.s 12
    push.c 4
    sysreq.c SampleEcho
    stack 8
    retn
count:
    push.c 0
    sysreq.c SampleScriptCount
    stack 4
    retn
.data
    cell 0
hi: string "hi"
)";

// The script's data starts with a spare zero cell, which puts "hi" at address 4 and leaves 0 free
// to mean "return the count" as main's argument.
TEST(SamplePlugin, NativesCountScriptsAndRefuseBadAddresses) {
  ShellEnv env;
  Plugins plugins;
  ASSERT_TRUE(plugins.LoadPlugin(SAMPLE_PLUGIN)) << plugins.LastError();
  Script first(kSampleScript), second(kSampleScript);
  plugins.CallAmxLoad(first.amx());
  plugins.CallAmxLoad(second.amx());

  // main(address): with 0 it returns the count, else what SampleEcho(address) does.
  auto run = [](Script& script, cell argument) {
    cell result = -1;
    // A pushed value becomes an argument of the next run, where main reads it at frame offset 12.
    EXPECT_EQ(amx_Push(script.amx(), argument), AMX_ERR_NONE);
    EXPECT_EQ(script.RunMain(&result), AMX_ERR_NONE);
    return result;
  };
  EXPECT_EQ(run(first, 0), 2);
  // The result 2 is the length of "hi", not the script count, which merely has the same value at
  // this point.
  EXPECT_EQ(run(first, 4), 2);  // "hi"
  // One address below the data, one inside it but not on a four byte cell boundary, and one far
  // beyond the block. Each must give 0, and the log check at the end shows that none of them
  // echoed anything.
  for (cell bad : {-4, 2, 0x7FFFFFF0}) EXPECT_EQ(run(first, bad), 0) << bad;
  // Unloading the second script must lower the count the first one sees, so the plugin has to
  // recognise the instance by its address alone.
  AMX* const id = second.amx();
  second.Release();
  plugins.CallAmxUnload(id);
  EXPECT_EQ(run(first, 0), 1);
  EXPECT_EQ(Matching(env.lines, "[sample]"), Lines{"[sample] hi"});
}

// main(value): calls Note(), then returns its argument.
const char* const kNoteScript = R"(
native Note
.main main
    halt 0
main:
    proc
    push.c 0
    sysreq.c Note
    stack 4
    load.s.pri 12
    retn
)";

// Note() stands for a native that unloads the running script: it asks for a
// removal once the script is off the call chain, and logs how deep it is on it.
Lines g_events;
// The return value does not matter, as the script loads its argument again after the call. The
// depth recorded is 1 when only the current call of this script is open and 2 when it runs inside
// another call of itself.
cell AMX_NATIVE_CALL Note(AMX* amx, const cell*) {
  g_events.push_back("run depth=" + std::to_string(ScriptCallDepth(amx)));
  DeferUntilReturn(amx, [](AMX*, void*) { g_events.push_back("due"); }, nullptr);
  return 0;
}
// The null pair ends the list; registering with a count of -1 relies on it.
const AMX_NATIVE_INFO kNoteNatives[] = {{"Note", Note}, {nullptr, nullptr}};

// Binds Note directly, so these scripts run without any plugin being loaded.
struct NoteScript : Script {
  NoteScript() : Script(kNoteScript) { EXPECT_EQ(amx_Register(amx(), kNoteNatives, -1), AMX_ERR_NONE); }
};

// The table's Exec is a call on the script call chain: a removal asked for
// during it waits until the plugin is back in the host, that is until no call
// into any script is open, while a host call ends as it always did.
TEST(PluginExec, ARemovalAskedForDuringThePluginsCallWaitsForThePlugin) {
  // Says whose call, if any, is already open when the script under test is run.
  enum class Outer { kNone, kOtherScript, kSameScript };
  struct Case {
    const char* name;
    Outer outer;
    bool byPlugin;
    Lines events;
  };
  // The cases differ in where "due" falls. A plugin's call with nothing around it runs the removal
  // before Exec returns; inside any outer call it waits until that one ends. A host call runs it
  // as soon as the script's own last call closes, even though another script's call is still open.
  const Case cases[] = {
      {"plugin, alone", Outer::kNone, true, {"run depth=1", "due", "returned", "outer ended"}},
      {"plugin, inside another script's call", Outer::kOtherScript, true,
       {"run depth=1", "returned", "due", "outer ended"}},
      {"plugin, inside its own script's call", Outer::kSameScript, true,
       {"run depth=2", "returned", "due", "outer ended"}},
      {"host, inside another script's call", Outer::kOtherScript, false,
       {"run depth=1", "due", "returned", "outer ended"}},
  };
  Plugins plugins;
  // Taken from the table as a plugin would take it, so the test covers the entry a plugin really
  // calls.
  const auto exec = PLUGIN_AMX_FUNC(plugins.Table(), Exec);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoteScript script, other;
    g_events.clear();
    {
      // Stands for the call that led to the plugin. It stays open until the block ends, after
      // "returned" and before "outer ended", which is what lets the event order show when the
      // removal ran.
      std::optional<ScriptCall> outer;
      if (c.outer == Outer::kOtherScript) outer.emplace(other.amx());
      if (c.outer == Outer::kSameScript) outer.emplace(script.amx());
      ASSERT_EQ(amx_Push(script.amx(), 7), AMX_ERR_NONE);
      cell result = 0;
      if (c.byPlugin) {
        EXPECT_EQ(exec(script.amx(), &result, AMX_EXEC_MAIN), AMX_ERR_NONE);
      } else {
        // Closes at the end of this branch, so a removal due at that moment is logged before
        // "returned".
        ScriptCall host(script.amx());
        EXPECT_EQ(amx_Exec(script.amx(), &result, AMX_EXEC_MAIN), AMX_ERR_NONE);
      }
      g_events.push_back("returned");
      EXPECT_EQ(result, 7);
    }
    g_events.push_back("outer ended");
    EXPECT_EQ(g_events, c.events);
    // Nothing may be left over: no open call for the instance and no request still waiting.
    EXPECT_EQ(ScriptCallDepth(script.amx()), 0);
    EXPECT_FALSE(HasDeferred(script.amx()));
  }
}

// Plugin calls count towards the host's nesting bound; past it the call is
// refused with what was pushed for it dropped, as the machine drops it when it
// refuses a call, and the instance is as good as before.
TEST(PluginExec, PastTheNestingBoundTheCallIsRefusedAndItsPushesDropped) {
  Plugins plugins;
  const auto exec = PLUGIN_AMX_FUNC(plugins.Table(), Exec);
  NoteScript script, holder;
  AMX* const amx = script.amx();
  // Stack and heap marks of the idle instance, compared later to show that a refused call leaves
  // nothing behind.
  const cell stk = amx->stk;
  const cell hea = amx->hea;
  std::vector<std::unique_ptr<ScriptCall>> open;
  // Stops one short of the bound, leaving room for exactly one more call: a bound of 4 would give
  // 3 open calls here. They belong to another script, so the tested one still reports depth 1.
  while (open.size() + 1 < static_cast<std::size_t>(kMaxScriptCallNesting))
    open.push_back(std::make_unique<ScriptCall>(holder.amx()));

  g_events.clear();
  cell result = 0;
  ASSERT_EQ(amx_Push(amx, 5), AMX_ERR_NONE);
  EXPECT_EQ(exec(amx, &result, AMX_EXEC_MAIN), AMX_ERR_NONE);  // the last call the bound allows
  EXPECT_EQ(result, 5);
  // There is no "due" yet, because the holder's calls are still open; the request stays pending
  // until the chain is unwound below.
  EXPECT_EQ(g_events, (Lines{"run depth=1"}));

  // Takes the last free place, so the next call through the table has to be refused.
  open.push_back(std::make_unique<ScriptCall>(holder.amx()));
  ASSERT_TRUE(ScriptCallNestingFull());
  g_events.clear();
  cell address = 0;
  // Puts the text on the script's heap and pushes its address, so the refused call has two
  // arguments to drop: this address and the 9.
  ASSERT_EQ(amx_PushString(amx, &address, nullptr, "text", 0, 0), AMX_ERR_NONE);
  ASSERT_EQ(amx_Push(amx, 9), AMX_ERR_NONE);
  result = -1;
  EXPECT_EQ(exec(amx, &result, AMX_EXEC_MAIN), AMX_ERR_STACKERR);
  // The result keeps its -1 and no event is logged: the script did not run at all.
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(g_events.empty());
  EXPECT_EQ(amx->stk, stk);
  // A count left above zero would pass the stale arguments on to the next run.
  EXPECT_EQ(amx->paramcount, 0);
  // The refusal drops the stack only. Heap space from amx_PushString still belongs to the caller,
  // so the heap mark returns to its old value only after this release.
  EXPECT_EQ(amx_Release(amx, address), AMX_ERR_NONE);
  EXPECT_EQ(amx->hea, hea);

  open.clear();  // the request of the allowed call runs as the chain unwinds
  EXPECT_FALSE(HasDeferred(amx));
  // The same instance must run normally once there is room again, with its own argument 6 and not
  // the dropped 9.
  ASSERT_EQ(amx_Push(amx, 6), AMX_ERR_NONE);
  EXPECT_EQ(exec(amx, &result, AMX_EXEC_MAIN), AMX_ERR_NONE);
  EXPECT_EQ(result, 6);
  EXPECT_EQ(amx->stk, stk);
}

}  // namespace
