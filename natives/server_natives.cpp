// Server administration, console variables, world settings and the class table.
// A native whose pool does not exist yet answers what it answers for a bad id.
#include "natives/convention.h"
#include "natives/handlers.h"

NATIVE(GetMaxPlayers) {
  CHECK_PARAMS(0);
  return 0;
}

NATIVE(LimitGlobalChatRadius) {
  return 0;
}

NATIVE(SetWeather) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(GameModeExit) {
  return 0;
}

NATIVE(SetGameModeText) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(SetTeamCount) {
  return 0;
}

NATIVE(AddPlayerClass) {
  CHECK_PARAMS(11);
  return 500;
}

NATIVE(AddPlayerClassEx) {
  CHECK_PARAMS(12);
  return 500;
}

NATIVE(SetPlayerWorldBounds) {
  CHECK_PARAMS(5);
  return 0;
}

NATIVE(ShowNameTags) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(ShowPlayerMarkers) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(SetWorldTime) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(GetWeaponName) {
  CHECK_PARAMS(3);
  return 0;
}

NATIVE(EnableTirePopping) {
  return 0;
}

NATIVE(AllowInteriorWeapons) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(SetGravity) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(GetGravity) {
  return 0;
}

NATIVE(AllowAdminTeleport) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(SetDeathDropAmount) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(CreateExplosion) {
  CHECK_PARAMS(5);
  return 0;
}

NATIVE(SetDisabledWeapons) {
  return 0;
}

NATIVE(UsePlayerPedAnims) {
  return 0;
}

NATIVE(EnableZoneNames) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(IsPlayerAdmin) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(Kick) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(Ban) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(BanEx) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(SendRconCommand) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(GetServerVarAsString) {
  CHECK_PARAMS(3);
  return 0;
}

NATIVE(GetServerVarAsInt) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(GetServerVarAsBool) {
  CHECK_PARAMS(1);
  return 0;
}

