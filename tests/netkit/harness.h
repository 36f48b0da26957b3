// Loopback helpers shared by the kit's tests.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "netkit/netkit.h"

namespace nktest {

inline constexpr std::uint32_t kLoopback = 0x0100007F;  // 127.0.0.1 as received

// Tries done at least once, even with ms at 0, and on the caller's thread, so any pumping belongs
// inside it. The time is checked only between tries, so a done that blocks can overrun the limit.
template <class F>
bool Until(unsigned ms, F&& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct Received {
  std::uint8_t id;
  std::uint16_t index;
  PlayerID from;
  std::vector<std::uint8_t> bytes;
};

// Drains a server peer, keeping what it hands out.
struct ServerLog {
  explicit ServerLog(RakServerInterface& s) : server(s) {}
  RakServerInterface& server;
  std::vector<Received> got;

  void Pump() {
    while (Packet* p = server.Receive()) {
      // The bytes are copied before DeallocatePacket, so the log outlives the packet. Reading
      // data[0] requires a packet of at least one byte.
      got.push_back({p->data[0], p->playerIndex, p->playerId, {p->data, p->data + p->length}});
      server.DeallocatePacket(p);
    }
  }
  int Count(std::uint8_t id, int index = -1) const {
    int n = 0;
    for (const Received& r : got) n += r.id == id && (index < 0 || r.index == index);
    return n;
  }
  // Counts the whole log, not just what this call pumps in, so an event logged earlier satisfies
  // it at once. Raise atLeast to wait for a repeat; a negative index matches any player.
  bool WaitFor(std::uint8_t id, int index = -1, unsigned ms = 3000, int atLeast = 1) {
    return Until(ms, [&] {
      Pump();
      return Count(id, index) >= atLeast;
    });
  }
};

// A server peer listening on a free loopback port.
struct Server {
  // Must stay declared before log, which binds a reference to *peer during construction and is
  // destroyed first.
  std::unique_ptr<RakServerInterface, void (*)(RakServerInterface*)> peer{CreateServerPeer(), DestroyServerPeer};
  ServerLog log{*peer};
  std::uint16_t port = 0;

  explicit Server(std::uint16_t maxPlayers = 8, unsigned timeoutMs = 1000) {
    peer->SetTimeoutMs(timeoutMs);
    EXPECT_TRUE(peer->StartListening(maxPlayers, 0, 5, 0, "127.0.0.1"));
    port = peer->GetLocalPort();
  }
};

// Pumps a client until it has an event or message, keeping everything it got.
struct ClientLog {
  explicit ClientLog(ClientPeer& c) : client(c) {}
  ClientPeer& client;
  std::vector<std::vector<std::uint8_t>> got;

  void Pump() {
    while (Packet* p = client.Receive()) {
      got.emplace_back(p->data, p->data + p->length);
      client.DeallocatePacket(p);
    }
  }
  bool Has(std::uint8_t id) const {
    for (const auto& g : got)
      if (g[0] == id) return true;
    return false;
  }
  bool WaitFor(std::uint8_t id, unsigned ms = 3000) {
    return Until(ms, [&] {
      Pump();
      return Has(id);
    });
  }
};

// Connects and returns the first connection outcome the client sees (0 when none).
inline std::uint8_t ConnectOutcome(ClientPeer& client, std::uint16_t port, const char* password = nullptr,
                                   unsigned ms = 3000) {
  if (!client.Connect("127.0.0.1", port, password)) return 0;
  std::uint8_t outcome = 0;
  Until(ms, [&] {
    while (Packet* p = client.Receive()) {
      // Only the first packet's identifier is kept. Whatever is drained here never reaches a
      // ClientLog, so waiting there for the same outcome afterwards would time out. A result of 0
      // means either that Connect refused or that nothing came in time.
      if (outcome == 0) outcome = p->data[0];
      client.DeallocatePacket(p);
    }
    return outcome != 0;
  });
  return outcome;
}

}  // namespace nktest
