// Types and limits shared by the server core, its pools and the layers above.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shell/links.h"

inline constexpr std::uint16_t kInvalidVehicleId = 0xFFFF;
inline constexpr int kMaxPlayerName = 24;
inline constexpr int MAX_PLAYER_CLASSES = 500;
inline constexpr int kMaxWeaponSlots = 13;

enum PlayerState : std::uint8_t {
  kPlayerStateNone = 0,
  kPlayerStateOnFoot = 1,
  kPlayerStateDriver = 2,
  kPlayerStatePassenger = 3,
  kPlayerStateWasted = 7,
  kPlayerStateSpawned = 8,
  kPlayerStateSpectating = 9,
};

enum DisconnectReason : std::uint8_t {
  kDisconnectTimeout = 0,
  kDisconnectQuit = 1,
  kDisconnectKick = 2,
};

// Trivial, so that it can sit unaligned inside the packed wire records.
struct Vector3 {
  float x;
  float y;
  float z;
};

#pragma pack(push, 1)
// Spawn data as the class table holds it and the class RPCs carry it.
struct PlayerSpawnInfo {
  std::uint8_t team;  // 255: no team
  std::int32_t skin;
  Vector3 position;
  float angle;
  std::int32_t weapons[3];
  std::int32_t ammo[3];
};
#pragma pack(pop)
static_assert(sizeof(PlayerSpawnInfo) == 45, "PlayerSpawnInfo is a packed 45-byte record");
