// End-to-end helpers: a server running a generated game mode, bots that
// joined it, the "@tag=value" lines the script logs, and the screen RPCs
// each bot received.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/screen/script.h"
#include "tests/support/server_process.h"
#include "tools/bot/bot.h"
#include "tools/bot/screen_rpcs.h"

namespace screentest {

// A step with the result the script must get.
struct Expect {
  std::string tag;
  std::string native;
  std::vector<Arg> args;
  std::int32_t result;
  int repeat = 1;
};

inline std::vector<Step> Steps(const std::vector<Expect>& cases) {
  std::vector<Step> steps;
  for (const Expect& c : cases) steps.push_back({c.tag, c.native, c.args, c.repeat});
  return steps;
}

inline bool IsScreenRpc(const vurk::bot::Event& ev) {
  if (ev.kind != vurk::bot::Event::Kind::kRpc) return false;
  for (const char* id : {"du", "dv", "dw", "ea", "eb", "ef", "eg", "eh", "ei"})
    if (ev.rpc == id) return true;
  return false;
}

class ScreenServer {
 public:
  // Installs the game mode (and a filter script, when given) and starts.
  bool Start(ScriptBuilder& gameMode, ScriptBuilder* filterScript = nullptr, const std::string& config = "") {
    std::string error;
    const std::string gm = gameMode.Image(&error);
    EXPECT_TRUE(error.empty()) << error;
    server.WriteFile("gamemodes/screen.amx", gm);
    std::string lines = "gamemode0 screen 1\n";
    if (filterScript) {
      const std::string fs = filterScript->Image(&error);
      EXPECT_TRUE(error.empty()) << error;
      server.WriteFile("filterscripts/screenfs.amx", fs);
      lines += "filterscripts screenfs\n";
    }
    server.WriteConfig(lines + config);
    return error.empty() && server.Start() && server.WaitForStdout("Started Server");
  }

  // A bot that joined under `name`; its player id is checked by the caller.
  vurk::bot::Bot& Join(const std::string& name) {
    bots.push_back(std::make_unique<vurk::bot::Bot>());
    vurk::bot::Bot& bot = *bots.back();
    EXPECT_TRUE(bot.Connect("127.0.0.1", static_cast<std::uint16_t>(server.Port())));
    const auto admitted = bot.JoinAndWait(name);
    EXPECT_TRUE(admitted && admitted->rpc == "ac") << name << "\n" << server.Stderr();
    return bot;
  }

  // Sends "/<letter>" from the bot and waits for the log line of `lastTag`.
  void Run(vurk::bot::Bot& bot, char letter, const std::string& lastTag) {
    bot.SendCommand(std::string("/") + letter);
    ASSERT_TRUE(WaitTag(lastTag)) << "command /" << letter << "\n" << server.Log();
  }

  bool WaitTag(const std::string& tag) { return server.WaitForLog(tag + "="); }

  // Waits for a log text while keeping every bot's connection alive.
  bool WaitForLogPolling(const std::string& text, std::size_t count, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (vurk::test::CountOccurrences(server.Log(), text) < count) {
      if (std::chrono::steady_clock::now() >= end) return false;
      for (auto& bot : bots) bot->Poll(20);
      if (bots.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // The last value logged for every tag.
  std::map<std::string, std::string> Results() const {
    std::map<std::string, std::string> out;
    for (const std::string& line : vurk::test::SplitLines(server.Log())) {
      const auto at = line.find('@');
      const auto eq = line.find('=', at == std::string::npos ? 0 : at);
      if (at == std::string::npos || eq == std::string::npos) continue;
      out[line.substr(at, eq - at)] = line.substr(eq + 1);
    }
    return out;
  }

  void Check(const std::vector<Expect>& cases) const {
    const auto got = Results();
    for (const Expect& c : cases) {
      const auto it = got.find(c.tag);
      if (it == got.end()) {
        ADD_FAILURE() << c.tag << " (" << c.native << ") was never logged";
        continue;
      }
      EXPECT_EQ(it->second, std::to_string(c.result)) << c.tag << " (" << c.native << ")";
    }
  }

  vurk::test::ServerProcess server;
  std::vector<std::unique_ptr<vurk::bot::Bot>> bots;
};

// Exactly the screen RPCs named, in order, then nothing more for a moment.
inline std::vector<vurk::bot::Event> ScreenRpcs(vurk::bot::Bot& bot, std::size_t count) {
  std::vector<vurk::bot::Event> got;
  while (got.size() < count) {
    auto ev = bot.WaitFor(IsScreenRpc, 3000);
    if (!ev) break;
    EXPECT_TRUE(ev->decoded) << "the bot could not decode " << ev->rpc;
    got.push_back(*ev);
  }
  EXPECT_EQ(got.size(), count);
  EXPECT_TRUE(bot.NothingWithin(IsScreenRpc, 300)) << "more screen RPCs than expected";
  return got;
}

inline std::vector<std::string> RpcIds(const std::vector<vurk::bot::Event>& events) {
  std::vector<std::string> ids;
  for (const auto& ev : events) ids.push_back(ev.rpc);
  return ids;
}

}  // namespace screentest
