// The plugin host as an operator meets it: shared objects in plugins/, named
// by `plugins` in server.cfg, loaded by the real server and unloaded when it
// stops.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/server_process.h"
#include "tools/amxasm/amxasm.h"

namespace {

namespace fs = std::filesystem;
using vurk::test::CountOccurrences;
using vurk::test::ServerProcess;
using vurk::test::SplitLines;
using Lines = std::vector<std::string>;

void InstallPlugin(const ServerProcess& server, const std::string& from) {
  server.MakeDir("plugins");
  fs::copy_file(from, fs::path(server.WorkDir()) / "plugins" / fs::path(from).filename());
}

std::string Probe(const std::string& name) { return std::string(PROBE_DIR) + "/probe_" + name + ".so"; }

// The log's lines without their time stamps.
Lines Unstamped(const std::string& log) {
  Lines out;
  for (const std::string& line : SplitLines(log)) out.push_back(line.size() > 8 && line[0] == '[' ? line.substr(8) : line);
  return out;
}

Lines Matching(const Lines& lines, const std::string& prefix) {
  Lines out;
  for (const std::string& line : lines)
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}

TEST(PluginHost, LoadsListedPluginsAndUnloadsThemAtShutdown) {
  ServerProcess server;
  InstallPlugin(server, SAMPLE_PLUGIN);
  InstallPlugin(server, Probe("hooks"));
  InstallPlugin(server, Probe("refuses"));
  server.WriteConfig("plugins sample_plugin.so missing.so probe_refuses.so probe_hooks.so\n");
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForLog(" Loaded 2 plugins."));

  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0);
  const Lines lines = Unstamped(server.Log());
  EXPECT_EQ(Matching(lines, " Load"), (Lines{" Loading plugin: sample_plugin.so", " Loading plugin: missing.so",
                                             " Loading plugin: probe_refuses.so", " Loading plugin: probe_hooks.so",
                                             " Loaded 2 plugins."}));
  EXPECT_EQ(CountOccurrences(server.Log(), "  Loaded.\n"), 2u);
  EXPECT_EQ(CountOccurrences(server.Log(), "  Failed (plugins/missing.so: cannot open shared object file"), 1u);
  // Unloaded in load order once the loop has ended, the refused plugin never.
  EXPECT_EQ(Matching(lines, "  Sample plugin"),
            (Lines{"  Sample plugin ready: natives SampleEcho, SampleScriptCount.", "  Sample plugin unloaded."}));
  const Lines tail(lines.end() - 2, lines.end());
  EXPECT_EQ(tail, (Lines{"  Sample plugin unloaded.", "probe[hooks] Unload core=0"}));
  EXPECT_EQ(CountOccurrences(server.Log(), "probe[refuses] Unload"), 0u);
}

// A game mode that calls the sample plugin's native and then, one timer step
// at a time, drives what the plugins see: the table's public calls, a filter
// script unloaded and loaded again by console line, and one loaded by a plugin
// from memory.
const char* const kGameMode = R"(
public OnGameModeInit
public ProbeTarget
public Step1
public Step2
public Step3
public Step4
public Step5
native SampleEcho
native SetTimer
native SendRconCommand
native ProbeCallPublics
native ProbeLoadImage
.main main
    halt 0
main:
    proc
    zero.pri
    retn
OnGameModeInit:
    proc
    push.c gm_init
    push.c 4
    sysreq.c SampleEcho
    stack 8
    push.c 0
    push.c 200
    push.c step1
    push.c 12
    sysreq.c SetTimer
    stack 16
    push.c 0
    push.c 400
    push.c step2
    push.c 12
    sysreq.c SetTimer
    stack 16
    push.c 0
    push.c 600
    push.c step3
    push.c 12
    sysreq.c SetTimer
    stack 16
    push.c 0
    push.c 800
    push.c step4
    push.c 12
    sysreq.c SetTimer
    stack 16
    push.c 0
    push.c 1000
    push.c step5
    push.c 12
    sysreq.c SetTimer
    stack 16
    const.pri 1
    retn
ProbeTarget:
    proc
    const.pri 3
    retn
Step1:
    proc
    push.c 0
    sysreq.c ProbeCallPublics
    stack 4
    retn
Step2:
    proc
    push.c unload
    push.c 4
    sysreq.c SendRconCommand
    stack 8
    retn
Step3:
    proc
    push.c load
    push.c 4
    sysreq.c SendRconCommand
    stack 8
    retn
Step4:
    proc
    push.c 0
    sysreq.c ProbeLoadImage
    stack 4
    retn
Step5:
    proc
    push.c done
    push.c 4
    sysreq.c SampleEcho
    stack 8
    retn
.data
gm_init: string "game mode up"
done:    string "steps done"
unload:  string "unloadfs fs_plugin"
load:    string "loadfs fs_plugin"
step1:   string "Step1"
step2:   string "Step2"
step3:   string "Step3"
step4:   string "Step4"
step5:   string "Step5"
)";

const char* const kFilterScript = R"(
public OnFilterScriptInit
public ProbeTarget
native SampleEcho
    halt 0
OnFilterScriptInit:
    proc
    push.c fs_init
    push.c 4
    sysreq.c SampleEcho
    stack 8
    const.pri 1
    retn
ProbeTarget:
    proc
    const.pri 7
    retn
.data
fs_init: string "filter script up"
)";

std::string Image(const char* text) {
  const vurk::amxasm::AsmResult assembled = vurk::amxasm::assemble(text);
  EXPECT_TRUE(assembled.ok) << assembled.message();
  return std::string(assembled.image.begin(), assembled.image.end());
}

TEST(PluginHost, PluginsSeeEveryScriptAndTheirNativesWork) {
  ServerProcess server;
  InstallPlugin(server, SAMPLE_PLUGIN);
  InstallPlugin(server, Probe("hooks"));
  InstallPlugin(server, Probe("plain"));
  server.WriteFile("gamemodes/gm_plugin.amx", Image(kGameMode));
  server.WriteFile("filterscripts/fs_plugin.amx", Image(kFilterScript));
  server.WriteConfig("plugins probe_hooks.so sample_plugin.so probe_plain.so\ngamemode0 gm_plugin\n"
                     "filterscripts fs_plugin\n");
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForLog("[sample] steps done")) << server.Log();
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0);

  const Lines lines = Unstamped(server.Log());
  Lines seen;
  for (const std::string& line : lines)
    if (line.rfind("probe[", 0) == 0 || line.rfind("[sample]", 0) == 0 || line.rfind("  Sample plugin", 0) == 0)
      seen.push_back(line);
  const Lines expected = {
      "probe[hooks] Load 1 core=0 rak=0 console=1 image=0 fs=0 gm=0 table=1",
      "  Sample plugin ready: natives SampleEcho, SampleScriptCount.",
      "probe[plain] Load 1 core=0 rak=0 console=1 image=0 fs=0 gm=0 table=1",
      // Start: the filter script first, then the game mode.
      "probe[hooks] AmxLoad #1 OnFilterScriptInit",
      "[sample] filter script up",
      "probe[hooks] AmxLoad #2 OnGameModeInit",
      "[sample] game mode up",
      // Step 1: the table's public calls reach both kinds of script.
      "probe[hooks] publics fs=7 gm=3",
      // Steps 2 and 3: unloadfs and loadfs at run time.
      "probe[hooks] AmxUnload #1 cleared=1",
      "probe[hooks] AmxLoad #3 OnFilterScriptInit",
      "[sample] filter script up",
      // Step 4: a filter script a plugin hands over from memory.
      "probe[hooks] AmxLoad #4 OnFilterScriptInit",
      "[sample] filter script up",
      "probe[hooks] image=1",
      "[sample] steps done",
      // Shutdown: the core's scripts go first, then the plugins in load order.
      "probe[hooks] AmxUnload #2 cleared=1",
      "probe[hooks] AmxUnload #3 cleared=1",
      "probe[hooks] AmxUnload #4 cleared=1",
      "probe[hooks] Unload core=0",
      "  Sample plugin unloaded.",
      "probe[plain] Unload core=0",
  };
  EXPECT_EQ(seen, expected) << server.Log();
}

// A plugin's native runs a public of a filter script through the table's Exec,
// and that public unloads its own script, then goes on: the script stays
// whole until the plugin is done with it (it reads back and releases the text
// it pushed), and is removed once the game mode's call that led there returns.
TEST(PluginHost, AScriptUnloadingItselfInAPluginsCallOutlivesTheCall) {
  ServerProcess server;
  InstallPlugin(server, SAMPLE_PLUGIN);
  InstallPlugin(server, Probe("hooks"));
  server.WriteFile("gamemodes/gm_exec.amx", Image(R"(
public OnGameModeInit
public Boom
native SampleEcho
native SetTimer
native ProbeExec
.main main
    halt 0
main:
    proc
    zero.pri
    retn
OnGameModeInit:
    proc
    push.c 0
    push.c 200
    push.c boom
    push.c 12
    sysreq.c SetTimer
    stack 16
    const.pri 1
    retn
Boom:
    proc
    push.c target
    push.c 4
    sysreq.c ProbeExec
    stack 8
    push.c boomed
    push.c 4
    sysreq.c SampleEcho
    stack 8
    retn
.data
boom:   string "Boom"
target: string "ProbeBoom"
boomed: string "game mode step done"
)"));
  server.WriteFile("filterscripts/fs_boom.amx", Image(R"(
public OnFilterScriptExit
public ProbeBoom
native SampleEcho
native SendRconCommand
    halt 0
OnFilterScriptExit:
    proc
    push.c bye
    push.c 4
    sysreq.c SampleEcho
    stack 8
    const.pri 1
    retn
ProbeBoom:
    proc
    push.c unload
    push.c 4
    sysreq.c SendRconCommand
    stack 8
    load.s.pri 12
    move.alt
    const.pri 80
    stor.i
    push.c still
    push.c 4
    sysreq.c SampleEcho
    stack 8
    const.pri 5
    retn
.data
bye:    string "boom exit"
unload: string "unloadfs fs_boom"
still:  string "boom still running"
)"));
  server.WriteConfig("plugins probe_hooks.so sample_plugin.so\ngamemode0 gm_exec\nfilterscripts fs_boom\n");
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForLog("probe[hooks] AmxUnload #1")) << server.Log() << server.Stderr();
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0) << server.Stderr();

  Lines seen;
  for (const std::string& line : Unstamped(server.Log()))
    if (line.rfind("probe[hooks] A", 0) == 0 || line.rfind("probe[hooks] exec", 0) == 0 ||
        line.rfind("[sample]", 0) == 0 || line.rfind("  Filterscript", 0) == 0)
      seen.push_back(line);
  const Lines expected = {
      "probe[hooks] AmxLoad #1 OnFilterScriptExit",
      "probe[hooks] AmxLoad #2 Boom",
      "[sample] boom exit",
      "  Filterscript 'fs_boom.amx' unloaded.",
      "[sample] boom still running",
      "probe[hooks] exec #1 ProbeBoom err=0 ret=5 text=Probe",
      "[sample] game mode step done",
      "probe[hooks] AmxUnload #1 cleared=1",
      "probe[hooks] AmxUnload #2 cleared=1",  // shutdown
  };
  EXPECT_EQ(seen, expected) << server.Log();
}

// A script image that names a library, and a shared object of that name
// wherever one might be looked for: nothing is loaded that `plugins` does not
// list, and the script's call of the library's native just fails.
TEST(PluginHost, AScriptNamingALibraryLoadsNothing) {
  ServerProcess server;
  InstallPlugin(server, Probe("hooks"));
  fs::copy_file(Probe("hooks"), fs::path(server.WorkDir()) / "probe_hooks.so");
  server.WriteFile("gamemodes/gm_library.amx", Image(R"(
public OnGameModeInit
native ProbeAdd
library probe_hooks
library plugins/probe_hooks.so
    halt 0
OnGameModeInit:
    proc
    push.c 1
    push.c 2
    push.c 8
    sysreq.c ProbeAdd
    stack 12
    retn
)"));
  fs::copy_file(Probe("hooks"), fs::path(server.WorkDir()) / "gamemodes" / "probe_hooks.so");
  server.WriteConfig("gamemode0 gm_library\n");
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForLog(" Loaded 0 plugins."));
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0);
  EXPECT_EQ(CountOccurrences(server.Log(), "probe["), 0u) << server.Log();
  EXPECT_EQ(CountOccurrences(server.Log(), "Script[gamemodes/gm_library.amx]: Run time error 19"), 1u);
}

}  // namespace
