// Loopback rig for the pool tests: a listening server peer handed to the
// pools, and clients that keep every screen RPC they receive.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "game/messages.h"
#include "game/playerpool.h"
#include "tests/netkit/harness.h"

namespace screentest {

struct Rpc {
  std::string id;
  std::vector<std::uint8_t> bytes;
  std::uint32_t bits = 0;
};

inline const char* const kScreenRpcs[] = {RPC_InitMenu,     RPC_ShowMenu,      RPC_HideMenu,
                                          RPC_ShowTextDraw, RPC_HideTextDraw,  RPC_ShowGangZone,
                                          RPC_HideGangZone, RPC_FlashGangZone, RPC_StopFlashGangZone};

struct Client {
  ClientPeer peer;
  std::vector<Rpc> got;
  bool synced = false;
  int index = -1;

  Client() {
    for (const char* id : kScreenRpcs)
      peer.RegisterRpc(id, [this, id](RpcParams* p) {
        Rpc r{id, {}, p->bitCount};
        if (p->input != nullptr) r.bytes.assign(p->input, p->input + (p->bitCount + 7) / 8);
        got.push_back(std::move(r));
      });
    peer.RegisterRpc("zz", [this](RpcParams*) { synced = true; });
  }
  void Pump() {
    while (Packet* p = peer.Receive()) peer.DeallocatePacket(p);
  }
  // Everything received so far, oldest first; forgets it.
  std::vector<Rpc> Take() {
    std::vector<Rpc> out;
    out.swap(got);
    return out;
  }
};

// A server peer with `n` connected clients, each a joined player of `players`
// (what goes to all goes to those).
struct Rig {
  nktest::Server server{8, 2000};
  std::vector<std::unique_ptr<Client>> clients;
  PlayerPool players;

  explicit Rig(int n) {
    for (int i = 0; i < n; ++i) {
      auto c = std::make_unique<Client>();
      EXPECT_EQ(nktest::ConnectOutcome(c->peer, server.port), ID_CONNECTION_ACCEPTED);
      EXPECT_TRUE(server.log.WaitFor(ID_NEW_INCOMING_CONNECTION, -1, 3000, i + 1));
      c->index = c->peer.GetPlayerIndex();
      players.New(static_cast<std::uint8_t>(c->index), ("Client" + std::to_string(i)).c_str());
      clients.push_back(std::move(c));
    }
  }
  RakServerInterface* peer() { return server.peer.get(); }
  const PlayerPool* joined() const { return &players; }
  std::uint8_t id(int client) const { return static_cast<std::uint8_t>(clients[client]->index); }

  // Waits until every client holds everything sent before this call; the
  // marker goes out last on the same channel, so it arrives last.
  void Sync() {
    for (auto& c : clients) {
      c->synced = false;
      BitStream none;
      peer()->SendRpc("zz", none, HIGH_PRIORITY, RELIABLE, 0, peer()->GetPlayerIDFromIndex(c->index), false);
    }
    ASSERT_TRUE(nktest::Until(3000, [&] {
      server.log.Pump();
      bool all = true;
      for (auto& c : clients) {
        c->Pump();
        all = all && c->synced;
      }
      return all;
    }));
  }
  std::vector<Rpc> Take(int client) { return clients[client]->Take(); }
};

inline std::vector<std::string> Ids(const std::vector<Rpc>& rpcs) {
  std::vector<std::string> ids;
  for (const Rpc& r : rpcs) ids.push_back(r.id);
  return ids;
}

// Expected payload builder: little-endian fields, byte aligned.
struct Bytes {
  std::vector<std::uint8_t> b;
  Bytes& u8(std::uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Bytes& u16(std::uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
  Bytes& u32(std::uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
  Bytes& f32(float f) {
    std::uint32_t v;
    std::memcpy(&v, &f, 4);
    return u32(v);
  }
  Bytes& raw(std::initializer_list<std::uint8_t> v) {
    b.insert(b.end(), v);
    return *this;
  }
  // A text in a zero-filled field of `size` bytes.
  Bytes& text(const std::string& s, std::size_t size) {
    std::vector<std::uint8_t> field(size, 0);
    std::memcpy(field.data(), s.data(), std::min(s.size(), size));
    b.insert(b.end(), field.begin(), field.end());
    return *this;
  }
};

inline void ExpectPayload(const Rpc& got, const std::string& id, const Bytes& want) {
  EXPECT_EQ(got.id, id);
  EXPECT_EQ(got.bits, want.b.size() * 8);
  EXPECT_EQ(got.bytes, want.b);
}

}  // namespace screentest
