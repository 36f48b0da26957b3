// End-to-end helpers around ScriptBuilder: a server running a generated game
// mode (and filter script), bots that joined it, the lines the scripts log,
// and the RPCs of one kind each bot received.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "game/messages.h"
#include "tests/support/script_builder.h"
#include "tests/support/server_process.h"
#include "tools/bot/bot.h"

namespace vurk::test::scripted {

// A step with the result the script must get.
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

class ScriptServer {
 public:
  // The game mode is installed as `<name>.amx`, a filter script as `<name>fs.amx`.
  explicit ScriptServer(std::string name) : name_(std::move(name)) {}

  // Installs the game mode (and a filter script, when given) and starts.
  bool Start(ScriptBuilder& gameMode, ScriptBuilder* filterScript = nullptr, const std::string& config = "") {
    std::string error;
    server.WriteFile("gamemodes/" + name_ + ".amx", gameMode.Image(&error));
    EXPECT_TRUE(error.empty()) << error << "\n" << gameMode.Source();
    std::string lines = "gamemode0 " + name_ + " 1\n";
    if (filterScript) {
      server.WriteFile("filterscripts/" + name_ + "fs.amx", filterScript->Image(&error));
      EXPECT_TRUE(error.empty()) << error;
      lines += "filterscripts " + name_ + "fs\n";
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

  // A bot that joined under `name`; its player id is checked by the caller.
  vurk::bot::Bot& Join(const std::string& name) {
    vurk::bot::Bot& bot = Connect();
    const auto admitted = bot.JoinAndWait(name);
    EXPECT_TRUE(admitted && admitted->rpc == RPC_InitGame) << name << "\n" << server.Stderr();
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

  // The log line of `tag`, without servicing the bots.
  bool WaitTag(const std::string& tag) { return server.WaitForLog(tag + "="); }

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

 private:
  std::string name_;
};

// The next `count` RPCs that `match`, each decoded, then none more for
// `quietMs`; `kind` names them in the failure messages.
inline std::vector<vurk::bot::Event> MatchingRpcs(vurk::bot::Bot& bot, std::size_t count,
                                                  const vurk::bot::Predicate& match,
                                                  const std::string& kind, unsigned quietMs = 300) {
  std::vector<vurk::bot::Event> got;
  while (got.size() < count) {
    auto ev = bot.WaitFor(match, 3000);
    if (!ev) break;
    got.push_back(*ev);
  }
  EXPECT_EQ(got.size(), count);
  for (const auto& ev : got) EXPECT_TRUE(ev.decoded) << "the bot could not decode " << ev.ToString();
  EXPECT_TRUE(bot.NothingWithin(match, quietMs)) << "more " << kind << " RPCs than expected";
  return got;
}

inline std::vector<std::string> RpcIds(const std::vector<vurk::bot::Event>& events) {
  std::vector<std::string> ids;
  for (const auto& ev : events) ids.push_back(ev.rpc);
  return ids;
}

}  // namespace vurk::test::scripted
