/*
 * Carries one vehicle from spawn through driving to wreck and respawn. Update stores what was
 * reported and marks the vehicle dead at zero health; a later Process turns that mark into the
 * death callback and a Respawn, or brings back a vehicle left empty for too long. Script callbacks
 * run in the middle of this and may destroy the vehicle, so a Handle taken beforehand decides
 * whether the members may still be read.
 */
#include "game/vehicle.h"

#include <cstdlib>
#include <cstring>

#include "game/messages.h"
#include "game/netgame.h"
#include "game/player.h"
#include "game/playerpool.h"
#include "game/scriptcalls.h"
#include "game/vehiclepool.h"
#include "shell/process.h"

Vehicle::Vehicle(std::uint16_t vehicleId, std::int32_t modelId, const Vector3& spawn, float angle, std::int32_t c1,
                 std::int32_t c2, std::int32_t delay)
    : id(vehicleId),
      model(modelId),
      spawnPosition(spawn),
      spawnAngle(angle),
      colour1(c1),
      colour2(c2),
      respawnDelay(delay),
      spawnTime(TickCountMs()) {
  matrix.SetPosition(spawn);
  // Colours are kept twice: colour1 and colour2 are the spawn colours, while mods holds the
  // current ones, which Respawn resets from them.
  mods.colour1 = c1;
  mods.colour2 = c2;
}

namespace {

VehiclePool* Pool() {
  NetGame* core = GetNetGame();
  return core ? core->GetVehiclePool() : nullptr;
}

// Taken before a callback, so that afterwards nothing of a record the script
// may have destroyed is read.
struct Handle {
  std::uint16_t id;
  std::uint32_t serial;
  explicit Handle(const Vehicle& v) : id(v.id), serial(Pool() ? Pool()->GetSerial(v.id) : 0) {}
  // Reads only the copied id and serial and the pool, so it works after the vehicle is freed. If
  // the slot was refilled meanwhile, its serial has moved on, say from 3 to 4, and the test fails.
  bool Alive() const {
    VehiclePool* pool = Pool();
    return pool && pool->GetSlotState(id) && pool->GetSerial(id) == serial;
  }
};

}  // namespace

void Vehicle::Update(std::uint8_t driver, const VehicleMatrix& newMatrix, float newHealth, std::uint16_t newTrailer) {
  lastDriver = driver;
  matrix = newMatrix;
  health = newHealth;
  // Id 0 is never given to a vehicle, so it stands for no trailer; ids past the table end up there
  // too.
  trailer = newTrailer < MAX_VEHICLE_SLOTS ? newTrailer : 0;
  // Only sets the mark: a later report with positive health does not revive the vehicle, Respawn
  // does.
  if (health <= 0.0f) dead = true;
}

void Vehicle::SetHealth(float newHealth) {
  health = newHealth;
  NetGame* core = GetNetGame();
  if (!core) return;
  BitStream bs;
  bs.PutInt16(id);
  bs.PutFloat(newHealth);
  core->SendRpcToAll(RPC_SetVehicleHealth, bs);
}

void Vehicle::SetNumberPlate(const char* text) {
  // Clearing first makes a null text an empty plate and keeps the ninth byte zero as terminator,
  // since strncpy writes at most eight.
  std::memset(numberPlate, 0, sizeof numberPlate);
  if (text) std::strncpy(numberPlate, text, sizeof numberPlate - 1);
  NetGame* core = GetNetGame();
  if (!core) return;
  BitStream bs;
  bs.PutInt16(id);
  bs.PutBytes(numberPlate, sizeof numberPlate);
  core->SendRpcToAll(RPC_SetNumberPlate, bs);
}

void Vehicle::SpawnForPlayer(std::uint8_t player) const {
  NetGame* core = GetNetGame();
  if (!core) return;
  BitStream bs;
  bs.PutInt16(id);
  bs.PutInt32(static_cast<std::uint32_t>(model));
  const Vector3 at = matrix.Position();
  bs.PutFloat(at.x);
  bs.PutFloat(at.y);
  bs.PutFloat(at.z);
  bs.PutFloat(spawnAngle);
  bs.PutInt32(static_cast<std::uint32_t>(colour1));
  bs.PutInt32(static_cast<std::uint32_t>(colour2));
  bs.PutFloat(health);
  bs.PutFloat(spawnPosition.x);
  bs.PutFloat(spawnPosition.y);
  bs.PutFloat(spawnPosition.z);
  bs.PutFloat(spawnAngle);
  bs.PutInt32(static_cast<std::uint32_t>(interior));
  bs.PutBytes(numberPlate, sizeof numberPlate);
  bs.PutBytes(&mods, sizeof mods);
  core->SendRpcToPlayer(player, RPC_SpawnVehicle, bs, RELIABLE_ORDERED);
}

bool Vehicle::Respawn() {
  std::memset(mods.components, 0, sizeof mods.components);
  mods.paintJob = 0;
  mods.colour1 = colour1;
  mods.colour2 = colour2;
  matrix.SetPosition(spawnPosition);
  if (NetGame* core = GetNetGame()) {
    BitStream bs;
    bs.PutInt16(id);
    core->SendRpcToAll(RPC_RespawnVehicle, bs);
  }
  // Both death marks are cleared together, or the next wreck would be skipped by Process. This
  // happens before the callback, after which the record may be gone.
  dead = false;
  deathHandled = false;
  wasOccupied = false;
  spawnTime = TickCountMs();
  const Handle self(*this);
  scripts::VehicleSpawn(id);
  return self.Alive();
}

bool Vehicle::IsOccupied() const {
  NetGame* core = GetNetGame();
  PlayerPool* players = core ? core->GetPlayerPool() : nullptr;
  if (!players) return false;
  for (int i = 0; i < kMaxPlayers; ++i) {
    const auto pid = static_cast<std::uint8_t>(i);
    if (!players->GetSlotState(pid)) continue;
    const Player* p = players->GetAt(pid);
    // The vehicle id alone is not enough; the player must also be in the driver or passenger
    // state.
    if (p && p->vehicle == id && (p->state == kPlayerStateDriver || p->state == kPlayerStatePassenger)) return true;
  }
  return false;
}

void Vehicle::CheckForIdleRespawn() {
  const std::uint32_t now = TickCountMs();
  // Nothing is checked in the first ten seconds after a spawn. The unsigned difference stays right
  // when the tick count wraps: from 0xFFFFFFF0 to 0x10 is 32 ms.
  if (now - spawnTime <= 9999u) return;
  if (IsOccupied()) {
    lastOccupied = now;
    // A vehicle nobody has used since its spawn stays where it is. The delay runs from the last
    // check that found it occupied: seen at 100000 with a delay of 60000, it is due from 160000.
    wasOccupied = true;
  } else if (wasOccupied && now - lastOccupied >= static_cast<std::uint32_t>(respawnDelay)) {
    Respawn();
  }
}

void Vehicle::Process() {
  // The player scan runs on about one call in twenty. It returns at once because the respawn
  // inside may have destroyed this vehicle; a pending death waits for a later call.
  if (respawnDelay != -1 && std::rand() % 20 == 0) {
    CheckForIdleRespawn();
    return;
  }
  if (dead && !deathHandled) {
    // Set before the callback, so that one wreck is announced only once.
    deathHandled = true;
    std::memset(numberPlate, 0, sizeof numberPlate);
    const Handle self(*this);
    scripts::VehicleDeath(id, kInvalidPlayerId);
    if (!self.Alive()) return;
    Respawn();
  }
}
