// The vehicles of the running game mode, ids 1 to 699; lives as long as the
// game mode.
#pragma once

#include <cstdint>

#include "game/types.h"

class Vehicle;

inline constexpr int MAX_VEHICLE_SLOTS = 700;  // entry 0 is never used

class VehiclePool {
 public:
  VehiclePool() = default;
  ~VehiclePool();
  VehiclePool(const VehiclePool&) = delete;
  VehiclePool& operator=(const VehiclePool&) = delete;

  // The lowest free id from 1, or kInvalidVehicleId. Sends nothing.
  std::uint16_t New(std::int32_t model, const Vector3& position, float angle, std::int32_t colour1,
                    std::int32_t colour2, std::int32_t respawnDelay);
  // 1 when the id held a vehicle. Sends nothing; the world entry stays.
  int Delete(std::uint16_t id);
  void Process(float elapsed);
  // RPC_SpawnVehicle for every vehicle, then one RPC_SetVehicleVirtualWorld
  // with every (id, world).
  void InitForPlayer(std::uint8_t player);
  // Stores the world and sends RPC_SetVehicleVirtualWorld to everybody; ids
  // past the table are ignored.
  void SetVirtualWorld(std::uint16_t id, std::uint8_t world);

  Vehicle* GetAt(std::uint16_t id) const { return id < MAX_VEHICLE_SLOTS ? vehicles_[id] : nullptr; }
  int GetSlotState(std::uint16_t id) const { return id < MAX_VEHICLE_SLOTS ? used_[id] : 0; }
  std::uint8_t GetVirtualWorld(std::uint16_t id) const { return id < MAX_VEHICLE_SLOTS ? virtualWorld_[id] : 0; }
  // Counts the records an id has held: a callback that destroys a vehicle
  // and makes a new one in its slot is told apart from one that did not.
  std::uint32_t GetSerial(std::uint16_t id) const { return id < MAX_VEHICLE_SLOTS ? serial_[id] : 0; }

 private:
  bool used_[MAX_VEHICLE_SLOTS] = {};
  Vehicle* vehicles_[MAX_VEHICLE_SLOTS] = {};
  std::uint8_t virtualWorld_[MAX_VEHICLE_SLOTS] = {};
  std::uint32_t serial_[MAX_VEHICLE_SLOTS] = {};
};
