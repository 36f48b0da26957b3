// Ban list benchmark: writes a ban file of N lines as the server writes them
// (exact addresses, masks of every shape, some repeated), then times its first
// read, a reload that replaces it, and the address test a connect makes, for an
// address that is not banned, with the list loaded and with an empty one.
//
// With --signal, the real server process instead, started on such a file (default
// 500,000 lines), with four players relaying on-foot records to each other at
// 30 Hz and a browser asking 'i' every 10 ms and 'p' every 10 ms between them. For
// a quiet window and then for each SIGUSR2 reload (from the signal to 300 ms after
// the log block): the time to the block, the latest 'p' answer and the largest
// gap between two records of one player relayed to another.
//
// bench_banlist [--lines N] [--tests T]
// bench_banlist --signal [--lines N] [--reloads K] [--server PATH]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "game/banlist.h"
#include "game/messages.h"
#include "netkit/netkit.h"
#include "shell/log.h"
#include "tests/support/server_process.h"
#include "tools/bot/bot.h"
#include "tools/query/query_client.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

std::string Octet(std::mt19937& rng, bool wild) { return wild ? "*" : std::to_string(rng() % 256); }

// One mask in twenty has wildcards, spread over the shapes; one line in twenty
// repeats an earlier mask.
void WriteFile(const std::string& path, int lines, std::mt19937& rng) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  std::vector<std::string> masks;
  for (int i = 0; i < lines; ++i) {
    std::string mask;
    if (!masks.empty() && rng() % 20 == 0) {
      mask = masks[rng() % masks.size()];
    } else {
      // Bit i of the shape: octet i is "*". The second octet is never 0 nor "*", so
      // that no mask matches the test addresses 127.0.x.y.
      const unsigned shape = rng() % 20 == 0 ? (1 + rng() % 7) * 1u : 0u;  // over octets 0, 2, 3
      const unsigned wild = (shape & 1) | (shape & 6) << 1;
      mask = Octet(rng, wild & 1) + "." + std::to_string(1 + rng() % 255);
      for (int k = 2; k < 4; ++k) mask += "." + Octet(rng, wild & (1u << k));
      masks.push_back(mask);
    }
    std::fprintf(f, "%s [18/12/26 | 10:%02d:%02d] player%d - INGAME BAN\n", mask.c_str(), i / 60 % 60, i % 60, i);
  }
  std::fclose(f);
}

// ---- With the server process --------------------------------------------------------

// The largest gap between two records of one sender at one receiver, of those
// that end after Reset (a stall that begins just before it counts whole).
struct Relay {
  std::vector<std::unique_ptr<vurk::bot::Bot>> bots;
  std::atomic<bool> stop{false};
  std::thread thread;
  std::mutex mutex;
  std::map<std::pair<int, std::int64_t>, Clock::time_point> last;  // (receiver, sender)
  double worstGapMs = 0;

  void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    worstGapMs = 0;
  }
  double Worst() {
    std::lock_guard<std::mutex> lock(mutex);
    return worstGapMs;
  }

  bool Join(std::uint16_t port, int players) {
    for (int i = 0; i < players; ++i) {
      auto bot = std::make_unique<vurk::bot::Bot>();
      if (!bot->Connect("127.0.0.1", port)) return false;
      const auto answer = bot->JoinAndWait("relay_" + std::to_string(i));
      if (!answer || answer->rpc != RPC_InitGame) return false;
      bot->onFoot.position = {100.0f, 100.0f, 10.0f};
      bots.push_back(std::move(bot));
    }
    thread = std::thread([this] {
      auto next = Clock::now();
      while (!stop) {
        const bool due = Clock::now() >= next;
        if (due) next += std::chrono::microseconds(33333);
        for (std::size_t i = 0; i < bots.size(); ++i) {
          if (due) bots[i]->SendOnFootSync(bots[i]->onFoot);
          bots[i]->Poll(0);
          std::lock_guard<std::mutex> lock(mutex);
          for (const auto& e : bots[i]->Pending()) {
            if (e.kind != vurk::bot::Event::Kind::kMessage || e.messageId != PACKET_ONFOOT_SYNC) continue;
            auto [at, fresh] = last.try_emplace({int(i), e.Int("playerId", -1)}, e.when);
            if (!fresh) worstGapMs = std::max(worstGapMs, Ms(at->second, e.when));
            at->second = e.when;
          }
          bots[i]->ClearEvents();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    return true;
  }
  ~Relay() {
    stop = true;
    if (thread.joinable()) thread.join();
    for (auto& b : bots) b->Disconnect();
  }
};

// 'i' every 10 ms and 'p' every 10 ms, 5 ms after each 'i', from one source; each
// 'p' carries its number, and the latest answer since Reset is kept (a 'p' still
// unanswered counts with its age).
struct Browser {
  vurk::query::Client client;
  std::atomic<bool> stop{false};
  std::thread thread;
  std::mutex mutex;
  std::map<std::uint32_t, Clock::time_point> waiting;  // 'p' number -> sent
  double latestMs = 0;
  long asked = 0, answered = 0;

  explicit Browser(std::uint16_t port) : client("127.0.0.1", port) {
    thread = std::thread([this] { Run(); });
  }
  ~Browser() {
    stop = true;
    thread.join();
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    latestMs = 0;
    asked = answered = 0;
  }
  // Latest answer, 'p' asked, 'p' answered.
  std::tuple<double, long, long> Read() {
    std::lock_guard<std::mutex> lock(mutex);
    double latest = latestMs;
    for (const auto& [n, sent] : waiting) latest = std::max(latest, Ms(sent, Clock::now()));
    return {latest, asked, answered};
  }

  void Run() {
    const vurk::query::Bytes info = client.Request('i');
    std::uint32_t number = 0;
    auto next = Clock::now();
    bool ping = false;
    while (!stop) {
      if (Clock::now() >= next) {
        if (ping) {
          vurk::query::Bytes request = client.Request('p', {0, 0, 0, 0});
          std::memcpy(request.data() + 11, &number, 4);
          std::lock_guard<std::mutex> lock(mutex);
          waiting[number++] = Clock::now();
          ++asked;
          client.Send(request);
        } else {
          client.Send(info);
        }
        ping = !ping;
        next += std::chrono::milliseconds(5);
      }
      while (auto reply = client.Receive(1)) {
        if (reply->size() != 15 || (*reply)[10] != 'p') continue;
        std::uint32_t n;
        std::memcpy(&n, reply->data() + 11, 4);
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = waiting.find(n);
        if (it == waiting.end()) continue;
        latestMs = std::max(latestMs, Ms(it->second, Clock::now()));
        ++answered;
        waiting.erase(it);
      }
    }
  }
};

int Signalled(const std::string& server, int lines, int reloads) {
  vurk::test::ServerProcess proc;
  proc.WriteConfig("maxplayers 50\nhostname ban bench\n");
  std::mt19937 rng(7);
  WriteFile(proc.WorkDir() + "/" + kBanFileName, lines, rng);
  if (!proc.Start(server) || !proc.WaitForStdout("Started Server", 1, std::chrono::seconds(60)) ||
      !proc.WaitForLog(" Loaded: vurk.ban", 1, std::chrono::seconds(60))) {
    std::fprintf(stderr, "bench_banlist: the server did not start\n");
    return 1;
  }
  const auto port = static_cast<std::uint16_t>(proc.Port());
  Relay relay;
  if (!relay.Join(port, 4)) {
    std::fprintf(stderr, "bench_banlist: the players did not join\n");
    return 1;
  }
  Browser browser(port);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::printf("server %s, %d lines in vurk.ban, 4 players relaying at 30 Hz, 'i' and 'p' each every 10 ms\n",
              server.c_str(), lines);
  auto report = [&](const char* name, double blockMs) {
    const auto [latest, asked, answered] = browser.Read();
    char block[32] = "";
    if (blockMs >= 0) std::snprintf(block, sizeof block, "block after %4.0f ms, ", blockMs);
    std::printf("%-10s %slatest 'p' %5.1f ms (%ld of %ld answered), largest relay gap %5.1f ms\n", name, block,
                latest, answered, asked, relay.Worst());
    std::fflush(stdout);
    return std::make_pair(latest, relay.Worst());
  };
  relay.Reset();
  browser.Reset();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  report("quiet", -1);
  double worstPing = 0, worstGap = 0;
  for (int k = 1; k <= reloads; ++k) {
    relay.Reset();
    browser.Reset();
    const auto t0 = Clock::now();
    proc.Signal(SIGUSR2);
    if (!proc.WaitForLog(" Loaded: vurk.ban", std::size_t(k) + 1, std::chrono::seconds(60))) {
      std::fprintf(stderr, "bench_banlist: reload %d logged no block\n", k);
      return 1;
    }
    const double blockMs = Ms(t0, Clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string name = "reload " + std::to_string(k);
    const auto [ping, gap] = report(name.c_str(), blockMs);
    worstPing = std::max(worstPing, ping);
    worstGap = std::max(worstGap, gap);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::printf("worst over %d reloads: latest 'p' %.1f ms, largest relay gap %.1f ms\n", reloads, worstPing, worstGap);
  proc.Signal(SIGTERM);
  proc.WaitExit();
  return 0;
}

double NsPerTest(RakServerInterface& peer, int tests) {
  std::uint32_t hits = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < tests; ++i) {
    const std::uint32_t address = 0x0000007Fu | (std::uint32_t(i) & 0xFFFFu) << 16;  // 127.0.x.y, as received
    hits += peer.IsBanned(address);
  }
  const double ns = Ms(t0, Clock::now()) * 1e6 / tests;
  if (hits != 0) std::printf("unexpected: %u test addresses banned\n", hits);
  return ns;
}

}  // namespace

int main(int argc, char** argv) {
  int lines = 0;
  int tests = 200000;
  int reloads = 5;
  bool signalled = false;
  std::string server = vurk::test::ServerBinary();
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "0";
    if (flag == "--signal") signalled = true;
    else if (flag == "--lines") lines = std::atoi(value), ++i;
    else if (flag == "--tests") tests = std::atoi(value), ++i;
    else if (flag == "--reloads") reloads = std::atoi(value), ++i;
    else if (flag == "--server") server = value, ++i;
  }
  if (signalled) return Signalled(server, lines > 0 ? lines : 500000, reloads);
  if (lines <= 0) lines = 100000;
  char dir[] = "/tmp/vurk-bench-ban-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  std::filesystem::current_path(dir);
  SetLogSink([](void*, const char*) {}, nullptr);
  std::mt19937 rng(7);
  WriteFile(kBanFileName, lines, rng);

  RakServerInterface peer;
  BanList list(peer);
  const double empty = NsPerTest(peer, tests);
  auto t0 = Clock::now();
  list.Load();
  const double first = Ms(t0, Clock::now());
  t0 = Clock::now();
  list.Load();
  const double reload = Ms(t0, Clock::now());
  const double full = NsPerTest(peer, tests);
  std::printf("%d lines: read at start %.1f ms, reload %.1f ms; address test %.0f ns with the list, %.0f ns empty\n",
              lines, first, reload, full, empty);

  std::filesystem::current_path("/");
  std::filesystem::remove_all(dir);
  return 0;
}
