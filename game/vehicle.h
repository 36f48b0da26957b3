// One vehicle of the running game mode: spawn point and colours, respawn
// delay, the matrix its last driver reported, health, modifications, plate.
// Natives and the vehicle RPC handlers read and write the data members.
#pragma once

#include <cstdint>

#include "game/types.h"

#pragma pack(push, 1)
// Sent unchanged in the vehicle announcement.
struct VehicleModInfo {
  std::uint8_t components[14];  // component id - 1000, low 8 bits; 0 empty
  std::uint8_t paintJob;
  std::int32_t colour1;
  std::int32_t colour2;
};
#pragma pack(pop)
static_assert(sizeof(VehicleModInfo) == 23);

// Rows of four: roll vector, direction vector, (unused), position.
struct VehicleMatrix {
  float m[16] = {};
  Vector3 Position() const { return {m[12], m[13], m[14]}; }
  void SetPosition(const Vector3& p) {
    m[12] = p.x;
    m[13] = p.y;
    m[14] = p.z;
  }
};

class Vehicle {
 public:
  Vehicle(std::uint16_t vehicleId, std::int32_t modelId, const Vector3& spawn, float angle, std::int32_t c1,
          std::int32_t c2, std::int32_t delay);

  // From a driver's or a trailer's record; a health of 0 or below wrecks it.
  void Update(std::uint8_t driver, const VehicleMatrix& newMatrix, float newHealth, std::uint16_t newTrailer);
  void SetDead() { dead = true; }
  void SetHealth(float newHealth);       // sends RPC_SetVehicleHealth to everybody
  void SetNumberPlate(const char* text); // at most 8 characters; sends RPC_SetNumberPlate to everybody
  void SetInterior(std::int32_t newInterior) { interior = newInterior; }
  void SpawnForPlayer(std::uint8_t player) const;  // RPC_SpawnVehicle
  // Back to the spawn point; raises OnVehicleSpawn. False when a script
  // destroyed the vehicle meanwhile (this record is gone then).
  bool Respawn();
  bool IsOccupied() const;
  void CheckForIdleRespawn();
  void Process();

  std::uint16_t id;
  std::uint16_t trailer = 0;
  std::uint8_t lastDriver = kInvalidPlayerId;
  std::int32_t model;
  Vector3 spawnPosition;
  float spawnAngle;
  std::int32_t colour1;
  std::int32_t colour2;
  std::int32_t respawnDelay;  // ms; -1 never idle-respawned
  std::int32_t interior = 0;
  VehicleMatrix matrix;
  float health = 1000.0f;
  bool dead = false;
  VehicleModInfo mods{};
  char numberPlate[9] = {};
  bool deathHandled = false;
  bool wasOccupied = false;
  std::uint32_t lastOccupied = 0;
  std::uint32_t spawnTime;
};
