// Flood benchmark: the real server process (maxplayers 200) with a few joined players
// relaying on-foot records to each other, under each flood in turn, all over loopback
// with the flooders on 127.0.0.2 .. 127.0.0.254:
//  - forged connects: ENet connect datagrams with fresh connect ids and the kit's connect
//    data (or made-up cookies), from sockets that never read what comes back;
//  - half-open: 16 connections from each address that complete the ENet handshake and
//    never say hello, each renewed as soon as it is dropped;
//  - cookies: connects that carry their address's good cookie and never say hello, at a
//    given rate from 253 addresses or from 1,000 (127.0.10.1 .. 127.0.13.232);
//  - queries: one source sending 'd' as fast as asked, and 'd' from every address at once.
// Per phase: a new player's kit accept and game join from 127.0.0.1 (5 tries), the share
// of relayed records the joined players received, and the server's CPU in cores; for
// the query phases the replies the flooders got and a browser's 'i' answers at 127.0.1.1.
// The "far" phases put the newcomer behind a delay proxy (tools/udpproxy), a given round
// trip away, on a quiet server and under the cookie floods. The "turn" phase sends 3
// newcomers 700 ms away, each timed so that its cookie request and ENet's resend of it
// reach the server on either side of a turn of the cookie clock, while 2,000 addresses
// (127.1.0.1 on) ask for cookies 20,000 times a second (tools/connectflood).
//
// The command line: the table in main (bench_floods --help), its phases in kPhases.
#include <arpa/inet.h>
#include <enet/enet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "game/messages.h"
#include "netkit/cookie.h"
#include "tests/support/server_process.h"
#include "tools/bot/bot.h"
#include "tools/args/args.h"
#include "tools/connectflood/connectflood.h"
#include "tools/query/query_client.h"
#include "tools/udpproxy/udpproxy.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string server;
  int seconds = 10;
  int rate = 15000;
  std::string phase;
  bool legacy = false;
  int players = 60;   // joined, idle
  int relaying = 4;   // of them, sending on-foot records at one spot
};

constexpr int kFirstFlooder = 2, kLastFlooder = 254;
constexpr std::uint32_t kRequest = connectflood::kRequest, kVersion1 = 0x564B0001;
using connectflood::ConnectDatagram;

double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

std::string Ip(int last) { return "127.0.0." + std::to_string(last); }

int BoundSocket(const std::string& ip) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// ---- Joined players ---------------------------------------------------------------

struct Players {
  std::vector<std::unique_ptr<vurk::bot::Bot>> bots;
  std::atomic<bool> stop{false}, paused{false};
  std::atomic<long> sent{0}, relayed{0};
  std::thread thread;

  // Both counts with nothing in flight: sending stops until the relays have arrived.
  std::pair<long, long> Counts() {
    paused = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::pair<long, long> c{sent.load(), relayed.load()};
    paused = false;
    return c;
  }

  bool Join(std::uint16_t port, const Options& o) {
    for (int i = 0; i < o.players; ++i) {
      auto bot = std::make_unique<vurk::bot::Bot>();
      if (!bot->Connect("127.0.0.1", port)) return false;
      char name[24];
      std::snprintf(name, sizeof name, "player_%09d", i);
      const auto answer = bot->JoinAndWait(name);
      if (!answer || answer->rpc != RPC_InitGame) return false;
      bot->onFoot.position = {100.0f, 100.0f, 10.0f};
      bots.push_back(std::move(bot));
    }
    thread = std::thread([this, o] {
      auto nextSync = Clock::now();
      while (!stop) {
        const bool due = Clock::now() >= nextSync;
        if (due) nextSync += std::chrono::milliseconds(33);
        for (std::size_t i = 0; i < bots.size(); ++i) {
          if (due && int(i) < o.relaying && !paused) {
            bots[i]->SendOnFootSync(bots[i]->onFoot);
            sent++;
          }
          bots[i]->Poll(0);
          long got = 0;
          for (const auto& e : bots[i]->Pending()) {
            got += e.kind == vurk::bot::Event::Kind::kMessage && e.messageId == PACKET_ONFOOT_SYNC;
          }
          if (int(i) < o.relaying) relayed += got;
          bots[i]->ClearEvents();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    return true;
  }
  ~Players() {
    stop = true;
    if (thread.joinable()) thread.join();
    for (auto& b : bots) b->Disconnect();
  }
};

// ---- Floods -----------------------------------------------------------------------

// `rate` connect datagrams a second, round the flooding addresses, until stopped.
void ForgedConnects(std::uint16_t port, int rate, bool legacy, std::atomic<bool>& stop, std::atomic<long>& count) {
  std::vector<int> fds;
  for (int k = kFirstFlooder; k <= kLastFlooder; ++k) {
    const int fd = BoundSocket(Ip(k));
    if (fd < 0) continue;
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);  // nothing is read: a forged source hears nothing
    fds.push_back(fd);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  std::mt19937 rng(99);
  const auto start = Clock::now();
  long n = 0;
  std::size_t next = 0;
  while (!stop) {
    const long due = static_cast<long>(Ms(start, Clock::now()) * rate / 1000.0);
    for (; n < due; ++n) {
      const std::uint32_t data = legacy ? kVersion1 : (n % 2 ? kRequest : (0x80000000u | rng()));
      const std::vector<std::uint8_t> d = ConnectDatagram(rng(), data);
      ::sendto(fds[next], d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      next = (next + 1) % fds.size();
    }
    count = n;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  for (int fd : fds) ::close(fd);
}

// Per address, `each` connections that complete the ENet handshake and never say hello;
// whatever is dropped is connected again at once, with the cookie the address has.
void HalfOpenFlood(std::uint16_t port, int each, bool legacy, int first, int last, std::atomic<bool>& stop,
                   std::atomic<long>& renewals, std::atomic<long>& open) {
  struct Flooder {
    ENetHost* host;
    std::uint32_t cookie = 0;
    int connected = 0;
  };
  ENetAddress server{};
  enet_address_set_host_ip(&server, "127.0.0.1");
  server.port = port;
  std::vector<Flooder> flooders;
  for (int k = first; k <= last; ++k) {
    ENetAddress a{};
    enet_address_set_host_ip(&a, Ip(k).c_str());
    ENetHost* h = enet_host_create(&a, std::size_t(each), 16, 0, 0);
    if (h == nullptr) continue;
    flooders.push_back({h});
    for (int i = 0; i < each; ++i) enet_host_connect(h, &server, 16, legacy ? kVersion1 : kRequest);
  }
  while (!stop) {
    int connected = 0;
    for (Flooder& f : flooders) {
      ENetEvent ev;
      while (enet_host_service(f.host, &ev, 0) > 0) {
        if (ev.type == ENET_EVENT_TYPE_CONNECT) {
          ++f.connected;
        } else if (ev.type == ENET_EVENT_TYPE_DISCONNECT) {
          if (ev.data & 0x80000000u) {
            f.cookie = ev.data;
          } else {
            if (ev.peer->data == nullptr && f.connected > 0) --f.connected;
            ++renewals;
          }
          enet_host_connect(f.host, &server, 16, legacy ? kVersion1 : f.cookie ? f.cookie : kRequest);
        } else if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
          enet_packet_destroy(ev.packet);
        }
      }
      connected += f.connected;
    }
    open.store(connected);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (Flooder& f : flooders) enet_host_destroy(f.host);
}

// The server's stateless answer to a connect: the data of an ENet disconnect, 10 bytes.
std::uint32_t AnswerData(const std::uint8_t* d, ssize_t n) {
  if (n != 10 || (d[2] & ENET_PROTOCOL_COMMAND_MASK) != ENET_PROTOCOL_COMMAND_DISCONNECT) return 0;
  return std::uint32_t(d[6]) << 24 | std::uint32_t(d[7]) << 16 | std::uint32_t(d[8]) << 8 | d[9];
}

// Connects that carry their address's good cookie, with fresh connect ids, `rate` a second
// round the addresses; each costs the server an ENet peer that never says hello. Every 5 s
// each address asks for its cookie again, so that the cookies stay good.
void CookieFlood(std::uint16_t port, const std::vector<std::string>& ips, int rate, std::atomic<bool>& stop,
                 std::atomic<long>& count) {
  struct Flooder {
    int fd;
    std::uint32_t cookie = 0;
  };
  std::vector<Flooder> flooders;
  for (const std::string& ip : ips) {
    const int fd = BoundSocket(ip);
    if (fd < 0) continue;
    flooders.push_back({fd});
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  std::mt19937 rng(7);
  std::uint8_t buf[2048];
  auto refresh = [&] {
    for (Flooder& f : flooders) {
      while (::recv(f.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
      }
      const std::vector<std::uint8_t> d = ConnectDatagram(rng(), kRequest);
      ::sendto(f.fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    const auto until = Clock::now() + std::chrono::milliseconds(300);
    std::size_t have = 0;
    while (have < flooders.size() && Clock::now() < until) {
      have = 0;
      for (Flooder& f : flooders) {
        ssize_t n;
        while ((n = ::recv(f.fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
          if (const std::uint32_t c = AnswerData(buf, n); c & 0x80000000u) f.cookie = c;
        have += f.cookie != 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  refresh();
  auto start = Clock::now();
  auto nextRefresh = start + std::chrono::seconds(5);
  long n = 0, sent = 0;
  std::size_t next = 0;
  while (!stop) {
    if (Clock::now() >= nextRefresh) {
      refresh();
      nextRefresh = Clock::now() + std::chrono::seconds(5);
      start = Clock::now();  // the refresh's pause is not made up for
      n = 0;
    }
    const long due = static_cast<long>(Ms(start, Clock::now()) * rate / 1000.0);
    for (; n < due; ++n, ++sent) {
      Flooder& f = flooders[next];
      next = (next + 1) % flooders.size();
      if (f.cookie == 0) continue;
      const std::vector<std::uint8_t> d = ConnectDatagram(rng(), f.cookie);
      ::sendto(f.fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    count = sent;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  for (const Flooder& f : flooders) ::close(f.fd);
}

std::vector<std::string> FlooderIps(int addresses) {
  std::vector<std::string> ips;
  if (addresses <= kLastFlooder - kFirstFlooder + 1) {
    for (int k = kFirstFlooder; k < kFirstFlooder + addresses; ++k) ips.push_back(Ip(k));
    return ips;
  }
  for (int i = 0; i < addresses; ++i)
    ips.push_back("127.0." + std::to_string(10 + i / 250) + "." + std::to_string(1 + i % 250));
  return ips;
}

// ---- Measures ---------------------------------------------------------------------

struct JoinTry {
  double acceptMs = -1, joinMs = -1;
};

// A newcomer joins, `rttMs` away behind a delay proxy (0: straight over loopback).
JoinTry TryJoin(std::uint16_t port, unsigned rttMs = 0) {
  // Names are never reused: a newcomer of an earlier phase may not have left yet.
  static int joins = 0;
  const int n = joins++;
  JoinTry t;
  std::unique_ptr<udpproxy::Proxy> proxy;
  if (rttMs > 0) {
    udpproxy::Faults delay;
    delay.delayMs = rttMs / 2;  // each way
    proxy = std::make_unique<udpproxy::Proxy>(port, delay, std::uint32_t(n + 1));
    if (!proxy->Start()) return t;
    port = proxy->Port();
  }
  vurk::bot::Bot bot;
  const auto t0 = Clock::now();
  const unsigned wait = 5000 + 3 * rttMs;
  if (!bot.Connect("127.0.0.1", port, nullptr, wait)) return t;
  t.acceptMs = Ms(t0, Clock::now());
  const auto answer = bot.JoinAndWait("newcomer" + std::to_string(n), vurk::bot::kClientVersion, 1, wait);
  if (answer && answer->rpc == RPC_InitGame) t.joinMs = Ms(t0, Clock::now());
  bot.Disconnect();
  // The goodbye is still on its way through the proxy.
  if (proxy) std::this_thread::sleep_for(std::chrono::milliseconds(rttMs));
  return t;
}

void Report(const char* name, const std::vector<JoinTry>& tries, double cpu, long sent, long relayed, int relaying,
            const std::string& extra) {
  int joined = 0;
  for (const JoinTry& t : tries) joined += t.joinMs >= 0;
  std::printf("%-22s cpu %5.2f cores  relayed %6.2f %%  joined %d/%zu (accept/join ms):", name, cpu,
              sent > 0 ? 100.0 * double(relayed) / double(sent * (relaying - 1)) : 0.0, joined, tries.size());
  for (const JoinTry& t : tries) {
    if (t.joinMs < 0) std::printf(t.acceptMs < 0 ? "  fail" : "  %.0f/fail", t.acceptMs);
    else std::printf("  %.0f/%.0f", t.acceptMs, t.joinMs);
  }
  std::printf("%s\n", extra.c_str());
  std::fflush(stdout);
}

// When the i-th newcomer of a phase that began at t0 sets out.
using Schedule = std::function<Clock::time_point(Clock::time_point t0, int i)>;

// Runs `flood` for the phase while a newcomer tries to join every 2 s (for 10 s), `rttMs`
// away; or `tries` newcomers set out as `when` says, the phase lasting until they are done.
void ConnectPhase(const char* name, vurk::test::ServerProcess& proc, Players& players, const Options& o,
                  const std::function<std::string(std::atomic<bool>&)>& flood, unsigned rttMs = 0, int tries = 5,
                  const Schedule& when = nullptr) {
  const auto port = static_cast<std::uint16_t>(proc.Port());
  std::atomic<bool> stop{false};
  std::string extra;
  std::thread flooder;
  if (flood) flooder = std::thread([&] { extra = flood(stop); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let it build up
  const auto [sent0, relayed0] = players.Counts();
  const double cpu0 = proc.CpuSeconds();
  const auto t0 = Clock::now();
  std::vector<JoinTry> joins;
  const int total = o.seconds * 1000;
  for (int i = 0; i < tries; ++i) {
    std::this_thread::sleep_until(when ? when(t0, i) : t0 + std::chrono::milliseconds(total * (2 * i + 1) / 10));
    joins.push_back(TryJoin(port, rttMs));
  }
  if (!when) std::this_thread::sleep_until(std::max(Clock::now(), t0 + std::chrono::milliseconds(total)));
  const double cpu = (proc.CpuSeconds() - cpu0) / (Ms(t0, Clock::now()) / 1000.0);
  const auto [sent1, relayed1] = players.Counts();
  const long sent = sent1 - sent0, relayed = relayed1 - relayed0;
  stop = true;
  if (flooder.joinable()) flooder.join();
  Report(name, joins, cpu, sent, relayed, o.relaying, extra);
  std::this_thread::sleep_for(std::chrono::seconds(6));  // what the flood left behind expires
}

struct QueryCounts {
  long requests = 0, replies = 0, bytes = 0;
};

// A source asking `opcode` at `rate` a second for `seconds`, counting what comes back.
void AskFlood(std::uint16_t port, const std::string& ip, char opcode, int rate, int seconds, QueryCounts& out) {
  vurk::query::Client c("127.0.0.1", port, ip.c_str());
  const vurk::query::Bytes request = c.Request(opcode);
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    const long due = static_cast<long>(Ms(start, Clock::now()) * rate / 1000.0);
    for (; out.requests < due; ++out.requests) c.Send(request);
    while (auto r = c.Receive(0)) {
      out.replies++;
      out.bytes += static_cast<long>(r->size());
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const auto drain = Clock::now() + std::chrono::milliseconds(300);
  while (Clock::now() < drain) {
    if (auto r = c.Receive(50)) {
      out.replies++;
      out.bytes += static_cast<long>(r->size());
    }
  }
}

// A browser asking 'i' every 50 ms; the share answered within 100 ms.
void Browser(std::uint16_t port, std::atomic<bool>& stop, int& asked, int& inTime, double& worstMs) {
  vurk::query::Client c("127.0.0.1", port, "127.0.1.1");
  while (!stop) {
    vurk::query::Bytes request = c.Request('i');
    request[4] = static_cast<std::uint8_t>(asked);  // told apart by an echoed header byte
    const auto t0 = Clock::now();
    c.Send(request);
    ++asked;
    for (;;) {
      const double left = 100.0 - Ms(t0, Clock::now());
      if (left <= 0) break;
      auto r = c.Receive(static_cast<unsigned>(left) + 1);
      if (r && r->size() > 4 && (*r)[4] == request[4]) {
        const double ms = Ms(t0, Clock::now());
        if (ms <= 100.0) ++inTime;
        worstMs = std::max(worstMs, ms);
        break;
      }
    }
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(50));
  }
}

void QueryPhase(const char* name, vurk::test::ServerProcess& proc, int sources, int ratePerSource, int seconds) {
  const auto port = static_cast<std::uint16_t>(proc.Port());
  std::atomic<bool> stop{false};
  int asked = 0, inTime = 0;
  double worst = 0;
  std::thread browser(Browser, port, std::ref(stop), std::ref(asked), std::ref(inTime), std::ref(worst));
  std::vector<QueryCounts> counts(static_cast<std::size_t>(sources));
  std::vector<std::thread> threads;
  const double cpu0 = proc.CpuSeconds();
  const auto t0 = Clock::now();
  for (int i = 0; i < sources; ++i)
    threads.emplace_back(AskFlood, port, Ip(kFirstFlooder + i), 'd', ratePerSource, seconds, std::ref(counts[std::size_t(i)]));
  for (std::thread& t : threads) t.join();
  const double cpu = (proc.CpuSeconds() - cpu0) / (Ms(t0, Clock::now()) / 1000.0);
  stop = true;
  browser.join();
  QueryCounts all;
  long most = 0;
  for (const QueryCounts& c : counts) {
    all.requests += c.requests;
    all.replies += c.replies;
    all.bytes += c.bytes;
    most = std::max(most, c.replies);
  }
  std::printf("%-22s cpu %5.2f cores  %ld 'd' asked, %ld answered (most by one source %ld), %.0f reply bytes/s;"
              " browser: %d of %d 'i' within 100 ms (%.1f %%), slowest %.0f ms\n",
              name, cpu, all.requests, all.replies, most, double(all.bytes) / seconds, inTime, asked,
              asked ? 100.0 * inTime / asked : 0.0, worst);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(1));
}

// ---- Phases -----------------------------------------------------------------------

struct Bench {
  vurk::test::ServerProcess& proc;
  Players& players;
  const Options& o;
  std::uint16_t port;
};

using Flood = std::function<std::string(std::atomic<bool>&)>;

Flood GoodCookies(std::uint16_t port, int addresses, int rate) {
  return [port, addresses, rate](std::atomic<bool>& stop) {
    std::atomic<long> count{0};
    const auto t0 = Clock::now();
    CookieFlood(port, FlooderIps(addresses), rate, stop, count);
    char text[96];
    std::snprintf(text, sizeof text, "  (%d addresses, %.0f connects with good cookies a second)", addresses,
                  double(count.load()) / (Ms(t0, Clock::now()) / 1000));
    return std::string(text);
  };
}

void Quiet(Bench& b) { ConnectPhase("no flood", b.proc, b.players, b.o, nullptr); }

void Forged(Bench& b) {
  ConnectPhase("forged connects", b.proc, b.players, b.o, [&](std::atomic<bool>& stop) {
    std::atomic<long> count{0};
    const auto t0 = Clock::now();
    ForgedConnects(b.port, b.o.rate, b.o.legacy, stop, count);
    char text[64];
    std::snprintf(text, sizeof text, "  (%.0f connect datagrams a second)", double(count.load()) / (Ms(t0, Clock::now()) / 1000));
    return std::string(text);
  });
}

void HalfOpen(Bench& b) {
  ConnectPhase("half-open", b.proc, b.players, b.o, [&](std::atomic<bool>& stop) {
    constexpr int kThreads = 4;
    std::atomic<long> renewals{0}, open[kThreads] = {};
    std::vector<std::thread> threads;
    const int span = (kLastFlooder - kFirstFlooder + 1 + kThreads - 1) / kThreads;
    for (int t = 0; t < kThreads; ++t) {
      const int first = kFirstFlooder + t * span, last = std::min(kLastFlooder, first + span - 1);
      threads.emplace_back(HalfOpenFlood, b.port, 16, b.o.legacy, first, last, std::ref(stop), std::ref(renewals),
                           std::ref(open[t]));
    }
    long most = 0;
    while (!stop) {
      long now = 0;
      for (auto& n : open) now += n.load();
      most = std::max(most, now);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (std::thread& t : threads) t.join();
    char text[96];
    std::snprintf(text, sizeof text, "  (up to %ld of 4048 open at once, %ld dropped and renewed)", most,
                  renewals.load());
    return std::string(text);
  });
}

void Cookies(Bench& b) { ConnectPhase("good cookies", b.proc, b.players, b.o, GoodCookies(b.port, 253, 6000)); }

void Far(Bench& b) {
  for (unsigned rtt : {500u, 800u, 1000u}) {
    const std::string name = "far " + std::to_string(rtt) + " ms, quiet";
    ConnectPhase(name.c_str(), b.proc, b.players, b.o, nullptr, rtt);
  }
  struct Far {
    unsigned rtt;
    int addresses, rate;
  };
  for (const Far& f : {Far{300, 253, 6000}, Far{500, 253, 2200}, Far{300, 1000, 6000}}) {
    const std::string name = "far " + std::to_string(f.rtt) + " ms, cookies";
    ConnectPhase(name.c_str(), b.proc, b.players, b.o, GoodCookies(b.port, f.addresses, f.rate), f.rtt);
  }
}

// A newcomer 700 ms away whose ENet resends its cookie request, the request reaching
// the server 250 ms before a turn of the cookie clock and the resend 250 ms after it,
// while 2,000 addresses ask for cookies 20,000 times a second. The server's clock is
// this one (steady, in ms), so the turns are known here.
void Turn(Bench& b) {
  constexpr unsigned kRtt = 700, kResendMs = 500;
  constexpr int kAddresses = 2000, kRate = 20000;
  const Schedule atTurn = [](Clock::time_point t0, int i) {
    const auto epoch = std::chrono::milliseconds(netkit::CookieJar::kEpochMs);
    const auto lead = std::chrono::milliseconds(kRtt / 2 + kResendMs / 2);
    const auto since = (t0 + lead).time_since_epoch();
    return Clock::time_point((since / epoch + 1 + i) * epoch) - lead;
  };
  ConnectPhase(
      "far 700 ms, epoch turn", b.proc, b.players, b.o,
      [&](std::atomic<bool>& stop) {
        connectflood::RequestFlood flood(b.port, kAddresses, kRate);
        if (!flood.Start()) return std::string("  (the flood did not start)");
        const auto t0 = Clock::now();
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const double seconds = Ms(t0, Clock::now()) / 1000;
        flood.Stop();
        char text[96];
        std::snprintf(text, sizeof text, "  (%d addresses, %.0f cookie requests a second)", kAddresses,
                      double(flood.Sent()) / seconds);
        return std::string(text);
      },
      kRtt, 3, atTurn);
}

void Queries(Bench& b) {
  QueryPhase("'d' from one source", b.proc, 1, 10000, 3);
  QueryPhase("'d' from 253 sources", b.proc, kLastFlooder - kFirstFlooder + 1, 400, 3);
}

// In the order they run; `takes` is what of the command line each one uses beside
// --server and --players.
struct Phase {
  const char* name;
  const char* takes;
  void (*run)(Bench&);
};
constexpr Phase kPhases[] = {
    {"quiet", "--seconds", Quiet},
    {"connect", "--seconds, --rate, --legacy", Forged},
    {"halfopen", "--seconds, --legacy", HalfOpen},
    {"cookies", "--seconds (6,000 a second from 253 addresses)", Cookies},
    {"far", "--seconds (its round trips and floods are fixed)", Far},
    {"turn", "nothing: 3 newcomers, timed by the cookie clock, under a fixed flood", Turn},
    {"query", "nothing: 3 seconds each at fixed rates", Queries},
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.server = vurk::test::ServerBinary();
  std::vector<std::string> names;
  std::string notes = "phases, all by default, and what each takes:\n";
  for (const Phase& p : kPhases) {
    names.emplace_back(p.name);
    char line[160];
    std::snprintf(line, sizeof line, "  %-9s %s\n", p.name, p.takes);
    notes += line;
  }
  using namespace vurk::args;
  const Program program{
      "bench_floods",
      {},
      {Text("--server", "PATH", "the server binary (default: this build's)", o.server),
       Int("--players", "N", "players joined, 4 of them relaying (default {})", o.players, 2, 199),
       Choice("--phase", "only this phase", o.phase, names),
       Int("--seconds", "S", "length of each phase that takes it (default {})", o.seconds, 1, kNoMax),
       Int("--rate", "R", "forged connects a second (default {})", o.rate, 1, kNoMax),
       Flag("--legacy", "the flooders speak the kit's version 1 (no cookie), for a server of before", o.legacy)},
      notes};
  if (const auto status = Parse(program, argc, argv)) return *status;
  if (enet_initialize() != 0) return 1;
  o.relaying = std::min(o.relaying, o.players);

  vurk::test::ServerProcess proc;
  proc.WriteConfig("maxplayers 200\nhostname flood bench\n");
  if (!proc.Start(o.server) || !proc.WaitForStdout("Started Server")) {
    std::fprintf(stderr, "bench_floods: the server did not start\n");
    return 1;
  }
  const auto port = static_cast<std::uint16_t>(proc.Port());
  Players players;
  if (!players.Join(port, o)) {
    std::fprintf(stderr, "bench_floods: the players did not join\n");
    return 1;
  }
  std::printf("server %s, %d players joined (%d relaying at 30 Hz), flooders on %s .. %s%s\n", o.server.c_str(),
              o.players, o.relaying, Ip(kFirstFlooder).c_str(), Ip(kLastFlooder).c_str(),
              o.legacy ? ", kit version 1" : "");
  Bench bench{proc, players, o, port};
  for (const Phase& p : kPhases) {
    if (o.phase.empty() || o.phase == p.name) p.run(bench);
  }
  proc.Signal(SIGTERM);
  proc.WaitExit();
  enet_deinitialize();
  return 0;
}
