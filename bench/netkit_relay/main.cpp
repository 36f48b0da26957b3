// Relay benchmark: N bots each send a 52-byte unreliable message at R Hz; the server
// relays every one to all other bots with one call naming the recipients, the way the game
// relays movement, or with --one-by-one one SendStream per recipient (the baseline shares
// one ENet packet among the recipients). Runs the kit's
// server peer and a plain ENet relay as the baseline, each in a child process so that its
// CPU time can be measured alone: the process total, its main thread and its busiest
// thread, from /proc, and the datagrams it sent. The bots speak the kit's wire format from
// netkit/PROTOCOL.md directly over ENet, so both servers face the same clients; "bot max"
// is the busiest bot thread's CPU share, which must stay well below 1 for the latencies to
// be the server's. Everything runs on loopback and stops by itself.
#include <enet/enet.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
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
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "netkit/netkit.h"
#include "tools/args/args.h"

namespace {

constexpr std::uint32_t kConnectRequest = 0x564B0002;  // the kit's connect: a cookie comes back
// A disconnect whose data has this bit set carries a cookie; BotThread passes the same value back
// as the connect data of its second attempt.
constexpr std::uint32_t kCookieBit = 0x80000000u;
constexpr std::size_t kMessageBytes = 52;
constexpr std::uint8_t kSyncId = 82;
constexpr std::uint8_t kBatch = 6;
constexpr std::uint8_t kUnreliableChannel = 1;  // ordering channel 0, unreliable
// A histogram has one slot more than this, so index 200000 collects whatever took 2 s or longer.
constexpr int kBuckets = 200000;                 // 10 us each, up to 2 s

struct Options {
  int clients = 200;
  int rate = 30;
  int seconds = 10;
  int threads = 8;
  int tickMs = 5;
  int runs = 1;
  // A negative value selects the benchmark; 0 and above makes main serve on that port instead.
  int servePort = -1;
  bool floor = false;
  bool oneByOne = false;
  std::string mode = "both";
  std::vector<std::pair<int, int>> cases;  // (clients, rate); empty: the one of --clients/--rate
};

std::uint64_t NowNs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// User plus system time of the whole process, threads that have already ended included. Control
// works with the difference between two readings, so what was spent on setup drops out.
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
  // The kernel reports utime and stime in clock ticks, so per-thread figures are coarser than the
  // microsecond fields CpuSeconds reads.
  const double tick = double(::sysconf(_SC_CLK_TCK));
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/task/") + e->d_name + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    // A thread can end between the directory read and this open; it is then left out of the list.
    if (f == nullptr) continue;
    char buf[1024];
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // Fields after the parenthesised name: state is field 3, utime 14, stime 15.
    const char* p = std::strrchr(buf, ')');
    // The search runs from the right because a thread name may itself contain a parenthesis. From
    // there p + 2 skips ") " and lands on field 3; eleven suppressed conversions pass fields 3 to
    // 13, so the two stored values are fields 14 and 15.
    if (p == nullptr) continue;
    unsigned long long utime = 0, stime = 0;
    // Suppressed conversions don't count towards the result of sscanf, hence 2.
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) == 2)
      out.emplace_back(std::atol(e->d_name), double(utime + stime) / tick);
  }
  ::closedir(dir);
  return out;
}

// Server side: measures CPU and datagrams between 'S' and 'E' from the parent, or, when
// serving alone (in < 0), from the start until endNs.
struct Control {
  int in = -1, out = -1;
  // Read only when in is negative; with a pipe the parent decides when the window ends.
  std::uint64_t endNs = 0;
  // Set by the server function once it is listening. It captures the server or host pointer, so it
  // must not be called after that object is destroyed; an empty function counts as zero datagrams.
  std::function<std::uint32_t()> datagrams;  // sent by the server so far
  double cpuAtStart = 0;
  std::uint32_t datagramsAtStart = 0;
  std::uint64_t startNs = 0;
  std::vector<std::pair<long, double>> threadsAtStart;
  bool measuring = false;
  // Ends the server loop, which tests it once per pass.
  bool done = false;
  double figures[4] = {0, 0, 0, 0};  // cpu s, main thread s, busiest thread s, datagrams, over the window

  // Takes the readings that End subtracts. The server has to be listening by then, or the datagram
  // counter is not yet installed.
  void Begin() {
    cpuAtStart = CpuSeconds();
    threadsAtStart = ThreadCpu();
    datagramsAtStart = datagrams ? datagrams() : 0;
    startNs = NowNs();
    measuring = true;
  }
  // Turns the readings into differences, hands them to the parent if there is a pipe, and stops
  // the server loop through done.
  void End() {
    double* f = figures;
    f[0] = CpuSeconds() - cpuAtStart;
    for (const auto& [tid, sec] : ThreadCpu()) {
      // A thread that started inside the window has no earlier reading, so its whole CPU time
      // counts.
      double before = 0;
      for (const auto& [t0, s0] : threadsAtStart)
        if (t0 == tid) before = s0;
      // On Linux the main thread's tid equals the process id.
      if (tid == ::getpid()) f[1] = sec - before;
      f[2] = std::max(f[2], sec - before);
    }
    // The subtraction happens in 32 unsigned bits before the conversion to double, so one wrap of
    // the counter does no harm: from 4294967290 to 10 gives 16.
    f[3] = datagrams ? double(datagrams() - datagramsAtStart) : 0;
    if (out >= 0) {
      [[maybe_unused]] ssize_t r = ::write(out, f, sizeof figures);
    }
    done = true;
  }
  // Called once per server pass and must not block, or it would hold up relaying. The window
  // therefore starts and ends at a pass boundary, not at the exact instant the parent writes its
  // byte.
  void Poll() {
    if (in < 0) {
      // When serving alone, the window opens on the first pass, after the server has started
      // listening.
      if (!measuring) Begin();
      if (NowNs() >= endNs) End();
      return;
    }
    pollfd p{in, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return;
    char c = 0;
    // End of file means the parent has closed its end or died. Treating it as 'E' lets the child
    // finish instead of serving forever.
    if (::read(in, &c, 1) != 1) c = 'E';
    if (c == 'S') Begin();
    else End();
  }
};

// Relays each sync message to the other connected players until ctl.done, sleeping tickMs between
// passes. That sleep is part of the latency the bots measure, since a message arriving during it
// waits for the next pass.
void RunKitServer(const Options& o, Control& ctl, std::uint16_t listenPort) {
  RakServerInterface* server = CreateServerPeer();
  if (!server->StartListening(static_cast<std::uint16_t>(o.clients), 0, 5, listenPort, "127.0.0.1")) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%u\n", listenPort);
    std::exit(1);
  }
  // The benchmark passes listenPort 0, so the port actually bound has to be asked for and sent to
  // the parent, which waits for these two bytes before starting its bots.
  const std::uint16_t port = server->GetLocalPort();
  if (ctl.out >= 0) {
    [[maybe_unused]] ssize_t r = ::write(ctl.out, &port, sizeof port);
  }
  ctl.datagrams = [server] { return server->GetConnectionStatistics(UNASSIGNED_PLAYER_ID).datagramsSent; };
  // Indexed by player index, which is taken to be below o.clients, the player limit given to
  // StartListening.
  std::vector<bool> connected(o.clients, false);
  std::vector<PlayerID> targets;
  BitStream relay;
  while (!ctl.done) {
    const std::uint64_t mark = server->ReceiveMark();
    while (Packet* p = server->Receive(mark)) {
      const std::uint8_t id = p->data[0];
      if (id == ID_NEW_INCOMING_CONNECTION) connected[p->playerIndex] = true;
      if (id == ID_DISCONNECTION_NOTIFICATION || id == ID_CONNECTION_LOST) connected[p->playerIndex] = false;
      if (id == kSyncId) {
        // The message is relayed byte for byte, leading id included, so the bots find the same 52
        // bytes and the sender's timestamp in it.
        relay.Reset();
        relay.PutBytes(p->data, p->length);
        targets.clear();
        // The sender is left out, which is why RunOne expects clients - 1 deliveries per message
        // sent.
        for (int j = 0; j < o.clients; ++j)
          if (connected[j] && j != p->playerIndex) {
            const PlayerID to = server->GetPlayerIDFromIndex(j);
            if (o.oneByOne) server->SendStream(relay, HIGH_PRIORITY, UNRELIABLE, 0, to, false);
            else targets.push_back(to);
          }
        // With oneByOne the list stays empty and this call is skipped, so a message never goes out
        // both ways.
        if (!targets.empty()) server->SendStreamTo(relay, HIGH_PRIORITY, UNRELIABLE, 0, targets.data(), targets.size());
      }
      server->DeallocatePacket(p);
    }
    ctl.Poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(o.tickMs));
  }
  // These counters span the server's whole life, connecting included, unlike the figures from
  // Control, which cover the window alone.
  const ConnectionStatistics st = server->GetConnectionStatistics(UNASSIGNED_PLAYER_ID);
  std::fprintf(stderr, "  kit counters: %u messages in, %u relayed, %u datagrams out, %u in, %u dropped (queue full)\n",
               st.messagesReceived, st.messagesSent, st.datagramsSent, st.datagramsReceived, st.droppedQueueFull);
  server->Disconnect(0);
  DestroyServerPeer(server);
}

// The baseline: the same relay rule on bare ENet, with no handshake above ENet's own and no
// batching of messages by this code.
void RunEnetServer(const Options& o, Control& ctl, std::uint16_t listenPort) {
  ENetAddress a{};
  enet_address_set_host_ip(&a, "127.0.0.1");
  a.port = listenPort;
  ENetHost* host = enet_host_create(&a, o.clients + 8, 16, 0, 0);
  if (host == nullptr) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%u\n", listenPort);
    std::exit(1);
  }
  ENetAddress bound{};
  // ENet gives the port in host byte order, so the parent can use the two bytes as they are, just
  // as with the kit server.
  enet_socket_get_address(host->socket, &bound);
  if (ctl.out >= 0) {
    [[maybe_unused]] ssize_t r = ::write(ctl.out, &bound.port, sizeof bound.port);
  }
  ctl.datagrams = [host] { return host->totalSentPackets; };
  std::vector<ENetPeer*> peers;
  ENetEvent ev;
  while (!ctl.done) {
    // The 1 ms wait for an event takes the place of the kit server's sleep. The cap of 4096 events
    // makes sure ctl.Poll gets its turn even when traffic never pauses.
    for (int n = 0; n < 4096 && enet_host_service(host, &ev, 1) > 0; ++n) {
      if (ev.type == ENET_EVENT_TYPE_CONNECT) peers.push_back(ev.peer);
      if (ev.type == ENET_EVENT_TYPE_DISCONNECT) std::erase(peers, ev.peer);
      if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
        // One packet, referenced by every recipient's send.
        ENetPacket* out = enet_packet_create(ev.packet->data, ev.packet->dataLength, ENET_PACKET_FLAG_UNSEQUENCED);
        for (ENetPeer* p : peers)
          if (p != ev.peer) enet_peer_send(p, kUnreliableChannel, out);
        // A count of zero means no peer took the packet, for example when the sender is alone;
        // ENet then never frees it, so it is destroyed here. Otherwise ENet frees it after the
        // last send that refers to it.
        if (out->referenceCount == 0) enet_packet_destroy(out);
        enet_packet_destroy(ev.packet);
      }
    }
    ctl.Poll();
  }
  std::fprintf(stderr, "  enet counters: %u datagrams out, %u in\n", host->totalSentPackets, host->totalReceivedPackets);
  enet_host_destroy(host);
}

// One simulated player with an ENet host, and so a UDP socket, of its own. The struct is copied
// freely and owns nothing by itself; RunOne creates the hosts and destroys them after the threads
// have ended.
struct Bot {
  ENetHost* host = nullptr;
  ENetPeer* peer = nullptr;
  std::uint64_t connectAt = 0;  // 0 until the bot starts connecting
  bool ready = false;
  // 0 means the bot's first send time has not been chosen yet.
  std::uint64_t nextSend = 0;
  std::uint32_t seq = 0;
};

// Each bot thread writes its own tally without locking; RunOne merges them after joining the
// threads.
struct Tally {
  std::vector<std::uint32_t> hist = std::vector<std::uint32_t>(kBuckets + 1, 0);
  std::uint64_t sent = 0, received = 0;
  // Negative means the reading has not been taken.
  double cpuStart = -1, cpuEnd = -1;  // this bot thread's CPU seconds at the window's ends
};

double ThreadCpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Drives one group of bots from a single thread: connect them, answer the server, send on schedule
// and record latencies. phase goes from 0 (connecting) to 1 (sending allowed) to 3 (stop), and
// first is the group's offset in the numbering of all bots.
void BotThread(const Options& o, bool kit, std::uint16_t port, std::vector<Bot>& bots, int first,
               std::atomic<int>& phase, std::uint64_t startNs, std::uint64_t endNs, Tally& tally) {
  ENetEvent ev;
  // Nanoseconds between two messages of one bot, for example 33333333 at 30 Hz.
  const std::uint64_t period = 1000000000ull / std::uint64_t(o.rate);
  std::uint8_t msg[kMessageBytes] = {};
  msg[0] = kSyncId;
  ENetAddress server{};
  enet_address_set_host_ip(&server, "127.0.0.1");
  server.port = port;
  std::size_t connecting = 0;  // bots join one after another, as players do, not in one burst
  int ph = 0;
  // Records one relayed message. Sender and receiver are threads of the same process, so both
  // timestamps come from one steady clock and their difference is the full trip through the
  // server.
  auto onMessage = [&](const std::uint8_t* data, std::size_t len) {
    if (len != kMessageBytes || data[0] != kSyncId || ph < 1) return;
    std::uint64_t ts;
    // Copied rather than read through a pointer, because a frame inside a batch can start at an
    // odd address.
    std::memcpy(&ts, data + 8, sizeof ts);
    // The send time decides, not the arrival time, so a late arrival still counts against the
    // message counted in sent.
    if (ts >= startNs && ts < endNs) {
      tally.received++;
      // Latency in units of 10 us: 7.3 ms is 7300000 ns and lands in bucket 730.
      const std::uint64_t us10 = (NowNs() - ts) / 10000;
      tally.hist[std::min<std::uint64_t>(us10, kBuckets)]++;
    }
  };
  for (;;) {
    ph = phase.load();
    if (ph == 3) break;
    const std::uint64_t now = NowNs();
    if (tally.cpuStart < 0 && now >= startNs) tally.cpuStart = ThreadCpuNow();
    if (tally.cpuEnd < 0 && now >= endNs) tally.cpuEnd = ThreadCpuNow();
    // The next bot starts once the previous one is ready or 200 ms have gone by, so one that
    // cannot connect delays the rest of its group but doesn't stop it. Each thread runs its own
    // such queue.
    if (connecting < bots.size() && (connecting == 0 || bots[connecting - 1].ready ||
                                     now - bots[connecting - 1].connectAt > 200000000ull)) {
      Bot& bot = bots[connecting++];
      bot.connectAt = now;
      bot.peer = enet_host_connect(bot.host, &server, 16, kit ? kConnectRequest : 0);
    }
    for (std::size_t b = 0; b < connecting; ++b) {
      Bot& bot = bots[b];
      while (enet_host_service(bot.host, &ev, 0) > 0) {
        // The kit answers the first connect with a disconnect that carries the cookie. This is a
        // step of the handshake, not a failure, and the bot's host has a single peer slot that the
        // second attempt reuses.
        if (ev.type == ENET_EVENT_TYPE_DISCONNECT && kit && (ev.data & kCookieBit) != 0) {
          bot.peer = enet_host_connect(bot.host, &server, 16, ev.data);  // again, with the cookie
        } else if (ev.type == ENET_EVENT_TYPE_CONNECT) {
          if (!kit) {
            bot.ready = true;
          } else {
            // With the kit, an ENet connection is not enough: the bot counts as ready only after
            // the reply to this hello arrives.
            const std::uint8_t hello[5] = {1, 2, 0, 0, 0};  // hello, version 2, no password
            enet_peer_send(bot.peer, 0, enet_packet_create(hello, sizeof hello, ENET_PACKET_FLAG_RELIABLE));
          }
        } else if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
          const ENetPacket* p = ev.packet;
          if (p->dataLength == 3 && p->data[0] == 2) bot.ready = true;  // accepted
          if (p->dataLength == 5 && p->data[0] == 4) {                   // ping: answer
            std::uint8_t pong[5];
            // The four bytes after the id go back unchanged; only the id differs.
            std::memcpy(pong, p->data, 5);
            pong[0] = 5;
            enet_peer_send(bot.peer, 1, enet_packet_create(pong, 5, ENET_PACKET_FLAG_UNSEQUENCED));
          }
          if (p->dataLength > 0 && p->data[0] == kBatch) {
            // Batch: u16 length and frame, repeated.
            for (std::size_t at = 1; at + 2 <= p->dataLength;) {
              const std::size_t n = p->data[at] | (p->data[at + 1] << 8);
              if (n > p->dataLength - at - 2) break;
              onMessage(p->data + at + 2, n);
              at += 2 + n;
            }
          } else {
            onMessage(p->data, p->dataLength);
          }
          enet_packet_destroy(ev.packet);
        }
      }
      if (ph == 1 && now >= startNs && now < endNs) {
        // Spreads the bots over one period so that they don't all send at once. Bot 1 at 30 Hz
        // gets 7919 % 1000 = 919 thousandths of 33.3 ms, so it first sends about 30.6 ms after
        // startNs.
        if (bot.nextSend == 0) bot.nextSend = startNs + (std::uint64_t(first + int(b)) * 7919 % 1000) * period / 1000;
        // Sends everything that has fallen due, so a late pass catches up and the average rate
        // holds.
        while (bot.nextSend <= now && bot.nextSend < endNs) {
          // Stamped at the real send time, not the scheduled one, so a bot thread running late
          // doesn't add its own delay to the latency.
          const std::uint64_t ts = NowNs();
          const std::uint16_t id = static_cast<std::uint16_t>(first + int(b));
          // Layout: id at byte 0, bot number at 2, sequence number at 4, send time at 8, the rest
          // zero. Host byte order will do, since the same process reads the time back.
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
      // Pushes queued messages out now; otherwise they would wait for the service call of the next
      // pass.
      enet_host_flush(bot.host);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// CPU seconds per second one thread spends sending `rate` datagrams a second of `size`
// bytes, round robin to `sockets` loopback sockets read by 8 threads, in 5 ms passes.
double FloorCpu(int sockets, double rate, std::size_t size, int seconds) {
  std::vector<int> fds;
  std::vector<sockaddr_in> to;
  for (int i = 0; i < sockets; ++i) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 in the zeroed address lets the kernel choose, and getsockname then fills in the port
    // to send to.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return -1;
    fds.push_back(fd);
    to.push_back(a);
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t)
    readers.emplace_back([&, t] {
      char buf[2048];
      while (!stop) {
        // Reader t drains sockets t, t + 8, t + 16 and so on, so no two readers share a socket.
        // Their CPU time stays out of the result, which counts the calling thread alone.
        for (int i = t; i < sockets; i += 8)
          while (::recv(fds[i], buf, sizeof buf, 0) > 0) {
          }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  const int out = ::socket(AF_INET, SOCK_DGRAM, 0);
  std::vector<std::uint8_t> bytes(size, 0x5a);
  const std::uint64_t start = NowNs();
  const double cpu0 = ThreadCpuNow();
  std::uint64_t sent = 0;
  int next = 0;
  while (NowNs() - start < std::uint64_t(seconds) * 1000000000ull) {
    // Pacing follows elapsed time, not a count of passes, so an overlong sleep is made up. At
    // 100000 datagrams a second, a 5 ms pass owes 500, sent in 8 calls of at most 64.
    const std::uint64_t due = std::uint64_t(double(NowNs() - start) / 1e9 * rate);
    while (sent < due) {
      mmsghdr m[64];
      iovec io[64];
      const unsigned n = static_cast<unsigned>(std::min<std::uint64_t>(64, due - sent));
      for (unsigned j = 0; j < n; ++j) {
        io[j] = iovec{bytes.data(), size};
        m[j] = mmsghdr{};
        m[j].msg_hdr.msg_iov = &io[j];
        m[j].msg_hdr.msg_iovlen = 1;
        m[j].msg_hdr.msg_name = &to[next];
        m[j].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        next = (next + 1) % sockets;
      }
      const int r = ::sendmmsg(out, m, n, 0);
      // A failed call is counted as sent so that the loop moves on instead of retrying the same
      // datagrams endlessly.
      sent += r > 0 ? unsigned(r) : n;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Divided by the time that really passed, because the last sleep can run past the requested
  // seconds.
  const double cpu = (ThreadCpuNow() - cpu0) / (double(NowNs() - start) / 1e9);
  stop = true;
  for (std::thread& t : readers) t.join();
  ::close(out);
  for (int fd : fds) ::close(fd);
  return cpu;
}

// CPU and datagram figures are per second of the window, latencies in milliseconds, delivered a
// fraction of 1. A run that fails early returns the defaults, with ok false.
struct Result {
  double delivered = 0, p50 = 0, p99 = 0, cpu = 0, cpuMain = 0, cpuBusiest = 0, datagrams = 0, botMax = 0;
  bool ok = false;
};

// Finds the first bucket at which the running count exceeds q * total. With 200 samples and q =
// 0.5 that is the bucket of the 101st smallest, and bucket 730 reads as 7.305 ms. Without samples
// the loop finds nothing and the top of the range, 2000.01 ms, comes back.
double Percentile(const std::vector<std::uint32_t>& hist, std::uint64_t total, double q) {
  const std::uint64_t want = static_cast<std::uint64_t>(q * double(total));
  std::uint64_t acc = 0;
  for (std::size_t i = 0; i < hist.size(); ++i) {
    acc += hist[i];
    if (acc > want) return double(i) * 0.01 + 0.005;  // bucket middle, in ms
  }
  return double(hist.size()) * 0.01;
}

void RunServer(const Options& o, bool kit, Control& ctl, std::uint16_t port) {
  enet_initialize();
  if (kit) RunKitServer(o, ctl, port);
  else RunEnetServer(o, ctl, port);
}

// Measures one server under one load: fork the server, learn its port, run the bots, mark the
// window through the pipe, then join and merge. The order matters, as each step relies on the one
// before it.
Result RunOne(const Options& o, bool kit) {
  int toChild[2], toParent[2];
  if (::pipe(toChild) != 0 || ::pipe(toParent) != 0) return {};
  // Forked before this run's bot threads exist; a child forked later could inherit a lock held by
  // a thread it doesn't have.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(toChild[1]);
    ::close(toParent[0]);
    Control ctl;
    ctl.in = toChild[0];
    ctl.out = toParent[1];
    RunServer(o, kit, ctl, 0);
    // Skips the normal exit work, so output still buffered by the parent at the fork isn't printed
    // a second time by the child.
    std::_Exit(0);
  }
  ::close(toChild[0]);
  ::close(toParent[1]);
  std::uint16_t port = 0;
  // Blocks until the server is listening. If the child ends first, the read comes up short and the
  // run yields an empty result.
  if (::read(toParent[0], &port, sizeof port) != sizeof port) return {};

  // No more threads than bots, so no group is empty.
  const int threads = std::max(1, std::min(o.threads, o.clients));
  std::vector<std::vector<Bot>> groups(threads);
  for (int i = 0; i < o.clients; ++i) {
    Bot b;
    b.host = enet_host_create(nullptr, 1, 16, 0, 0);
    // Dealt out in turn: 10 bots on 4 threads give groups of 3, 3, 2 and 2, whose first numbers
    // are 0, 3, 6 and 8.
    groups[i % threads].push_back(b);
  }
  std::atomic<int> phase{0};
  const std::uint64_t startNs = NowNs() + 3000000000ull;  // connect time
  const std::uint64_t endNs = startNs + std::uint64_t(o.seconds) * 1000000000ull;
  // Sized in full before the threads start, since each thread keeps a reference to its element.
  std::vector<Tally> tallies(threads);
  std::vector<std::thread> pool;
  int first = 0;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back(BotThread, std::cref(o), kit, port, std::ref(groups[t]), first, std::ref(phase), startNs,
                      endNs, std::ref(tallies[t]));
    first += int(groups[t].size());
  }
  // Wait for the connect window, measure, then give stragglers half a second.
  while (NowNs() < startNs - 100000000ull) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int ready = 0;
  // Released 100 ms early so that the threads have seen the phase by startNs; the time check in
  // BotThread still holds back the first message.
  phase = 1;
  while (NowNs() < startNs) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  [[maybe_unused]] ssize_t w = ::write(toChild[1], "S", 1);
  while (NowNs() < endNs) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  w = ::write(toChild[1], "E", 1);
  Result r;
  double f[4] = {0, 0, 0, 0};
  // Waits for the child's End, which writes the four figures in one go. If they don't arrive
  // whole, the server figures stay zero.
  if (::read(toParent[0], f, sizeof f) == sizeof f) {
    r.cpu = f[0] / o.seconds;
    r.cpuMain = f[1] / o.seconds;
    r.cpuBusiest = f[2] / o.seconds;
    r.datagrams = f[3] / o.seconds;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  phase = 3;
  // The bots' ready flags and the tallies are plain data, so they may be read only after this.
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
  // For example, 200 bots at 30 Hz for 10 s send 60000 messages, which should make 60000 * 199 =
  // 11940000 deliveries.
  const double expected = double(all.sent) * double(o.clients - 1);
  r.delivered = expected > 0 ? double(all.received) / expected : 0;
  r.p50 = Percentile(all.hist, all.received, 0.50);
  r.p99 = Percentile(all.hist, all.received, 0.99);
  r.ok = ready == o.clients;
  if (!r.ok) std::fprintf(stderr, "only %d of %d bots connected\n", ready, o.clients);
  return r;
}

// The first number in the file is the one-minute average; it shows whether other work on the
// machine may have disturbed a run. -1 means it could not be read.
double LoadAverage() {
  double load = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  return load;
}

// Splits at commas and reads each piece as CLIENTSxRATE, so "200x30,300x30" gives (200, 30) and
// (300, 30). An empty text or an empty piece between commas fails; a trailing comma is accepted.
// Ranges are checked by the caller.
bool ParseCases(const std::string& text, std::vector<std::pair<int, int>>& out) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    int n = 0, r = 0;
    if (std::sscanf(text.substr(pos, comma - pos).c_str(), "%dx%d", &n, &r) != 2) return false;
    out.emplace_back(n, r);
    pos = comma + 1;
  }
  return !out.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  using namespace vurk::args;
  Option casesOption{"--cases", "LIST",
                     "several loads in one run, e.g. 200x30,200x60,300x30 (overrides the two above)",
                     [&o](const char* v) {
                       std::vector<std::pair<int, int>> cases;
                       bool ok = ParseCases(v, cases);
                       // At least two clients, because a lone bot has nobody to relay to and
                       // nothing would be delivered.
                       for (const auto& [n, r] : cases) ok = ok && n >= 2 && n <= 1000 && r >= 1 && r <= 1000;
                       if (!ok) return std::string("is not a list of CLIENTSxRATE, each 2..1000 x 1..1000");
                       // Assigned only once the whole list has passed, so a bad list leaves the
                       // options untouched.
                       o.cases = cases;
                       return std::string();
                     }};
  const Program program{
      "netkit_relay",
      {"[options]"},
      {Int("--clients", "N", "bots (default {})", o.clients, 2, 1000),
       Int("--rate", "R", "messages per bot and second (default {})", o.rate, 1, 1000), casesOption,
       Int("--runs", "K", "repeat every case K times (default {})", o.runs, 1, 100),
       Int("--seconds", "S", "measured seconds per case (default {}); with --serve, how long to serve", o.seconds,
           1, 3600),
       Int("--threads", "T", "bot threads (default {})", o.threads, 1, kNoMax),
       Int("--tick", "MS", "the kit server's sleep between passes (default {})", o.tickMs, 0, kNoMax),
       Choice("--mode", "which servers run (default {})", o.mode, {"kit", "enet", "both"}),
       Int("--serve", "PORT",
           "only run the server (kit, or enet with --mode enet) on 127.0.0.1:PORT for --seconds, relaying for "
           "outside clients, then print its figures",
           o.servePort, 0, 65535),
       Flag("--floor",
            "after each case, what the datagrams alone cost: one thread sending them bare (sendmmsg, 1384 bytes) "
            "to as many loopback sockets, at the kit's rate and at the fewest datagrams that can carry the load",
            o.floor),
       Flag("--one-by-one",
            "the kit server relays with one SendStream per recipient instead of one SendStreamTo naming them all",
            o.oneByOne)}};
  if (const auto status = Parse(program, argc, argv)) return *status;
  // From here on the list has at least one entry, which the front() call and the loop below rely
  // on.
  if (o.cases.empty()) o.cases.emplace_back(o.clients, o.rate);

  if (o.servePort >= 0) {
    // Serve outside clients for a bounded time, then report what the server spent.
    const bool kit = o.mode != "enet";
    o.clients = o.cases.front().first;
    Control ctl;
    // ctl.in stays -1, so Poll goes by this deadline instead of a pipe.
    ctl.endNs = NowNs() + std::uint64_t(o.seconds) * 1000000000ull;
    std::printf("serving %s relay on 127.0.0.1:%d for %d s, at most %d clients\n", kit ? "kit" : "enet",
                o.servePort, o.seconds, o.clients);
    // Someone reading through a pipe should see this line before the server runs for o.seconds.
    std::fflush(stdout);
    RunServer(o, kit, ctl, static_cast<std::uint16_t>(o.servePort));
    std::printf("cpu %.3f s per s, main thread %.3f, busiest thread %.3f, %.0f datagrams per s\n",
                ctl.figures[0] / o.seconds, ctl.figures[1] / o.seconds, ctl.figures[2] / o.seconds,
                ctl.figures[3] / o.seconds);
    return 0;
  }

  enet_initialize();
  std::printf("%d s per case, 52-byte unreliable messages, kit server tick %d ms, %s, %d bot threads, load %.2f\n",
              o.seconds, o.tickMs, o.oneByOne ? "one send per recipient" : "one send naming the recipients",
              o.threads, LoadAverage());
  std::printf("%-10s %-6s %10s %8s %8s %10s %8s %8s %10s %8s\n", "case", "server", "delivered", "p50 ms", "p99 ms",
              "cpu s/s", "main", "busiest", "dgrams/s", "bot max");
  for (const auto& [n, rate] : o.cases) {
    Options c = o;
    c.clients = n;
    c.rate = rate;
    for (int run = 0; run < o.runs; ++run) {
      Result kitR, enetR;
      // The two servers run one after the other, so neither takes CPU time from the other.
      for (bool kit : {true, false}) {
        if ((kit && o.mode == "enet") || (!kit && o.mode == "kit")) continue;
        Result r = RunOne(c, kit);
        (kit ? kitR : enetR) = r;
        char label[32];
        std::snprintf(label, sizeof label, "%dx%d", n, rate);
        std::printf("%-10s %-6s %9.2f%% %8.2f %8.2f %10.3f %8.3f %8.3f %10.0f %8.3f%s%s\n", label, kit ? "kit" : "enet",
                    r.delivered * 100, r.p50, r.p99, r.cpu, r.cpuMain, r.cpuBusiest, r.datagrams, r.botMax,
                    r.ok ? "" : "  (not all bots connected)",
                    r.botMax > 0.8 ? "  (bot threads near saturation: raise --threads)" : "");
        std::fflush(stdout);
      }
      // A ratio needs both servers' figures; below 1 means the kit spent less CPU than the
      // baseline.
      if (o.mode == "both" && enetR.cpu > 0)
        std::printf("%-10s kit/enet cpu %.2f, delivered %.3f, load %.2f\n", "", kitR.cpu / enetR.cpu,
                    enetR.delivered > 0 ? kitR.delivered / enetR.delivered : 0.0, LoadAverage());
      // Needs a kit run, because the first floor is taken at the kit's own datagram rate.
      if (o.floor && o.mode != "enet") {
        // A batch holds (1372 - 1) / (2 + 52) = 25 relayed messages.
        const double fewest = double(n) * rate * (n - 1) / 25.0;
        // For 200 bots at 30 Hz the fewest come to 200 * 30 * 199 / 25 = 47760 datagrams a second.
        const double atKit = FloorCpu(n, kitR.datagrams, 1384, 3);
        const double atFewest = FloorCpu(n, fewest, 1384, 3);
        std::printf("%-10s floor: %.0f datagrams/s sent bare cost %.3f cpu s/s; the fewest that carry the load, "
                    "%.0f/s, cost %.3f\n",
                    "", kitR.datagrams, atKit, fewest, atFewest);
      }
    }
  }
  return 0;
}
