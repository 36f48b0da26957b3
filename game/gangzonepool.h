// Gang zones: rectangles of the world that clients show on the radar in a
// colour and can make flash. Only the rectangles are kept; colours and
// whether a zone is shown or flashing are only ever sent.
#pragma once

#include <cstdint>

#include "netkit/netkit.h"

class PlayerPool;

inline constexpr int MAX_GANG_ZONE_SLOTS = 1024;
inline constexpr std::uint16_t kInvalidGangZone = 0xFFFF;

// Every operation but New and GetSlotState expects an existing zone (the
// natives check first); the player operations also expect a connected player.
class GangZonePool {
 public:
  // `peer` may be null: the pool then sends nothing. What goes to all goes to
  // the joined players of `players` (none when it is null).
  GangZonePool(RakServerInterface* peer, const PlayerPool* players);
  GangZonePool(const GangZonePool&) = delete;
  GangZonePool& operator=(const GangZonePool&) = delete;

  // The new id, or 0xFFFF when all 1024 exist. The rectangle is kept as given.
  std::uint16_t New(float minX, float minY, float maxX, float maxY);
  void Delete(std::uint16_t id);  // and hides it from everybody

  void ShowForPlayer(std::uint8_t playerId, std::uint16_t id, std::uint32_t color);
  void ShowForAll(std::uint16_t id, std::uint32_t color);
  void HideForPlayer(std::uint8_t playerId, std::uint16_t id);
  void HideForAll(std::uint16_t id);
  void FlashForPlayer(std::uint8_t playerId, std::uint16_t id, std::uint32_t color);
  void FlashForAll(std::uint16_t id, std::uint32_t color);
  void StopFlashForPlayer(std::uint8_t playerId, std::uint16_t id);
  void StopFlashForAll(std::uint16_t id);

  int GetSlotState(std::uint16_t id) const { return id < MAX_GANG_ZONE_SLOTS ? used[id] : 0; }
  const float* GetRect(std::uint16_t id) const { return GetSlotState(id) ? rect[id] : nullptr; }

  // Payloads of RPC_ShowGangZone and of RPC_FlashGangZone (colours byte-reversed).
  void WriteShow(std::uint16_t id, std::uint32_t color, BitStream& bs) const;
  static void WriteFlash(std::uint16_t id, std::uint32_t color, BitStream& bs);

 private:
  void SendToPlayer(std::uint8_t playerId, const char* rpcId, const BitStream& bs) const;
  void SendToAll(const char* rpcId, const BitStream& bs) const;

  RakServerInterface* peer_;
  const PlayerPool* players_;
  float rect[MAX_GANG_ZONE_SLOTS][4];  // min x, min y, max x, max y
  bool used[MAX_GANG_ZONE_SLOTS] = {};
};
