// Client RPCs of the world around the player: vehicles, interiors, the map
// teleport, pickups and menus.
#include "game/messages.h"
#include "game/netgame.h"
#include "game/player.h"
#include "game/playerpool.h"
#include "game/rpc_context.h"
#include "game/rpcs.h"
#include "game/vehicle.h"
#include "game/vehiclepool.h"
#include "script/filterscripts.h"
#include "script/gamemode.h"

namespace {

// Which model each component 1000..1193 fits, as model - 400; 212 fits all.
constexpr std::uint8_t kAnyModel = 212;

// A stretch of consecutive component ids, both ends included, that fit the same model: {1026,
// 1033, 560} covers eight ids.
struct ComponentRun {
  int first;
  int last;
  int model;  // 0: any
};

// The runs cover 1000 to 1193 without a gap or an overlap. Keep it so: an id left out would keep
// the entry 0, which reads as model 400. The highest model is 576, stored as 176, so kAnyModel
// cannot be mistaken for one of them.
constexpr ComponentRun kComponentRuns[] = {
    {1000, 1025, 0},   {1026, 1033, 560}, {1034, 1041, 562}, {1042, 1044, 575}, {1045, 1054, 565},
    {1055, 1064, 561}, {1065, 1072, 559}, {1073, 1087, 0},   {1088, 1095, 558}, {1096, 1098, 0},
    {1099, 1099, 575}, {1100, 1101, 534}, {1102, 1102, 567}, {1103, 1105, 536}, {1106, 1106, 534},
    {1107, 1108, 536}, {1109, 1121, 535}, {1122, 1127, 534}, {1128, 1128, 536}, {1129, 1133, 567},
    {1134, 1137, 576}, {1138, 1141, 560}, {1142, 1145, 0},   {1146, 1149, 562}, {1150, 1153, 565},
    {1154, 1157, 561}, {1158, 1162, 559}, {1163, 1168, 558}, {1169, 1170, 560}, {1171, 1172, 562},
    {1173, 1173, 559}, {1174, 1177, 575}, {1178, 1180, 534}, {1181, 1184, 536}, {1185, 1185, 534},
    {1186, 1189, 567}, {1190, 1193, 576},
};

// Spreads the runs over one byte per component, so a check is a single array read: component 1026
// fits model 560, so entry[26] is 160. The table is built at compile time, and a run outside the
// 194 entries would fail to compile.
struct ComponentTable {
  std::uint8_t entry[194] = {};
  constexpr ComponentTable() {
    for (const ComponentRun& run : kComponentRuns) {
      for (int c = run.first; c <= run.last; ++c) {
        entry[c - 1000] = run.model == 0 ? kAnyModel : static_cast<std::uint8_t>(run.model - 400);
      }
    }
  }
};

constexpr ComponentTable kComponents;

using rpc::Begin;
using rpc::Connected;
using rpc::Context;
using rpc::Payload;
using rpc::Running;

// Does nothing when there is no core or no server interface.
void Send(const Context& c, const char* rpcId, const BitStream& bs, const PlayerID& to, bool broadcast) {
  if (RakServerInterface* peer = c.core ? c.core->GetRakServer() : nullptr) {
    peer->SendRpc(rpcId, bs, HIGH_PRIORITY, RELIABLE, 0, to, broadcast, false);
  }
}

// The vehicle under the low 16 bits of the id, provided it is still the
// record `serial` named (a callback may have replaced it).
Vehicle* VehicleAt(const Context& c, std::uint32_t vehicleId, std::uint32_t* serial = nullptr) {
  VehiclePool* vehicles = c.core ? c.core->GetVehiclePool() : nullptr;
  if (!vehicles) return nullptr;
  // Only the low 16 bits select the slot, so 65541 looks up vehicle 5.
  const auto id = static_cast<std::uint16_t>(vehicleId);
  Vehicle* vehicle = vehicles->GetAt(id);
  if (!vehicle) return nullptr;
  if (serial) {
    // A serial of 0 asks for the number of the current record. Passing the same variable again
    // after the callbacks makes the lookup fail if another vehicle has taken the id meanwhile.
    if (*serial == 0) {
      *serial = vehicles->GetSerial(id);
    } else if (*serial != vehicles->GetSerial(id)) {
      return nullptr;
    }
  }
  return vehicle;
}

// A modification: 1 allowed (relay), 0 refused (RPC_RemoveVehicleComponent), -1 dropped.
int VehicleMod(const Context& c, std::uint32_t vehicleId, std::int32_t component) {
  std::uint32_t serial = 0;
  Vehicle* vehicle = VehicleAt(c, vehicleId, &serial);
  if (!vehicle) return -1;
  int slot = -1;
  // Finds the first free slot; a 0 marks a slot as empty.
  for (int i = 0; i < 14 && slot < 0; ++i) {
    if (vehicle->mods.components[i] == 0) slot = i;
  }
  // With all 14 slots taken, the change is relayed without asking the scripts and without being
  // recorded.
  if (slot < 0) return 1;
  const int v = static_cast<std::int32_t>(vehicleId);
  GameMode* gm = c.core->GetGameMode();
  // A missing game mode counts as a refusal, whereas missing filter scripts do not stand in the
  // way.
  if (!gm || gm->OnVehicleMod(v, component) == 0) return 0;
  FilterScripts* fs = c.core->GetFilterScripts();
  if (fs && fs->OnVehicleMod(v, component) == 0) return 0;
  // The scripts may have destroyed the vehicle or filled its slots.
  vehicle = VehicleAt(c, vehicleId, &serial);
  if (!vehicle) return -1;
  // The table index is the offset from 1000: component 1010 gives 10, while 999 wraps round to 255
  // and fails the limit below.
  const auto index = static_cast<std::uint8_t>(static_cast<std::uint32_t>(component) - 1000u);
  if (index > 193) return 0;
  const std::uint8_t fits = kComponents.entry[index];
  // The table holds model numbers less 400, so the vehicle's model is reduced the same way: entry
  // 160 matches only model 560.
  if (fits != kAnyModel && fits != vehicle->model - 400) return 0;
  // The slot was chosen before the callbacks ran, and a script may have filled it. The search is
  // repeated then, and if nothing is free the change is still relayed but not recorded.
  if (vehicle->mods.components[slot] != 0) {
    slot = -1;
    for (int i = 0; i < 14 && slot < 0; ++i) {
      if (vehicle->mods.components[i] == 0) slot = i;
    }
  }
  if (slot >= 0) vehicle->mods.components[slot] = index;
  return 1;
}

}  // namespace

void RpcEnterVehicle(RpcParams* params) {
  Context c = Begin(params);
  if (!Running(c) || !Connected(c)) return;
  BitStream bs = Payload(params);
  std::uint16_t vehicle = 0;
  std::uint8_t passenger = 0;
  bs.GetInt16(vehicle);
  bs.GetInt8(passenger);
  // The reserved invalid id gets the sender kicked; any other id goes to the player's record to
  // deal with.
  if (vehicle == kInvalidVehicleId) return c.core->KickPlayer(c.id);
  c.pool->GetAt(c.id)->EnterVehicle(vehicle, passenger);
}

void RpcExitVehicle(RpcParams* params) {
  Context c = Begin(params);
  if (!Running(c) || !Connected(c)) return;
  BitStream bs = Payload(params);
  std::uint16_t vehicle = 0;
  bs.GetInt16(vehicle);
  // Treated as in RpcEnterVehicle: the invalid id means a kick, not a silent drop.
  if (vehicle == kInvalidVehicleId) return c.core->KickPlayer(c.id);
  c.pool->GetAt(c.id)->ExitVehicle(vehicle);
}

void RpcInteriorChange(RpcParams* params) {
  Context c = Begin(params);
  BitStream bs = Payload(params);
  std::uint8_t interior = 0;
  bs.GetInt8(interior);
  if (!Connected(c)) return;
  Player* player = c.pool->GetAt(c.id);
  // Read before it is overwritten, because the callbacks receive both values. The record is
  // written before they run, so scripts already find the new interior in it, and it is not touched
  // afterwards, since a callback may have kicked the player.
  const std::int32_t old = player->interior;
  player->interior = interior;
  if (GameMode* gm = c.core->GetGameMode()) gm->OnPlayerInteriorChange(c.id, interior, old);
  if (FilterScripts* fs = c.core->GetFilterScripts()) fs->OnPlayerInteriorChange(c.id, interior, old);
}

// The payload is four 32-bit values: the type, the vehicle and two arguments whose meaning depends
// on the type. Types 1 to 3 ask the scripts and update the vehicle first, and a return inside the
// switch keeps the event from the other clients. What gets through is relayed unchanged, with the
// sender's id in front.
void RpcVehicleEvent(RpcParams* params) {
  Context c = Begin(params);
  BitStream bs = Payload(params);
  std::uint32_t type = 0, vehicleId = 0, a = 0, b = 0;
  bs.GetInt32(type);
  bs.GetInt32(vehicleId);
  bs.GetInt32(a);
  bs.GetInt32(b);
  if (!Running(c)) return;
  const int v = static_cast<std::int32_t>(vehicleId);
  const auto pa = static_cast<std::int32_t>(a);
  const auto pb = static_cast<std::int32_t>(b);
  switch (type) {
    case 2: {
      const int verdict = VehicleMod(c, vehicleId, pa);
      // A negative verdict means the vehicle is gone: neither a refusal nor a relay is sent. A
      // refusal goes to the sender alone and names the vehicle and the component.
      if (verdict < 0) return;
      if (verdict == 0) {
        BitStream refusal;
        refusal.PutInt32(vehicleId);
        refusal.PutInt32(a);
        return Send(c, RPC_RemoveVehicleComponent, refusal, params->sender, false);
      }
      break;
    }
    case 1: {
      // Starts at 0 so that the first lookup fills it; the second one, after the callbacks, then
      // recognises a vehicle that was replaced under the same id.
      std::uint32_t serial = 0;
      if (!VehicleAt(c, vehicleId, &serial)) return;
      GameMode* gm = c.core->GetGameMode();
      // Unlike a refused component, a refused paint job is dropped without an answer to the
      // sender.
      if (!gm || gm->OnVehiclePaintjob(v, pa) == 0) return;
      FilterScripts* fs = c.core->GetFilterScripts();
      if (fs && fs->OnVehiclePaintjob(v, pa) == 0) return;
      Vehicle* vehicle = VehicleAt(c, vehicleId, &serial);
      if (!vehicle) return;
      // Only the low byte is kept on the vehicle, while the relay carries the full value.
      vehicle->mods.paintJob = static_cast<std::uint8_t>(a);
      break;
    }
    case 3: {
      std::uint32_t serial = 0;
      if (!VehicleAt(c, vehicleId, &serial)) return;
      GameMode* gm = c.core->GetGameMode();
      // Follows the same order as the paint job: look up, ask the game mode, ask the filter
      // scripts, look up again, then store.
      if (!gm || gm->OnVehicleRespray(v, pa, pb) == 0) return;
      FilterScripts* fs = c.core->GetFilterScripts();
      if (fs && fs->OnVehicleRespray(v, pa, pb) == 0) return;
      Vehicle* vehicle = VehicleAt(c, vehicleId, &serial);
      if (!vehicle) return;
      vehicle->mods.colour1 = pa;
      vehicle->mods.colour2 = pb;
      break;
    }
    // Other types change nothing on the server and go straight to the relay.
    default:
      break;
  }
  BitStream relay;
  relay.PutInt8(c.id);
  relay.PutInt32(type);
  relay.PutInt32(vehicleId);
  relay.PutInt32(a);
  relay.PutInt32(b);
  if (c.core) c.core->SendRpcToOthers(c.id, RPC_VehicleEvent, relay);
}

void RpcMapTeleport(RpcParams* params) {
  Context c = Begin(params);
  Player* player = c.pool ? c.pool->GetAt(c.id) : nullptr;
  if (!player) return;
  // Either the player's own permission or the world setting together with admin rights is enough.
  // The core needs no test of its own, because the pool that yielded the player came from it.
  const bool allowed = player->teleportAllowed || (c.core->world.allowAdminTeleport && c.pool->IsAdmin(c.id));
  if (!allowed) return;
  BitStream bs = Payload(params);
  float x = 0.0f, y = 0.0f, z = 0.0f;
  bs.GetFloat(x);
  bs.GetFloat(y);
  bs.GetFloat(z);
  // The position goes back to the sender as the order to move there; the player's record is not
  // changed here.
  BitStream reply;
  reply.PutFloat(x);
  reply.PutFloat(y);
  reply.PutFloat(z);
  Send(c, RPC_SetPlayerPos, reply, params->sender, false);
}

void RpcVehicleDestroyed(RpcParams* params) {
  Context c = Begin(params);
  BitStream bs = Payload(params);
  std::uint16_t vehicle = 0;
  bs.GetInt16(vehicle);
  // No serial is needed, since no callback runs between the lookup and the use. An id without a
  // vehicle is ignored.
  if (Vehicle* v = VehicleAt(c, vehicle)) v->SetDead();
}

void RpcRelayByte(RpcParams* params) {
  Context c = Begin(params);
  BitStream bs = Payload(params);
  std::uint8_t value = 0;
  bs.GetInt8(value);
  BitStream relay;
  relay.PutInt8(value);
  // Goes to all players, the sender included, whereas RpcVehicleEvent leaves the sender out.
  if (c.core) c.core->SendRpcToAll(RPC_RelayedByte, relay);
}

void RpcPickupPickedUp(RpcParams* params) {
  Context c = Begin(params);
  if (!c.core) return;
  BitStream bs = Payload(params);
  std::int32_t pickup = 0;
  bs.GetInt32(pickup);
  // The game mode hears of it before the filter scripts, and neither result is used, so one cannot
  // keep the event from the other. The id is passed on as received, without a lookup here.
  if (GameMode* gm = c.core->GetGameMode()) gm->OnPlayerPickUpPickup(c.id, pickup);
  if (FilterScripts* fs = c.core->GetFilterScripts()) fs->OnPlayerPickUpPickup(c.id, pickup);
}

void RpcMenuRowSelected(RpcParams* params) {
  Context c = Begin(params);
  if (!c.core) return;
  BitStream bs = Payload(params);
  std::uint8_t row = 0;
  bs.GetInt8(row);
  // Same order as for pickups; the row arrives as one byte, so scripts get a value from 0 to 255.
  if (GameMode* gm = c.core->GetGameMode()) gm->OnPlayerSelectedMenuRow(c.id, row);
  if (FilterScripts* fs = c.core->GetFilterScripts()) fs->OnPlayerSelectedMenuRow(c.id, row);
}

// Carries no payload of interest: the sender's id is all that the callbacks receive.
void RpcMenuExited(RpcParams* params) {
  Context c = Begin(params);
  if (!c.core) return;
  if (GameMode* gm = c.core->GetGameMode()) gm->OnPlayerExitedMenu(c.id);
  if (FilterScripts* fs = c.core->GetFilterScripts()) fs->OnPlayerExitedMenu(c.id);
}
