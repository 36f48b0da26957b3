/*
 * Keeps the pickups in a fixed table and tells the clients of each creation and removal. The state
 * of a slot decides whether its record means anything, and count_ follows the number of slots that
 * are not free.
 */
#include "game/pickuppool.h"

#include "game/messages.h"
#include "game/netgame.h"

namespace {

BitStream PickupStream(std::int32_t id, const PickupInfo& info) {
  BitStream bs;
  bs.PutInt32(static_cast<std::uint32_t>(id));
  // The record goes out as it lies in memory, so its layout is part of the protocol.
  bs.PutBytes(&info, sizeof info);
  return bs;
}

}  // namespace

// The records stay as they are until used.
PickupPool::PickupPool() : count_(0) {
  for (std::uint8_t& s : state_) s = kFree;
}

std::int32_t PickupPool::New(std::int32_t model, std::int32_t type, float x, float y, float z, bool isStatic) {
  // Spares the search when the table is full.
  if (count_ >= MAX_PICKUP_SLOTS) return -1;
  for (std::int32_t id = 0; id < MAX_PICKUP_SLOTS; ++id) {
    if (state_[id] != kFree) continue;
    pickup_[id] = PickupInfo{model, type, x, y, z};
    state_[id] = isStatic ? kStatic : kDynamic;
    ++count_;
    if (NetGame* core = GetNetGame()) core->SendRpcToAll(RPC_CreatePickup, PickupStream(id, pickup_[id]));
    return id;
  }
  return -1;
}

int PickupPool::Delete(std::int32_t id) {
  // Static pickups are refused here just like free slots and ids out of range.
  if (id < 0 || id >= MAX_PICKUP_SLOTS || state_[id] != kDynamic) return 0;
  // The old record stays in place; GetAt hides it by the state.
  state_[id] = kFree;
  --count_;
  if (NetGame* core = GetNetGame()) {
    BitStream bs;
    bs.PutInt32(static_cast<std::uint32_t>(id));
    core->SendRpcToAll(RPC_DestroyPickup, bs);
  }
  return 1;
}

void PickupPool::InitForPlayer(std::uint8_t playerId) {
  NetGame* core = GetNetGame();
  if (!core) return;
  for (std::int32_t id = 0; id < MAX_PICKUP_SLOTS; ++id) {
    if (state_[id] != kFree) core->SendRpcToPlayer(playerId, RPC_CreatePickup, PickupStream(id, pickup_[id]));
  }
}
