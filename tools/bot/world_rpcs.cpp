#include "tools/bot/world_rpcs.h"

#include <cstring>
#include <string>

#include "game/messages.h"
#include "tools/bot/decoders.h"

namespace vurk::bot {

namespace {

// The whole payload must be used: a longer one is not the layout we know.
bool Done(BitStream& bs) { return bs.GetNumberOfUnreadBits() < 8; }

bool Floats(BitStream& bs, Event& ev, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (!ReadFloat(bs, ev, name)) return false;
  }
  return true;
}

bool VehicleOnly(BitStream& bs, Event& ev) { return ReadU16(bs, ev, "vehicleId") && Done(bs); }

bool VehiclePos(BitStream& bs, Event& ev) {
  return ReadU16(bs, ev, "vehicleId") && Floats(bs, ev, {"x", "y", "z"}) && Done(bs);
}

bool VehicleAngle(BitStream& bs, Event& ev) { return ReadU16(bs, ev, "vehicleId") && ReadFloat(bs, ev, "angle") && Done(bs); }

bool VehicleInterior(BitStream& bs, Event& ev) {
  return ReadU16(bs, ev, "vehicleId") && ReadU8(bs, ev, "interior") && Done(bs);
}

bool VehicleEvent(BitStream& bs, Event& ev) {
  return ReadU8(bs, ev, "playerId") && ReadU32(bs, ev, "type") && ReadU32(bs, ev, "vehicleId") &&
         ReadU32(bs, ev, "a") && ReadU32(bs, ev, "b") && Done(bs);
}

// Two layouts: a refused modification carries the vehicle in 32 bits, a
// script's component removal in 16.
bool ComponentRemoved(BitStream& bs, Event& ev) {
  const auto bits = bs.GetNumberOfUnreadBits();
  if (bits >= 64) return ReadU32(bs, ev, "vehicleId") && ReadU32(bs, ev, "component") && Done(bs);
  return ReadU16(bs, ev, "vehicleId") && ReadU32(bs, ev, "component") && Done(bs);
}

bool Trailer(BitStream& bs, Event& ev) {
  return ReadU16(bs, ev, "trailerId") && ReadU16(bs, ev, "vehicleId") && Done(bs);
}

bool VehicleParams(BitStream& bs, Event& ev) {
  return ReadU16(bs, ev, "vehicleId") && ReadU8(bs, ev, "objective") && ReadU8(bs, ev, "doorsLocked") && Done(bs);
}

bool PickupCreate(BitStream& bs, Event& ev) {
  return ReadI32(bs, ev, "pickupId") && ReadI32(bs, ev, "model") && ReadI32(bs, ev, "type") &&
         Floats(bs, ev, {"x", "y", "z"}) && Done(bs);
}

bool PickupDestroy(BitStream& bs, Event& ev) { return ReadI32(bs, ev, "pickupId") && Done(bs); }

bool ObjectCreate(BitStream& bs, Event& ev) {
  return ReadU8(bs, ev, "objectId") && ReadI32(bs, ev, "model") &&
         Floats(bs, ev, {"x", "y", "z", "rx", "ry", "rz"}) && Done(bs);
}

bool ObjectOnly(BitStream& bs, Event& ev) { return ReadU8(bs, ev, "objectId") && Done(bs); }

bool ObjectVector(BitStream& bs, Event& ev) {
  return ReadU8(bs, ev, "objectId") && Floats(bs, ev, {"x", "y", "z"}) && Done(bs);
}

bool ObjectRotation(BitStream& bs, Event& ev) {
  return ReadU8(bs, ev, "objectId") && Floats(bs, ev, {"rx", "ry", "rz"}) && Done(bs);
}

bool ObjectMove(BitStream& bs, Event& ev) {
  return ReadU8(bs, ev, "objectId") && Floats(bs, ev, {"x", "y", "z", "targetX", "targetY", "targetZ", "speed"}) &&
         Done(bs);
}

bool ObjectAttach(BitStream& bs, Event& ev) {
  return ReadU8(bs, ev, "objectId") && ReadU8(bs, ev, "playerId") &&
         Floats(bs, ev, {"offsetX", "offsetY", "offsetZ", "rx", "ry", "rz"}) && Done(bs);
}

bool RelayedByte(BitStream& bs, Event& ev) { return ReadU8(bs, ev, "value") && Done(bs); }

}  // namespace

void RegisterWorldDecoders() {
  RegisterRpcDecoder(RPC_DestroyVehicle, VehicleOnly);
  RegisterRpcDecoder(RPC_SetVehiclePos, VehiclePos);
  RegisterRpcDecoder(RPC_SetVehicleZAngle, VehicleAngle);
  RegisterRpcDecoder(RPC_LinkVehicleToInterior, VehicleInterior);
  RegisterRpcDecoder(RPC_VehicleEvent, VehicleEvent);
  RegisterRpcDecoder(RPC_RemoveVehicleComponent, ComponentRemoved);
  RegisterRpcDecoder(RPC_AttachTrailer, Trailer);
  RegisterRpcDecoder(RPC_DetachTrailer, VehicleOnly);
  RegisterRpcDecoder(RPC_SetVehicleParams, VehicleParams);
  RegisterRpcDecoder(RPC_CreatePickup, PickupCreate);
  RegisterRpcDecoder(RPC_DestroyPickup, PickupDestroy);
  RegisterRpcDecoder(RPC_CreateObject, ObjectCreate);
  RegisterRpcDecoder(RPC_DestroyObject, ObjectOnly);
  RegisterRpcDecoder(RPC_SetObjectPos, ObjectVector);
  RegisterRpcDecoder(RPC_SetObjectRot, ObjectRotation);
  RegisterRpcDecoder(RPC_MoveObject, ObjectMove);
  RegisterRpcDecoder(RPC_StopObject, ObjectVector);
  RegisterRpcDecoder(RPC_AttachObjectToPlayer, ObjectAttach);
  RegisterRpcDecoder(RPC_RelayedByte, RelayedByte);
}

void SendEnterVehicle(Bot& bot, std::uint16_t vehicle, std::uint8_t passenger) {
  BitStream bs;
  bs.PutInt16(vehicle);
  bs.PutInt8(passenger);
  bot.SendRpc(RPC_EnterVehicle, bs);
}

void SendExitVehicle(Bot& bot, std::uint16_t vehicle) {
  BitStream bs;
  bs.PutInt16(vehicle);
  bot.SendRpc(RPC_ExitVehicle, bs);
}

void SendInteriorChange(Bot& bot, std::uint8_t interior) {
  BitStream bs;
  bs.PutInt8(interior);
  bot.SendRpc(RPC_InteriorChange, bs);
}

void SendVehicleEvent(Bot& bot, std::uint32_t type, std::uint32_t vehicle, std::uint32_t a, std::uint32_t b) {
  BitStream bs;
  bs.PutInt32(type);
  bs.PutInt32(vehicle);
  bs.PutInt32(a);
  bs.PutInt32(b);
  bot.SendRpc(RPC_VehicleEvent, bs);
}

void SendMapTeleport(Bot& bot, float x, float y, float z) {
  BitStream bs;
  bs.PutFloat(x);
  bs.PutFloat(y);
  bs.PutFloat(z);
  bot.SendRpc(RPC_MapTeleport, bs);
}

void SendVehicleDestroyed(Bot& bot, std::uint16_t vehicle) {
  BitStream bs;
  bs.PutInt16(vehicle);
  bot.SendRpc(RPC_VehicleDestroyed, bs);
}

void SendRelayByte(Bot& bot, std::uint8_t value) {
  BitStream bs;
  bs.PutInt8(value);
  bot.SendRpc(RPC_RelayByte, bs);
}

void SendPickUpPickup(Bot& bot, std::int32_t pickup) {
  BitStream bs;
  bs.PutInt32(static_cast<std::uint32_t>(pickup));
  bot.SendRpc(RPC_PickupPickedUp, bs);
}

void SendMenuRowSelected(Bot& bot, std::uint8_t row) {
  BitStream bs;
  bs.PutInt8(row);
  bot.SendRpc(RPC_MenuRowSelected, bs);
}

void SendMenuExited(Bot& bot) {
  BitStream bs;
  bot.SendRpc(RPC_MenuExited, bs);
}

}  // namespace vurk::bot
