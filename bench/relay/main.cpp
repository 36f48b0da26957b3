// Relay benchmark: the real server process and N bots over loopback, each bot
// sending on-foot records at R Hz; every bot counts the relayed records it
// receives against what the distance rules predict, and measures the time
// from a record's send to its relay's receipt (the send time rides in the
// record's velocity, which the server relays untouched).
//
// Per case: records received per second and predicted, share delivered, p50
// and p99 latency, the server's CPU seconds per second and resident memory;
// then, in a second run with the core hosted in this process, the time of
// one NetGame::Process pass (p50, p99); and the same traffic through the
// plain kit relay (bench/netkit_relay) for the CPU ratio.
//
// The command line: the table in main (relay --help).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "game/messages.h"
#include "game/netgame.h"
#include "game/script_link.h"
#include "game/sync.h"
#include "natives/natives.h"
#include "netkit/netkit.h"
#include "script/core_link.h"
#include "shell/console.h"
#include "shell/log.h"
#include "shell/process.h"
#include "tests/support/server_process.h"
#include "tools/args/args.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int seconds = 10;
  int rate = 30;
  int threads = 8;
  std::string only;
  bool smoke = false;
};

struct Case {
  std::string name;
  int bots;
  bool spread;  // over the map, else all within 75 units
};

std::uint64_t NowUs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
}

std::vector<Vector3> Positions(const Case& c) {
  std::mt19937 rng(1234);
  std::vector<Vector3> out(static_cast<std::size_t>(c.bots));
  for (Vector3& p : out) {
    if (c.spread) {
      std::uniform_real_distribution<float> d(-3000.0f, 3000.0f);
      p = {d(rng), d(rng), 10.0f};
    } else {
      // Inside a sphere of radius 37: every pair within 75 units.
      std::uniform_real_distribution<float> d(-21.0f, 21.0f);
      p = {d(rng), d(rng), d(rng)};
    }
  }
  return out;
}

float Distance(const Vector3& a, const Vector3& b) {
  const float dx = b.x - a.x, dy = b.y - a.y, dz = b.z - a.z;
  const float sx = dx * dx, sy = dy * dy, sz = dz * dz;
  return std::sqrt(sx + sy + sz);
}

// The share of one sender's records the rules give a recipient this far away.
double Share(float d) {
  const int n = NetGame::SyncSkipForDistance(d);
  return n <= 1 ? 1.0 : 1.0 / n;
}

// ---- Bots --------------------------------------------------------------------

struct BenchBot {
  std::unique_ptr<ClientPeer> peer;
  int id = -1;  // player id from RPC_InitGame
  Vector3 at;
  std::uint64_t nextSend = 0;
};

constexpr int kBuckets = 200000;  // 10 us each, up to 2 s

struct Tally {
  std::vector<std::uint32_t> hist = std::vector<std::uint32_t>(kBuckets + 1, 0);
  std::uint64_t received = 0;
  std::vector<std::uint64_t> sentBy;  // per bot index, in the window
};

std::uint32_t BitsAt(const std::uint8_t* data, std::uint32_t length, std::uint32_t offset, int count) {
  std::uint32_t v = 0;
  for (int i = 0; i < count; ++i) {
    const std::uint32_t bit = offset + static_cast<std::uint32_t>(i);
    if (bit / 8 >= length) return 0;
    v = (v << 1) | ((data[bit / 8] >> (7 - bit % 8)) & 1u);
  }
  return v;
}

float FloatAt(const std::uint8_t* data, std::uint32_t length, std::uint32_t offset) {
  // Little-endian bytes, each MSB first in the stream.
  std::uint32_t v = 0;
  for (int b = 0; b < 4; ++b) v |= BitsAt(data, length, offset + static_cast<std::uint32_t>(b) * 8, 8) << (8 * b);
  float f;
  std::memcpy(&f, &v, sizeof f);
  return f;
}

// The send time of a relayed on-foot record from a bench bot (no axes, no
// surfing): velocity x holds its high bits, y its low 20, both plus one.
bool RelaySendTime(const Packet* p, std::uint64_t& us) {
  if (p->length < 30 || p->data[0] != PACKET_ONFOOT_SYNC) return false;
  constexpr std::uint32_t kVelocity = 8 + 8 + 1 + 1 + 16 + 96 + 32 + 8 + 8 + 8;
  if (!BitsAt(p->data, p->length, kVelocity, 1)) return false;
  const float hi = FloatAt(p->data, p->length, kVelocity + 1);
  if (!BitsAt(p->data, p->length, kVelocity + 33, 1)) return false;
  const float lo = FloatAt(p->data, p->length, kVelocity + 34);
  us = (static_cast<std::uint64_t>(hi - 1.0f) << 20) | static_cast<std::uint64_t>(lo - 1.0f);
  return true;
}

void SendRecord(BenchBot& b, std::uint64_t epoch) {
  OnFootSync r{};
  r.position = b.at;
  r.health = 100;
  const std::uint64_t t = NowUs() - epoch;
  r.velocity.x = static_cast<float>((t >> 20) + 1);
  r.velocity.y = static_cast<float>((t & 0xFFFFF) + 1);
  BitStream bs;
  bs.PutInt8(PACKET_ONFOOT_SYNC);
  bs.PutBytes(&r, sizeof r);
  b.peer->SendStream(bs, HIGH_PRIORITY, UNRELIABLE, 0);
}

struct Window {
  std::uint64_t epoch, start, end;  // NowUs
};

void BotThread(std::vector<BenchBot*> bots, const Options& o, const Window& w, std::atomic<bool>& stop, Tally& tally,
               const std::vector<int>& indexOfId) {
  const std::uint64_t period = 1000000 / static_cast<std::uint64_t>(o.rate);
  while (!stop.load()) {
    const std::uint64_t now = NowUs();
    for (BenchBot* b : bots) {
      while (Packet* p = b->peer->Receive()) {
        std::uint64_t sent = 0;
        if (RelaySendTime(p, sent)) {
          sent += w.epoch;
          if (sent >= w.start && sent < w.end) {
            ++tally.received;
            const std::uint64_t lat = (NowUs() - sent) / 10;
            tally.hist[std::min<std::uint64_t>(lat, kBuckets)]++;
          }
        }
        b->peer->DeallocatePacket(p);
      }
      if (now >= w.start && now < w.end && b->id >= 0) {
        if (b->nextSend == 0) b->nextSend = w.start + static_cast<std::uint64_t>(b->id * 7919 % 1000) * period / 1000;
        if (b->nextSend <= now && b->nextSend < w.end) {
          SendRecord(*b, w.epoch);
          tally.sentBy[static_cast<std::size_t>(indexOfId[static_cast<std::size_t>(b->id)])]++;
          // A thread that fell behind skips what it missed: a burst would
          // reach the server within one pass, which relays only the newest.
          b->nextSend += period;
          if (b->nextSend <= now) b->nextSend = now + period;
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
}

// Connects and joins every bot; each first reports its position once.
bool JoinAll(std::vector<BenchBot>& bots, std::uint16_t port, const std::vector<Vector3>& at) {
  std::vector<bool> joined(bots.size(), false);
  auto service = [&](std::size_t upto) {
    for (std::size_t i = 0; i < upto; ++i) {
      BenchBot& b = bots[i];
      while (Packet* p = b.peer->Receive()) {
        if (p->data[0] == ID_CONNECTION_ACCEPTED && !joined[i]) {
          BitStream bs;
          const std::string name = "bot" + std::to_string(i);
          bs.PutInt32(5522);
          bs.PutInt8(1);
          bs.PutInt8(static_cast<std::uint8_t>(name.size()));
          bs.PutBytes(name.data(), name.size());
          b.peer->SendRpc(RPC_Join, bs, HIGH_PRIORITY, RELIABLE, 0);
          joined[i] = true;
        }
        b.peer->DeallocatePacket(p);
      }
    }
  };
  // In waves: a kit may bound the handshakes one address has under way.
  constexpr std::size_t kWave = 16;
  for (std::size_t first = 0; first < bots.size(); first += kWave) {
    const std::size_t last = std::min(bots.size(), first + kWave);
    for (std::size_t i = first; i < last; ++i) {
      BenchBot& b = bots[i];
      b.peer = std::make_unique<ClientPeer>();
      b.at = at[i];
      BenchBot* self = &b;
      b.peer->RegisterRpc(RPC_InitGame, [self](RpcParams* p) {
        if (p->input && p->bitCount >= 40) self->id = p->input[4];
      });
      if (!b.peer->Connect("127.0.0.1", port, nullptr, 5000)) return false;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      service(last);
      bool all = true;
      for (std::size_t i = first; i < last; ++i) all = all && bots[i].id >= 0;
      if (all) break;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Place everyone before the window.
  for (int round = 0; round < 3; ++round) {
    for (BenchBot& b : bots) SendRecord(b, NowUs());
    for (int k = 0; k < 50; ++k) {
      for (BenchBot& b : bots) {
        while (Packet* p = b.peer->Receive()) b.peer->DeallocatePacket(p);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return true;
}

double Percentile(const std::vector<std::uint32_t>& hist, std::uint64_t total, double q) {
  const auto want = static_cast<std::uint64_t>(q * static_cast<double>(total));
  std::uint64_t acc = 0;
  for (std::size_t i = 0; i < hist.size(); ++i) {
    acc += hist[i];
    if (acc > want) return static_cast<double>(i) * 0.01 + 0.005;
  }
  return static_cast<double>(hist.size()) * 0.01;
}

struct Traffic {
  bool ok = false;
  double received = 0, predicted = 0, p50 = 0, p99 = 0;  // per second; ms
  std::uint64_t sent = 0, got = 0;                       // records in the window
};

// Runs the bots against a server on `port` for the window; returns the tally.
Traffic RunBots(const Case& c, const Options& o, std::uint16_t port, const std::function<void()>& atStart,
                const std::function<void()>& atEnd) {
  Traffic t;
  const std::vector<Vector3> at = Positions(c);
  std::vector<BenchBot> bots(static_cast<std::size_t>(c.bots));
  if (!JoinAll(bots, port, at)) {
    std::fprintf(stderr, "  not every bot joined\n");
    return t;
  }
  std::vector<int> indexOfId(256, 0);
  for (std::size_t i = 0; i < bots.size(); ++i) indexOfId[static_cast<std::size_t>(bots[i].id)] = static_cast<int>(i);
  const int threads = std::max(1, std::min(o.threads, c.bots));
  std::vector<std::vector<BenchBot*>> groups(static_cast<std::size_t>(threads));
  for (std::size_t i = 0; i < bots.size(); ++i) groups[i % static_cast<std::size_t>(threads)].push_back(&bots[i]);
  std::vector<Tally> tallies(static_cast<std::size_t>(threads));
  for (Tally& tl : tallies) tl.sentBy.assign(bots.size(), 0);
  Window w;
  w.epoch = NowUs();
  w.start = w.epoch + 300000;
  w.end = w.start + static_cast<std::uint64_t>(o.seconds) * 1000000;
  std::atomic<bool> stop{false};
  std::vector<std::thread> pool;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    pool.emplace_back(BotThread, groups[g], std::cref(o), std::cref(w), std::ref(stop), std::ref(tallies[g]),
                      std::cref(indexOfId));
  }
  while (NowUs() < w.start) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  atStart();
  while (NowUs() < w.end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  atEnd();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  for (std::thread& th : pool) th.join();
  for (BenchBot& b : bots) b.peer->Disconnect(0);

  Tally all;
  all.sentBy.assign(bots.size(), 0);
  for (const Tally& tl : tallies) {
    all.received += tl.received;
    for (int i = 0; i <= kBuckets; ++i) all.hist[static_cast<std::size_t>(i)] += tl.hist[static_cast<std::size_t>(i)];
    for (std::size_t i = 0; i < bots.size(); ++i) all.sentBy[i] += tl.sentBy[i];
  }
  double predicted = 0;
  for (std::size_t s = 0; s < bots.size(); ++s) {
    double share = 0;
    for (std::size_t r = 0; r < bots.size(); ++r) {
      if (r != s) share += Share(Distance(at[s], at[r]));
    }
    predicted += share * static_cast<double>(all.sentBy[s]);
  }
  t.ok = true;
  for (std::uint64_t n : all.sentBy) t.sent += n;
  t.got = all.received;
  t.received = static_cast<double>(all.received) / o.seconds;
  t.predicted = predicted / o.seconds;
  t.p50 = Percentile(all.hist, all.received, 0.50);
  t.p99 = Percentile(all.hist, all.received, 0.99);
  return t;
}

// ---- The real server process -------------------------------------------------

long ResidentKiB(pid_t pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return 0;
}

struct ServerRun {
  Traffic traffic;
  double cpu = 0;
  long rssKiB = 0, peakKiB = 0;
};

ServerRun RunServerCase(const Case& c, const Options& o) {
  ServerRun run;
  vurk::test::ServerProcess proc;
  proc.WriteConfig("maxplayers 200\n");
  if (!proc.Start() || !proc.WaitForStdout("Started Server")) {
    std::fprintf(stderr, "  server did not start\n");
    return run;
  }
  double cpu0 = 0;
  run.traffic = RunBots(
      c, o, static_cast<std::uint16_t>(proc.Port()), [&] { cpu0 = proc.CpuSeconds(); },
      [&] {
        run.cpu = (proc.CpuSeconds() - cpu0) / o.seconds;
        run.rssKiB = ResidentKiB(proc.Pid(), "VmRSS:");
        run.peakKiB = ResidentKiB(proc.Pid(), "VmHWM:");
      });
  return run;
}

// ---- The core in this process, for the pass time ----------------------------

struct PassTimes {
  double p50 = 0, p99 = 0, max = 0;
};

PassTimes RunInProcessCase(const Case& c, const Options& o) {
  PassTimes out;
  namespace fs = std::filesystem;
  std::string dir = (fs::temp_directory_path() / "vurk-relay-XXXXXX").string();
  if (!mkdtemp(dir.data())) return out;
  const fs::path old = fs::current_path();
  fs::current_path(dir);
  fs::create_directory("gamemodes");
  fs::copy_file(std::string(VURK_TEST_DATA) + "/game/empty.amx", "gamemodes/bench.amx");
  static Console console;
  static ServerCells cells;
  static bool registered = false;
  SetConsole(&console);
  if (!registered) {
    RegisterServerVariables(console, cells);
    registered = true;
  }
  SetLogSink([](void*, const char*) {}, nullptr);
  console.SetIntVariable("port", 0);
  console.SetStringVariable("bind", "127.0.0.1");
  console.SetStringVariable("gamemode0", "bench");
  console.SetIntVariable("maxplayers", 200);
  cells.announce = 0;
  GetScriptInstanceHooks().RegisterNatives = RegisterScriptNatives;
  NetGame* core = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(ServerMutex());
    // The core's start line would land in the table.
    std::fflush(stdout);
    const int saved = dup(1);
    if (FILE* null = std::fopen("/dev/null", "w")) {
      dup2(fileno(null), 1);
      std::fclose(null);
    }
    core = new NetGame();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    SetNetGame(core);
    InstallScriptLink();
    core->Init(true);
  }
  std::atomic<bool> stop{false}, measuring{false};
  std::vector<double> passes;
  passes.reserve(static_cast<std::size_t>(o.seconds) * 400);
  std::thread mainLoop([&] {
    while (!stop.load()) {
      {
        std::lock_guard<std::recursive_mutex> lock(ServerMutex());
        const auto t0 = Clock::now();
        core->Process();
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        if (measuring.load()) passes.push_back(us);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // The kit's counters show where records go missing: on the way in (the
  // bots' sends against the server's receipts) or on the way out.
  ConnectionStatistics before{}, after{};
  auto counters = [&](ConnectionStatistics& st) {
    std::lock_guard<std::recursive_mutex> lock(ServerMutex());
    st = core->GetRakServer()->GetConnectionStatistics(UNASSIGNED_PLAYER_ID);
  };
  const Traffic t = RunBots(
      c, o, core->GetRakServer()->GetLocalPort(),
      [&] {
        counters(before);
        measuring = true;
      },
      [&] {
        measuring = false;
        counters(after);
      });
  std::fprintf(stderr, "  %s in-process: bots sent %llu records, the server took in %u messages and sent %u; bots got %llu\n",
               c.name.c_str(), static_cast<unsigned long long>(t.sent), after.messagesReceived - before.messagesReceived,
               after.messagesSent - before.messagesSent, static_cast<unsigned long long>(t.got));
  stop = true;
  mainLoop.join();
  delete core;
  RemoveScriptLink();
  SetLogSink(nullptr, nullptr);
  fs::current_path(old);
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!passes.empty()) {
    std::sort(passes.begin(), passes.end());
    out.p50 = passes[passes.size() / 2];
    out.p99 = passes[std::min(passes.size() - 1, passes.size() * 99 / 100)];
    out.max = passes.back();
  }
  return out;
}

// ---- The plain kit relay -------------------------------------------------------

// The kit row of bench/netkit_relay for the same traffic: its CPU s per s.
double PlainKitCpu(const Case& c, const Options& o) {
  const std::string cmd = std::string(VURK_NETKIT_RELAY) + " --mode kit --clients " + std::to_string(c.bots) +
                          " --rate " + std::to_string(o.rate) + " --seconds " + std::to_string(o.seconds) +
                          " --threads " + std::to_string(o.threads) + " 2>/dev/null";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return 0;
  char line[512];
  double cpu = 0;
  while (std::fgets(line, sizeof line, f)) {
    // A row reads: case, server, delivered, p50, p99, CPU s per s, ...
    char load[32], name[16];
    double delivered, p50, p99, total;
    if (std::sscanf(line, "%31s %15s %lf%% %lf %lf %lf", load, name, &delivered, &p50, &p99, &total) == 6 &&
        std::strcmp(name, "kit") == 0) {
      cpu = total;
    }
  }
  pclose(f);
  return cpu;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const std::vector<Case> full = {{"50-near", 50, false}, {"100-near", 100, false}, {"200-near", 200, false},
                                  {"200-spread", 200, true}};
  const std::vector<Case> smoke = {{"8-near", 8, false}, {"8-spread", 8, true}};
  std::vector<std::string> names;
  for (const auto* set : {&full, &smoke}) {
    for (const Case& c : *set) names.push_back(c.name);
  }
  using namespace vurk::args;
  const Program program{
      "relay",
      {},
      {Int("--seconds", "S", "measured seconds per case (default {})", o.seconds, 1, kNoMax),
       Int("--rate", "R", "records per bot and second (default {})", o.rate, 1, 1000),
       Int("--threads", "T", "bot threads (default {})", o.threads, 1, kNoMax),
       Choice("--case", "only this case", o.only, names),
       Flag("--smoke", "the two 8-bot cases, 2 s each on 2 threads, without the plain kit relay", o.smoke)}};
  if (const auto status = Parse(program, argc, argv)) return *status;
  std::vector<Case> cases = full;
  if (o.smoke) {
    cases = smoke;
    o.seconds = 2;
    o.threads = 2;
  }
  std::printf("on-foot records at %d Hz per bot, %d s per case, %d bot threads\n", o.rate, o.seconds, o.threads);
  std::printf("%-11s %11s %11s %9s %8s %8s %8s %8s %8s %9s %9s %8s\n", "case", "recv/s", "predicted/s", "delivered",
              "p50 ms", "p99 ms", "cpu s/s", "kit s/s", "ratio", "rss MiB", "pass p50", "pass p99");
  int failures = 0;
  for (const Case& c : cases) {
    if (!o.only.empty() && o.only != c.name) continue;
    const ServerRun run = RunServerCase(c, o);
    const PassTimes pass = RunInProcessCase(c, o);
    const double kit = o.smoke ? 0.0 : PlainKitCpu(c, o);
    const double share = run.traffic.predicted > 0 ? run.traffic.received / run.traffic.predicted : 0;
    std::printf("%-11s %11.0f %11.0f %8.2f%% %8.2f %8.2f %8.3f %8.3f %8.2f %9.1f %7.0fus %7.0fus\n", c.name.c_str(),
                run.traffic.received, run.traffic.predicted, share * 100, run.traffic.p50, run.traffic.p99, run.cpu,
                kit, kit > 0 ? run.cpu / kit : 0.0, static_cast<double>(run.rssKiB) / 1024.0, pass.p50, pass.p99);
    std::fflush(stdout);
    if (!run.traffic.ok || run.traffic.received <= 0) ++failures;
  }
  return failures == 0 ? 0 : 1;
}
