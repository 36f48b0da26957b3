// Players: identity and spawn, position, vehicles, weapons and money, view and presentation.
// A native whose pool does not exist yet answers what it answers for a bad id.
#include "game/playerpool.h"
#include "natives/convention.h"
#include "natives/handlers.h"

using namespace natives;

NATIVE(SetPlayerWeather) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(SetSpawnInfo) {
  CHECK_PARAMS(13);
  return 0;
}

NATIVE(SpawnPlayer) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(SetPlayerTeam) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(GetPlayerTeam) {
  CHECK_PARAMS(1);
  return -1;
}

NATIVE(SetPlayerName) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(SetPlayerSkin) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(GetPlayerSkin) {
  CHECK_PARAMS(1);
  return 0;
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
  return 0;
}

NATIVE(GetPlayerColor) {
  CHECK_PARAMS(1);
  return 0;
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
  return 0;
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
  return -1;
}

NATIVE(GetPlayerPing) {
  CHECK_PARAMS(1);
  return -1;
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
  return 0;
}

NATIVE(SetPlayerWantedLevel) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(GetPlayerWantedLevel) {
  CHECK_PARAMS(1);
  return 0;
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

