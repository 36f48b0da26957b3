// The receive queue: frames read by the update thread, checked, staged and queued for
// Receive, which hands out messages and events and runs RPC handlers.
#include <cstring>

#include "netkit/server_impl.h"

namespace {

// Turns what ENet delivers from a peer into ordered items that other threads collect. The update
// thread checks each frame and stages it without a lock. CommitStaged then moves the staged frames
// into `inbox` under `mu`, applying the queue limits, and Receive pops them there. Any event must
// be queued through LockInbox or after CommitStaged, or it would overtake frames that arrived
// before it.
constexpr std::uint64_t kModifiedReportMs = 1000;

}  // namespace

void RakServerInterface::Impl::OnReceive(ENetPeer* peer, ENetPacket* packet, std::uint8_t) {
  if (HandshakeOf(peer).awaitingHello) return OnHello(peer, packet->data, packet->dataLength);
  void* tag = peer->data;
  if (tag == nullptr) return;  // refused, closing
  Slot* s = static_cast<Slot*>(tag);
  if (s->kickApplied) return;
  const int slot = int(s - slots.get());
  const std::uint8_t* data = packet->data;
  const std::size_t len = packet->dataLength;
  Bump(s->counters.bytesReceived, static_cast<std::uint32_t>(len));
  Bump(totals.bytesReceived, static_cast<std::uint32_t>(len));
  const bool reliable = (packet->flags & ENET_PACKET_FLAG_RELIABLE) != 0;
  if (len > 0 && data[0] == kBatch) {
    // All or nothing: a batch with one bad entry is dropped whole.
    if (!ForEachBatchEntry(data, len, [&](const std::uint8_t* e, std::size_t n) { OnFrame(slot, peer, e, n, reliable); }))
      Malformed(slot);
    return;
  }
  OnFrame(slot, peer, data, len, reliable);
}

void RakServerInterface::Impl::OnFrame(int slot, ENetPeer* peer, const std::uint8_t* data, std::size_t len,
                                       bool reliable) {
  Slot& s = slots[slot];
  Item item;
  if (IsPlainMessage(data, len)) {
    if (len > kMaxPayloadBytes) return Malformed(slot);
  } else if (len > 0 && data[0] == kRpc) {
    RpcView v;
    if (!ParseRpcFrame(data, len, v)) return Malformed(slot);
    // An unknown id is counted but is not malformed, so it raises no event. Receive looks the
    // handler up again, since it may be gone by then.
    if (!rpcs.Find(v.id)) {
      Bump(s.counters.droppedUnknownRpc);
      Bump(totals.droppedUnknownRpc);
      return;
    }
    item.kind = Item::kRpc;
    item.rpcId = std::move(v.id);
    item.bits = v.bits;
    // Bits round up to whole bytes: 13 bits copy (13 + 7) / 8 = 2. The handler runs later, so the
    // item needs its own copy.
    if (v.payload) item.payload.assign(v.payload, v.payload + (v.bits + 7) / 8);
  } else if (IsPingFrame(data, len, kPing)) {
    return SendControl(peer, PingFrame(kPong, GetU32(data + 1)), kPingFlags, kPingChannel);
  } else if (IsPingFrame(data, len, kPong)) {
    if (const int rtt = RoundTripMs(data); rtt >= 0) s.lastPing = rtt;
    return;
  } else {
    return Malformed(slot);
  }

  item.bytes = static_cast<std::uint32_t>(len);
  if (item.kind == Item::kMessage) item.packet = MakePacket(static_cast<std::uint16_t>(slot), s.id, data, len);
  // `ugen` is the update thread's own copy of the generation, readable without `mu`.
  staged.push_back(Staged{slot, s.ugen, reliable, peer, std::move(item)});
}

void RakServerInterface::Impl::Malformed(int slot) {
  Bump(host_counters.droppedMalformed);
  if (slot < 0) return;
  Slot& s = slots[slot];
  Bump(s.counters.droppedMalformed);
  Bump(totals.droppedMalformed);
  const std::uint64_t now = NowMs();
  // Zero means nothing reported yet. After a report at 5000 ms, one at 5600 is only counted and
  // one at 6000 raises an event again.
  if (now - s.lastModifiedReport < kModifiedReportMs && s.lastModifiedReport != 0) return;
  s.lastModifiedReport = now;
  auto lock = LockInbox();
  // Checked after LockInbox, because committing the staged frames may just have closed this slot.
  if (s.state == SlotState::kActive && s.gen == s.ugen) PushEvent(slot, ID_MODIFIED_PACKET, false);
}

// Takes the table lock and first moves the staged frames into the receive queue, so that
// they keep their place ahead of whatever the caller queues next.
std::unique_lock<std::mutex> RakServerInterface::Impl::LockInbox() {
  std::unique_lock lock(mu);
  CommitStaged();
  return lock;
}

void RakServerInterface::Impl::CommitStaged() {  // mu held, update thread
  for (Staged& st : staged) {
    Slot& s = slots[st.slot];
    Item& item = st.item;
    auto drop = [&] {
      Bump(s.counters.droppedQueueFull);
      Bump(totals.droppedQueueFull);
      FreePacket(item.packet);
    };
    // An earlier frame of this same pass may have overflowed and closed the connection; its
    // remaining frames end here.
    if (s.state != SlotState::kActive || s.gen != st.gen || s.peer != st.peer) {
      FreePacket(item.packet);
      continue;
    }
    const std::uint32_t items = s.queuedItems + 1;
    const std::uint32_t bytes = s.queuedBytes + item.bytes;
    if (items > kHardQueueItems || bytes > kHardQueueBytes) {
      drop();
      if (st.reliable) {
        // Dropping would break its reliable stream: the connection goes.
        CloseSlot(st.slot, ID_CONNECTION_LOST);
        // enet_peer_disconnect_now raises no disconnect event, so the cleanup OnDisconnect would
        // do happens here.
        st.peer->data = nullptr;
        enet_peer_disconnect_now(st.peer, kCodeOverflow);
        DropBatches(s);
        s.peer = nullptr;
      }
      continue;
    }
    // With 1024 items queued, an unreliable frame is dropped while a reliable one still enters, up
    // to item 8192.
    if (!st.reliable && (items > kSoftQueueItems || bytes > kSoftQueueBytes)) {
      drop();
      continue;
    }
    s.queuedItems = items;
    s.queuedBytes = bytes;
    item.slot = st.slot;
    item.gen = s.gen;
    item.sender = s.id;
    if (item.kind == Item::kMessage) {
      Bump(s.counters.messagesReceived);
      Bump(totals.messagesReceived);
    } else {
      Bump(s.counters.rpcsReceived);
      Bump(totals.rpcsReceived);
    }
    Push(std::move(item));
  }
  staged.clear();
}

Packet* RakServerInterface::Impl::Receive(std::uint64_t mark) {
  for (;;) {
    Item it;
    bool runnable = false;
    {
      std::lock_guard lock(mu);
      // Sequence numbers rise along the queue, so checking the front is enough. Items queued past
      // `mark`, even by a handler run in this loop, wait for a later call.
      if (!started || inbox.empty() || inbox.front().seq > mark) return nullptr;
      it = std::move(inbox.front());
      inbox.pop_front();
      Slot& s = slots[it.slot];
      if (it.kind != Item::kEvent) {
        s.queuedItems--;
        s.queuedBytes -= it.bytes;
      }
      // Only now can OnHello reuse the index. The closing event sits behind all the connection's
      // frames, so their counts were already given back.
      if (it.closes && s.gen == it.gen) {
        s.state = SlotState::kFree;
        Publish(it.slot);
      }
      // RPCs of a connection the server has kicked meanwhile are not run.
      runnable = s.gen == it.gen && !s.kicked && (s.state == SlotState::kActive || s.state == SlotState::kClosed);
    }
    if (it.kind != Item::kRpc) return it.packet;
    if (!runnable) continue;
    // Runs outside the lock, so the handler may call back into the kit; the shared pointer keeps
    // it alive meanwhile.
    const std::shared_ptr<RpcHandler> handler = rpcs.Find(it.rpcId);
    if (!handler) continue;
    RpcParams params{it.payload.empty() ? nullptr : it.payload.data(), it.bits, it.sender};
    (*handler)(&params);
  }
}
