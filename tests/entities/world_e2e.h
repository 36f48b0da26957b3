// End-to-end helpers: a server running a generated game mode (and filter
// script), bots that joined it, the lines the scripts log, and the entity
// RPCs each bot received.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/entities/world_script.h"
#include "tests/support/server_process.h"
#include "tools/bot/bot.h"
#include "tools/bot/world_rpcs.h"

namespace worldtest {

struct Expect {
  std::string tag;
  std::string native;
  std::vector<Arg> args;
  std::int64_t result;
  int repeat = 1;
};

inline std::vector<Step> Steps(const std::vector<Expect>& cases) {
  std::vector<Step> steps;
  for (const Expect& c : cases) steps.push_back({c.tag, c.native, c.args, c.repeat});
  return steps;
}

inline const std::set<std::string>& EntityRpcIds() {
  static const std::set<std::string> ids = {"am", "an", "bu", "bv", "ch", "ba", "dg", "cp", "cq", "bw", "co", "db",
                                            "cw", "cg", "ax", "ay", "cr", "cu", "cs", "ct", "cz", "da", "dt", "bk",
                                            "az", "ak", "al"};
  return ids;
}

inline bool IsEntityRpc(const vurk::bot::Event& ev) {
  return ev.kind == vurk::bot::Event::Kind::kRpc && EntityRpcIds().count(ev.rpc) != 0;
}

class WorldServer {
 public:
  bool Start(ScriptBuilder& gameMode, ScriptBuilder* filterScript = nullptr, const std::string& config = "") {
    std::string error;
    server.WriteFile("gamemodes/world.amx", gameMode.Image(&error));
    EXPECT_TRUE(error.empty()) << error << "\n" << gameMode.Source();
    std::string lines = "gamemode0 world 1\n";
    if (filterScript) {
      server.WriteFile("filterscripts/worldfs.amx", filterScript->Image(&error));
      EXPECT_TRUE(error.empty()) << error;
      lines += "filterscripts worldfs\n";
    }
    server.WriteConfig(lines + config);
    return error.empty() && server.Start() && server.WaitForStdout("Started Server");
  }

  vurk::bot::Bot& Connect() {
    bots.push_back(std::make_unique<vurk::bot::Bot>());
    vurk::bot::Bot& bot = *bots.back();
    EXPECT_TRUE(bot.Connect("127.0.0.1", static_cast<std::uint16_t>(server.Port())));
    return bot;
  }

  vurk::bot::Bot& Join(const std::string& name) {
    vurk::bot::Bot& bot = Connect();
    const auto admitted = bot.JoinAndWait(name);
    EXPECT_TRUE(admitted && admitted->rpc == "ac") << name << "\n" << server.Stderr();
    return bot;
  }

  // Waits for `count` occurrences of a log text while every bot keeps its
  // connection serviced.
  bool WaitLog(const std::string& text, std::size_t count = 1,
               std::chrono::milliseconds deadline = std::chrono::milliseconds(8000)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (vurk::test::CountOccurrences(server.Log(), text) < count) {
      if (std::chrono::steady_clock::now() >= end) return false;
      for (auto& bot : bots) bot->Poll(10);
      if (bots.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  std::size_t Count(const std::string& text) const { return vurk::test::CountOccurrences(server.Log(), text); }

  // "/<letter>" from the bot, then the log line of `lastTag`.
  void Run(vurk::bot::Bot& bot, char letter, const std::string& lastTag) {
    bot.SendCommand(std::string("/") + letter);
    ASSERT_TRUE(WaitLog(lastTag + "=")) << "command /" << letter << "\n" << server.Log();
  }

  // The last value logged for every "@tag".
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

  std::string Value(const std::string& tag) const {
    const auto got = Results();
    const auto it = got.find(tag);
    return it == got.end() ? std::string("<none>") : it->second;
  }

  vurk::test::ServerProcess server;
  std::vector<std::unique_ptr<vurk::bot::Bot>> bots;
};

// The next `count` entity RPCs, then nothing more for a moment.
inline std::vector<vurk::bot::Event> EntityRpcs(vurk::bot::Bot& bot, std::size_t count, unsigned quietMs = 300) {
  std::vector<vurk::bot::Event> got;
  while (got.size() < count) {
    auto ev = bot.WaitFor(IsEntityRpc, 3000);
    if (!ev) break;
    got.push_back(*ev);
  }
  EXPECT_EQ(got.size(), count);
  for (const auto& ev : got) EXPECT_TRUE(ev.decoded) << ev.ToString();
  EXPECT_TRUE(bot.NothingWithin(IsEntityRpc, quietMs)) << "more entity RPCs than expected";
  return got;
}

inline std::vector<std::string> RpcIds(const std::vector<vurk::bot::Event>& events) {
  std::vector<std::string> ids;
  for (const auto& ev : events) ids.push_back(ev.rpc);
  return ids;
}

inline std::int64_t FloatBits(double f) { return Bits(static_cast<float>(f)); }

}  // namespace worldtest
