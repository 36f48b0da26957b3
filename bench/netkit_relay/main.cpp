// Relay benchmark: N bots each send a 52-byte unreliable message at R Hz; the server
// relays every one to all other bots, one send per recipient, the way the game relays
// movement (the baseline shares one ENet packet among the recipients, as the kit does
// for a stream sent to each recipient in turn). Runs the kit's server peer and a plain
// ENet relay as the baseline, each in a child process so that its CPU time can be measured
// alone: the process total, its main thread and its busiest other thread (the kit's update
// thread), from /proc. The bots speak the kit's wire format from netkit/PROTOCOL.md
// directly over ENet, so both servers face the same clients; "bot max" is the busiest bot
// thread's CPU share, which must stay well below 1 for the latencies to be the server's.
//
// netkit_relay [--clients N] [--rate R] [--seconds S] [--threads T] [--tick MS] [--mode kit|enet|both]
#include <enet/enet.h>
#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "netkit/netkit.h"

namespace {

constexpr std::uint32_t kConnectMagic = 0x564B0001;
constexpr std::size_t kMessageBytes = 52;
constexpr std::uint8_t kSyncId = 82;
constexpr std::uint8_t kUnreliableChannel = 1;  // ordering channel 0, unreliable
constexpr int kBuckets = 200000;                 // 10 us each, up to 2 s

struct Options {
  int clients = 200;
  int rate = 30;
  int seconds = 10;
  int threads = 8;
  int tickMs = 5;
  std::string mode = "both";
};

std::uint64_t NowNs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of each thread of this process, read from /proc (tid, seconds).
std::vector<std::pair<long, double>> ThreadCpu() {
  std::vector<std::pair<long, double>> out;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return out;
  const double tick = double(::sysconf(_SC_CLK_TCK));
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/task/") + e->d_name + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) continue;
    char buf[1024];
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // Fields after the parenthesised name: state is field 3, utime 14, stime 15.
    const char* p = std::strrchr(buf, ')');
    if (p == nullptr) continue;
    unsigned long long utime = 0, stime = 0;
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) == 2)
      out.emplace_back(std::atol(e->d_name), double(utime + stime) / tick);
  }
  ::closedir(dir);
  return out;
}

// Child side: waits for 'S', measures CPU until 'E', reports the process total and the
// busiest thread other than the main one (the kit's update thread).
struct Control {
  int in, out;
  double cpuAtStart = 0;
  std::vector<std::pair<long, double>> threadsAtStart;
  bool measuring = false;
  bool done = false;
  void Poll() {
    pollfd p{in, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return;
    char c = 0;
    if (::read(in, &c, 1) != 1) c = 'E';
    if (c == 'S') {
      cpuAtStart = CpuSeconds();
      threadsAtStart = ThreadCpu();
      measuring = true;
    } else {
      double cpu[3] = {CpuSeconds() - cpuAtStart, 0, 0};  // total, main thread, busiest other
      for (const auto& [tid, sec] : ThreadCpu()) {
        double before = 0;
        for (const auto& [t0, s0] : threadsAtStart)
          if (t0 == tid) before = s0;
        if (tid == ::getpid()) cpu[1] = sec - before;
        else cpu[2] = std::max(cpu[2], sec - before);
      }
      [[maybe_unused]] ssize_t r = ::write(out, cpu, sizeof cpu);
      done = true;
    }
  }
};

void RunKitServer(const Options& o, Control& ctl) {
  RakServerInterface* server = CreateServerPeer();
  if (!server->StartListening(static_cast<std::uint16_t>(o.clients), 0, 5, 0, "127.0.0.1")) std::exit(1);
  const std::uint16_t port = server->GetLocalPort();
  [[maybe_unused]] ssize_t r = ::write(ctl.out, &port, sizeof port);
  std::vector<bool> connected(o.clients, false);
  BitStream relay;
  while (!ctl.done) {
    const std::uint64_t mark = server->ReceiveMark();
    while (Packet* p = server->Receive(mark)) {
      const std::uint8_t id = p->data[0];
      if (id == ID_NEW_INCOMING_CONNECTION) connected[p->playerIndex] = true;
      if (id == ID_DISCONNECTION_NOTIFICATION || id == ID_CONNECTION_LOST) connected[p->playerIndex] = false;
      if (id == kSyncId) {
        relay.Reset();
        relay.PutBytes(p->data, p->length);
        for (int j = 0; j < o.clients; ++j)
          if (connected[j] && j != p->playerIndex)
            server->SendStream(relay, HIGH_PRIORITY, UNRELIABLE, 0, server->GetPlayerIDFromIndex(j), false);
      }
      server->DeallocatePacket(p);
    }
    ctl.Poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(o.tickMs));
  }
  const ConnectionStatistics st = server->GetConnectionStatistics(UNASSIGNED_PLAYER_ID);
  std::fprintf(stderr, "  kit counters: %u messages in, %u relayed, %u datagrams out, %u in, %u dropped (queue full)\n",
               st.messagesReceived, st.messagesSent, st.datagramsSent, st.datagramsReceived, st.droppedQueueFull);
  server->Disconnect(0);
  DestroyServerPeer(server);
}

void RunEnetServer(const Options& o, Control& ctl) {
  ENetAddress a{};
  enet_address_set_host_ip(&a, "127.0.0.1");
  a.port = 0;
  ENetHost* host = enet_host_create(&a, o.clients + 8, 16, 0, 0);
  if (host == nullptr) std::exit(1);
  ENetAddress bound{};
  enet_socket_get_address(host->socket, &bound);
  [[maybe_unused]] ssize_t r = ::write(ctl.out, &bound.port, sizeof bound.port);
  std::vector<ENetPeer*> peers;
  ENetEvent ev;
  while (!ctl.done) {
    for (int n = 0; n < 4096 && enet_host_service(host, &ev, 1) > 0; ++n) {
      if (ev.type == ENET_EVENT_TYPE_CONNECT) peers.push_back(ev.peer);
      if (ev.type == ENET_EVENT_TYPE_DISCONNECT) std::erase(peers, ev.peer);
      if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
        // One packet, referenced by every recipient's send.
        ENetPacket* out = enet_packet_create(ev.packet->data, ev.packet->dataLength, ENET_PACKET_FLAG_UNSEQUENCED);
        for (ENetPeer* p : peers)
          if (p != ev.peer) enet_peer_send(p, kUnreliableChannel, out);
        if (out->referenceCount == 0) enet_packet_destroy(out);
        enet_packet_destroy(ev.packet);
      }
    }
    ctl.Poll();
  }
  std::fprintf(stderr, "  enet counters: %u datagrams out, %u in\n", host->totalSentPackets, host->totalReceivedPackets);
  enet_host_destroy(host);
}

struct Bot {
  ENetHost* host = nullptr;
  ENetPeer* peer = nullptr;
  bool ready = false;
  std::uint64_t nextSend = 0;
  std::uint32_t seq = 0;
};

struct Tally {
  std::vector<std::uint32_t> hist = std::vector<std::uint32_t>(kBuckets + 1, 0);
  std::uint64_t sent = 0, received = 0;
  double cpuStart = -1, cpuEnd = -1;  // this bot thread's CPU seconds at the window's ends
};

double ThreadCpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void BotThread(const Options& o, bool kit, std::vector<Bot>& bots, int first, std::atomic<int>& phase,
               std::uint64_t startNs, std::uint64_t endNs, Tally& tally) {
  ENetEvent ev;
  const std::uint64_t period = 1000000000ull / std::uint64_t(o.rate);
  std::uint8_t msg[kMessageBytes] = {};
  msg[0] = kSyncId;
  for (;;) {
    const int ph = phase.load();
    if (ph == 3) break;
    const std::uint64_t now = NowNs();
    if (tally.cpuStart < 0 && now >= startNs) tally.cpuStart = ThreadCpuNow();
    if (tally.cpuEnd < 0 && now >= endNs) tally.cpuEnd = ThreadCpuNow();
    for (std::size_t b = 0; b < bots.size(); ++b) {
      Bot& bot = bots[b];
      while (enet_host_service(bot.host, &ev, 0) > 0) {
        if (ev.type == ENET_EVENT_TYPE_CONNECT) {
          if (!kit) {
            bot.ready = true;
          } else {
            const std::uint8_t hello[5] = {1, 1, 0, 0, 0};  // hello, version 1, no password
            enet_peer_send(bot.peer, 0, enet_packet_create(hello, sizeof hello, ENET_PACKET_FLAG_RELIABLE));
          }
        } else if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
          const ENetPacket* p = ev.packet;
          if (p->dataLength == 3 && p->data[0] == 2) bot.ready = true;  // accepted
          if (p->dataLength == 5 && p->data[0] == 4) {                   // ping: answer
            std::uint8_t pong[5];
            std::memcpy(pong, p->data, 5);
            pong[0] = 5;
            enet_peer_send(bot.peer, 1, enet_packet_create(pong, 5, ENET_PACKET_FLAG_UNSEQUENCED));
          }
          if (p->dataLength == kMessageBytes && p->data[0] == kSyncId && ph >= 1) {
            std::uint64_t ts;
            std::memcpy(&ts, p->data + 8, sizeof ts);
            if (ts >= startNs && ts < endNs) {
              tally.received++;
              const std::uint64_t us10 = (NowNs() - ts) / 10000;
              tally.hist[std::min<std::uint64_t>(us10, kBuckets)]++;
            }
          }
          enet_packet_destroy(ev.packet);
        }
      }
      if (ph == 1 && now >= startNs && now < endNs) {
        if (bot.nextSend == 0) bot.nextSend = startNs + (std::uint64_t(first + int(b)) * 7919 % 1000) * period / 1000;
        while (bot.nextSend <= now && bot.nextSend < endNs) {
          const std::uint64_t ts = NowNs();
          const std::uint16_t id = static_cast<std::uint16_t>(first + int(b));
          std::memcpy(msg + 2, &id, 2);
          std::memcpy(msg + 4, &bot.seq, 4);
          std::memcpy(msg + 8, &ts, 8);
          ++bot.seq;
          enet_peer_send(bot.peer, kUnreliableChannel,
                         enet_packet_create(msg, sizeof msg, ENET_PACKET_FLAG_UNSEQUENCED));
          tally.sent++;
          bot.nextSend += period;
        }
      }
      enet_host_flush(bot.host);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

struct Result {
  double delivered = 0, p50 = 0, p99 = 0, cpu = 0, cpuMain = 0, cpuOther = 0, botMax = 0;
  bool ok = false;
};

double Percentile(const std::vector<std::uint32_t>& hist, std::uint64_t total, double q) {
  const std::uint64_t want = static_cast<std::uint64_t>(q * double(total));
  std::uint64_t acc = 0;
  for (std::size_t i = 0; i < hist.size(); ++i) {
    acc += hist[i];
    if (acc > want) return double(i) * 0.01 + 0.005;  // bucket middle, in ms
  }
  return double(hist.size()) * 0.01;
}

Result RunOne(const Options& o, bool kit) {
  int toChild[2], toParent[2];
  if (::pipe(toChild) != 0 || ::pipe(toParent) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(toChild[1]);
    ::close(toParent[0]);
    enet_initialize();
    Control ctl{toChild[0], toParent[1], 0, {}, false, false};
    if (kit) RunKitServer(o, ctl);
    else RunEnetServer(o, ctl);
    std::_Exit(0);
  }
  ::close(toChild[0]);
  ::close(toParent[1]);
  std::uint16_t port = 0;
  if (::read(toParent[0], &port, sizeof port) != sizeof port) return {};

  std::vector<Bot> bots(o.clients);
  ENetAddress a{};
  enet_address_set_host_ip(&a, "127.0.0.1");
  a.port = port;
  for (Bot& b : bots) {
    b.host = enet_host_create(nullptr, 1, 16, 0, 0);
    b.peer = enet_host_connect(b.host, &a, 16, kit ? kConnectMagic : 0);
  }
  const int threads = std::max(1, std::min(o.threads, o.clients));
  std::vector<std::vector<Bot>> groups(threads);
  for (int i = 0; i < o.clients; ++i) groups[i % threads].push_back(bots[i]);
  std::vector<int> firsts(threads, 0);
  std::atomic<int> phase{0};
  const std::uint64_t startNs = NowNs() + 3000000000ull;  // connect time
  const std::uint64_t endNs = startNs + std::uint64_t(o.seconds) * 1000000000ull;
  std::vector<Tally> tallies(threads);
  std::vector<std::thread> pool;
  int first = 0;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back(BotThread, std::cref(o), kit, std::ref(groups[t]), first, std::ref(phase), startNs, endNs,
                      std::ref(tallies[t]));
    first += int(groups[t].size());
  }
  // Wait for the connect window, measure, then give stragglers half a second.
  while (NowNs() < startNs - 100000000ull) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int ready = 0;
  phase = 1;
  while (NowNs() < startNs) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  [[maybe_unused]] ssize_t w = ::write(toChild[1], "S", 1);
  while (NowNs() < endNs) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  w = ::write(toChild[1], "E", 1);
  Result r;
  double cpu[3] = {0, 0, 0};
  if (::read(toParent[0], cpu, sizeof cpu) == sizeof cpu) {
    r.cpu = cpu[0] / o.seconds;
    r.cpuMain = cpu[1] / o.seconds;
    r.cpuOther = cpu[2] / o.seconds;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  phase = 3;
  for (std::thread& t : pool) t.join();
  for (auto& g : groups)
    for (Bot& b : g) {
      ready += b.ready;
      enet_host_destroy(b.host);
    }
  ::waitpid(pid, nullptr, 0);

  ::close(toChild[1]);
  ::close(toParent[0]);

  Tally all;
  for (Tally& t : tallies) {
    if (t.cpuStart >= 0 && t.cpuEnd >= t.cpuStart) r.botMax = std::max(r.botMax, (t.cpuEnd - t.cpuStart) / o.seconds);
    all.sent += t.sent;
    all.received += t.received;
    for (int i = 0; i <= kBuckets; ++i) all.hist[i] += t.hist[i];
  }
  const double expected = double(all.sent) * double(o.clients - 1);
  r.delivered = expected > 0 ? double(all.received) / expected : 0;
  r.p50 = Percentile(all.hist, all.received, 0.50);
  r.p99 = Percentile(all.hist, all.received, 0.99);
  r.ok = ready == o.clients;
  if (!r.ok) std::fprintf(stderr, "only %d of %d bots connected\n", ready, o.clients);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--clients") o.clients = std::atoi(v);
    else if (k == "--rate") o.rate = std::atoi(v);
    else if (k == "--seconds") o.seconds = std::atoi(v);
    else if (k == "--threads") o.threads = std::atoi(v);
    else if (k == "--tick") o.tickMs = std::atoi(v);
    else if (k == "--mode") o.mode = v;
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (o.clients < 2 || o.clients > 1000 || o.rate < 1 || o.rate > 1000 || o.seconds < 1 || o.tickMs < 0) {
    std::fprintf(stderr, "bad options\n");
    return 2;
  }
  enet_initialize();
  std::printf("N=%d clients, R=%d Hz, %d s, 52-byte unreliable messages, server tick %d ms (kit)\n", o.clients,
              o.rate, o.seconds, o.tickMs);
  std::printf("%-6s %10s %9s %9s %14s %9s %9s %9s\n", "server", "delivered", "p50 ms", "p99 ms", "cpu s per s",
              "main th", "busiest", "bot max");
  Result kitR, enetR;
  for (bool kit : {true, false}) {
    if ((kit && o.mode == "enet") || (!kit && o.mode == "kit")) continue;
    Result r = RunOne(o, kit);
    (kit ? kitR : enetR) = r;
    std::printf("%-6s %9.2f%% %9.2f %9.2f %14.3f %9.3f %9.3f %9.3f%s%s\n", kit ? "kit" : "enet", r.delivered * 100,
                r.p50, r.p99, r.cpu, r.cpuMain, r.cpuOther, r.botMax, r.ok ? "" : "  (not all bots connected)",
                r.botMax > 0.8 ? "  (bot threads near saturation: raise --threads)" : "");
    std::fflush(stdout);
  }
  if (o.mode == "both" && enetR.cpu > 0)
    std::printf("kit/enet cpu ratio %.2f, delivered ratio %.3f\n", kitR.cpu / enetR.cpu,
                enetR.delivered > 0 ? kitR.delivered / enetR.delivered : 0.0);
  return 0;
}
