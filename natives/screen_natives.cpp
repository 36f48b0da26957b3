// Menus, text draws and gang zones.
// A native whose pool does not exist yet answers what it answers for a bad id.
#include "natives/convention.h"
#include "natives/handlers.h"

NATIVE(GangZoneCreate) {
  CHECK_PARAMS(4);
  return -1;
}

NATIVE(GangZoneDestroy) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(GangZoneShowForPlayer) {
  CHECK_PARAMS(3);
  return 0;
}

NATIVE(GangZoneShowForAll) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(GangZoneHideForPlayer) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(GangZoneHideForAll) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(GangZoneFlashForPlayer) {
  CHECK_PARAMS(3);
  return 0;
}

NATIVE(GangZoneFlashForAll) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(GangZoneStopFlashForPlayer) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(GangZoneStopFlashForAll) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(TextDrawCreate) {
  CHECK_PARAMS(3);
  return 255;
}

NATIVE(TextDrawLetterSize) {
  CHECK_PARAMS(3);
  return 0;
}

NATIVE(TextDrawTextSize) {
  CHECK_PARAMS(3);
  return 0;
}

NATIVE(TextDrawAlignment) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(TextDrawColor) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(TextDrawUseBox) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(TextDrawBoxColor) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(TextDrawSetShadow) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(TextDrawSetOutline) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(TextDrawBackgroundColor) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(TextDrawFont) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(TextDrawSetProportional) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(TextDrawShowForPlayer) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(TextDrawShowForAll) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(TextDrawHideForPlayer) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(TextDrawHideForAll) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(TextDrawDestroy) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(CreateMenu) {
  CHECK_PARAMS(6);
  return -1;
}

NATIVE(DestroyMenu) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(AddMenuItem) {
  CHECK_PARAMS(3);
  return -1;
}

NATIVE(SetMenuColumnHeader) {
  CHECK_PARAMS(3);
  return 0;
}

NATIVE(ShowMenuForPlayer) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(HideMenuForPlayer) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(IsValidMenu) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(DisableMenu) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(DisableMenuRow) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(GetPlayerMenu) {
  CHECK_PARAMS(1);
  return 255;
}

