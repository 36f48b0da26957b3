// Synchronisation records as clients send them (packed, little-endian), stored
// unchanged in the player record, and the pieces of their relay.
#pragma once

#include <cstdint>

#include "game/messages.h"
#include "game/types.h"
#include "netkit/netkit.h"

#pragma pack(push, 1)
struct OnFootSync {
  std::uint16_t leftRight;
  std::uint16_t upDown;
  std::uint16_t keys;
  Vector3 position;
  float angle;
  std::uint8_t health;
  std::uint8_t armour;
  std::uint8_t weapon;
  std::uint8_t specialAction;
  Vector3 velocity;
  Vector3 surfOffset;
  std::uint16_t surfVehicle;
};

struct DriverSync {
  std::uint16_t vehicle;
  std::uint16_t leftRight;
  std::uint16_t upDown;
  std::uint16_t keys;
  std::uint8_t roll[9];
  std::uint8_t direction[9];
  Vector3 position;
  Vector3 velocity;
  float vehicleHealth;
  std::uint8_t health;
  std::uint8_t armour;
  std::uint8_t weapon;
  std::uint8_t flagA;
  std::uint8_t flagB;
  std::uint8_t tyres[4];
  std::uint16_t trailer;
  std::uint32_t valueA;
  float valueB;
};

struct PassengerSync {
  std::uint16_t vehicle;
  std::uint8_t seat;
  std::uint8_t weapon;
  std::uint8_t health;
  std::uint8_t armour;
  std::uint16_t leftRight;
  std::uint16_t upDown;
  std::uint16_t keys;
  Vector3 position;
};

struct AimSync {
  std::uint8_t data[36];
};

struct SpectatorSync {
  std::uint16_t leftRight;
  std::uint16_t upDown;
  std::uint16_t keys;
  Vector3 position;
};

struct TrailerSync {
  std::uint8_t roll[9];
  std::uint8_t direction[9];
  Vector3 position;
  Vector3 velocity;
};
#pragma pack(pop)

static_assert(sizeof(OnFootSync) == 52);
static_assert(sizeof(DriverSync) == 73);
static_assert(sizeof(PassengerSync) == 24);
static_assert(sizeof(AimSync) == 36);
static_assert(sizeof(SpectatorSync) == 18);
static_assert(sizeof(TrailerSync) == 42);

// Bytes of each record after its identifier byte.
inline constexpr unsigned kStatsUpdateBytes = 6;  // 32-bit money, 16-bit ammunition
inline constexpr unsigned kWeaponEntryBytes = 4;  // slot, weapon, 16-bit ammunition

// Vehicle ids a record may name: 1..699 (0xFFFF is a client's fault, and
// kicks; anything else out of the table is dropped).
inline constexpr std::uint16_t kMaxVehicleId = 699;

// Three 24-bit two's-complement components over 8388607.5.
Vector3 UnpackUnitVector(const std::uint8_t (&packed)[9]);
void PackUnitVector(const Vector3& v, std::uint8_t (&packed)[9]);

// Health in the high four bits, armour in the low four.
std::uint8_t HealthArmourByte(std::uint8_t health, std::uint8_t armour);

// The relay keeps each recipient's network address between records; the
// player pool calls this whenever a player joins or leaves.
PlayerID RelayAddress(RakServerInterface* peer, std::uint8_t id);
void ForgetRelayAddresses();
