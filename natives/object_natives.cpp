// Global and per-player objects.
// A native whose pool does not exist yet answers what it answers for a bad id.
#include "natives/convention.h"
#include "natives/handlers.h"

NATIVE(CreateObject) {
  CHECK_PARAMS(7);
  return 255;
}

NATIVE(SetObjectPos) {
  CHECK_PARAMS(4);
  return 0;
}

NATIVE(SetObjectRot) {
  CHECK_PARAMS(4);
  return 0;
}

NATIVE(GetObjectPos) {
  CHECK_PARAMS(4);
  return 0;
}

NATIVE(GetObjectRot) {
  CHECK_PARAMS(4);
  return 0;
}

NATIVE(IsValidObject) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(DestroyObject) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(MoveObject) {
  CHECK_PARAMS(5);
  return 0;
}

NATIVE(StopObject) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(CreatePlayerObject) {
  CHECK_PARAMS(8);
  return 255;
}

NATIVE(SetPlayerObjectPos) {
  CHECK_PARAMS(5);
  return 0;
}

NATIVE(SetPlayerObjectRot) {
  CHECK_PARAMS(5);
  return 0;
}

NATIVE(GetPlayerObjectPos) {
  CHECK_PARAMS(5);
  return 0;
}

NATIVE(GetPlayerObjectRot) {
  CHECK_PARAMS(5);
  return 0;
}

NATIVE(IsValidPlayerObject) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(DestroyPlayerObject) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(MovePlayerObject) {
  CHECK_PARAMS(6);
  return 0;
}

NATIVE(StopPlayerObject) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(AttachObjectToPlayer) {
  CHECK_PARAMS(8);
  return 0;
}

NATIVE(AttachPlayerObjectToPlayer) {
  CHECK_PARAMS(9);
  return 0;
}

