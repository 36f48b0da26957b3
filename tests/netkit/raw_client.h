// An ENet client written from PROTOCOL.md alone, able to send arbitrary frames and to show
// exactly what arrives.
#pragma once

#include <enet/enet.h>

#include <cstdint>
#include <vector>

#include "tests/netkit/harness.h"

namespace nktest {

struct RawClient {
  struct Frame {
    std::uint8_t channel;
    std::vector<std::uint8_t> bytes;
  };
  ENetHost* host = nullptr;
  ENetPeer* peer = nullptr;
  int index = -1;
  ENetAddress server{};
  std::size_t channels = 16;
  int cookies = 0;  // cookie answers taken
  std::uint32_t cookie = 0;
  bool closed = false;
  std::uint32_t closeData = 0xFFFFFFFF;
  std::vector<Frame> frames;  // everything after the accept

  explicit RawClient(std::size_t channels = 16, const char* bindIp = nullptr) {
    ENetAddress a{};
    if (bindIp) enet_address_set_host_ip(&a, bindIp);
    host = enet_host_create(bindIp ? &a : nullptr, 1, channels, 0, 0);
  }
  ~RawClient() {
    if (host) enet_host_destroy(host);
  }
  // The kit's connect: data 0x564B0002 asks for a cookie, which comes back as the data of
  // an ENet disconnect with the top bit set; the next connect carries it.
  void Connect(std::uint16_t port, std::size_t channels = 16, std::uint32_t data = 0x564B0002) {
    enet_address_set_host_ip(&server, "127.0.0.1");
    server.port = port;
    this->channels = channels;
    cookies = 0;
    peer = enet_host_connect(host, &server, channels, data);
  }
  bool Join(std::uint16_t port) {
    Connect(port);
    return Until(3000, [&] {
      Pump();
      return index >= 0;
    });
  }
  void Send(const std::vector<std::uint8_t>& frame, std::uint32_t flags, std::uint8_t channel) {
    ENetPacket* p = enet_packet_create(frame.data(), frame.size(), flags);
    if (enet_peer_send(peer, channel, p) != 0) enet_packet_destroy(p);
    enet_host_flush(host);
  }
  void Pump() {
    ENetEvent ev;
    while (enet_host_service(host, &ev, 0) > 0) {
      if (ev.type == ENET_EVENT_TYPE_CONNECT) Send({1, 2, 0, 0, 0}, ENET_PACKET_FLAG_RELIABLE, 0);
      if (ev.type == ENET_EVENT_TYPE_DISCONNECT && (ev.data & 0x80000000u) && index < 0 && cookies < 3) {
        ++cookies;
        cookie = ev.data;
        peer = enet_host_connect(host, &server, channels, ev.data);
        continue;
      }
      if (ev.type == ENET_EVENT_TYPE_DISCONNECT) {
        closed = true;
        closeData = ev.data;
      }
      if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
        const ENetPacket* p = ev.packet;
        if (index < 0 && p->dataLength == 3 && p->data[0] == 2) index = p->data[1] | (p->data[2] << 8);
        else frames.push_back({ev.channelID, {p->data, p->data + p->dataLength}});
        enet_packet_destroy(ev.packet);
      }
    }
  }
};

// Splits what a server sent into the messages and RPC frames it carries, unpacking
// batches (frame type 6: entries of u16 length and frame).
inline std::vector<std::vector<std::uint8_t>> Unbatched(const std::vector<RawClient::Frame>& frames) {
  std::vector<std::vector<std::uint8_t>> out;
  for (const RawClient::Frame& f : frames) {
    const std::vector<std::uint8_t>& b = f.bytes;
    if (b.empty() || b[0] != 6) {
      out.push_back(b);
      continue;
    }
    for (std::size_t at = 1; at + 2 <= b.size();) {
      const std::size_t n = b[at] | (b[at + 1] << 8);
      out.emplace_back(b.begin() + std::ptrdiff_t(at + 2), b.begin() + std::ptrdiff_t(at + 2 + n));
      at += 2 + n;
    }
  }
  return out;
}

}  // namespace nktest
