// Connections opening and closing: the ENet connect, the kit's hello, refusals and closes.
#include <algorithm>
#include <cstring>

#include "netkit/server_impl.h"

void RakServerInterface::Impl::Refuse(ENetPeer* peer, std::uint32_t code, Counter& counter) {
  Bump(counter);
  // The refusal stays in the pool and gets the whole deadline to be acknowledged.
  if (!InPool(peer)) EnterPool(std::size_t(peer - host->peers), peer->address.host, NowMs());
  Handshake& h = HandshakeOf(peer);
  h.since = NowMs();
  h.awaitingHello = false;
  peer->data = nullptr;
  enet_peer_disconnect(peer, code);
}

void RakServerInterface::Impl::OnConnect(ENetPeer* peer, std::uint32_t data) {
  peer->data = nullptr;
  if (!InPool(peer)) EnterPool(std::size_t(peer - host->peers), peer->address.host, NowMs());
  Handshake& h = HandshakeOf(peer);
  if ((data & kCookieBit) == 0 || peer->channelCount < kEnetChannels)
    return Refuse(peer, kCodeVersion, host_counters.refusedVersion);
  if (Banned(peer->address.host)) return Refuse(peer, kCodeBanned, host_counters.refusedBanned);
  // The same bound for both: ENet otherwise gives up on a silent peer at the minimum.
  const unsigned t = timeoutMs;
  enet_peer_timeout(peer, 0, t, t);
  // No throttle: ENet would drop unreliable packets whenever a round-trip time rises, and
  // a busy pass raises it as surely as a congested link does.
  enet_peer_throttle_configure(peer, ENET_PEER_PACKET_THROTTLE_INTERVAL, ENET_PEER_PACKET_THROTTLE_SCALE, 0);
  h.awaitingHello = true;
  h.helloDeadline = NowMs() + kHandshakeMs;
}

void RakServerInterface::Impl::SendControl(ENetPeer* peer, const std::vector<std::uint8_t>& frame,
                                           std::uint32_t flags, std::uint8_t channel) {
  ENetPacket* p = enet_packet_create(frame.data(), frame.size(), flags);
  if (p && enet_peer_send(peer, channel, p) != 0) enet_packet_destroy(p);
}

void RakServerInterface::Impl::OnHello(ENetPeer* peer, const std::uint8_t* data, std::size_t len) {
  if (len < 5 || data[0] != kHello) return Refuse(peer, kCodeHandshake, host_counters.handshakeTimeouts);
  if (GetU16(data + 1) != kProtocolVersion) return Refuse(peer, kCodeVersion, host_counters.refusedVersion);
  const std::size_t pwLen = GetU16(data + 3);
  if (pwLen > kMaxPasswordBytes || len != 5 + pwLen)
    return Refuse(peer, kCodeHandshake, host_counters.handshakeTimeouts);
  std::string expected;
  {
    std::lock_guard lock(pwMu);
    expected = password;
  }
  if (!expected.empty()) {
    // The gate is called with no kit lock held: it may take locks and log.
    std::shared_ptr<const PasswordGate> g;
    {
      std::lock_guard lock(hookMu);
      g = gate;
    }
    const std::uint32_t address = peer->address.host;
    if (g && g->refuse && g->refuse(address)) return Refuse(peer, kCodePassword, host_counters.refusedPassword);
    if (pwLen != expected.size() || std::memcmp(expected.data(), data + 5, pwLen) != 0) {
      if (g && g->failed) g->failed(address);
      return Refuse(peer, kCodePassword, host_counters.refusedPassword);
    }
  }
  // The ban list may have changed since the connect.
  if (Banned(peer->address.host)) return Refuse(peer, kCodeBanned, host_counters.refusedBanned);
  const PlayerID id{peer->address.host, peer->address.port};
  int slot = -1;
  int replaced = -1;
  {
    auto lock = LockInbox();
    for (unsigned i = 0; i < maxPlayers; ++i)
      if (slots[i].state == SlotState::kFree) {
        slot = int(i);
        break;
      }
    if (slot >= 0) {
      // A new connection from an address that is still connected means the old one is
      // dead (only the owner of the address can complete the ENet handshake).
      replaced = ActiveSlot(id);
      if (replaced >= 0) CloseSlot(replaced, ID_CONNECTION_LOST);
      Slot& s = slots[slot];
      s.state = SlotState::kActive;
      s.kicked = false;
      s.gen++;
      s.id = id;
      Publish(slot);
      s.queuedItems = s.queuedBytes = 0;
      s.connectedAtMs = NowMs();
      s.lastPing = -1;
      s.resends = 0;
      s.counters.Reset();
      active.Set(Key(id), slot);
      PushEvent(slot, ID_NEW_INCOMING_CONNECTION, false);
      s.ugen = s.gen;
    }
  }
  if (slot < 0) return Refuse(peer, kCodeFull, host_counters.refusedFull);
  if (replaced >= 0) {
    Slot& old = slots[replaced];
    if (old.peer) {
      old.peer->data = nullptr;
      // The notice goes to the newcomer's own address and port. A client's ENet takes a
      // disconnect for its peer id whatever the session, so when the old connection had
      // the newcomer's peer id on the client's side, it would close the newcomer instead.
      if (old.peer->outgoingPeerID == peer->outgoingPeerID) enet_peer_reset(old.peer);
      else enet_peer_disconnect_now(old.peer, kCodeQuit);
      DropBatches(old);
      old.peer = nullptr;
    }
  }
  LeavePool(std::size_t(peer - host->peers));
  Slot& s = slots[slot];
  s.peer = peer;
  s.batchCapacity = static_cast<std::uint32_t>(
      std::clamp<std::size_t>(peer->mtu, ENET_PROTOCOL_MINIMUM_MTU, ENET_HOST_DEFAULT_MTU) - kEnetFragmentOverhead);
  s.kickApplied = false;
  s.lastModifiedReport = 0;
  peer->data = &s;
  Bump(host_counters.connectionsAccepted);
  std::vector<std::uint8_t> accept{kAccept};
  PutU16(accept, static_cast<std::uint16_t>(slot));
  SendControl(peer, accept, ENET_PACKET_FLAG_RELIABLE, 0);
  if (pingEnabled) SendControl(peer, PingFrame(kPing, static_cast<std::uint32_t>(NowMs())), kPingFlags, kPingChannel);
}

// mu held. Marks the slot closed and queues its closing event; the index stays taken
// until Receive hands that event out.
void RakServerInterface::Impl::CloseSlot(int slot, std::uint8_t eventId) {
  Slot& s = slots[slot];
  if (s.state == SlotState::kActive) active.Erase(Key(s.id));
  if (s.state == SlotState::kFree || s.state == SlotState::kClosed) return;
  s.state = SlotState::kClosed;
  Publish(slot);
  if (s.kicked) eventId = ID_DISCONNECTION_NOTIFICATION;  // however it ended, the server closed it
  Bump(eventId == ID_CONNECTION_LOST ? host_counters.connectionsLost : host_counters.disconnections);
  PushEvent(slot, eventId, true);
}

void RakServerInterface::Impl::OnDisconnect(ENetPeer* peer, std::uint32_t data) {
  // What the peer sent before it left goes ahead of its close.
  auto lock = LockInbox();
  void* tag = peer->data;
  peer->data = nullptr;
  LeavePool(std::size_t(peer - host->peers));
  if (tag == nullptr) return;
  Slot* s = static_cast<Slot*>(tag);
  const int slot = int(s - slots.get());
  // ENet reports 0 for a time-out; a client that quits sends its own code.
  const std::uint8_t id =
      s->kickApplied || data != kCodeTimeout ? ID_DISCONNECTION_NOTIFICATION : ID_CONNECTION_LOST;
  DropBatches(*s);
  s->peer = nullptr;
  CloseSlot(slot, id);
}
