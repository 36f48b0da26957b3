// Fixture for the synchronisation tests: the server core running in this
// process on its own thread (as the main loop drives it), bots joining it over
// loopback, and access to its pools under the server lock, so that tests can
// place players in worlds, make vehicles and read what was stored.
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "game/netgame.h"
#include "game/player.h"
#include "game/playerpool.h"
#include "game/sync.h"
#include "game/vehicle.h"
#include "game/vehiclepool.h"
#include "shell/console.h"
#include "shell/process.h"
#include "tools/bot/bot.h"

namespace sync_test {

using vurk::bot::Bot;
using vurk::bot::Event;

inline constexpr unsigned kWait = 5000;  // for what must come
inline constexpr unsigned kQuiet = 300;  // for what must not

// The game mode every core loads: logs "vdeath V K", "vspawn V" and
// "state P NEW OLD" from its callbacks, and kicks a player whose keys become
// 0x4000.
std::string CallbackGameModeSource();

class LiveCore {
 public:
  // before(core) runs under the lock after construction, before Init (for
  // world settings that RPC_InitGame carries).
  explicit LiveCore(const std::function<void(NetGame&)>& before = nullptr);
  ~LiveCore();
  LiveCore(const LiveCore&) = delete;
  LiveCore& operator=(const LiveCore&) = delete;

  std::uint16_t Port() const { return port_; }
  // Runs fn under the server lock while the core's thread waits.
  void With(const std::function<void(NetGame&)>& fn);
  Player* PlayerAt(NetGame& core, int id) { return core.GetPlayerPool()->GetAt(static_cast<std::uint8_t>(id)); }

  // Connected but not joined.
  std::unique_ptr<Bot> Connect();
  // Joined (RPC_InitGame received); null on failure.
  std::unique_ptr<Bot> Join(const std::string& name);

  // Log lines so far that contain the text.
  std::size_t LogCount(const std::string& text);
  bool WaitLog(const std::string& text, std::size_t count = 1, unsigned ms = kWait);

 private:
  static void Sink(void* self, const char* line);

  std::string dir_;
  std::string oldCwd_;
  Console console_;
  ServerCells cells_;
  NetGame* core_ = nullptr;
  std::uint16_t port_ = 0;
  std::thread thread_;
  bool stop_ = false;
  std::mutex logLock_;
  std::vector<std::string> log_;
};

// An on-foot record at a position, everything else zero.
OnFootSync OnFootAt(float x, float y, float z);

// Relayed messages of one kind that arrive within ms (the bot keeps polling).
std::vector<Event> Collect(Bot& bot, std::uint8_t messageId, unsigned ms);
// A record as one reliable message, for steps that must not be lost.
template <class Record>
void SendReliably(Bot& bot, std::uint8_t id, const Record& r) {
  std::vector<std::uint8_t> bytes(1 + sizeof r);
  bytes[0] = id;
  std::memcpy(bytes.data() + 1, &r, sizeof r);
  bot.SendRaw(bytes, RELIABLE);
  bot.Poll(0);
}

// Relays travel unreliably: sends (again every 50 ms) until `to` receives a
// relay of the kind, or the wait ends.
std::optional<Event> SendUntilRelayed(Bot& from, Bot& to, std::uint8_t kind, const std::function<void()>& send);
// Like Poll, for several bots at once.
void PollAll(const std::vector<Bot*>& bots, unsigned ms);

}  // namespace sync_test
