// Query benchmark: the server core runs in this process (its main loop on a
// thread of its own, timing every pass and its wait for the server lock), N bots join it over loopback and send
// on-foot synchronisation at R Hz, and query clients ask 'i' or 'd' as fast as
// the server answers, each keeping W requests in flight from 250 source addresses. Each phase reports the
// replies per second and the pass time (p50, p99, max) beside a phase without
// queries.
// The command line: the table in main (bench_query --help).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "game/core_hooks.h"
#include "game/messages.h"
#include "game/netgame.h"
#include "natives/natives.h"
#include "query/query.h"
#include "script/core_link.h"
#include "shell/console.h"
#include "shell/process.h"
#include "tools/args/args.h"
#include "tools/bot/bot.h"
#include "tools/query/query_client.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int bots = 100;
  double rate = 30;
  int seconds = 3;
  int window = 16;
};

// Port 0 is left in the address, so the kernel picks an unused one at bind; getsockname reads it
// back, and the socket is closed so that the core can bind the same number.
int FreeUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

// Per pass of the core's loop, in microseconds: the wait for the server lock
// and the pass itself.
struct PassTimes {
  // Both vectors get one entry per pass under the same lock, so they have equal length; Percentile
  // later sorts each on its own, after which equal indices no longer mean the same pass.
  std::vector<double> wait;
  std::vector<double> work;
};
// Guards gPasses, which the loop thread appends to while the main thread empties it at the phase
// boundaries.
std::mutex gPassMutex;
PassTimes gPasses;
std::atomic<bool> gStop{false};

double Us(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::micro>(b - a).count(); }

void MainLoop() {
  while (!gStop.load()) {
    const auto t0 = Clock::now();
    double wait = 0;
    double work = 0;
    {
      // The server lock lasts only to the end of this block. Storing the numbers and sleeping
      // happen after its release, so other threads can get the lock between passes and the
      // bookkeeping is not counted as pass time.
      const auto lock = LockServerForPass();
      const auto t1 = Clock::now();
      ProcessCore();
      wait = Us(t0, t1);
      work = Us(t1, Clock::now());
    }
    {
      std::lock_guard<std::mutex> lock(gPassMutex);
      gPasses.wait.push_back(wait);
      gPasses.work.push_back(work);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

PassTimes TakePasses() {
  std::lock_guard<std::mutex> lock(gPassMutex);
  PassTimes out;
  // Swapping with an empty object hands over the samples and resets the store in one step under
  // the lock, so no pass is lost or counted in two phases.
  std::swap(out, gPasses);
  return out;
}

// Sorts the caller's vector in place, and Phase relies on that for its maximum. The index is p
// times the size, cut to a whole number: 10 samples at 0.5 give index 5, the sixth smallest. The
// clamp keeps p = 1 inside the vector, and an empty vector gives 0.
double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// One client: keeps `window` requests in flight, counts replies. Its requests go out
// from kSourcesPerClient loopback addresses in turn (127.1.c.1 ..), as from many browsers,
// so that no single source address carries more than a browser's share.
constexpr int kSourcesPerClient = 250;

void AskLoop(std::uint16_t port, int client, char opcode, int window, std::atomic<bool>& stop,
             std::atomic<long>& replies) {
  std::vector<pollfd> fds;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  for (int j = 0; j < kSourcesPerClient; ++j) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // The client number fills the third byte and j + 1 the last: client 3 with j = 249 sends from
    // 127.1.3.250. The client number must stay below 256, or it would spill into the second byte.
    from.sin_addr.s_addr = htonl(0x7F010000u | std::uint32_t(client) << 8 | std::uint32_t(j + 1));
    // An address that cannot be bound or connected is skipped, so the client goes on with fewer
    // sources. Connecting lets ask use plain send and makes the kernel drop datagrams from other
    // senders.
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(fd);
      continue;
    }
    fds.push_back({fd, POLLIN, 0});
  }
  // Without a socket there is nothing to poll, and ask would take a remainder by zero.
  if (fds.empty()) return;
  const vurk::query::Bytes request = vurk::query::MakeRequest(INADDR_LOOPBACK, port, opcode);
  std::size_t next = 0;
  auto ask = [&] {
    send(fds[next].fd, request.data(), request.size(), 0);
    next = (next + 1) % fds.size();
  };
  for (int i = 0; i < window; ++i) ask();
  std::uint8_t buffer[65536];
  while (!stop.load()) {
    // The 100 ms limit also bounds how long a silent server can delay the check of stop.
    if (poll(fds.data(), fds.size(), 100) <= 0) {
      for (int i = 0; i < window; ++i) ask();  // refill after losses
      continue;
    }
    for (pollfd& p : fds) {
      if (!(p.revents & POLLIN)) continue;
      // Empties the socket without blocking. Each reply triggers exactly one new request, which
      // keeps the number in flight at the window; the new one goes out from the next address in
      // turn, not from the one that was answered.
      while (recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        replies.fetch_add(1, std::memory_order_relaxed);
        ask();
      }
    }
  }
  for (pollfd& p : fds) close(p.fd);
}

void Phase(const char* name, std::uint16_t port, char opcode, int clients, const Options& o) {
  // Throws away the passes recorded since the last phase or during startup, so that the figures
  // below belong to this phase.
  TakePasses();
  std::atomic<bool> stop{false};
  std::atomic<long> replies{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back(AskLoop, port, i, opcode, o.window, std::ref(stop), std::ref(replies));
  }
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  // The count is read before stop is set, and the elapsed time right after it, so replies that
  // arrive while the clients wind down do not raise the rate.
  const long got = replies.load();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  stop.store(true);
  for (std::thread& t : threads) t.join();
  PassTimes passes = TakePasses();
  const double p50 = Percentile(passes.work, 0.5);
  const double p99 = Percentile(passes.work, 0.99);
  const double waitP99 = Percentile(passes.wait, 0.99);
  // The last element is the largest only because the Percentile call above has sorted passes.wait;
  // keep this line after it.
  const double waitMax = passes.wait.empty() ? 0.0 : passes.wait.back();
  std::printf("%-16s %8.0f replies/s  pass p50 %6.1f us p99 %7.1f us  lock wait p99 %7.1f us max %7.1f us (%zu)\n",
              name, static_cast<double>(got) / seconds, p50, p99, waitP99, waitMax, passes.work.size());
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  using namespace vurk::args;
  const Program program{"bench_query",
                        {},
                        {Int("--bots", "N", "bots joined and moving (default {})", o.bots, 0, kMaxPlayers),
                         Real("--rate", "R", "their records a second (default {})", o.rate, 0.1, 1000),
                         Int("--seconds", "S", "length of each phase (default {})", o.seconds, 1, kNoMax),
                         Int("--window", "W", "requests in flight per query client (default {})", o.window, 1, 10000)}};
  if (const auto status = Parse(program, argc, argv)) return *status;

  // Must be a writable array, since mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/vurk-bench-query-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  std::filesystem::create_directories(std::string(dir) + "/gamemodes");
  std::filesystem::copy_file(VURK_EMPTY_GAMEMODE, std::string(dir) + "/gamemodes/bench.amx");
  // Entered only after the copy, so a relative gamemode path still resolves against the starting
  // directory.
  std::filesystem::current_path(dir);
  const int port = FreeUdpPort();

  int status = 0;
  {
    Console console;
    ServerCells cells;
    SetConsole(&console);
    RegisterServerVariables(console, cells);
    const std::vector<std::string> config{"rcon_password bench", "announce 0", "maxplayers 200", "gamemode0 bench",
                                          "port " + std::to_string(port)};
    for (const std::string& line : config) {
      console.Execute(line.c_str());
    }
    // Runs after the configuration lines, which in turn need the variables registered above.
    FinishServerVariables(console);
    GetScriptInstanceHooks().RegisterNatives = RegisterScriptNatives;
    SetQueryDatagramHook(HandleQueryDatagram);
    InstallRemoteConsole();
    if (!CreateCore()) {
      std::fprintf(stderr, "bench_query: the core did not start\n");
      status = 1;
    } else {
      InitCore();
      std::thread loop(MainLoop);

      // The bots, a few per thread, each polled every few milliseconds.
      std::atomic<int> joined{0};
      std::atomic<bool> botsStop{false};
      std::vector<std::thread> botThreads;
      const int perThread = 10;
      for (int first = 0; first < o.bots; first += perThread) {
        // `first` is captured by value because the loop changes it while the thread runs. The rest
        // is captured by reference and outlives the threads, which are joined below. With 25 bots
        // the groups are 10, 10 and 5.
        botThreads.emplace_back([&, first] {
          std::vector<std::unique_ptr<vurk::bot::Bot>> bots;
          for (int i = first; i < std::min(o.bots, first + perThread); ++i) {
            auto bot = std::make_unique<vurk::bot::Bot>();
            if (!bot->Connect("127.0.0.1", static_cast<std::uint16_t>(port))) continue;
            const auto answer = bot->JoinAndWait("bot" + std::to_string(i));
            // A bot that gets no answer, or another one than RPC_InitGame, is dropped and not
            // counted in joined.
            if (!answer || answer->rpc != RPC_InitGame) continue;
            bot->StartSync(vurk::bot::Bot::SyncKind::kOnFoot, o.rate);
            bots.push_back(std::move(bot));
            joined.fetch_add(1);
          }
          while (!botsStop.load()) {
            for (auto& bot : bots) {
              bot->onFoot.position.x += 0.1f;
              bot->Poll(0);
              bot->ClearEvents();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          for (auto& bot : bots) bot->Disconnect();
        });
      }
      // After a minute the phases run with the bots that made it; the line printed next shows how
      // many.
      const auto deadline = Clock::now() + std::chrono::seconds(60);
      while (joined.load() < o.bots && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::printf("%d of %d bots joined and moving at %.0f Hz; window %d requests per client\n", joined.load(), o.bots,
                  o.rate, o.window);

      const auto p = static_cast<std::uint16_t>(port);
      // With zero clients no query is sent and the opcode goes unused; this is the baseline for
      // the pass times.
      Phase("no queries", p, 'i', 0, o);
      Phase("'i', 1 client", p, 'i', 1, o);
      Phase("'i', 8 clients", p, 'i', 8, o);
      Phase("'d', 1 client", p, 'd', 1, o);
      Phase("'d', 8 clients", p, 'd', 8, o);

      // The order matters: the bots disconnect while the core still runs, then the loop ends, and
      // only then is the core destroyed, so no pass can touch a destroyed core.
      botsStop.store(true);
      for (std::thread& t : botThreads) t.join();
      gStop.store(true);
      loop.join();
      DestroyCore();
    }
    RemoveRemoteConsole();
    // Clears the global pointer before the console it refers to goes out of scope.
    SetConsole(nullptr);
  }
  // Steps out of the temporary directory before deleting it.
  std::filesystem::current_path("/");
  std::filesystem::remove_all(dir);
  return status;
}
