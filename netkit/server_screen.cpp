// What the server does with a datagram before ENet sees it: the datagram hook, the screen
// for connects and oversized fragments, the stateless connect cookie and the handshake pool.
#include <algorithm>
#include <cstring>

#include "netkit/server_impl.h"

namespace {

constexpr std::size_t kHookBytes = 1500;

}  // namespace

bool RakServerInterface::Impl::OnRawDatagram() {
  const std::size_t len = std::min(host->receivedDataLength, kHookBytes);
  if (len == 0) return false;
  std::shared_ptr<const DatagramHook> h;
  {
    std::lock_guard lock(hookMu);
    h = hook;
  }
  if (h && *h) {
    Bump(host_counters.datagramsOffered);
    const int r = (*h)(host->receivedAddress.host, host->receivedAddress.port, host->receivedData,
                       static_cast<int>(len), host->socket);
    if (r != 0) {
      Bump(host_counters.datagramsConsumed);
      return true;
    }
  }
  return Screen();
}

// Looks into the ENet datagram before ENet does, for the two things ENet handles badly:
// a connect from an address that already has its share of unfinished handshakes (dropped,
// so that one sender cannot take every peer), and a reliable fragment of a packet larger
// than the server accepts (ENet would drop it unacknowledged, so the sender's reliable
// stream would stall until the time-out; the sender is closed instead).
bool RakServerInterface::Impl::Screen() {
  SettlePrediction();
  const std::uint8_t* d = host->receivedData;
  const std::size_t n = host->receivedDataLength;
  if (n < 2) return false;
  const unsigned word = unsigned(d[0]) << 8 | d[1];
  if (word & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED) return false;  // ENet drops these itself
  const unsigned peerId = word & ~unsigned(ENET_PROTOCOL_HEADER_FLAG_MASK | ENET_PROTOCOL_HEADER_SESSION_MASK);
  std::size_t at = (word & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) ? 4 : 2;
  if (peerId == ENET_PROTOCOL_MAXIMUM_PEER_ID) {
    // Only a connect may come without a peer; ENet would ignore anything else.
    if (n < at + sizeof(ENetProtocolConnect) || (d[at] & ENET_PROTOCOL_COMMAND_MASK) != ENET_PROTOCOL_COMMAND_CONNECT)
      return true;
    ENetProtocolConnect c;
    std::memcpy(&c, d + at, sizeof c);
    return OnConnectAttempt(c);
  }
  if (peerId >= host->peerCount) return false;
  // Only what ENet itself would take as this peer's: address, port and session must match.
  ENetPeer* peer = &host->peers[peerId];
  const unsigned session = (word & ENET_PROTOCOL_HEADER_SESSION_MASK) >> ENET_PROTOCOL_HEADER_SESSION_SHIFT;
  if (peer->state != ENET_PEER_STATE_CONNECTED || peer->address.host != host->receivedAddress.host ||
      peer->address.port != host->receivedAddress.port || session != peer->incomingSessionID)
    return false;
  while (at + sizeof(ENetProtocolCommandHeader) <= n) {
    const std::uint8_t command = d[at] & ENET_PROTOCOL_COMMAND_MASK;
    const std::size_t size = enet_protocol_command_size(command);
    if (size == 0 || at + size > n) return false;
    ENetProtocol c;
    std::memcpy(&c, d + at, size);
    std::size_t data = 0;
    switch (command) {
      case ENET_PROTOCOL_COMMAND_SEND_FRAGMENT:
        if (ENET_NET_TO_HOST_32(c.sendFragment.totalLength) > host->maximumPacketSize) {
          if (std::find(tooLarge.begin(), tooLarge.end(), peer) == tooLarge.end()) tooLarge.push_back(peer);
          return true;
        }
        [[fallthrough]];
      case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT: data = ENET_NET_TO_HOST_16(c.sendFragment.dataLength); break;
      case ENET_PROTOCOL_COMMAND_SEND_RELIABLE: data = ENET_NET_TO_HOST_16(c.sendReliable.dataLength); break;
      case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE: data = ENET_NET_TO_HOST_16(c.sendUnreliable.dataLength); break;
      case ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED: data = ENET_NET_TO_HOST_16(c.sendUnsequenced.dataLength); break;
      default: break;
    }
    at += size + data;
  }
  return false;
}

bool RakServerInterface::Impl::Bound(const ENetPeer* peer) const {
  const auto* tag = static_cast<const Slot*>(peer->data);
  return tag >= slots.get() && tag < slots.get() + std::max<unsigned>(maxPlayers, 1);
}

// Every connect is answered without keeping anything, until it carries the cookie of its
// address and port: only then may it cost a peer. All of it is a few hash operations and at
// most one datagram no larger than the connect; none of it walks the peers or the bans.
bool RakServerInterface::Impl::OnConnectAttempt(const ENetProtocolConnect& c) {
  const std::uint32_t data = ENET_NET_TO_HOST_32(c.data);
  const std::uint32_t address = host->receivedAddress.host;
  const std::uint16_t port = host->receivedAddress.port;
  const std::uint64_t now = NowMs(), cookieNow = now + cookieShiftMs.load(std::memory_order_relaxed);
  if (data == kConnectRequest) {
    // A client with fewer channels would never see what the server sends on the others.
    if (ENET_NET_TO_HOST_32(c.channelCount) < kEnetChannels) {
      Bump(host_counters.refusedVersion);
      AnswerConnect(c, kCodeVersion);
    } else if (Banned(address)) {
      Bump(host_counters.refusedBanned);
      AnswerConnect(c, kCodeBanned);
    } else {
      Bump(host_counters.cookiesSent);
      AnswerConnect(c, cookies.Answer(address, port, c.connectID, cookieNow));
    }
    return true;
  }
  if ((data & kCookieBit) == 0) {  // an older kit, or no kit at all
    Bump(host_counters.refusedVersion);
    AnswerConnect(c, kCodeVersion);
    return true;
  }
  if (!cookies.Valid(data, address, port, cookieNow)) {  // stale, or made up: a fresh one
    Bump(host_counters.cookiesSent);
    AnswerConnect(c, cookies.Answer(address, port, c.connectID, cookieNow));
    return true;
  }
  // Over its share the connect goes unanswered; the client's ENet tries again later.
  if (pool.AtAddressBound(address)) return true;
  // A resent connect ENet has a peer for: ENet ignores it, and it must not push anyone out.
  const std::size_t repeat = pool.FindOf(address, [&](std::size_t i) {
    return host->peers[i].address.port == port && handshakes[i].connectId == c.connectID;
  });
  if (repeat != HandshakePool::kNone) return false;
  if (pool.Full()) {
    const std::size_t victim = pool.Victim(address);
    if (victim == HandshakePool::kNone) return true;
    Displace(victim);
  }
  // ENet takes the first free peer, as long as this is not a repeat of a connect it has.
  std::size_t free = 0;
  while (free < host->peerCount && host->peers[free].state != ENET_PEER_STATE_DISCONNECTED) ++free;
  if (free == host->peerCount) return true;
  EnterPool(free, address, now);
  handshakes[free].connectId = c.connectID;
  predicted = free;
  return false;
}

namespace {

// An ENet disconnect as enet_peer_disconnect_now sends it: unsequenced, unacknowledged,
// 10 bytes. headerPeerId: the client's peer, with session bits where it has a session.
void SendDisconnect(ENetSocket socket, const ENetAddress& to, std::uint16_t headerPeerId, std::uint32_t data) {
  std::uint8_t out[sizeof(std::uint16_t) + sizeof(ENetProtocolDisconnect)];
  const std::uint16_t peerId = ENET_HOST_TO_NET_16(headerPeerId);
  ENetProtocolDisconnect cmd{};
  cmd.header.command = unsigned(ENET_PROTOCOL_COMMAND_DISCONNECT) | unsigned(ENET_PROTOCOL_COMMAND_FLAG_UNSEQUENCED);
  cmd.header.channelID = 0xFF;
  cmd.data = ENET_HOST_TO_NET_32(data);
  std::memcpy(out, &peerId, sizeof peerId);
  std::memcpy(out + sizeof peerId, &cmd, sizeof cmd);
  ENetBuffer buffer{out, sizeof out};
  enet_socket_send(socket, &to, &buffer, 1);
}

}  // namespace

// The stateless answer to a connect: a refusal code or a cookie, where a connect is at
// least 50 bytes.
void RakServerInterface::Impl::AnswerConnect(const ENetProtocolConnect& c, std::uint32_t value) {
  SendDisconnect(host->socket, host->receivedAddress,
                 std::uint16_t(ENET_NET_TO_HOST_16(c.outgoingPeerID) & ENET_PROTOCOL_MAXIMUM_PEER_ID), value);
}

// The same to a peer that ENet has: the client learns at once that it was dropped.
void RakServerInterface::Impl::SendNotice(const ENetPeer* peer, std::uint32_t code) {
  if (peer->state == ENET_PEER_STATE_DISCONNECTED || peer->state == ENET_PEER_STATE_ZOMBIE) return;
  unsigned id = peer->outgoingPeerID;
  if (id < ENET_PROTOCOL_MAXIMUM_PEER_ID) id |= unsigned(peer->outgoingSessionID) << ENET_PROTOCOL_HEADER_SESSION_SHIFT;
  SendDisconnect(host->socket, peer->address, std::uint16_t(id), code);
}

void RakServerInterface::Impl::EnterPool(std::size_t index, std::uint32_t address, std::uint64_t now) {
  pool.Add(index, address);
  handshakes[index] = Handshake{false, host->peers[index].connectID, now, 0};
}

// After ENet has seen the connect the last call passed on: when it took no peer for it (a
// repeat of one it has), the place in the pool is given back.
void RakServerInterface::Impl::SettlePrediction() {
  if (predicted == SIZE_MAX) return;
  const ENetPeer& p = host->peers[predicted];
  if (p.state == ENET_PEER_STATE_DISCONNECTED || p.connectID != handshakes[predicted].connectId) LeavePool(predicted);
  predicted = SIZE_MAX;
}

void RakServerInterface::Impl::Displace(std::size_t index) {
  ENetPeer* p = &host->peers[index];
  SendNotice(p, kCodeHandshake);
  Bump(host_counters.handshakesDropped);
  LeavePool(index);
  p->data = nullptr;
  enet_peer_reset(p);
}

// Closes the senders Screen found sending packets over the size limit.
void RakServerInterface::Impl::CloseTooLarge() {
  for (ENetPeer* peer : tooLarge) {
    if (peer->state == ENET_PEER_STATE_DISCONNECTED || peer->data == nullptr) continue;
    if (Bound(peer)) {
      Slot& s = *static_cast<Slot*>(peer->data);
      {
        std::lock_guard lock(mu);
        CommitStaged();  // what it sent before stays ahead of its close
        CloseSlot(int(&s - slots.get()), ID_CONNECTION_LOST);
      }
      DropBatches(s);
      s.peer = nullptr;
    }
    LeavePool(std::size_t(peer - host->peers));
    peer->data = nullptr;
    enet_peer_disconnect_now(peer, kCodeTooLarge);
  }
  tooLarge.clear();
}

// Handshakes that never finish give their ENet peer back: a connection waiting for its
// hello at its deadline, and any other in the pool (ENet would keep an unanswered one for
// its own time-out, up to 30 s, and a refused one until it acknowledges) 5 seconds after it
// came or was refused. Also notices the peers ENet has let go by itself. True when a
// close was queued.
bool RakServerInterface::Impl::ExpireUnbound(std::uint64_t now) {
  bool sent = false;
  for (std::size_t i = 0; i < host->peerCount; ++i) {
    if (!pool.Contains(i) || i == predicted) continue;
    Handshake& h = handshakes[i];
    ENetPeer* p = &host->peers[i];
    if (p->state == ENET_PEER_STATE_DISCONNECTED || p->connectID != h.connectId || Bound(p)) {
      LeavePool(i);
    } else if (h.awaitingHello ? now >= h.helloDeadline : now - h.since >= kHandshakeMs) {
      if (p->state != ENET_PEER_STATE_DISCONNECTING) Bump(host_counters.handshakeTimeouts);
      LeavePool(i);
      p->data = nullptr;
      if (p->state == ENET_PEER_STATE_CONNECTED) {
        enet_peer_disconnect_now(p, kCodeHandshake);
        sent = true;
      } else {
        enet_peer_reset(p);
      }
    }
  }
  return sent;
}
