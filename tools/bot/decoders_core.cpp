// Decoders of the RPCs a client meets on the join road: admission, the
// world settings, other players, chat and messages, classes and spawning.
#include <cstring>

#include "game/messages.h"
#include "tools/bot/decoders.h"

namespace vurk::bot {

namespace {

// The whole payload must be used: a longer one is not the layout we know.
bool Done(BitStream& bs) { return bs.GetNumberOfUnreadBits() < 8; }

std::string TrimNul(const std::string& s) { return s.substr(0, std::strlen(s.c_str())); }

bool PlayerAnnounce(BitStream& bs, Event& ev) {
  char field[24];
  if (!ReadU8(bs, ev, "playerId") || !bs.GetBytes(field, sizeof field)) return false;
  ev.AddText("name", TrimNul(std::string(field, sizeof field)));
  // A joiner's view of players already present carries their state; the
  // announcement of a newcomer a 32-bit zero.
  if (bs.GetNumberOfUnreadBits() >= 32) return ReadI32(bs, ev, "zero") && Done(bs);
  return ReadU8(bs, ev, "state") && Done(bs);
}

bool PlayerLeft(BitStream& bs, Event& ev) { return ReadU8(bs, ev, "playerId") && ReadU8(bs, ev, "reason") && Done(bs); }

bool InitGame(BitStream& bs, Event& ev) {
  return ReadI32(bs, ev, "classCount") && ReadU8(bs, ev, "playerId") && ReadBit(bs, ev, "showNameTags") &&
         ReadBit(bs, ev, "showPlayerMarkers") && ReadBit(bs, ev, "tirePopping") && ReadU8(bs, ev, "worldHour") &&
         ReadU8(bs, ev, "weather") && ReadFloat(bs, ev, "gravity") && ReadBit(bs, ev, "lanMode") &&
         ReadI32(bs, ev, "deathDropAmount") && ReadBit(bs, ev, "instagib") && ReadBit(bs, ev, "zoneNames") &&
         ReadBit(bs, ev, "usePlayerPedAnims") && ReadBit(bs, ev, "allowInteriorWeapons") &&
         ReadBit(bs, ev, "limitChatRadius") && ReadFloat(bs, ev, "chatRadius") &&
         ReadCountedText(bs, ev, "hostnameLength", "hostname", 8) && Done(bs);
}

bool Chat(BitStream& bs, Event& ev) {
  return ReadU8(bs, ev, "playerId") && ReadCountedText(bs, ev, "length", "text", 8) && Done(bs);
}

bool PrivateMessage(BitStream& bs, Event& ev) {
  return ReadU8(bs, ev, "playerId") && ReadU8(bs, ev, "to") && ReadCountedText(bs, ev, "length", "text", 8) &&
         Done(bs);
}

bool SpawnInfo(BitStream& bs, Event& ev) {
  return ReadU8(bs, ev, "team") && ReadI32(bs, ev, "skin") && ReadFloat(bs, ev, "x") && ReadFloat(bs, ev, "y") &&
         ReadFloat(bs, ev, "z") && ReadFloat(bs, ev, "angle") && ReadI32(bs, ev, "weapon1") &&
         ReadI32(bs, ev, "weapon2") && ReadI32(bs, ev, "weapon3") && ReadI32(bs, ev, "ammo1") &&
         ReadI32(bs, ev, "ammo2") && ReadI32(bs, ev, "ammo3");
}

bool ClassReply(BitStream& bs, Event& ev) { return ReadU8(bs, ev, "verdict") && SpawnInfo(bs, ev) && Done(bs); }

// RPC_RequestSpawn: the answer to a spawn request (8-bit) or a script's spawn (32-bit).
bool SpawnReply(BitStream& bs, Event& ev) {
  if (bs.GetNumberOfUnreadBits() >= 32) return ReadI32(bs, ev, "value") && Done(bs);
  return ReadU8(bs, ev, "verdict") && Done(bs);
}

bool PlayerSpawned(BitStream& bs, Event& ev) {
  return ReadU8(bs, ev, "playerId") && ReadU8(bs, ev, "team") && ReadI32(bs, ev, "skin") && ReadFloat(bs, ev, "x") &&
         ReadFloat(bs, ev, "y") && ReadFloat(bs, ev, "z") && ReadFloat(bs, ev, "angle") &&
         ReadU32(bs, ev, "colour") && Done(bs);
}

bool PlayerId(BitStream& bs, Event& ev) { return ReadU8(bs, ev, "playerId") && Done(bs); }

bool EnterVehicle(BitStream& bs, Event& ev) {
  return ReadU8(bs, ev, "playerId") && ReadU16(bs, ev, "vehicleId") && ReadU8(bs, ev, "passenger") && Done(bs);
}

bool ExitVehicle(BitStream& bs, Event& ev) {
  return ReadU8(bs, ev, "playerId") && ReadU16(bs, ev, "vehicleId") && Done(bs);
}

bool Scores(BitStream& bs, Event& ev) {
  int n = 0;
  while (bs.GetNumberOfUnreadBits() >= 72) {
    const std::string i = std::to_string(n);
    if (!ReadU8(bs, ev, ("playerId" + i).c_str()) || !ReadI32(bs, ev, ("score" + i).c_str()) ||
        !ReadI32(bs, ev, ("ping" + i).c_str())) {
      return false;
    }
    ++n;
  }
  ev.AddInt("count", n);
  return Done(bs);
}

bool Empty(BitStream& bs, Event&) { return bs.GetNumberOfUnreadBits() == 0; }

bool Byte(BitStream& bs, Event& ev, const char* name) { return ReadU8(bs, ev, name) && Done(bs); }
bool Refusal(BitStream& bs, Event& ev) { return Byte(bs, ev, "reason"); }
bool WorldTime(BitStream& bs, Event& ev) { return Byte(bs, ev, "hour"); }
bool Weather(BitStream& bs, Event& ev) { return Byte(bs, ev, "weather"); }
bool Instagib(BitStream& bs, Event& ev) { return Byte(bs, ev, "instagib"); }
bool Clock(BitStream& bs, Event& ev) { return Byte(bs, ev, "on"); }
bool Gravity(BitStream& bs, Event& ev) { return ReadFloat(bs, ev, "gravity") && Done(bs); }

bool ClientMessage(BitStream& bs, Event& ev) {
  return ReadU32(bs, ev, "colour") && ReadCountedText(bs, ev, "length", "text", 32) && Done(bs);
}

bool Time(BitStream& bs, Event& ev) { return ReadU8(bs, ev, "hour") && ReadU8(bs, ev, "minute") && Done(bs); }

bool Colour(BitStream& bs, Event& ev) { return ReadU8(bs, ev, "playerId") && ReadU32(bs, ev, "colour") && Done(bs); }

bool Checkpoint(BitStream& bs, Event& ev) {
  return ReadFloat(bs, ev, "x") && ReadFloat(bs, ev, "y") && ReadFloat(bs, ev, "z") && ReadFloat(bs, ev, "size") &&
         Done(bs);
}

bool RaceCheckpoint(BitStream& bs, Event& ev) {
  return ReadU8(bs, ev, "type") && ReadFloat(bs, ev, "x") && ReadFloat(bs, ev, "y") && ReadFloat(bs, ev, "z") &&
         ReadFloat(bs, ev, "nextX") && ReadFloat(bs, ev, "nextY") && ReadFloat(bs, ev, "nextZ") &&
         ReadFloat(bs, ev, "size") && Done(bs);
}

// Pairs of player id and virtual world.
bool Worlds(BitStream& bs, Event& ev) {
  int n = 0;
  while (bs.GetNumberOfUnreadBits() >= 16) {
    const std::string i = std::to_string(n);
    if (!ReadU8(bs, ev, ("playerId" + i).c_str()) || !ReadU8(bs, ev, ("world" + i).c_str())) return false;
    ++n;
  }
  ev.AddInt("count", n);
  return Done(bs);
}

bool Stats(BitStream& bs, Event& ev) { return ReadBytes(bs, ev, "stats", 196) && Done(bs); }

}  // namespace

void RegisterCoreDecoders() {
  RegisterRpcDecoder(RPC_AddPlayer, PlayerAnnounce);
  RegisterRpcDecoder(RPC_RemovePlayer, PlayerLeft);
  RegisterRpcDecoder(RPC_InitGame, InitGame);
  RegisterRpcDecoder(RPC_Chat, Chat);
  RegisterRpcDecoder(RPC_PrivateMessage, PrivateMessage);
  RegisterRpcDecoder(RPC_TeamMessage, Chat);
  RegisterRpcDecoder(RPC_RequestClass, ClassReply);
  RegisterRpcDecoder(RPC_RequestSpawn, SpawnReply);
  RegisterRpcDecoder(RPC_Spawn, PlayerSpawned);
  RegisterRpcDecoder(RPC_Death, PlayerId);
  RegisterRpcDecoder(RPC_EnterVehicle, EnterVehicle);
  RegisterRpcDecoder(RPC_ExitVehicle, ExitVehicle);
  RegisterRpcDecoder(RPC_SetCheckpoint, Checkpoint);
  RegisterRpcDecoder(RPC_DisableCheckpoint, Empty);
  RegisterRpcDecoder(RPC_SetRaceCheckpoint, RaceCheckpoint);
  RegisterRpcDecoder(RPC_DisableRaceCheckpoint, Empty);
  RegisterRpcDecoder(RPC_ScoresAndPings, Scores);
  RegisterRpcDecoder(RPC_GameModeRestart, Empty);
  RegisterRpcDecoder(RPC_JoinRefused, Refusal);
  RegisterRpcDecoder(RPC_ClientMessage, ClientMessage);
  RegisterRpcDecoder(RPC_SetWorldTime, WorldTime);
  RegisterRpcDecoder(RPC_SetWeather, Weather);
  RegisterRpcDecoder(RPC_SetInstagib, Instagib);
  RegisterRpcDecoder(RPC_SetPlayerTime, Time);
  RegisterRpcDecoder(RPC_TogglePlayerClock, Clock);
  RegisterRpcDecoder(RPC_SetPlayerColor, Colour);
  RegisterRpcDecoder(RPC_SetGravity, Gravity);
  RegisterRpcDecoder(RPC_SetPlayerVirtualWorld, Worlds);
  RegisterRpcDecoder(RPC_PlayerSpectating, PlayerId);
  RegisterRpcDecoder(RPC_NetworkStats, Stats);
}

}  // namespace vurk::bot
