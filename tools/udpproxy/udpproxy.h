// Fault-injecting UDP relay for loopback tests: clients talk to the proxy's port, the
// proxy forwards to a server port on 127.0.0.1 from one socket per client (or from one
// socket for all, as a NAT that keeps its port), dropping, duplicating, delaying and
// reordering datagrams in both directions.
#pragma once

#include <cstdint>
#include <memory>

namespace udpproxy {

struct Faults {
  double loss = 0.0;        // share of datagrams dropped, 0..1
  double duplicate = 0.0;   // share sent twice
  double reorder = 0.0;     // share held back by reorderDelayMs so that later ones overtake
  unsigned delayMs = 0;     // added to every datagram
  unsigned jitterMs = 0;    // plus 0..jitterMs at random
  unsigned reorderDelayMs = 15;
  double truncate = 0.0;    // share cut to a random shorter length
  bool blackhole = false;   // drop everything
};

struct Counts {
  std::uint64_t received = 0, forwarded = 0, dropped = 0, duplicated = 0, reordered = 0, truncated = 0;
};

// kOnePort: every client goes out from the same address and port, and what comes back
// goes to the client that sent last, so that a client that starts again from a new port
// reaches the server from its old one.
enum class Upstream { kPerClient, kOnePort };

class Proxy {
 public:
  Proxy(std::uint16_t serverPort, Faults faults, std::uint32_t seed = 1, Upstream upstream = Upstream::kPerClient);
  ~Proxy();
  bool Start();  // binds 127.0.0.1 on a free port and starts the relay thread
  void Stop();
  std::uint16_t Port() const;
  void SetFaults(const Faults& faults);
  Counts GetCounts() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace udpproxy
