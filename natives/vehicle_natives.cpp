// Vehicles and pickups.
// A native whose pool does not exist yet answers what it answers for a bad id.
#include <cmath>
#include <cstdint>

#include "game/messages.h"
#include "game/netgame.h"
#include "game/pickuppool.h"
#include "game/playerpool.h"
#include "game/vehicle.h"
#include "game/vehiclepool.h"
#include "natives/convention.h"
#include "natives/handlers.h"

using namespace natives;

namespace {

// In milliseconds, the unit DelayMs produces: 120 seconds.
constexpr std::int32_t kStaticRespawnDelay = 120000;

VehiclePool* Vehicles() {
  NetGame* core = Core();
  return core ? core->GetVehiclePool() : nullptr;
}

PickupPool* Pickups() {
  NetGame* core = Core();
  return core ? core->GetPickupPool() : nullptr;
}

// The vehicle check: the cell's low 16 bits name an existing vehicle.
Vehicle* VehicleAt(cell id) {
  VehiclePool* pool = Vehicles();
  return pool ? pool->GetAt(VehicleId(id)) : nullptr;
}

// Seconds into milliseconds, kept to the low 32 bits of the exact product.
std::int32_t DelayMs(cell seconds) {
  // The product is formed in 64 bits because a signed 32-bit overflow would be undefined. 60 gives
  // 60000; 3000000 gives 3000000000, which does not fit and comes out as -1294967296.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int64_t>(seconds) * 1000));
}

// Shared by the three natives that make vehicles, which must keep cells 1 to 7 in the same layout.
// The delay is passed in because only two of them have a cell 8.
cell NewVehicle(const cell* params, std::int32_t delay, bool sendToPlayers) {
  VehiclePool* pool = Vehicles();
  if (!pool) return kInvalidVehicleId;
  const Vector3 at{ArgFloat(params, 2), ArgFloat(params, 3), ArgFloat(params, 4)};
  const std::uint16_t id = pool->New(params[1], at, ArgFloat(params, 5), params[6], params[7], delay);
  // Static vehicles stop here and nothing is sent for them; CreateVehicle goes on, so that players
  // already in the game see the new vehicle at once.
  if (id == kInvalidVehicleId || !sendToPlayers) return id;
  PlayerPool* players = Players();
  const Vehicle* vehicle = pool->GetAt(id);
  // The two pointers are tested in the loop condition, so a missing player pool or vehicle means
  // no pass at all, and the id is still returned.
  for (int p = 0; p < kMaxPlayers && players && vehicle; ++p) {
    if (players->GetSlotState(static_cast<std::uint8_t>(p))) vehicle->SpawnForPlayer(static_cast<std::uint8_t>(p));
  }
  return id;
}

// RPC_VehicleEvent as the server sends it: no player behind it.
void VehicleEventToAll(std::uint32_t type, cell vehicle, cell a, cell b) {
  // The field order and widths are the message format: one byte, then four 32-bit values. Core()
  // is not tested, so callers must have found a vehicle first, which proves that the game exists.
  BitStream bs;
  bs.PutInt8(kInvalidPlayerId);
  bs.PutInt32(type);
  bs.PutInt32(static_cast<std::uint32_t>(vehicle));
  bs.PutInt32(static_cast<std::uint32_t>(a));
  bs.PutInt32(static_cast<std::uint32_t>(b));
  Core()->SendRpcToAll(RPC_VehicleEvent, bs);
}

// Adding 24 in 8 bits is the same as subtracting 1000, since 1024 is a multiple of 256. Component
// 1010 has the low byte 242; 242 + 24 = 266, which is kept as 10.
std::uint8_t ModByte(cell component) { return static_cast<std::uint8_t>(static_cast<std::uint8_t>(component) + 24); }

// Starts the messages that open with a 16-bit vehicle id; callers append their own fields after
// it.
BitStream VehicleOnly(std::uint16_t id) {
  BitStream bs;
  bs.PutInt16(id);
  return bs;
}

// RPCs for the vehicle's last driver, by its 8-bit id; nobody when that slot
// is not connected.
void ToLastDriver(const Vehicle* vehicle, const char* rpc, const BitStream& bs) {
  PlayerPool* players = Players();
  // The invalid id is ruled out before it is used to look up a slot. The vehicle itself must not
  // be null.
  if (vehicle->lastDriver == kInvalidPlayerId || !players || !players->GetSlotState(vehicle->lastDriver)) return;
  Core()->SendRpcToPlayer(vehicle->lastDriver, rpc, bs);
}

}  // namespace

NATIVE(AddStaticVehicle) {
  CHECK_PARAMS(7);
  return NewVehicle(params, kStaticRespawnDelay, false);
}

NATIVE(AddStaticVehicleEx) {
  CHECK_PARAMS(8);
  return NewVehicle(params, DelayMs(params[8]), false);
}

NATIVE(AddStaticPickup) {
  CHECK_PARAMS(5);
  PickupPool* pool = Pickups();
  if (!pool) return 0;
  // Index 0 is a valid pickup, hence the test for >= 0. The script learns only whether it worked,
  // whereas CreatePickup hands back the index itself.
  return pool->New(params[1], params[2], ArgFloat(params, 3), ArgFloat(params, 4), ArgFloat(params, 5), true) >= 0
             ? 1
             : 0;
}

NATIVE(CreatePickup) {
  CHECK_PARAMS(5);
  PickupPool* pool = Pickups();
  if (!pool) return -1;
  return pool->New(params[1], params[2], ArgFloat(params, 3), ArgFloat(params, 4), ArgFloat(params, 5), false);
}

NATIVE(DestroyPickup) {
  CHECK_PARAMS(1);
  PickupPool* pool = Pickups();
  return pool ? pool->Delete(params[1]) : 0;
}

NATIVE(CreateVehicle) {
  CHECK_PARAMS(8);
  return NewVehicle(params, DelayMs(params[8]), true);
}

NATIVE(DestroyVehicle) {
  CHECK_PARAMS(1);
  if (!VehicleAt(params[1])) return 0;
  // The id is taken from the cell and no Vehicle pointer is kept, so the message after Delete does
  // not touch the deleted vehicle.
  const std::uint16_t id = VehicleId(params[1]);
  Vehicles()->Delete(id);
  Core()->SendRpcToAll(RPC_DestroyVehicle, VehicleOnly(id));
  return 1;
}

NATIVE(GetVehiclePos) {
  CHECK_PARAMS(4);
  const Vehicle* vehicle = VehicleAt(params[1]);
  if (!vehicle) return 0;
  const Vector3 at = vehicle->matrix.Position();
  SetRefFloat(amx, params[2], at.x);
  SetRefFloat(amx, params[3], at.y);
  SetRefFloat(amx, params[4], at.z);
  return 1;
}

NATIVE(SetVehiclePos) {
  CHECK_PARAMS(4);
  Vehicle* vehicle = VehicleAt(params[1]);
  if (!vehicle) return 0;
  const Vector3 at{ArgFloat(params, 2), ArgFloat(params, 3), ArgFloat(params, 4)};
  BitStream bs = VehicleOnly(vehicle->id);
  bs.PutFloat(at.x);
  bs.PutFloat(at.y);
  bs.PutFloat(at.z);
  // Only the last driver is told, but the server's own matrix is changed below in any case, so
  // GetVehiclePos gives the new position even when nobody received the message.
  ToLastDriver(vehicle, RPC_SetVehiclePos, bs);
  vehicle->matrix.SetPosition(at);
  return 1;
}

NATIVE(GetVehicleZAngle) {
  CHECK_PARAMS(2);
  const Vehicle* vehicle = VehicleAt(params[1]);
  if (!vehicle) return 0;
  const float e = vehicle->matrix.m[4];
  const float f = vehicle->matrix.m[5];
  // The angle comes from two matrix elements: e = -1, f = 0 gives 90 degrees, while e = 1, f = 0
  // gives -90, which the first loop turns into 270.
  const double a = std::atan2(-static_cast<double>(e), static_cast<double>(f));
  // The result is brought into 0 up to but not including 360. The second loop is needed too: a
  // tiny negative angle plus 360 rounds to exactly 360.0f and must become 0.
  float d = static_cast<float>(a * 180.0 / 3.14159265);
  while (d < 0.0f) d += 360.0f;
  while (d >= 360.0f) d -= 360.0f;
  SetRefFloat(amx, params[2], d);
  return 1;
}

NATIVE(SetVehicleZAngle) {
  CHECK_PARAMS(2);
  const Vehicle* vehicle = VehicleAt(params[1]);
  if (!vehicle) return 0;
  BitStream bs = VehicleOnly(vehicle->id);
  bs.PutFloat(ArgFloat(params, 2));
  // The angle is only sent; the server's matrix is not written here, so GetVehicleZAngle does not
  // change through this call itself.
  ToLastDriver(vehicle, RPC_SetVehicleZAngle, bs);
  return 1;
}

NATIVE(SetVehicleParamsForPlayer) {
  CHECK_PARAMS(4);
  // The player is in cell 2 here and the vehicle in cell 1, the reverse of the text draw and gang
  // zone calls.
  if (!PlayerOk(params[2])) return 0;
  const Vehicle* vehicle = VehicleAt(params[1]);
  if (!vehicle) return 0;
  BitStream bs = VehicleOnly(vehicle->id);
  bs.PutInt8(static_cast<std::uint8_t>(params[3]));
  bs.PutInt8(static_cast<std::uint8_t>(params[4]));
  Core()->SendRpcToPlayer(PlayerId(params[2]), RPC_SetVehicleParams, bs);
  return 1;
}

NATIVE(SetVehicleToRespawn) {
  CHECK_PARAMS(1);
  Vehicle* vehicle = VehicleAt(params[1]);
  if (!vehicle) return 0;
  vehicle->Respawn();
  return 1;
}

NATIVE(AddVehicleComponent) {
  CHECK_PARAMS(2);
  Vehicle* vehicle = VehicleAt(params[1]);
  if (!vehicle) return 0;
  VehicleEventToAll(2, params[1], params[2], 0);
  const std::uint8_t m = ModByte(params[2]);
  // The component goes into the first free slot, where 0 means free. With all slots taken nothing
  // is stored, though the event has already gone out and the answer is still 1.
  for (std::uint8_t& slot : vehicle->mods.components) {
    if (slot == 0) {
      slot = m;
      break;
    }
  }
  return 1;
}

NATIVE(RemoveVehicleComponent) {
  CHECK_PARAMS(2);
  Vehicle* vehicle = VehicleAt(params[1]);
  if (!vehicle) return 0;
  BitStream bs = VehicleOnly(vehicle->id);
  bs.PutInt32(static_cast<std::uint32_t>(params[2]));
  Core()->SendRpcToAll(RPC_RemoveVehicleComponent, bs);
  const std::uint8_t m = ModByte(params[2]);
  // Uses the same ModByte value that AddVehicleComponent stored. Only the first match is cleared,
  // so a component added twice needs two calls to leave the list.
  for (std::uint8_t& slot : vehicle->mods.components) {
    if (slot == m) {
      slot = 0;
      break;
    }
  }
  return 1;
}

NATIVE(ChangeVehicleColor) {
  CHECK_PARAMS(3);
  Vehicle* vehicle = VehicleAt(params[1]);
  if (!vehicle) return 0;
  VehicleEventToAll(3, params[1], params[2], params[3]);
  // The colours are kept on the server as well as sent, so the vehicle's record agrees with what
  // the players were told.
  vehicle->mods.colour1 = params[2];
  vehicle->mods.colour2 = params[3];
  return 1;
}

NATIVE(ChangeVehiclePaintjob) {
  CHECK_PARAMS(2);
  Vehicle* vehicle = VehicleAt(params[1]);
  // A missing vehicle answers 1 here, not 0 as in ChangeVehicleColor, so a script cannot tell the
  // two cases apart.
  if (!vehicle) return 1;
  VehicleEventToAll(1, params[1], params[2], 0);
  vehicle->mods.paintJob = static_cast<std::uint8_t>(params[2]);
  return 1;
}

NATIVE(LinkVehicleToInterior) {
  CHECK_PARAMS(2);
  Vehicle* vehicle = VehicleAt(params[1]);
  if (!vehicle) return 0;
  // The server keeps the interior from the whole cell, while the message below carries only its
  // low 8 bits.
  vehicle->SetInterior(params[2]);
  BitStream bs = VehicleOnly(vehicle->id);
  bs.PutInt8(static_cast<std::uint8_t>(params[2]));
  Core()->SendRpcToAll(RPC_LinkVehicleToInterior, bs);
  return 1;
}

NATIVE(SetVehicleHealth) {
  CHECK_PARAMS(2);
  Vehicle* vehicle = VehicleAt(params[1]);
  if (!vehicle) return 0;
  vehicle->SetHealth(ArgFloat(params, 2));
  return 1;
}

NATIVE(GetVehicleHealth) {
  CHECK_PARAMS(2);
  const Vehicle* vehicle = VehicleAt(params[1]);
  if (!vehicle) return 0;
  SetRefFloat(amx, params[2], vehicle->health);
  return 1;
}

NATIVE(AttachTrailerToVehicle) {
  CHECK_PARAMS(2);
  const Vehicle* trailer = VehicleAt(params[1]);
  // The second lookup depends on the first, so testing vehicle alone also proves that trailer is
  // not null before its id is read.
  const Vehicle* vehicle = trailer ? VehicleAt(params[2]) : nullptr;
  if (!vehicle) return 1;
  BitStream bs = VehicleOnly(trailer->id);
  bs.PutInt16(vehicle->id);
  Core()->SendRpcToAll(RPC_AttachTrailer, bs);
  return 1;
}

NATIVE(DetachTrailerFromVehicle) {
  CHECK_PARAMS(1);
  const Vehicle* vehicle = VehicleAt(params[1]);
  if (vehicle) Core()->SendRpcToAll(RPC_DetachTrailer, VehicleOnly(vehicle->id));
  return 1;
}

NATIVE(IsTrailerAttachedToVehicle) {
  CHECK_PARAMS(1);
  const Vehicle* vehicle = VehicleAt(params[1]);
  // A trailer value of 0 means none; GetVehicleTrailer gives the same 0 for no trailer and for no
  // vehicle.
  return vehicle && vehicle->trailer != 0 ? 1 : 0;
}

NATIVE(GetVehicleTrailer) {
  CHECK_PARAMS(1);
  const Vehicle* vehicle = VehicleAt(params[1]);
  return vehicle ? vehicle->trailer : 0;
}

NATIVE(SetVehicleNumberPlate) {
  CHECK_PARAMS(2);
  Vehicle* vehicle = VehicleAt(params[1]);
  if (!vehicle) return 0;
  const std::string text = ArgString(amx, params, 2);
  // Eight characters and the terminating zero, which the loop never overwrites. An empty text
  // skips the loop and leaves the plate empty instead of eight underscores.
  char plate[9] = {};
  if (!text.empty()) {
    for (std::size_t i = 0; i < 8; ++i) {
      // Positions past the end of the text read as an underscore, so a short text is padded:
      // "ab-1" becomes "AB_1____". Longer text is cut after eight characters.
      const unsigned char c = i < text.size() ? static_cast<unsigned char>(text[i]) : '_';
      if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) {
        plate[i] = static_cast<char>(c);
      } else if (c >= 'a' && c <= 'z') {
        // In ASCII a capital letter lies 32 below its small one: 'a' is 97, 'A' is 65.
        plate[i] = static_cast<char>(c - 32);
      } else {
        plate[i] = '_';
      }
    }
  }
  vehicle->SetNumberPlate(plate);
  return 1;
}

NATIVE(GetVehicleModel) {
  CHECK_PARAMS(1);
  const Vehicle* vehicle = VehicleAt(params[1]);
  return vehicle ? vehicle->model : 0;
}

NATIVE(SetVehicleVirtualWorld) {
  CHECK_PARAMS(2);
  if (!VehicleAt(params[1])) return 0;
  // The pool holds the world, not the Vehicle, so the call goes by id. Worlds are cut to 8 bits:
  // 255 is kept, 256 becomes 0.
  Vehicles()->SetVirtualWorld(VehicleId(params[1]), static_cast<std::uint8_t>(params[2]));
  return 1;
}

NATIVE(GetVehicleVirtualWorld) {
  CHECK_PARAMS(1);
  if (!VehicleAt(params[1])) return 0;
  // A missing vehicle also answers 0, the same number as a vehicle in world 0.
  return Vehicles()->GetVirtualWorld(VehicleId(params[1]));
}
