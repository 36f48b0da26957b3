// Players: identity and spawn, position, vehicles, weapons and money, view and presentation.
// A native whose pool does not exist yet answers what it answers for a bad id.
#include <string>

#include "game/netgame.h"
#include "game/player.h"
#include "game/playerpool.h"
#include "game/types.h"
#include "natives/convention.h"
#include "natives/handlers.h"
#include "netkit/netkit.h"
#include "shell/links.h"
#include "shell/log.h"
#include "shell/text.h"

using namespace natives;

namespace {

// A spawn record from the parameters starting at `first` (the skin); the
// parameters interleave weapon and ammunition, the record keeps them apart.
PlayerSpawnInfo SpawnInfoFrom(const cell* params, std::uint8_t team, int first) {
  PlayerSpawnInfo info{};
  info.team = team;
  info.skin = params[first];
  info.position.x = CellToFloat(params[first + 1]);
  info.position.y = CellToFloat(params[first + 2]);
  info.position.z = CellToFloat(params[first + 3]);
  info.angle = CellToFloat(params[first + 4]);
  for (int i = 0; i < 3; ++i) {
    info.weapons[i] = params[first + 5 + 2 * i];
    info.ammo[i] = params[first + 6 + 2 * i];
  }
  return info;
}

}  // namespace

NATIVE(SetPlayerWeather) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(SetSpawnInfo) {
  CHECK_PARAMS(13);
  Player* player = PlayerAt(params[1]);
  if (!player) return 0;
  const PlayerSpawnInfo info = SpawnInfoFrom(params, static_cast<std::uint8_t>(params[2]), 3);
  player->SetSpawnInfo(info);
  BitStream bs;
  bs.PutBytes(&player->spawnInfo, sizeof(PlayerSpawnInfo));
  Core()->SendRpcToPlayer(PlayerId(params[1]), "bg", bs);
  return 1;
}

NATIVE(SpawnPlayer) {
  CHECK_PARAMS(1);
  if (!PlayerOk(params[1])) return 0;
  BitStream bs;
  bs.PutInt32(2);
  Core()->SendRpcToPlayer(PlayerId(params[1]), "ah", bs);
  return 1;
}

NATIVE(SetPlayerTeam) {
  CHECK_PARAMS(2);
  if (!PlayerOk(params[1])) return 0;
  BitStream bs;
  bs.PutInt8(PlayerId(params[1]));
  bs.PutInt8(static_cast<std::uint8_t>(params[2]));
  Core()->SendRpcToAll("bh", bs);
  return 1;
}

NATIVE(GetPlayerTeam) {
  CHECK_PARAMS(1);
  Player* player = PlayerAt(params[1]);
  return player ? player->spawnInfo.team : -1;
}

NATIVE(SetPlayerName) {
  CHECK_PARAMS(2);
  if (!PlayerOk(params[1])) return 0;
  const std::uint8_t id = PlayerId(params[1]);
  const std::string name = ArgString(amx, params, 2);
  if (HasInvalidNickChars(name.c_str()) || name.size() > MAX_PLAYER_NAME) return -1;
  PlayerPool* pool = Players();
  const char* current = pool->GetPlayerName(id);
  const std::string old = current ? current : "";
  if (name.empty() || pool->IsNameInUse(name.c_str())) return 0;
  pool->SetPlayerName(id, name.c_str());
  LogMessage("[nick] %s nick changed to %s", old.c_str(), name.c_str());
  BitStream bs;
  bs.PutInt8(id);
  bs.PutInt8(static_cast<std::uint8_t>(name.size()));
  bs.PutBytes(name.data(), name.size());
  bs.PutInt8(1);
  Core()->SendRpcToAll("bj", bs);
  return 1;
}

NATIVE(SetPlayerSkin) {
  CHECK_PARAMS(2);
  Player* player = PlayerAt(params[1]);
  if (!player) return 0;
  if (player->hasSpawnInfo) {
    BitStream bs;
    bs.PutInt32(static_cast<std::uint32_t>(params[1]));
    bs.PutInt32(static_cast<std::uint32_t>(params[2]));
    Core()->SendRpcToAll("bi", bs);
  }
  player->spawnInfo.skin = params[2];
  return 1;
}

NATIVE(GetPlayerSkin) {
  CHECK_PARAMS(1);
  Player* player = PlayerAt(params[1]);
  return player ? player->spawnInfo.skin : 0;
}

NATIVE(GetPlayerPos) {
  CHECK_PARAMS(4);
  return 0;
}

NATIVE(SetPlayerPos) {
  CHECK_PARAMS(4);
  return 0;
}

NATIVE(SetPlayerPosFindZ) {
  CHECK_PARAMS(4);
  return 0;
}

NATIVE(GetPlayerHealth) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(SetPlayerHealth) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(SetPlayerColor) {
  CHECK_PARAMS(2);
  Player* player = PlayerAt(params[1]);
  if (!player) return 0;
  player->SetColor(static_cast<std::uint32_t>(params[2]));
  return 1;
}

NATIVE(GetPlayerColor) {
  CHECK_PARAMS(1);
  Player* player = PlayerAt(params[1]);
  return player ? static_cast<cell>(player->colour) : 0;
}

NATIVE(GetPlayerVehicleID) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(PutPlayerInVehicle) {
  CHECK_PARAMS(3);
  return 0;
}

NATIVE(RemovePlayerFromVehicle) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(IsPlayerInVehicle) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(IsPlayerInAnyVehicle) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(GetPlayerName) {
  CHECK_PARAMS(3);
  if (!PlayerOk(params[1])) return 0;
  const char* name = Players()->GetPlayerName(PlayerId(params[1]));
  return SetString(amx, params[2], name ? name : "", params[3]);
}

NATIVE(SetPlayerCheckpoint) {
  CHECK_PARAMS(5);
  return 0;
}

NATIVE(DisablePlayerCheckpoint) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(IsPlayerInCheckpoint) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(SetPlayerRaceCheckpoint) {
  CHECK_PARAMS(9);
  return 0;
}

NATIVE(DisablePlayerRaceCheckpoint) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(IsPlayerInRaceCheckpoint) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(SetPlayerInterior) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(GetPlayerInterior) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(SetPlayerCameraLookAt) {
  CHECK_PARAMS(4);
  return 0;
}

NATIVE(SetPlayerCameraPos) {
  CHECK_PARAMS(4);
  return 0;
}

NATIVE(SetCameraBehindPlayer) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(TogglePlayerControllable) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(PlayerPlaySound) {
  CHECK_PARAMS(5);
  return 0;
}

NATIVE(SetPlayerScore) {
  CHECK_PARAMS(2);
  if (!PlayerOk(params[1])) return 0;
  Players()->SetScore(PlayerId(params[1]), params[2]);
  return 1;
}

NATIVE(GetPlayerScore) {
  CHECK_PARAMS(1);
  if (!PlayerOk(params[1])) return 0;
  return Players()->GetScore(PlayerId(params[1]));
}

NATIVE(SetPlayerFacingAngle) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(GetPlayerFacingAngle) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(GivePlayerMoney) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(GetPlayerMoney) {
  CHECK_PARAMS(1);
  if (!PlayerOk(params[1])) return 0;
  return Players()->GetMoney(PlayerId(params[1]));
}

NATIVE(ResetPlayerMoney) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(IsPlayerConnected) {
  CHECK_PARAMS(1);
  return PlayerOk(params[1]) ? 1 : 0;
}

NATIVE(GetPlayerState) {
  CHECK_PARAMS(1);
  Player* player = PlayerAt(params[1]);
  return player ? player->GetState() : 0;
}

NATIVE(ResetPlayerWeapons) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(GivePlayerWeapon) {
  CHECK_PARAMS(3);
  return 0;
}

NATIVE(GetPlayerIp) {
  CHECK_PARAMS(3);
  if (!PlayerOk(params[1])) return -1;
  const CoreLink* link = GetCoreLink();
  const std::string address = link && link->GetPlayerAddress ? link->GetPlayerAddress(PlayerId(params[1])) : std::string();
  return SetString(amx, params[2], address.c_str(), params[3]);
}

NATIVE(GetPlayerPing) {
  CHECK_PARAMS(1);
  if (!PlayerOk(params[1])) return -1;
  const CoreLink* link = GetCoreLink();
  return link && link->GetPlayerPing ? link->GetPlayerPing(PlayerId(params[1])) : -1;
}

NATIVE(GetPlayerWeapon) {
  CHECK_PARAMS(1);
  return -1;
}

NATIVE(SetPlayerArmour) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(GetPlayerArmour) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(SetPlayerMapIcon) {
  CHECK_PARAMS(7);
  return 0;
}

NATIVE(RemovePlayerMapIcon) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(GetPlayerKeys) {
  CHECK_PARAMS(4);
  return 0;
}

NATIVE(SetPlayerMarkerForPlayer) {
  CHECK_PARAMS(3);
  return 0;
}

NATIVE(GetPlayerAmmo) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(SetPlayerAmmo) {
  CHECK_PARAMS(3);
  return 0;
}

NATIVE(GetPlayerWeaponData) {
  CHECK_PARAMS(4);
  return 0;
}

NATIVE(AllowPlayerTeleport) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(ForceClassSelection) {
  CHECK_PARAMS(1);
  if (!PlayerOk(params[1])) return 0;
  BitStream bs;
  Core()->SendRpcToPlayer(PlayerId(params[1]), "dh", bs);
  return 1;
}

NATIVE(SetPlayerWantedLevel) {
  CHECK_PARAMS(2);
  Player* player = PlayerAt(params[1]);
  if (!player) return 0;
  player->wantedLevel = static_cast<std::uint8_t>(params[2]);
  BitStream bs;
  bs.PutInt8(player->wantedLevel);
  Core()->SendRpcToPlayer(PlayerId(params[1]), "dz", bs);
  return 1;
}

NATIVE(GetPlayerWantedLevel) {
  CHECK_PARAMS(1);
  Player* player = PlayerAt(params[1]);
  return player ? player->wantedLevel : 0;
}

NATIVE(SetPlayerVirtualWorld) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(GetPlayerVirtualWorld) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(ShowPlayerNameTagForPlayer) {
  CHECK_PARAMS(3);
  return 0;
}

NATIVE(TogglePlayerSpectating) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(PlayerSpectateVehicle) {
  CHECK_PARAMS(3);
  return 0;
}

NATIVE(PlayerSpectatePlayer) {
  CHECK_PARAMS(3);
  return 0;
}

NATIVE(ApplyAnimation) {
  CHECK_PARAMS(9);
  return 0;
}

NATIVE(ClearAnimations) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(SetPlayerSpecialAction) {
  return 0;
}

NATIVE(GetPlayerSpecialAction) {
  return 0;
}

NATIVE(SetPlayerTime) {
  CHECK_PARAMS(3);
  return 0;
}

NATIVE(TogglePlayerClock) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(GetPlayerTime) {
  CHECK_PARAMS(3);
  return 0;
}

