// Pickups of the running game mode: at most 100, static (until the game mode
// ends) or dynamic (until destroyed); every client is told of each one.
#pragma once

#include <cstdint>

#include "game/types.h"

inline constexpr int MAX_PICKUP_SLOTS = 100;

#pragma pack(push, 1)
// Sent byte for byte.
struct PickupInfo {
  std::int32_t model;
  std::int32_t type;
  float x;
  float y;
  float z;
};
#pragma pack(pop)
static_assert(sizeof(PickupInfo) == 20, "PickupInfo is a packed 20-byte record");

class PickupPool {
 public:
  static constexpr std::uint8_t kFree = 0;
  static constexpr std::uint8_t kDynamic = 1;
  static constexpr std::uint8_t kStatic = 255;

  PickupPool();
  PickupPool(const PickupPool&) = delete;
  PickupPool& operator=(const PickupPool&) = delete;

  // The new id 0..99 (RPC_CreatePickup to everybody), or -1 when the pool is full.
  std::int32_t New(std::int32_t model, std::int32_t type, float x, float y, float z, bool isStatic);
  // 1 when a dynamic pickup was destroyed (RPC_DestroyPickup to everybody), else 0.
  int Delete(std::int32_t id);
  // RPC_CreatePickup for every pickup, in id order, to that player alone.
  void InitForPlayer(std::uint8_t playerId);

  std::int32_t GetCount() const { return count_; }
  std::uint8_t GetState(std::int32_t id) const { return id >= 0 && id < MAX_PICKUP_SLOTS ? state_[id] : kFree; }
  const PickupInfo* GetAt(std::int32_t id) const {
    return id >= 0 && id < MAX_PICKUP_SLOTS && state_[id] != kFree ? &pickup_[id] : nullptr;
  }

 private:
  PickupInfo pickup_[MAX_PICKUP_SLOTS];
  std::int32_t count_;
  std::uint8_t state_[MAX_PICKUP_SLOTS];
};
