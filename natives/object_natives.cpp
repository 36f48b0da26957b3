// Global and per-player objects.
// A native whose pool does not exist yet answers what it answers for a bad id.
#include "game/messages.h"
#include "game/netgame.h"
#include "game/objectpool.h"
#include "game/playerpool.h"
#include "natives/convention.h"
#include "natives/handlers.h"

using namespace natives;

namespace {

// Null both while there is no core and while the core has no object pool, so a caller that gets a
// pool may go on to use Core() without testing it again.
ObjectPool* Objects() {
  NetGame* core = Core();
  return core ? core->GetObjectPool() : nullptr;
}

// A non-null result also proves that the core exists. The global natives below rely on this when
// they send through Core() unchecked right after the lookup.
WorldObject* GlobalObject(cell id) {
  ObjectPool* pool = Objects();
  return pool ? pool->GetAt(ObjectId(id)) : nullptr;
}

// The player check, then that player's object under the id.
WorldObject* PlayerObject(cell player, cell id) {
  // PlayerOk sees the whole cell before PlayerId reduces it to a slot number, so the check must
  // stay ahead of the pool lookup.
  ObjectPool* pool = Objects();
  if (!pool || !PlayerOk(player)) return nullptr;
  return pool->GetPlayerObject(PlayerId(player), ObjectId(id));
}

// Takes three consecutive parameters as x, y and z; with first = 2 it reads parameters 2, 3 and 4.
Vector3 ArgVector(const cell* params, int first) {
  return {ArgFloat(params, first), ArgFloat(params, first + 1), ArgFloat(params, first + 2)};
}

// The common layout of the position, rotation and stop messages, and the opening part of the move
// message. A change here alters all four.
BitStream IdAndVector(std::uint8_t id, const Vector3& v) {
  BitStream bs;
  bs.PutInt8(id);
  bs.PutFloat(v.x);
  bs.PutFloat(v.y);
  bs.PutFloat(v.z);
  return bs;
}

// The three parameters hold script addresses, not values; each component is written through its
// own reference.
void WriteVector(AMX* amx, const cell* params, int first, const Vector3& v) {
  SetRefFloat(amx, Arg(params, first), v.x);
  SetRefFloat(amx, Arg(params, first + 1), v.y);
  SetRefFloat(amx, Arg(params, first + 2), v.z);
}

// RPC_MoveObject from where the object stands, then the movement; the travel time in
// milliseconds.
cell Move(WorldObject* object, const cell* params, int first, std::uint8_t player, bool toAll) {
  // The target takes three parameters and the speed the one after: 2 to 4 and 5 for MoveObject, 3
  // to 5 and 6 for MovePlayerObject.
  const Vector3 target = ArgVector(params, first);
  const float speed = ArgFloat(params, first + 3);
  // The position is read before MoveTo is called below, so the message carries the point where the
  // movement starts.
  BitStream bs = IdAndVector(object->id, object->Position());
  bs.PutFloat(target.x);
  bs.PutFloat(target.y);
  bs.PutFloat(target.z);
  bs.PutFloat(speed);
  // The player argument counts only when toAll is false; MoveObject passes kInvalidPlayerId as a
  // filler.
  if (toAll) {
    Core()->SendRpcToAll(RPC_MoveObject, bs);
  } else {
    Core()->SendRpcToPlayer(player, RPC_MoveObject, bs);
  }
  const float seconds = object->MoveTo(target.x, target.y, target.z, speed);
  // A travel time of 2.5 seconds returns 2500. The conversion goes through SaturatingInt because a
  // plain cast of a floating value too large for the integer type is undefined in C++, and a tiny
  // speed can make the time very long.
  return SaturatingInt(static_cast<double>(seconds * 1000.0f));
}

// Object id, player id, then six consecutive Float parameters: 3 to 8 for a global object, 4 to 9
// for a per-player one.
BitStream Attach(std::uint8_t object, std::uint8_t player, const cell* params, int first) {
  BitStream bs;
  bs.PutInt8(object);
  bs.PutInt8(player);
  for (int i = 0; i < 6; ++i) bs.PutFloat(ArgFloat(params, first + i));
  return bs;
}

}  // namespace

NATIVE(CreateObject) {
  CHECK_PARAMS(7);
  ObjectPool* pool = Objects();
  if (!pool) return kInvalidObjectId;
  const std::uint8_t id = pool->New(params[1], ArgVector(params, 2), ArgVector(params, 5));
  if (id == kInvalidObjectId) return id;
  PlayerPool* players = Players();
  WorldObject* object = pool->GetAt(id);
  // The pointers are part of the loop condition, so without a player pool or a stored object
  // nothing is spawned, yet the new id is still returned. Slots not in use are skipped.
  for (int p = 0; p < kMaxPlayers && players && object; ++p) {
    if (players->GetSlotState(static_cast<std::uint8_t>(p))) object->SpawnForPlayer(static_cast<std::uint8_t>(p));
  }
  return id;
}

NATIVE(SetObjectPos) {
  CHECK_PARAMS(4);
  WorldObject* object = GlobalObject(params[1]);
  if (!object) return 0;
  const Vector3 p = ArgVector(params, 2);
  // The message and the stored position both come from the same p, so clients and server end up
  // with equal values.
  Core()->SendRpcToAll(RPC_SetObjectPos, IdAndVector(object->id, p));
  object->SetPosition(p);
  return 1;
}

NATIVE(SetObjectRot) {
  CHECK_PARAMS(4);
  WorldObject* object = GlobalObject(params[1]);
  if (!object) return 0;
  const Vector3 r = ArgVector(params, 2);
  Core()->SendRpcToAll(RPC_SetObjectRot, IdAndVector(object->id, r));
  object->SetRotation(r);
  return 1;
}

NATIVE(GetObjectPos) {
  CHECK_PARAMS(4);
  WorldObject* object = GlobalObject(params[1]);
  if (!object) return 0;
  WriteVector(amx, params, 2, object->Position());
  return 1;
}

NATIVE(GetObjectRot) {
  CHECK_PARAMS(4);
  WorldObject* object = GlobalObject(params[1]);
  if (!object) return 0;
  WriteVector(amx, params, 2, object->Rotation());
  return 1;
}

NATIVE(IsValidObject) {
  CHECK_PARAMS(1);
  return GlobalObject(params[1]) ? 1 : 0;
}

NATIVE(DestroyObject) {
  CHECK_PARAMS(1);
  ObjectPool* pool = Objects();
  const std::uint8_t id = ObjectId(params[1]);
  // An id with no object still answers 1, but nothing is sent; clients hear only of objects that
  // were really deleted.
  if (!pool || !pool->GetAt(id)) return 1;
  pool->Delete(id);
  // The message is built from the saved id alone, since the object must not be touched after
  // Delete.
  BitStream bs;
  bs.PutInt8(id);
  Core()->SendRpcToAll(RPC_DestroyObject, bs);
  return 1;
}

NATIVE(MoveObject) {
  CHECK_PARAMS(5);
  WorldObject* object = GlobalObject(params[1]);
  if (!object) return 0;
  return Move(object, params, 2, kInvalidPlayerId, true);
}

NATIVE(StopObject) {
  CHECK_PARAMS(1);
  WorldObject* object = GlobalObject(params[1]);
  if (!object) return 0;
  // Stop comes before Position() is read, so clients receive the place where the server left the
  // object, not an earlier one.
  object->Stop();
  Core()->SendRpcToAll(RPC_StopObject, IdAndVector(object->id, object->Position()));
  return 1;
}

NATIVE(CreatePlayerObject) {
  CHECK_PARAMS(8);
  ObjectPool* pool = Objects();
  if (!pool || !PlayerOk(params[1])) return kInvalidObjectId;
  const std::uint8_t player = PlayerId(params[1]);
  const std::uint8_t id = pool->NewForPlayer(player, params[2], ArgVector(params, 3), ArgVector(params, 6));
  if (id == kInvalidObjectId) return id;
  // Only the owner gets the object, unlike CreateObject, which spawns it for each occupied slot.
  if (WorldObject* object = pool->GetPlayerObject(player, id)) object->SpawnForPlayer(player);
  return id;
}

NATIVE(SetPlayerObjectPos) {
  CHECK_PARAMS(5);
  WorldObject* object = PlayerObject(params[1], params[2]);
  if (!object) return 0;
  const Vector3 p = ArgVector(params, 3);
  // Per-player objects use the same RPC and layout as global ones; only the recipient differs. The
  // message itself does not say which kind of object the id belongs to.
  Core()->SendRpcToPlayer(PlayerId(params[1]), RPC_SetObjectPos, IdAndVector(object->id, p));
  object->SetPosition(p);
  return 1;
}

NATIVE(SetPlayerObjectRot) {
  CHECK_PARAMS(5);
  WorldObject* object = PlayerObject(params[1], params[2]);
  if (!object) return 0;
  const Vector3 r = ArgVector(params, 3);
  Core()->SendRpcToPlayer(PlayerId(params[1]), RPC_SetObjectRot, IdAndVector(object->id, r));
  object->SetRotation(r);
  return 1;
}

NATIVE(GetPlayerObjectPos) {
  CHECK_PARAMS(5);
  WorldObject* object = PlayerObject(params[1], params[2]);
  if (!object) return 0;
  WriteVector(amx, params, 3, object->Position());
  return 1;
}

NATIVE(GetPlayerObjectRot) {
  CHECK_PARAMS(5);
  WorldObject* object = PlayerObject(params[1], params[2]);
  if (!object) return 0;
  WriteVector(amx, params, 3, object->Rotation());
  return 1;
}

NATIVE(IsValidPlayerObject) {
  CHECK_PARAMS(2);
  return PlayerObject(params[1], params[2]) ? 1 : 0;
}

NATIVE(DestroyPlayerObject) {
  CHECK_PARAMS(2);
  ObjectPool* pool = Objects();
  // A bad player answers 0, while an unused object id of a valid player answers 1 below.
  if (!pool || !PlayerOk(params[1])) return 0;
  const std::uint8_t player = PlayerId(params[1]);
  const std::uint8_t id = ObjectId(params[2]);
  if (!pool->IsPlayerObjectUsed(player, id)) return 1;
  // The client is told only when the pool reports a deletion; the result is 1 either way.
  if (pool->DeleteForPlayer(player, id)) {
    BitStream bs;
    bs.PutInt8(id);
    Core()->SendRpcToPlayer(player, RPC_DestroyObject, bs);
  }
  return 1;
}

NATIVE(MovePlayerObject) {
  CHECK_PARAMS(6);
  WorldObject* object = PlayerObject(params[1], params[2]);
  if (!object) return 0;
  return Move(object, params, 3, PlayerId(params[1]), false);
}

NATIVE(StopPlayerObject) {
  CHECK_PARAMS(2);
  WorldObject* object = PlayerObject(params[1], params[2]);
  if (!object) return 0;
  object->Stop();
  Core()->SendRpcToPlayer(PlayerId(params[1]), RPC_StopObject, IdAndVector(object->id, object->Position()));
  return 1;
}

// The attachment is only announced to clients: this native stores nothing on the object, and it
// returns 0 whether or not the message went out.
NATIVE(AttachObjectToPlayer) {
  CHECK_PARAMS(8);
  WorldObject* object = GlobalObject(params[1]);
  if (!object || !PlayerOk(params[2])) return 0;
  Core()->SendRpcToAll(RPC_AttachObjectToPlayer, Attach(object->id, PlayerId(params[2]), params, 3));
  return 0;
}

// Parameter 1 owns the object and receives the message; parameter 3 is the player it is attached
// to. The two may differ, and both are checked.
NATIVE(AttachPlayerObjectToPlayer) {
  CHECK_PARAMS(9);
  WorldObject* object = PlayerObject(params[1], params[2]);
  if (!object || !PlayerOk(params[3])) return 0;
  Core()->SendRpcToPlayer(PlayerId(params[1]), RPC_AttachObjectToPlayer,
                          Attach(object->id, PlayerId(params[3]), params, 4));
  return 0;
}
