// Vehicles and pickups.
// A native whose pool does not exist yet answers what it answers for a bad id.
#include "natives/convention.h"
#include "natives/handlers.h"

NATIVE(AddStaticVehicle) {
  CHECK_PARAMS(7);
  return 65535;
}

NATIVE(AddStaticVehicleEx) {
  CHECK_PARAMS(8);
  return 65535;
}

NATIVE(AddStaticPickup) {
  CHECK_PARAMS(5);
  return 0;
}

NATIVE(CreatePickup) {
  CHECK_PARAMS(5);
  return -1;
}

NATIVE(DestroyPickup) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(CreateVehicle) {
  CHECK_PARAMS(8);
  return 65535;
}

NATIVE(DestroyVehicle) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(GetVehiclePos) {
  CHECK_PARAMS(4);
  return 0;
}

NATIVE(SetVehiclePos) {
  CHECK_PARAMS(4);
  return 0;
}

NATIVE(GetVehicleZAngle) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(SetVehicleZAngle) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(SetVehicleParamsForPlayer) {
  CHECK_PARAMS(4);
  return 0;
}

NATIVE(SetVehicleToRespawn) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(AddVehicleComponent) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(RemoveVehicleComponent) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(ChangeVehicleColor) {
  CHECK_PARAMS(3);
  return 0;
}

NATIVE(ChangeVehiclePaintjob) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(LinkVehicleToInterior) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(SetVehicleHealth) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(GetVehicleHealth) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(AttachTrailerToVehicle) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(DetachTrailerFromVehicle) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(IsTrailerAttachedToVehicle) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(GetVehicleTrailer) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(SetVehicleNumberPlate) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(GetVehicleModel) {
  CHECK_PARAMS(1);
  return 0;
}

NATIVE(SetVehicleVirtualWorld) {
  CHECK_PARAMS(2);
  return 0;
}

NATIVE(GetVehicleVirtualWorld) {
  CHECK_PARAMS(1);
  return 0;
}

