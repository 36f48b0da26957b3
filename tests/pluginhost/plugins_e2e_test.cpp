// The plugin host as an operator meets it: shared objects in plugins/, named
// by `plugins` in server.cfg, loaded by the real server and unloaded when it
// stops.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/server_process.h"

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

}  // namespace
