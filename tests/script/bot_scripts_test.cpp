// Callbacks raised by players, delivered to real scripts and answered back to
// bots: chat dropped or rewritten, commands handled in order, a script that
// unloads itself from a player's command, and a game mode that sleeps while
// players come and go.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "game/messages.h"
#include "tests/support/server_process.h"
#include "tools/bot/bot.h"

namespace {

using vurk::bot::Bot;
using vurk::bot::Event;
using vurk::test::ServerProcess;

// Upper limit for something that must happen; a wait ends as soon as it does.
constexpr unsigned kWait = 5000;
// Window in which something must not happen.
constexpr unsigned kQuiet = 400;

// Reads in binary mode, so compiled scripts are copied byte for byte. A file that cannot be opened
// gives an empty string and reports nothing here.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives every test its own server process, since the fixture is built anew for each one. StartWith
// has to come before Join, which connects to the running server's port.
class BotScripts : public ::testing::Test {
 protected:
  void StartWith(const std::string& gamemode, const std::vector<std::string>& filters) {
    const std::string data = std::string(VURK_TEST_DATA) + "/scripts/";
    server_.WriteFile("gamemodes/" + gamemode + ".amx", Slurp(data + "gamemodes/" + gamemode + ".amx"));
    std::string list;
    // The order of the names becomes the order in the config line, for example "filterscripts
    // fs_first fs_second", and the tests rely on it for who is asked first.
    for (const auto& f : filters) {
      server_.WriteFile("filterscripts/" + f + ".amx", Slurp(data + "filterscripts/" + f + ".amx"));
      list += " " + f;
    }
    server_.MakeDir("scriptfiles");
    server_.WriteConfig("gamemode0 " + gamemode + "\nfilterscripts" + list + "\n");
    ASSERT_TRUE(server_.Start());
    // Holds the test until the server reports that it has started, so Join does not connect too
    // early.
    ASSERT_TRUE(server_.WaitForStdout("Started Server on port"));
  }
  // Returns null when the bot cannot connect or does not get RPC_InitGame, so callers assert on
  // the result before using it. A failed join also prints the server's stderr and log.
  std::unique_ptr<Bot> Join(const std::string& name) {
    auto bot = std::make_unique<Bot>();
    if (!bot->Connect("127.0.0.1", static_cast<std::uint16_t>(server_.Port()))) return nullptr;
    auto ev = bot->JoinAndWait(name);
    if (!ev || ev->rpc != RPC_InitGame) {
      ADD_FAILURE() << name << " could not join; server stderr:\n" << server_.Stderr() << "\nlog:\n" << server_.Log();
      return nullptr;
    }
    return bot;
  }
  bool Logged(const std::string& text, std::size_t count = 1) { return server_.WaitForLog(text, count); }
  // Captures the text by value, because the predicate is used after this call has returned.
  static vurk::bot::Predicate ChatText(const std::string& text) {
    return [text](const Event& e) { return e.rpc == RPC_Chat && e.Text("text") == text; };
  }

  ServerProcess server_;
};

TEST_F(BotScripts, ChatIsDroppedOrRewrittenByTheScripts) {
  StartWith("gm_events", {"fs_first", "fs_second"});
  auto alice = Join("Alice");
  ASSERT_TRUE(alice);

  alice->SendChat("hello");
  EXPECT_TRUE(alice->WaitFor(ChatText("hello"), kWait));
  EXPECT_TRUE(Logged("gm: OnPlayerText(0, \"hello\")"));

  alice->SendChat("upper:Shout it");  // the game mode rewrites it in place
  EXPECT_TRUE(alice->WaitFor(ChatText("UPPER:SHOUT IT"), kWait));

  alice->SendChat("!quiet");  // the game mode answers 0
  EXPECT_TRUE(Logged("gm: OnPlayerText(0, \"!quiet\")"));
  alice->SendChat("a secret plan");  // the first filter script answers 0: the game mode never sees it
  EXPECT_TRUE(Logged("fs1: dropped"));
  // Acts as a fence: sent last, so once it comes back, a relay of the two dropped lines should
  // already have arrived, and a very short wait is enough to rule them out.
  alice->SendChat("after");
  EXPECT_TRUE(alice->WaitFor(ChatText("after"), kWait));
  EXPECT_TRUE(alice->NothingWithin(ChatText("!quiet"), 10));
  EXPECT_TRUE(alice->NothingWithin(ChatText("a secret plan"), 10));
  EXPECT_FALSE(server_.Log().find("gm: OnPlayerText(0, \"a secret plan\")") != std::string::npos);
  EXPECT_FALSE(server_.Log().find("fs2: OnPlayerText(0, \"a secret plan\")") != std::string::npos);
}

TEST_F(BotScripts, CommandsAreOfferedInOrderAndAnswered) {
  StartWith("gm_events", {"fs_first", "fs_second"});
  auto alice = Join("Alice");
  ASSERT_TRUE(alice);

  alice->SendCommand("/fs2");  // handled by the second filter script: the game mode is not asked
  EXPECT_TRUE(alice->WaitClientMessage("fs2: handled", kWait));
  alice->SendCommand("/ping");
  EXPECT_TRUE(alice->WaitClientMessage("pong", kWait));
  alice->SendCommand("/nothing");
  EXPECT_TRUE(alice->WaitClientMessage("SERVER: Unknown command.", kWait));
  // Three commands, one refusal: /fs2 and /ping were handled, so a second "Unknown command" would
  // mean that one of them was also passed on as unhandled.
  EXPECT_TRUE(alice->NothingWithin(
      [](const Event& e) { return e.rpc == RPC_ClientMessage && e.Text("text") == "SERVER: Unknown command."; },
      kQuiet));

  const std::string log = server_.Log();
  const auto fs1 = log.find("fs1: OnPlayerCommandText(0, \"/fs2\")");
  const auto fs2 = log.find("fs2: OnPlayerCommandText(0, \"/fs2\")");
  // Both lines must be found before they are compared: npos is the largest value, so a missing fs2
  // line would otherwise satisfy the order check.
  ASSERT_NE(fs1, std::string::npos);
  ASSERT_NE(fs2, std::string::npos);
  EXPECT_LT(fs1, fs2);
  EXPECT_EQ(log.find("gm: OnPlayerCommandText(0, \"/fs2\")"), std::string::npos);
}

TEST_F(BotScripts, FilterScriptUnloadsItselfFromAPlayersCommand) {
  StartWith("gm_events", {"fs_unload_self"});
  auto alice = Join("Alice");
  ASSERT_TRUE(alice);
  // Makes sure the script's repeating timer is already running when the script is unloaded.
  ASSERT_TRUE(Logged("unload_self: tick 1"));

  // The script is removed while its own callback is still executing.
  alice->SendCommand("/unloadme");
  EXPECT_TRUE(Logged("unload_self: unloading from OnPlayerCommandText"));
  EXPECT_TRUE(Logged("  Filterscript 'fs_unload_self.amx' unloaded."));
  // The server runs on and the command now belongs to the game mode.
  alice->SendCommand("/unloadme");
  EXPECT_TRUE(alice->WaitClientMessage("SERVER: Unknown command.", kWait));
  // The script's other command is unknown now as well, so it no longer receives any.
  alice->SendCommand("/unloadlater");
  EXPECT_TRUE(alice->WaitClientMessage("SERVER: Unknown command.", kWait));
  // Gives a timer left behind by the unloaded script time to fire. Tick 2 is tolerated, as it may
  // come before the unload; tick 3 is not.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const std::string log = server_.Log();
  EXPECT_EQ(log.find("unload_self: tick 3"), std::string::npos);
  EXPECT_EQ(vurk::test::CountOccurrences(log, "unload_self: OnFilterScriptExit()"), 1u);
  // A normal exit status shows that shutdown, too, copes with the script having removed itself.
  server_.Signal(SIGTERM);
  EXPECT_EQ(server_.WaitExit(), 0);
}

TEST_F(BotScripts, FilterScriptUnloadsItselfFromItsTimer) {
  StartWith("gm_events", {"fs_unload_self"});
  auto alice = Join("Alice");
  ASSERT_TRUE(alice);
  // The command only arms a timer. The unload then happens inside the timer's function, a
  // different path from the command callback in the previous test.
  alice->SendCommand("/unloadlater");
  EXPECT_TRUE(alice->WaitClientMessage("unload_self: unloading in 200 ms", kWait));
  EXPECT_TRUE(Logged("unload_self: unloading from a timer"));
  EXPECT_TRUE(Logged("  Filterscript 'fs_unload_self.amx' unloaded."));
  alice->SendChat("still here");
  EXPECT_TRUE(alice->WaitFor(ChatText("still here"), kWait));
  server_.Signal(SIGTERM);
  EXPECT_EQ(server_.WaitExit(), 0);
}

TEST_F(BotScripts, SleepingCallbackDoesNotTakeTheSleepingMainsPlace) {
  StartWith("gm_sleep", {});
  auto alice = Join("Alice");
  ASSERT_TRUE(alice);
  EXPECT_TRUE(Logged("sleep: OnPlayerConnect(0)"));
  // The callback goes to sleep while main is already sleeping, so the server has two suspended
  // calls to keep apart.
  alice->SendCommand("/nap");
  EXPECT_TRUE(Logged("sleep: nap begins"));
  // A command whose callback falls asleep must not be answered as unknown.
  EXPECT_TRUE(alice->NothingWithin(
      [](const Event& e) { return e.rpc == RPC_ClientMessage && e.Text("text") == "SERVER: Unknown command."; },
      kQuiet));
  alice->SendCommand("/other");
  EXPECT_TRUE(alice->WaitClientMessage("SERVER: Unknown command.", kWait));
  // Main still wakes on schedule with its total intact, which fails if the callback's sleep
  // overwrote its saved state. The longer limit leaves room for its sleeps.
  EXPECT_TRUE(server_.WaitForLog("sleep: wake 3, total 6", 1, std::chrono::milliseconds(8000)));
  // By the time main has woken three times, the sleeping callback has not been resumed.
  EXPECT_EQ(server_.Log().find("nap ends"), std::string::npos);
}

}  // namespace
