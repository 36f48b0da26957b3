// Decoders of the RPCs that scripts send to players through the server,
// player and world natives: spawn data, identity, position, vehicles,
// weapons, money, camera, spectating, sounds, icons and animations.
#include "game/messages.h"
#include "tools/bot/bot.h"
#include "tools/bot/decoders.h"

namespace vurk::bot {

namespace {

// Whatever remains is padding of the last byte.
bool Done(BitStream& bs) { return bs.GetNumberOfUnreadBits() < 8; }
bool Empty(BitStream& bs, Event&) { return bs.GetNumberOfUnreadBits() == 0; }

bool Floats(BitStream& bs, Event& ev, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (!ReadFloat(bs, ev, name)) return false;
  }
  return true;
}

bool Xyz(BitStream& bs, Event& ev) { return Floats(bs, ev, {"x", "y", "z"}) && Done(bs); }

// The 45-byte spawn record: team, skin, position, angle, three weapons, three counts.
bool SpawnInfo(BitStream& bs, Event& ev) {
  return ReadU8(bs, ev, "team") && ReadI32(bs, ev, "skin") && Floats(bs, ev, {"x", "y", "z", "angle"}) &&
         ReadI32(bs, ev, "weapon1") && ReadI32(bs, ev, "weapon2") && ReadI32(bs, ev, "weapon3") &&
         ReadI32(bs, ev, "ammo1") && ReadI32(bs, ev, "ammo2") && ReadI32(bs, ev, "ammo3") && Done(bs);
}

bool WorldBounds(BitStream& bs, Event& ev) { return Floats(bs, ev, {"bound1", "bound2", "bound3", "bound4"}) && Done(bs); }

bool Explosion(BitStream& bs, Event& ev) {
  return Floats(bs, ev, {"x", "y", "z"}) && ReadI32(bs, ev, "type") && ReadFloat(bs, ev, "radius") && Done(bs);
}

bool Team(BitStream& bs, Event& ev) { return ReadU8(bs, ev, "playerId") && ReadU8(bs, ev, "team") && Done(bs); }

bool Name(BitStream& bs, Event& ev) {
  return ReadU8(bs, ev, "playerId") && ReadCountedText(bs, ev, "length", "name", 8) && ReadU8(bs, ev, "success") &&
         Done(bs);
}

bool Skin(BitStream& bs, Event& ev) { return ReadI32(bs, ev, "playerId") && ReadI32(bs, ev, "skin") && Done(bs); }
bool Wanted(BitStream& bs, Event& ev) { return ReadU8(bs, ev, "level") && Done(bs); }
bool Angle(BitStream& bs, Event& ev) { return ReadFloat(bs, ev, "angle") && Done(bs); }
bool Health(BitStream& bs, Event& ev) { return ReadFloat(bs, ev, "health") && Done(bs); }
bool Armour(BitStream& bs, Event& ev) { return ReadFloat(bs, ev, "armour") && Done(bs); }

bool PutInVehicle(BitStream& bs, Event& ev) {
  return ReadU16(bs, ev, "vehicleId") && ReadU8(bs, ev, "seat") && Done(bs);
}

bool Money(BitStream& bs, Event& ev) { return ReadI32(bs, ev, "amount") && Done(bs); }
bool Ammo(BitStream& bs, Event& ev) { return ReadU8(bs, ev, "weapon") && ReadU16(bs, ev, "ammo") && Done(bs); }
bool GiveWeapon(BitStream& bs, Event& ev) { return ReadI32(bs, ev, "weapon") && ReadI32(bs, ev, "ammo") && Done(bs); }
bool SpecialAction(BitStream& bs, Event& ev) { return ReadU8(bs, ev, "action") && Done(bs); }
bool Interior(BitStream& bs, Event& ev) { return ReadU8(bs, ev, "interior") && Done(bs); }
bool Spectating(BitStream& bs, Event& ev) { return ReadI32(bs, ev, "toggle") && Done(bs); }

bool SpectateVehicle(BitStream& bs, Event& ev) {
  return ReadU16(bs, ev, "vehicleId") && ReadU8(bs, ev, "mode") && Done(bs);
}

bool SpectatePlayer(BitStream& bs, Event& ev) {
  return ReadU8(bs, ev, "targetId") && ReadU8(bs, ev, "mode") && Done(bs);
}

bool Controllable(BitStream& bs, Event& ev) { return ReadU8(bs, ev, "toggle") && Done(bs); }

bool Sound(BitStream& bs, Event& ev) {
  return ReadI32(bs, ev, "sound") && Floats(bs, ev, {"x", "y", "z"}) && Done(bs);
}

bool NameTag(BitStream& bs, Event& ev) { return ReadU8(bs, ev, "targetId") && ReadU8(bs, ev, "show") && Done(bs); }

bool MapIcon(BitStream& bs, Event& ev) {
  return ReadU8(bs, ev, "icon") && Floats(bs, ev, {"x", "y", "z"}) && ReadU8(bs, ev, "markerType") &&
         ReadU8(bs, ev, "colour") && Done(bs);
}

bool RemoveMapIcon(BitStream& bs, Event& ev) { return ReadU8(bs, ev, "icon") && Done(bs); }

bool Animation(BitStream& bs, Event& ev) {
  return ReadU8(bs, ev, "playerId") && ReadCountedText(bs, ev, "libraryLength", "library", 8) &&
         ReadCountedText(bs, ev, "nameLength", "name", 8) && ReadFloat(bs, ev, "delta") && ReadBit(bs, ev, "loop") &&
         ReadBit(bs, ev, "lockX") && ReadBit(bs, ev, "lockY") && ReadBit(bs, ev, "freeze") &&
         ReadI32(bs, ev, "time") && Done(bs);
}

bool ClearAnimation(BitStream& bs, Event& ev) { return ReadU8(bs, ev, "playerId") && Done(bs); }

}  // namespace

void RegisterPlayerDecoders() {
  RegisterRpcDecoder(RPC_SetWorldBounds, WorldBounds);
  RegisterRpcDecoder(RPC_CreateExplosion, Explosion);
  RegisterRpcDecoder(RPC_SetSpawnInfo, SpawnInfo);
  RegisterRpcDecoder(RPC_ForceClassSelection, Empty);
  RegisterRpcDecoder(RPC_SetPlayerTeam, Team);
  RegisterRpcDecoder(RPC_SetPlayerName, Name);
  RegisterRpcDecoder(RPC_SetPlayerSkin, Skin);
  RegisterRpcDecoder(RPC_SetPlayerWantedLevel, Wanted);
  RegisterRpcDecoder(RPC_SetPlayerPos, Xyz);
  RegisterRpcDecoder(RPC_SetPlayerPosFindZ, Xyz);
  RegisterRpcDecoder(RPC_SetPlayerFacingAngle, Angle);
  RegisterRpcDecoder(RPC_SetPlayerHealth, Health);
  RegisterRpcDecoder(RPC_SetPlayerArmour, Armour);
  RegisterRpcDecoder(RPC_PutPlayerInVehicle, PutInVehicle);
  RegisterRpcDecoder(RPC_RemovePlayerFromVehicle, Empty);
  RegisterRpcDecoder(RPC_GivePlayerMoney, Money);
  RegisterRpcDecoder(RPC_ResetPlayerMoney, Empty);
  RegisterRpcDecoder(RPC_SetPlayerAmmo, Ammo);
  RegisterRpcDecoder(RPC_ResetPlayerWeapons, Empty);
  RegisterRpcDecoder(RPC_GivePlayerWeapon, GiveWeapon);
  RegisterRpcDecoder(RPC_SetPlayerSpecialAction, SpecialAction);
  RegisterRpcDecoder(RPC_SetPlayerInterior, Interior);
  RegisterRpcDecoder(RPC_TogglePlayerSpectating, Spectating);
  RegisterRpcDecoder(RPC_SpectateVehicle, SpectateVehicle);
  RegisterRpcDecoder(RPC_SpectatePlayer, SpectatePlayer);
  RegisterRpcDecoder(RPC_SetPlayerCameraPos, Xyz);
  RegisterRpcDecoder(RPC_SetPlayerCameraLookAt, Xyz);
  RegisterRpcDecoder(RPC_SetCameraBehindPlayer, Empty);
  RegisterRpcDecoder(RPC_TogglePlayerControllable, Controllable);
  RegisterRpcDecoder(RPC_PlaySound, Sound);
  RegisterRpcDecoder(RPC_ShowPlayerNameTag, NameTag);
  RegisterRpcDecoder(RPC_SetPlayerMapIcon, MapIcon);
  RegisterRpcDecoder(RPC_RemovePlayerMapIcon, RemoveMapIcon);
  RegisterRpcDecoder(RPC_ApplyAnimation, Animation);
  RegisterRpcDecoder(RPC_ClearAnimations, ClearAnimation);
}

}  // namespace vurk::bot
