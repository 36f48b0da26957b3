/*
 * Owns the vehicles by id and runs their periodic work. New and Delete change only the tables;
 * clients are told of vehicles through InitForPlayer, and SetVirtualWorld sends its change at
 * once. The serial of a slot rises with every New and is left alone by Delete, which is what lets
 * Vehicle detect a replaced record.
 */
#include "game/vehiclepool.h"

#include <new>

#include "game/messages.h"
#include "game/netgame.h"
#include "game/vehicle.h"

VehiclePool::~VehiclePool() {
  for (Vehicle*& v : vehicles_) {
    delete v;
    v = nullptr;
  }
}

std::uint16_t VehiclePool::New(std::int32_t model, const Vector3& position, float angle, std::int32_t colour1,
                               std::int32_t colour2, std::int32_t respawnDelay) {
  for (int i = 1; i < MAX_VEHICLE_SLOTS; ++i) {
    if (used_[i]) continue;
    const auto id = static_cast<std::uint16_t>(i);
    Vehicle* v = new (std::nothrow) Vehicle(id, model, position, angle, colour1, colour2, respawnDelay);
    // A failed allocation leaves the slot free and its serial unchanged.
    if (!v) return kInvalidVehicleId;
    vehicles_[i] = v;
    used_[i] = true;
    virtualWorld_[i] = 0;
    ++serial_[i];
    return id;
  }
  return kInvalidVehicleId;
}

int VehiclePool::Delete(std::uint16_t id) {
  if (id >= MAX_VEHICLE_SLOTS || !used_[id]) return 0;
  delete vehicles_[id];
  vehicles_[id] = nullptr;
  used_[id] = false;
  return 1;
}

void VehiclePool::Process(float) {
  // A callback may destroy any vehicle, the next ones included: each slot is
  // read afresh.
  for (int i = 0; i < MAX_VEHICLE_SLOTS; ++i) {
    // The vehicle may be deleted during its own Process, so nothing of it is read after the call.
    if (used_[i] && vehicles_[i]) vehicles_[i]->Process();
  }
}

void VehiclePool::InitForPlayer(std::uint8_t player) {
  NetGame* core = GetNetGame();
  if (!core) return;
  BitStream worlds;
  bool any = false;
  for (int i = 0; i < MAX_VEHICLE_SLOTS; ++i) {
    if (!used_[i] || !vehicles_[i]) continue;
    vehicles_[i]->SpawnForPlayer(player);
    // Each vehicle adds three bytes: id 5 in world 2 gives 05 00 02. The list goes out after the
    // spawn messages that introduce these ids.
    worlds.PutInt16(static_cast<std::uint16_t>(i));
    worlds.PutInt8(virtualWorld_[i]);
    any = true;
  }
  if (any) core->SendRpcToPlayer(player, RPC_SetVehicleVirtualWorld, worlds, RELIABLE_ORDERED);
}

void VehiclePool::SetVirtualWorld(std::uint16_t id, std::uint8_t world) {
  if (id >= MAX_VEHICLE_SLOTS) return;
  // The slot need not be used; New resets the world to 0.
  virtualWorld_[id] = world;
  NetGame* core = GetNetGame();
  if (!core) return;
  BitStream bs;
  bs.PutInt16(id);
  bs.PutInt8(world);
  core->SendRpcToAll(RPC_SetVehicleVirtualWorld, bs);
}
