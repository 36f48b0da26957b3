// The server peer's interface, as the core calls it. The state and its pieces are in
// server_impl.h.
#include <algorithm>

#include "netkit/server_impl.h"

// Passes the core's calls on to Impl, whose update thread drives the ENet host. Sends are checked
// here, then copied into Impl's queue under its table lock, so a true or non-zero result means
// queued, not delivered. Kicks go through the same queue and therefore stay behind data queued
// earlier. Lookups and statistics read the slot table under that lock, except the index lookup,
// which reads published atomic words. The password and the hooks have locks of their own, so
// changing them does not hold up senders.
RakServerInterface::RakServerInterface() : impl_(std::make_unique<Impl>()) {}
// Defaulted here rather than in the class, because deleting Impl needs its complete type.
RakServerInterface::~RakServerInterface() = default;

bool RakServerInterface::StartListening(std::uint16_t allowedPlayers, int, int threadSleepMs,
                                        std::uint16_t port, const char* bindAddress) {
  return impl_->Start(allowedPlayers, threadSleepMs, port, bindAddress);
}

// Blocks until the update thread has sent what was queued and ended. The wait for clients to
// answer the close is capped at 10 s, so 60000 acts as 10000. Called on the update thread itself,
// it returns without stopping anything.
void RakServerInterface::Disconnect(unsigned blockDurationMs, std::uint8_t) { impl_->Stop(blockDurationMs); }

bool RakServerInterface::IsActive() const {
  std::lock_guard lock(impl_->mu);
  return impl_->started;
}

std::uint16_t RakServerInterface::GetLocalPort() const { return impl_->localPort; }

Packet* RakServerInterface::Receive() { return impl_->Receive(UINT64_MAX); }
Packet* RakServerInterface::Receive(std::uint64_t mark) { return impl_->Receive(mark); }

std::uint64_t RakServerInterface::ReceiveMark() const {
  std::lock_guard lock(impl_->mu);
  // nextSeq is the number still to be given out, so one less is the latest in use: 8 gives a mark
  // of 7.
  return impl_->nextSeq - 1;
}

void RakServerInterface::DeallocatePacket(Packet* packet) { FreePacket(packet); }

// With broadcast set, target is the one connection left out, and UNASSIGNED_PLAYER_ID leaves out
// nobody. A broadcast is queued as one command, so on a running server the result is true even
// when no client is connected.
bool RakServerInterface::SendStream(const BitStream& stream, PacketPriority, PacketReliability reliability,
                                    std::uint8_t orderingChannel, PlayerID target, bool broadcast) {
  const std::uint32_t len = stream.GetNumberOfBytesUsed();
  if (!IsPlainMessage(stream.GetData(), len) || len > kMaxPayloadBytes) return false;
  return impl_->Enqueue(stream.GetData(), len, reliability, orderingChannel, &target, 1, broadcast, false) > 0;
}

// Returns how many targets were queued. Ids without an active slot are skipped, and a repeated id
// is queued and counted again: {A, A, gone} gives 2.
std::size_t RakServerInterface::SendStreamTo(const BitStream& stream, PacketPriority, PacketReliability reliability,
                                             std::uint8_t orderingChannel, const PlayerID* targets,
                                             std::size_t count) {
  const std::uint32_t len = stream.GetNumberOfBytesUsed();
  if (targets == nullptr || !IsPlainMessage(stream.GetData(), len) || len > kMaxPayloadBytes) return 0;
  return impl_->Enqueue(stream.GetData(), len, reliability, orderingChannel, targets, count, false, false);
}

bool RakServerInterface::SendRpc(const char* rpcId, const BitStream& stream, PacketPriority,
                                 PacketReliability reliability, std::uint8_t orderingChannel,
                                 PlayerID target, bool broadcast, bool) {
  // Kept per thread so that its memory is reused. Enqueue copies the frame into the arena before
  // returning, so the next call may overwrite it.
  thread_local std::vector<std::uint8_t> frame;
  frame.clear();
  if (!BuildRpcFrame(frame, rpcId, stream)) return false;
  return impl_->Enqueue(frame.data(), frame.size(), reliability, orderingChannel, &target, 1, broadcast, true) > 0;
}

std::size_t RakServerInterface::SendRpcTo(const char* rpcId, const BitStream& stream, PacketPriority,
                                          PacketReliability reliability, std::uint8_t orderingChannel,
                                          const PlayerID* targets, std::size_t count) {
  if (targets == nullptr) return 0;
  thread_local std::vector<std::uint8_t> frame;
  frame.clear();
  if (!BuildRpcFrame(frame, rpcId, stream)) return 0;
  return impl_->Enqueue(frame.data(), frame.size(), reliability, orderingChannel, targets, count, false, true);
}

void RakServerInterface::RegisterRpc(const char* rpcId, RpcHandler handler) {
  impl_->rpcs.Register(rpcId, std::move(handler));
}
void RakServerInterface::UnregisterRpc(const char* rpcId) { impl_->rpcs.Unregister(rpcId); }

void RakServerInterface::SetDatagramHook(DatagramHook hook) {
  // An empty hook is stored as a null pointer, and the allocation happens before the lock is
  // taken.
  auto h = hook ? std::make_shared<const DatagramHook>(std::move(hook)) : nullptr;
  std::lock_guard lock(impl_->hookMu);
  impl_->hook = std::move(h);
}

void RakServerInterface::KickPeer(PlayerID id) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->started) return;
  const int slot = impl_->ActiveSlot(id);
  if (slot < 0) return;
  Slot& s = impl_->slots[slot];
  // The state changes at once, so broadcasts queued from now on no longer count this slot, while
  // the ENet close is left to the update thread.
  s.state = SlotState::kKicked;
  s.kicked = true;
  impl_->Publish(slot);
  impl_->active.Erase(Key(id));
  Bump(impl_->host_counters.kicks);
  Command c{Command::kKick};
  c.slot = slot;
  // ApplyCommands compares this with the slot's generation and ignores the kick if the slot has
  // since passed to another connection.
  c.gen = s.gen;
  impl_->commands.push_back(c);
  // The update loop polls this number without the lock; a kick counts as one entry, otherwise an
  // idle loop would see nothing to apply.
  impl_->queuedCommands.store(++impl_->sendsQueued, std::memory_order_relaxed);
  impl_->Wake();
}

int RakServerInterface::GetLastPing(PlayerID id) const {
  std::lock_guard lock(impl_->mu);
  if (!impl_->started) return -1;
  const int slot = impl_->ActiveSlot(id);
  return slot < 0 ? -1 : impl_->slots[slot].lastPing.load();
}

void RakServerInterface::EnableOccasionalPing() { impl_->pingEnabled = true; }

// Lock-free: callers look up every recipient of every relay.
PlayerID RakServerInterface::GetPlayerIDFromIndex(int index) const {
  // Stop sets the count to 0, which puts every index out of range.
  if (index < 0 || index >= impl_->publishedCount.load(std::memory_order_acquire)) return UNASSIGNED_PLAYER_ID;
  const std::uint64_t word = impl_->published[index].load(std::memory_order_acquire);
  if (word == 0) return UNASSIGNED_PLAYER_ID;
  // The upper bits hold the address and the low 16 the port: 0x0100007F1E61 splits into 0x0100007F
  // and 0x1E61, port 7777.
  return PlayerID{static_cast<std::uint32_t>(word >> 16), static_cast<std::uint16_t>(word)};
}

int RakServerInterface::GetIndexFromPlayerID(PlayerID id) const {
  std::lock_guard lock(impl_->mu);
  if (!impl_->started || id == UNASSIGNED_PLAYER_ID) return -1;
  const int slot = impl_->ActiveSlot(id);
  if (slot >= 0) return slot;
  // A connection that closed by itself keeps its index until its event is handed out,
  // so that the RPCs it sent before closing still find their sender.
  for (unsigned i = 0; i < impl_->maxPlayers; ++i) {
    const Slot& s = impl_->slots[i];
    // Kicked connections are left out, so their index is gone as soon as KickPeer returns.
    if (s.state == SlotState::kClosed && !s.kicked && s.id == id) return int(i);
  }
  return -1;
}

unsigned RakServerInterface::CountConnectedPeers() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<unsigned>(impl_->active.size());
}

void RakServerInterface::SetServerPassword(const char* password) {
  std::lock_guard lock(impl_->pwMu);
  impl_->password = password ? password : "";
}

bool RakServerInterface::HasServerPassword() const {
  std::lock_guard lock(impl_->pwMu);
  return !impl_->password.empty();
}

void RakServerInterface::SetPasswordGate(PasswordGate gate) {
  // One callback is enough to install a gate; with neither set, the stored pointer becomes null.
  auto g = gate.refuse || gate.failed ? std::make_shared<const PasswordGate>(std::move(gate)) : nullptr;
  std::lock_guard lock(impl_->hookMu);
  impl_->gate = std::move(g);
}

ConnectionStatistics RakServerInterface::GetConnectionStatistics(PlayerID id) const {
  ConnectionStatistics s{};
  Impl& m = *impl_;
  std::lock_guard lock(m.mu);
  // The unassigned id asks for figures of the whole server, which can be read while it is stopped
  // too.
  if (id == UNASSIGNED_PLAYER_ID) {
    m.totals.Fill(s);
    const auto& h = m.host_counters;
    s.droppedMalformed = h.droppedMalformed;
    s.sendsToNobody = h.sendsToNobody;
    s.datagramsSent = h.datagramsSent;
    s.datagramsReceived = h.datagramsReceived;
    s.wireBytesSent = h.wireBytesSent;
    s.wireBytesReceived = h.wireBytesReceived;
    s.datagramsOffered = h.datagramsOffered;
    s.datagramsConsumed = h.datagramsConsumed;
    s.connectionsAccepted = h.connectionsAccepted;
    s.refusedPassword = h.refusedPassword;
    s.refusedBanned = h.refusedBanned;
    s.refusedFull = h.refusedFull;
    s.refusedVersion = h.refusedVersion;
    s.handshakeTimeouts = h.handshakeTimeouts;
    s.disconnections = h.disconnections;
    s.connectionsLost = h.connectionsLost;
    s.kicks = h.kicks;
    s.cookiesSent = h.cookiesSent;
    s.handshakesDropped = h.handshakesDropped;
    s.connectedPeers = static_cast<std::uint32_t>(m.active.size());
    s.lastPingMs = 0xFFFFFFFFu;
    // Here this is the server's uptime in whole seconds, so 12999 ms gives 12.
    s.secondsConnected = m.started ? static_cast<std::uint32_t>((NowMs() - m.startedAtMs) / 1000) : 0;
    std::uint32_t resends = 0;
    // The slots are read only while started. Timers refreshes each count from ENet, so this sum
    // can trail the peers slightly.
    for (unsigned i = 0; m.started && i < m.maxPlayers; ++i) resends += m.slots[i].resends;
    s.reliableResends = resends;
    return s;
  }
  if (!m.started) return s;
  const int slot = m.ActiveSlot(id);
  if (slot < 0) return s;
  const Slot& c = m.slots[slot];
  c.counters.Fill(s);
  const int ping = c.lastPing;
  // A negative ping means none has been measured and becomes the largest unsigned value.
  s.lastPingMs = ping < 0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(ping);
  s.secondsConnected = static_cast<std::uint32_t>((NowMs() - c.connectedAtMs) / 1000);
  s.reliableResends = c.resends;
  return s;
}

// Out-of-range values are moved to the nearest limit: 100 becomes 500 and 90000 becomes 60000.
void RakServerInterface::SetTimeoutMs(unsigned ms) { impl_->timeoutMs = std::clamp(ms, 500u, 60000u); }
void RakServerInterface::ShiftCookieClock(std::uint64_t ms) { impl_->cookieShiftMs = ms; }

RakServerInterface* CreateServerPeer() { return new RakServerInterface(); }
void DestroyServerPeer(RakServerInterface* peer) { delete peer; }
