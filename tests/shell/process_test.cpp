/*
 * Runs the server's start-up, loop and shutdown in process against recording hooks, and checks its
 * port value and announce timer. The hooks append their names to one shared list, so comparing it
 * with an expected list shows which ran and in what order. The loop is steered from inside its own
 * process hook, which raises flags and a signal between passes. Those flags are process-wide, so
 * the fixture clears them after each test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shell/announce.h"
#include "tests/shell/shell_env.h"

namespace {

using Lines = std::vector<std::string>;

Lines gSteps;
std::unique_ptr<FakeCore> gCore;
int gPasses = 0;
bool gCoreStarts = true;

ServerHooks RecordingHooks() {
  ServerHooks h{};
  // The text recorded depends on whether a core link is set at that moment: plugins must load
  // before the core exists and unload after it is gone.
  h.LoadPlugins = [] { gSteps.push_back(GetCoreLink() ? "plugins with core" : "plugins"); };
  h.CreateCore = [] {
    gSteps.push_back("create");
    if (!gCoreStarts) return false;
    gCore = std::make_unique<FakeCore>();
    return true;
  };
  h.InitCore = [] { gSteps.push_back("init"); };
  h.Process = [] {
    ++gPasses;
    gSteps.push_back("process");
    if (gPasses == 1) {  // asked twice before the loop looks: carried out once
      GameModeChangePending.store(1);
      GameModeChangePending.store(1);
    }
    if (gPasses == 2) SignalHandler(SIGUSR2);
    // The fake's calls are copied now because DestroyCore frees it. The SIGUSR2 of pass 2 has
    // become a ban reload request by pass 3, so "loadbans request" lands after the third
    // "process"; the exit flag then ends the loop.
    if (gPasses == 3) {
      gSteps.insert(gSteps.end(), gCore->calls.begin(), gCore->calls.end());
      ExitRequested.store(1);
    }
  };
  h.EndGameMode = [] { gSteps.push_back("end game mode"); };
  h.DestroyCore = [] {
    gSteps.push_back("destroy");
    gCore.reset();
  };
  h.UnloadPlugins = [] { gSteps.push_back(GetCoreLink() ? "unload with core" : "unload"); };
  return h;
}

class RunServerTest : public testing::Test {
 protected:
  void SetUp() override {
    // scratch_ has already entered its own directory, so the file lands there; a password other
    // than the placeholder lets RunServer get past its refusal.
    std::ofstream("server.cfg") << "rcon_password unit\n";
    gSteps.clear();
    gPasses = 0;
  }
  void TearDown() override {
    gCore.reset();
    ExitRequested.store(0);
    GameModeChangePending.store(0);
  }
  ScratchDir scratch_{true};
};

TEST_F(RunServerTest, HooksRunInStartUpLoopAndShutdownOrder) {
  gCoreStarts = true;
  EXPECT_EQ(RunServer(RecordingHooks()), 0);
  EXPECT_EQ(gSteps, (Lines{"plugins", "create", "init", "process", "end game mode", "process", "process",
                           "loadbans request", "destroy", "unload"}));
  EXPECT_EQ(GetConsole(), nullptr);
  EXPECT_EQ(GetCoreLink(), nullptr);
}

TEST_F(RunServerTest, CoreThatCannotStartEndsWithStatusOne) {
  gCoreStarts = false;
  EXPECT_EQ(RunServer(RecordingHooks()), 1);
  EXPECT_EQ(gSteps, (Lines{"plugins", "create", "unload"}));
}

TEST_F(RunServerTest, PlaceholderPasswordCreatesNothing) {
  std::ofstream("server.cfg", std::ios::trunc) << "hostname x\n";
  testing::internal::CaptureStderr();
  EXPECT_EQ(RunServer(RecordingHooks()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error: Your password must be changed from the default password, please change it.\n");
  EXPECT_TRUE(gSteps.empty());
  std::ifstream log("server_log.txt");
  std::string line, last;
  while (std::getline(log, line)) last = line;
  // Cuts the time stamp: in "[12:34] Error: ..." the first space is at 7, so the text starts at 8.
  EXPECT_EQ(last.substr(last.find(' ') + 1),
            "Error: Your password must be changed from the default password, please change it.");
}

// A port the 16-bit peer would turn into another one is no port at all.
TEST(ServerPort, OutsideOneTo65535IsNone) {
  // Cut to 16 bits, 70000 would become 4464 and -65535 would become 1, both plausible ports, so
  // the range has to be checked on the full value.
  const std::pair<const char*, int> cases[] = {
      {"8192", 8192}, {"1", 1},  {"65535", 65535}, {"0", 0},          {"65536", 0},
      {"70000", 0},   {"-1", 0}, {"-2147483648", 0}, {"2147483647", 0}, {"-65535", 0},
  };
  for (const auto& [given, port] : cases) {
    ShellEnv env(false);
    env.Run(std::string("port ") + given);
    EXPECT_EQ(ServerPort(), port) << given;
  }
}

TEST_F(RunServerTest, StopWhileConfiguringStartsNothing) {
  std::ofstream("server.cfg", std::ios::trunc) << "hostname x\n";  // the placeholder password stays
  ExitRequested.store(1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(RunServer(RecordingHooks()), 0);
  // A stop and a refused password both return 0; the silent standard error is what shows that the
  // stop won.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(gSteps.empty());
}

// Started on the first pass and after every 300 seconds of passes with
// `announce` on; passes with it off do not count.
TEST(Announcer, FirstPassThenEveryThreeHundredSecondsWhileOn) {
  ScratchDir scratch(true);
  ShellEnv env(false);
  env.Run("port 7777");
  std::ofstream("announce") << "#!/bin/sh\necho \"$@\" >> announced.txt\n";
  std::filesystem::permissions("announce", std::filesystem::perms::owner_all);
  Announcer announcer;
  // The lines the programs have written, once there are `n` (or time is up).
  const auto announced = [&announcer](std::size_t n) {
    std::vector<std::string> lines;
    for (int i = 0; i < 300; ++i) {
      announcer.Reap();
      lines.clear();
      std::ifstream in("announced.txt");
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lines;
  };

  announcer.Pass(0.0f);
  EXPECT_EQ(announced(1).size(), 1u);
  announcer.Pass(299.5f);
  announcer.Pass(0.5f);
  EXPECT_EQ(announced(2).size(), 2u);
  env.Run("announce 0");
  // These 1000 seconds must not count. If they did, the next Pass(0.0f) would start a program and
  // the 299 + 1 seconds after it another, giving four lines instead of three.
  announcer.Pass(1000.0f);
  env.Run("announce 1");
  announcer.Pass(0.0f);
  announcer.Pass(299.0f);
  announcer.Pass(1.0f);
  EXPECT_EQ(announced(3), (Lines{"7777", "7777", "7777"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for one too many
  EXPECT_EQ(announced(3).size(), 3u);
}

}  // namespace
