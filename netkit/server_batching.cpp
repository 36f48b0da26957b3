// The send queue: commands callers queue under the table lock, and the update thread's
// batching of them into ENet packets.
#include <cstring>

#include "netkit/server_impl.h"

namespace {

constexpr std::uint64_t kKickFlushMs = 1000;  // queued data gets this long to leave before a kick
constexpr std::size_t kBatchEntryHeader = 2;

}  // namespace

std::size_t RakServerInterface::Impl::Enqueue(const std::uint8_t* frame, std::size_t len, PacketReliability rel,
                                              std::uint8_t channel, const PlayerID* targets, std::size_t n,
                                              bool broadcast, bool rpc) {
  if (channel >= kOrderingChannels || len == 0) return 0;
  Command c{Command::kSend};
  c.channel = EnetChannel(rel, channel);
  c.flags = EnetFlags(rel);
  const bool reliable = IsReliable(rel);
  std::lock_guard lock(mu);
  if (!started) return 0;
  auto count = [&](Slot& s) {
    BumpLocked(rpc ? s.counters.rpcsSent : s.counters.messagesSent);
    BumpLocked(reliable ? s.counters.reliableSent : s.counters.unreliableSent);
    BumpLocked(s.counters.bytesSent, static_cast<std::uint32_t>(len));
    BumpLocked(rpc ? totals.rpcsSent : totals.messagesSent);
    BumpLocked(reliable ? totals.reliableSent : totals.unreliableSent);
    BumpLocked(totals.bytesSent, static_cast<std::uint32_t>(len));
  };
  const Command* prev = commands.empty() ? nullptr : &commands.back();
  const bool sameBytes = prev && prev->op == Command::kSend && prev->length == len && prev->flags == c.flags &&
                         std::memcmp(arena.data() + prev->offset, frame, len) == 0;
  // Identical consecutive frames share their bytes, and a frame too large to batch shares
  // one ENet packet too.
  auto place = [&](Command& cmd) {
    if (sameBytes) {
      cmd.offset = prev->offset;
    } else {
      cmd.offset = arena.size();
      arena.insert(arena.end(), frame, frame + len);
    }
    cmd.length = len;
  };
  std::size_t queued = 0;
  if (broadcast) {
    const int slot = n == 0 || targets[0] == UNASSIGNED_PLAYER_ID ? -1 : ActiveSlot(targets[0]);
    c.slot = kEveryConnection;
    c.exclude = slot;
    if (slot >= 0) c.excludeGen = slots[slot].gen;
    for (unsigned i = 0; i < maxPlayers; ++i)
      if (slots[i].state == SlotState::kActive && int(i) != slot) count(slots[i]);
    place(c);
    commands.push_back(c);
    queued = 1;
  } else {
    // Callers relay one stream to each recipient in turn: such a run is one command with
    // a list of recipients, also across calls.
    Command* run = nullptr;
    for (std::size_t k = 0; k < n; ++k) {
      const int slot = targets[k] == UNASSIGNED_PLAYER_ID ? -1 : ActiveSlot(targets[k]);
      if (slot < 0) {
        BumpLocked(host_counters.sendsToNobody);
        continue;
      }
      Slot& s = slots[slot];
      count(s);
      if (run == nullptr) {
        if (sameBytes && prev->slot == kListed && prev->channel == c.channel) {
          run = &commands.back();
        } else {
          c.slot = kListed;
          c.first = static_cast<std::uint32_t>(recipients.size());
          c.count = 0;
          place(c);
          commands.push_back(c);
          run = &commands.back();
        }
      }
      recipients.push_back(Recipient{std::uint32_t(slot), s.gen});
      run->count++;
      ++queued;
    }
    if (queued == 0) return 0;
  }
  sendsQueued += static_cast<std::uint32_t>(queued);
  queuedCommands.store(sendsQueued, std::memory_order_relaxed);
  Wake();
  return queued;
}

// final: also send the batches that are not full yet.
void RakServerInterface::Impl::ApplyCommands(bool final) {
  {
    std::lock_guard lock(mu);
    wakePending = false;
    if (commands.empty() && !final) return;
    applying.swap(commands);
    applyingRecipients.swap(recipients);
    applyingArena.swap(arena);
    sendsQueued = 0;
    queuedCommands.store(0, std::memory_order_relaxed);
  }
  ENetPacket* packet = nullptr;  // a message too large to batch, shared by its recipients
  std::size_t packetOffset = 0;
  auto release = [&] {
    if (packet != nullptr && packet->referenceCount == 0) enet_packet_destroy(packet);
    packet = nullptr;
  };
  auto deliver = [&](int slot, const Command& c) {
    Slot& s = slots[slot];
    const std::uint8_t* data = applyingArena.data() + c.offset;
    if (c.length + kBatchEntryHeader <= BatchCapacity(s) - 1) return Append(slot, c.channel, c.flags, data, c.length);
    // Whatever is batched on this channel goes first, so the order holds.
    for (std::size_t k = 0; k < s.batches.size(); ++k)
      if (s.batches[k].channel == c.channel && s.batches[k].flags == c.flags) {
        Emit(s, s.batches[k]);
        s.batches.erase(s.batches.begin() + std::ptrdiff_t(k));
        break;
      }
    if (packet == nullptr || packetOffset != c.offset) {
      release();
      packet = enet_packet_create(data, c.length, c.flags);
      packetOffset = c.offset;
      if (packet == nullptr) return;
    }
    enet_peer_send(s.peer, c.channel, packet);
  };
  for (const Command& c : applying) {
    if (c.op == Command::kKick) {
      Slot& s = slots[c.slot];
      if (s.peer != nullptr && s.ugen == c.gen && !s.kickApplied) {
        EmitAll(s);  // data queued before the kick leaves ahead of the close
        s.kickApplied = true;
        s.kickDeadline = NowMs() + kKickFlushMs;
        enet_peer_disconnect_later(s.peer, kCodeKicked);
      }
      continue;
    }
    if (c.slot == kListed) {
      for (std::uint32_t k = c.first; k < c.first + c.count; ++k) {
        const Recipient r = applyingRecipients[k];
        Slot& s = slots[r.slot];
        if (s.peer != nullptr && s.ugen == r.gen && !s.kickApplied) deliver(int(r.slot), c);
      }
    } else {
      for (unsigned i = 0; i < maxPlayers; ++i) {
        Slot& s = slots[i];
        if (s.peer == nullptr || s.kickApplied) continue;
        if (int(i) == c.exclude && s.ugen == c.excludeGen) continue;
        deliver(int(i), c);
      }
    }
  }
  release();
  if (final) {
    for (int slot : batchedSlots) EmitAll(slots[slot]);
    batchedSlots.clear();
  }
  applying.clear();
  applyingRecipients.clear();
  applyingArena.clear();
  enet_host_flush(host);
  sendPool->Dispatch();
}

void RakServerInterface::Impl::Append(int slot, std::uint8_t channel, std::uint32_t flags, const std::uint8_t* data,
                                      std::size_t len) {
  Slot& s = slots[slot];
  OpenBatch* b = nullptr;
  for (OpenBatch& o : s.batches)
    if (o.channel == channel && o.flags == flags) b = &o;
  if (b != nullptr && b->used + kBatchEntryHeader + len > BatchCapacity(s)) {
    Emit(s, *b);
    b->block = batchPool.Take();
    b->used = 1;
    b->entries = 0;
  }
  if (b == nullptr) {
    if (s.batches.empty()) batchedSlots.push_back(slot);
    s.batches.push_back(OpenBatch{batchPool.Take(), flags, 1, 0, channel});
    b = &s.batches.back();
  }
  std::uint8_t* at = b->block->bytes + b->used;
  at[0] = static_cast<std::uint8_t>(len);
  at[1] = static_cast<std::uint8_t>(len >> 8);
  std::memcpy(at + kBatchEntryHeader, data, len);
  b->used = static_cast<std::uint16_t>(b->used + kBatchEntryHeader + len);
  b->entries++;
}

// Hands one batch to ENet and gives up its block; a batch of one goes as the bare frame.
void RakServerInterface::Impl::Emit(Slot& s, OpenBatch& b) {
  std::uint8_t* bytes = b.block->bytes;
  std::size_t len = b.used;
  if (b.entries == 1) {
    bytes += 1 + kBatchEntryHeader;
    len -= 1 + kBatchEntryHeader;
  } else {
    bytes[0] = kBatch;
  }
  ENetPacket* p = enet_packet_create(bytes, len, b.flags | ENET_PACKET_FLAG_NO_ALLOCATE);
  if (p == nullptr) {
    batchPool.Give(b.block);
  } else {
    p->userData = b.block;
    p->freeCallback = &BatchPool::Release;
    if (enet_peer_send(s.peer, b.channel, p) != 0) enet_packet_destroy(p);
  }
  b.block = nullptr;
}

void RakServerInterface::Impl::EmitAll(Slot& s) {
  for (OpenBatch& b : s.batches) Emit(s, b);
  s.batches.clear();
}

// Before a slot loses its ENet peer: what it had batched is never sent.
void RakServerInterface::Impl::DropBatches(Slot& s) {
  for (OpenBatch& b : s.batches) batchPool.Give(b.block);
  s.batches.clear();
}
