/*
 * Relays UDP datagrams between clients and a loopback server on one background thread, injecting
 * faults on the way. Run polls the sockets and passes what arrives to Schedule, which decides its
 * fate and queues the surviving copies by due time; Flush then sends those that are due. The mutex
 * guards the faults, counts, random generator and queue, while the sessions belong to the relay
 * thread until Stop has joined it. Start must succeed before Port gives a usable value.
 */
#include "tools/udpproxy/udpproxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace udpproxy {
namespace {

using Clock = std::chrono::steady_clock;

// Port 0 lets the system pick a free one. Non-blocking mode is essential, as Run reads each socket
// until recvfrom fails.
int LoopbackSocket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Packs the 32-bit address above the 16-bit port, so distinct senders get distinct keys. Byte
// order is irrelevant for an identity.
std::uint64_t Key(const sockaddr_in& a) { return (std::uint64_t(a.sin_addr.s_addr) << 16) | a.sin_port; }

}  // namespace

struct Proxy::Impl {
  struct Pending {
    int fd;
    sockaddr_in to;
    std::vector<std::uint8_t> bytes;
  };
  struct Session {
    sockaddr_in client;
    int upstream;
  };

  std::uint16_t serverPort;
  Upstream upstream = Upstream::kPerClient;
  mutable std::mutex mu;
  Faults faults;
  Counts counts;
  std::mt19937 rng;
  int listenFd = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::thread thread;
  std::map<std::uint64_t, Session> sessions;
  // A multimap, because datagrams may fall due at the same instant; equal times keep their
  // insertion order.
  std::multimap<Clock::time_point, Pending> queue;

  void Schedule(int fd, const sockaddr_in& to, const std::uint8_t* data, std::size_t len) {
    std::lock_guard lock(mu);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    counts.received++;
    if (faults.blackhole || u(rng) < faults.loss) {
      counts.dropped++;
      return;
    }
    // A single byte cannot be shortened. For 10 bytes the new length is 1 to 9, and a duplicate
    // gets the same cut.
    if (len > 1 && u(rng) < faults.truncate) {
      len = 1 + rng() % (len - 1);
      counts.truncated++;
    }
    const int copies = u(rng) < faults.duplicate ? 2 : 1;
    if (copies == 2) counts.duplicated++;
    // Each copy draws its own jitter and reordering, so duplicates can arrive apart. With a delay
    // of 50, jitter of 20 and the default reorder wait of 15, a held-back copy leaves after 65 to
    // 85 ms.
    for (int i = 0; i < copies; ++i) {
      unsigned ms = faults.delayMs;
      if (faults.jitterMs) ms += static_cast<unsigned>(rng() % (faults.jitterMs + 1));
      if (u(rng) < faults.reorder) {
        ms += faults.reorderDelayMs;
        counts.reordered++;
      }
      queue.emplace(Clock::now() + std::chrono::milliseconds(ms),
                    Pending{fd, to, std::vector<std::uint8_t>(data, data + len)});
    }
  }

  void Flush() {
    const auto now = Clock::now();
    std::lock_guard lock(mu);
    while (!queue.empty() && queue.begin()->first <= now) {
      // The reference points into the queue, so the entry may be erased only after sending.
      const Pending& p = queue.begin()->second;
      ::sendto(p.fd, p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&p.to), sizeof p.to);
      counts.forwarded++;
      queue.erase(queue.begin());
    }
  }

  void Run() {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(serverPort);
    std::vector<std::uint8_t> buf(65536);
    while (!stop) {
      // Rebuilt each turn because sessions may have been added. Entry 0 is the listening socket,
      // and keys runs parallel to fds, with a placeholder in front.
      std::vector<pollfd> fds{{listenFd, POLLIN, 0}};
      std::vector<std::uint64_t> keys{0};
      for (auto& [k, s] : sessions) {
        fds.push_back({s.upstream, POLLIN, 0});
        keys.push_back(k);
      }
      ::poll(fds.data(), fds.size(), 1);
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        for (;;) {
          sockaddr_in from{};
          socklen_t fl = sizeof from;
          const ssize_t n = ::recvfrom(fds[i].fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
          if (n < 0) break;
          if (i == 0) {
            // With one shared port, the constant key makes the clients share a single session and
            // upstream socket.
            const std::uint64_t key = upstream == Upstream::kOnePort ? 0 : Key(from);
            auto it = sessions.find(key);
            if (it == sessions.end()) {
              const int up = LoopbackSocket();
              if (up < 0) continue;
              it = sessions.emplace(key, Session{from, up}).first;
            }
            // Replies scheduled from now on go to this sender; those already queued keep their old
            // destination.
            it->second.client = from;
            Schedule(it->second.upstream, server, buf.data(), static_cast<std::size_t>(n));
          } else {
            // Sent from the listening socket, so the client sees the reply come from the address
            // it wrote to.
            Schedule(listenFd, sessions[keys[i]].client, buf.data(), static_cast<std::size_t>(n));
          }
        }
      }
      Flush();
    }
  }
};

Proxy::Proxy(std::uint16_t serverPort, Faults faults, std::uint32_t seed, Upstream upstream)
    : impl_(std::make_unique<Impl>()) {
  impl_->serverPort = serverPort;
  impl_->upstream = upstream;
  impl_->faults = faults;
  // The same seed gives the same sequence of random draws.
  impl_->rng.seed(seed);
}

Proxy::~Proxy() { Stop(); }

// Refuses while already running. After Stop it may be called again, usually with a new port, and
// the counts carry on.
bool Proxy::Start() {
  if (impl_->listenFd >= 0) return false;
  impl_->listenFd = LoopbackSocket();
  if (impl_->listenFd < 0) return false;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&a), &len);
  impl_->port = ntohs(a.sin_port);
  impl_->stop = false;
  impl_->thread = std::thread([this] { impl_->Run(); });
  return true;
}

void Proxy::Stop() {
  if (impl_->listenFd < 0) return;
  impl_->stop = true;
  // The thread must end before the sockets are closed and the containers cleared, since it uses
  // them. Datagrams still queued are discarded unsent.
  impl_->thread.join();
  for (auto& [k, s] : impl_->sessions) ::close(s.upstream);
  impl_->sessions.clear();
  impl_->queue.clear();
  ::close(impl_->listenFd);
  impl_->listenFd = -1;
}

std::uint16_t Proxy::Port() const { return impl_->port; }

// Affects datagrams scheduled afterwards; queued ones keep their due times.
void Proxy::SetFaults(const Faults& faults) {
  std::lock_guard lock(impl_->mu);
  impl_->faults = faults;
}

Counts Proxy::GetCounts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->counts;
}

}  // namespace udpproxy
