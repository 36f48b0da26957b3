// Synchronisation for bots: sending every record a client sends, and the
// decoders of the relayed records and of the vehicle RPCs.
#include <cstring>

#include "game/messages.h"
#include "tools/bot/bot.h"
#include "tools/bot/decoders.h"

namespace vurk::bot {

namespace {

template <class Record>
BitStream RecordMessage(std::uint8_t id, const Record& record) {
  BitStream bs;
  bs.PutInt8(id);
  bs.PutBytes(&record, sizeof record);
  return bs;
}

// Whatever remains is padding of the last byte.
bool Done(BitStream& bs) { return bs.GetNumberOfUnreadBits() < 8; }

// A field sent only when its presence bit is 1; 0 otherwise.
bool ReadOptionalU16(BitStream& bs, Event& ev, const char* name) {
  bool present = false;
  if (!bs.GetBit(present)) return false;
  if (present) return ReadU16(bs, ev, name);
  ev.AddInt(name, 0);
  return true;
}

bool ReadOptionalFloat(BitStream& bs, Event& ev, const char* name) {
  bool present = false;
  if (!bs.GetBit(present)) return false;
  if (present) return ReadFloat(bs, ev, name);
  ev.AddFloat(name, 0.0);
  return true;
}

bool ReadVector(BitStream& bs, Event& ev, const char* x, const char* y, const char* z) {
  return ReadFloat(bs, ev, x) && ReadFloat(bs, ev, y) && ReadFloat(bs, ev, z);
}

// The stream starts behind the identifier byte.
bool Head(BitStream& bs, Event& ev) { return ReadU8(bs, ev, "playerId"); }

bool RelayOnFoot(BitStream& bs, Event& ev) {
  if (!Head(bs, ev) || !ReadOptionalU16(bs, ev, "leftRight") || !ReadOptionalU16(bs, ev, "upDown") ||
      !ReadU16(bs, ev, "keys") || !ReadVector(bs, ev, "x", "y", "z") || !ReadFloat(bs, ev, "angle") ||
      !ReadU8(bs, ev, "healthArmour") || !ReadU8(bs, ev, "weapon") || !ReadU8(bs, ev, "specialAction") ||
      !ReadOptionalFloat(bs, ev, "vx") || !ReadOptionalFloat(bs, ev, "vy") || !ReadOptionalFloat(bs, ev, "vz")) {
    return false;
  }
  bool surfing = false;
  if (!bs.GetBit(surfing)) return false;
  if (surfing) {
    if (!ReadU16(bs, ev, "surfVehicle") || !ReadVector(bs, ev, "sx", "sy", "sz")) return false;
  } else {
    ev.AddInt("surfVehicle", 0);
  }
  return Done(bs);
}

bool RelayDriver(BitStream& bs, Event& ev) {
  if (!Head(bs, ev) || !ReadU16(bs, ev, "vehicle") || !ReadU16(bs, ev, "leftRight") || !ReadU16(bs, ev, "upDown") ||
      !ReadU16(bs, ev, "keys") || !ReadBytes(bs, ev, "roll", 9) || !ReadBytes(bs, ev, "direction", 9) ||
      !ReadVector(bs, ev, "x", "y", "z") || !ReadVector(bs, ev, "vx", "vy", "vz") ||
      !ReadU16(bs, ev, "vehicleHealth") || !ReadU8(bs, ev, "healthArmour") || !ReadU8(bs, ev, "weapon") ||
      !ReadBit(bs, ev, "flagA") || !ReadBit(bs, ev, "flagB")) {
    return false;
  }
  if (tDecodingTirePopping) {
    if (!ReadBit(bs, ev, "tyre0") || !ReadBit(bs, ev, "tyre1") || !ReadBit(bs, ev, "tyre2") ||
        !ReadBit(bs, ev, "tyre3")) {
      return false;
    }
  }
  bool present = false;
  if (!bs.GetBit(present)) return false;
  if (present) {
    if (!ReadU32(bs, ev, "valueA")) return false;
  } else {
    ev.AddInt("valueA", 0);
  }
  return ReadOptionalFloat(bs, ev, "valueB") && ReadOptionalU16(bs, ev, "trailer") && Done(bs);
}

bool RelayPassenger(BitStream& bs, Event& ev) {
  return Head(bs, ev) && ReadU16(bs, ev, "vehicle") && ReadU8(bs, ev, "seat") && ReadU8(bs, ev, "weapon") &&
         ReadU8(bs, ev, "health") && ReadU8(bs, ev, "armour") && ReadU16(bs, ev, "leftRight") &&
         ReadU16(bs, ev, "upDown") && ReadU16(bs, ev, "keys") && ReadVector(bs, ev, "x", "y", "z") && Done(bs);
}

bool RelayAim(BitStream& bs, Event& ev) {
  return Head(bs, ev) && ReadBytes(bs, ev, "aim", sizeof(AimSync)) && Done(bs);
}

bool RelayTrailer(BitStream& bs, Event& ev) {
  return Head(bs, ev) && ReadBytes(bs, ev, "roll", 9) && ReadBytes(bs, ev, "direction", 9) &&
         ReadVector(bs, ev, "x", "y", "z") && ReadVector(bs, ev, "vx", "vy", "vz") && Done(bs);
}

bool VehicleSpawn(BitStream& bs, Event& ev) {
  return ReadU16(bs, ev, "vehicle") && ReadI32(bs, ev, "model") && ReadVector(bs, ev, "x", "y", "z") &&
         ReadFloat(bs, ev, "angle") && ReadI32(bs, ev, "colour1") && ReadI32(bs, ev, "colour2") &&
         ReadFloat(bs, ev, "health") && ReadVector(bs, ev, "spawnX", "spawnY", "spawnZ") &&
         ReadFloat(bs, ev, "spawnAngle") && ReadI32(bs, ev, "interior") && ReadBytes(bs, ev, "plate", 9) &&
         ReadBytes(bs, ev, "mods", 14) && ReadU8(bs, ev, "paintJob") && ReadI32(bs, ev, "modColour1") &&
         ReadI32(bs, ev, "modColour2") && Done(bs);
}

// (vehicle, world) pairs: "count", then "vehicle0", "world0", ...
bool VehicleWorlds(BitStream& bs, Event& ev) {
  int n = 0;
  while (bs.GetNumberOfUnreadBits() >= 24) {
    const std::string i = std::to_string(n);
    if (!ReadU16(bs, ev, ("vehicle" + i).c_str()) || !ReadU8(bs, ev, ("world" + i).c_str())) return false;
    ++n;
  }
  ev.AddInt("count", n);
  return Done(bs);
}

bool VehicleId(BitStream& bs, Event& ev) { return ReadU16(bs, ev, "vehicle") && Done(bs); }

bool VehicleHealth(BitStream& bs, Event& ev) {
  return ReadU16(bs, ev, "vehicle") && ReadFloat(bs, ev, "health") && Done(bs);
}

bool NumberPlate(BitStream& bs, Event& ev) {
  return ReadU16(bs, ev, "vehicle") && ReadBytes(bs, ev, "plate", 9) && Done(bs);
}

}  // namespace

void RegisterSyncDecoders() {
  RegisterMessageDecoder(PACKET_ONFOOT_SYNC, RelayOnFoot);
  RegisterMessageDecoder(PACKET_DRIVER_SYNC, RelayDriver);
  RegisterMessageDecoder(PACKET_PASSENGER_SYNC, RelayPassenger);
  RegisterMessageDecoder(PACKET_AIM_SYNC, RelayAim);
  RegisterMessageDecoder(PACKET_TRAILER_SYNC, RelayTrailer);
  RegisterRpcDecoder(RPC_SpawnVehicle, VehicleSpawn);
  RegisterRpcDecoder(RPC_SetVehicleVirtualWorld, VehicleWorlds);
  RegisterRpcDecoder(RPC_RespawnVehicle, VehicleId);
  RegisterRpcDecoder(RPC_SetVehicleHealth, VehicleHealth);
  RegisterRpcDecoder(RPC_SetNumberPlate, NumberPlate);
}

void Bot::SendAimSync(const AimSync& record) { SendMessage(RecordMessage(PACKET_AIM_SYNC, record)); }
void Bot::SendTrailerSync(const TrailerSync& record) { SendMessage(RecordMessage(PACKET_TRAILER_SYNC, record)); }
void Bot::SendSpectatorSync(const SpectatorSync& record) {
  SendMessage(RecordMessage(PACKET_SPECTATOR_SYNC, record));
}

void Bot::SendStats(std::int32_t money, std::uint16_t ammo) {
  BitStream bs;
  bs.PutInt8(PACKET_STATS_UPDATE);
  bs.PutInt32(static_cast<std::uint32_t>(money));
  bs.PutInt16(ammo);
  SendMessage(bs, RELIABLE);
}

void Bot::SendWeapons(const std::vector<WeaponEntry>& entries) {
  BitStream bs;
  bs.PutInt8(PACKET_WEAPONS_UPDATE);
  for (const WeaponEntry& e : entries) {
    bs.PutInt8(e.slot);
    bs.PutInt8(e.weapon);
    bs.PutInt16(e.ammo);
  }
  SendMessage(bs, RELIABLE);
}

void Bot::SendRaw(const std::vector<std::uint8_t>& bytes, PacketReliability reliability) {
  BitStream bs;
  bs.PutBytes(bytes.data(), bytes.size());
  SendMessage(bs, reliability);
}

}  // namespace vurk::bot
