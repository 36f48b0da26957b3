/*
 * Holds the objects of the running game mode and moves them in straight lines, telling the scripts
 * when one arrives. A slot number belongs either to one global object or to the separate objects
 * of one or more players, never to both: New and NewForPlayer each refuse what the other has
 * taken, and the walks below rely on it. MoveTo only records a target and a speed; the pool's
 * Process then advances each object by the elapsed time and raises the callbacks. Creating, moving
 * or deleting an object here tells no client: only SpawnForPlayer sends.
 */
#include "game/objectpool.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "game/messages.h"
#include "game/netgame.h"
#include "game/playerpool.h"
#include "script/filterscripts.h"
#include "script/gamemode.h"

WorldObject::WorldObject(std::int32_t modelId, const Vector3& position, const Vector3& rotation)
    : model(modelId), active(true), flags(0) {
  std::memset(matrix, 0, sizeof matrix);
  SetPosition(position);
  SetRotation(rotation);
}

void WorldObject::SetPosition(const Vector3& p) {
  matrix[12] = p.x;
  matrix[13] = p.y;
  matrix[14] = p.z;
}

// The angles are stored as given and no rotation matrix is built from them, so Rotation() returns
// exactly what was set.
void WorldObject::SetRotation(const Vector3& r) {
  matrix[4] = r.x;
  matrix[5] = r.y;
  matrix[6] = r.z;
}

void WorldObject::SpawnForPlayer(std::uint8_t playerId) const {
  NetGame* core = GetNetGame();
  if (!core) return;
  BitStream bs;
  // This order is the wire format: id, model, position, rotation.
  bs.PutInt8(id);
  bs.PutInt32(static_cast<std::uint32_t>(model));
  const Vector3 p = Position();
  const Vector3 r = Rotation();
  bs.PutFloat(p.x);
  bs.PutFloat(p.y);
  bs.PutFloat(p.z);
  bs.PutFloat(r.x);
  bs.PutFloat(r.y);
  bs.PutFloat(r.z);
  core->SendRpcToPlayer(playerId, RPC_CreateObject, bs, RELIABLE_ORDERED);
}

namespace {

float Distance(const Vector3& a, const Vector3& b) {
  const float dx = a.x - b.x;
  const float dy = a.y - b.y;
  const float dz = a.z - b.z;
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

}  // namespace

// A speed that is not above 0 (NaN included) stands still: the object then
// arrives only when it already stands on its target, and the travel time is 0
// rather than a value no integer can hold.
float WorldObject::MoveTo(float x, float y, float z, float moveSpeed) {
  target = {x, y, z};
  speed = moveSpeed > 0.0f ? moveSpeed : 0.0f;
  // A movement already under way is simply overwritten, and its old target never raises an
  // arrival.
  flags |= 1u;
  // 10 units at speed 4 give 2.5 seconds.
  return speed > 0.0f ? Distance(Position(), target) / speed : 0.0f;
}

bool WorldObject::Process(float elapsed) {
  if (!IsMoving()) return false;
  const float step = elapsed * speed;
  const float distance = Distance(Position(), target);
  // Taking the target itself avoids overshooting on the last step. It also catches a step of 0 at
  // distance 0, which would divide 0 by 0 below.
  if (step >= distance) {
    // Cleared before the caller raises its callbacks, so a MoveTo made from a callback stays in
    // force.
    Stop();
    SetPosition(target);
    return true;
  }
  // Elapsed 0.5 at speed 4 is a step of 2; with 10 units left the ratio is 5 and each axis covers
  // a fifth of its remainder. A step of 0 makes the ratio infinite, so the object stays put.
  const float ratio = distance / step;
  Vector3 p = Position();
  p.x += (target.x - p.x) / ratio;
  p.y += (target.y - p.y) / ratio;
  p.z += (target.z - p.z) / ratio;
  SetPosition(p);
  return false;
}

ObjectPool::~ObjectPool() {
  for (int i = 0; i < MAX_OBJECT_SLOTS; ++i) {
    const auto id = static_cast<std::uint8_t>(i);
    // Delete runs first and frees a global object; only a slot without one can hold player
    // objects.
    if (Delete(id) || !slotHasPlayerObjects_[i]) continue;
    for (int p = 0; p < kMaxPlayers; ++p) DeleteForPlayer(static_cast<std::uint8_t>(p), id);
  }
}

std::uint8_t ObjectPool::New(std::int32_t model, const Vector3& position, const Vector3& rotation) {
  for (int i = 1; i < MAX_OBJECT_SLOTS; ++i) {
    if (active_[i] || slotHasPlayerObjects_[i]) continue;
    auto* object = new WorldObject(model, position, rotation);
    object->id = static_cast<std::uint8_t>(i);
    object_[i] = object;
    active_[i] = true;
    return object->id;
  }
  return kInvalidObjectId;
}

std::uint8_t ObjectPool::NewForPlayer(std::uint8_t playerId, std::int32_t model, const Vector3& position,
                                      const Vector3& rotation) {
  if (playerId >= kMaxPlayers) return kInvalidObjectId;
  for (int i = 1; i < MAX_OBJECT_SLOTS; ++i) {
    // Ids are shared between players: if player 3 holds 1 and a global object holds 2, player 3
    // gets 3 next while player 4 gets 1.
    if (active_[i] || playerActive_[playerId][i]) continue;
    auto* object = new WorldObject(model, position, rotation);
    object->id = static_cast<std::uint8_t>(i);
    playerObject_[playerId][i] = object;
    playerActive_[playerId][i] = true;
    slotHasPlayerObjects_[i] = true;
    return object->id;
  }
  return kInvalidObjectId;
}

int ObjectPool::Delete(std::uint8_t id) {
  if (id >= MAX_OBJECT_SLOTS || !active_[id] || !object_[id]) return 0;
  active_[id] = false;
  delete object_[id];
  object_[id] = nullptr;
  return 1;
}

int ObjectPool::DeleteForPlayer(std::uint8_t playerId, std::uint8_t id) {
  if (playerId >= kMaxPlayers || id >= MAX_OBJECT_SLOTS || !slotHasPlayerObjects_[id] || !playerObject_[playerId][id]) {
    return 0;
  }
  playerActive_[playerId][id] = false;
  delete playerObject_[playerId][id];
  playerObject_[playerId][id] = nullptr;
  // The slot opens to global objects again only once no player holds this id, so the mark is
  // worked out afresh from all players.
  bool held = false;
  for (int p = 0; p < kMaxPlayers && !held; ++p) held = playerActive_[p][id];
  if (!held) slotHasPlayerObjects_[id] = false;
  return 1;
}

WorldObject* ObjectPool::GetPlayerObject(std::uint8_t playerId, std::uint8_t id) const {
  if (playerId >= kMaxPlayers || id >= MAX_OBJECT_SLOTS || !playerActive_[playerId][id]) return nullptr;
  return playerObject_[playerId][id];
}

bool ObjectPool::IsPlayerObjectUsed(std::uint8_t playerId, std::uint8_t id) const {
  if (playerId >= kMaxPlayers || id >= MAX_OBJECT_SLOTS || !slotHasPlayerObjects_[id]) return 0;
  return playerActive_[playerId][id];
}

void ObjectPool::Process(float elapsed) {
  NetGame* core = GetNetGame();
  PlayerPool* players = core ? core->GetPlayerPool() : nullptr;
  // A callback may destroy objects, kick players or make new objects: every
  // mark and record is read afresh for each id, and the walk ends should the
  // pool itself have gone.
  auto poolGone = [this] {
    // Only the address is compared, no member is read, so this works after the pool has been
    // deleted.
    NetGame* c = GetNetGame();
    return !c || c->GetObjectPool() != this;
  };
  // Without any player object the walk over every player and slot finds nothing.
  const bool anyPlayerObjects = std::any_of(std::begin(slotHasPlayerObjects_), std::end(slotHasPlayerObjects_),
                                            [](bool held) { return held; });
  if (players && anyPlayerObjects) {
    for (int p = 0; p < kMaxPlayers; ++p) {
      const auto playerId = static_cast<std::uint8_t>(p);
      for (int i = 0; i < MAX_OBJECT_SLOTS; ++i) {
        // Asked again for each slot, because a callback may have removed the player. Objects of an
        // absent player do not move.
        if (!players->GetSlotState(playerId)) break;
        if (!slotHasPlayerObjects_[i] || !playerActive_[p][i] || !playerObject_[p][i]) continue;
        if (!playerObject_[p][i]->Process(elapsed)) continue;
        // Filter scripts hear of the arrival before the game mode does, and the pool is checked
        // after each of them.
        if (FilterScripts* fs = core->GetFilterScripts()) fs->OnPlayerObjectMoved(p, i);
        if (poolGone()) return;
        if (GameMode* gm = core->GetGameMode()) gm->OnPlayerObjectMoved(p, i);
        if (poolGone()) return;
      }
    }
  }
  // Without a core the global objects still move, but no callback is raised.
  for (int i = 0; i < MAX_OBJECT_SLOTS; ++i) {
    if (slotHasPlayerObjects_[i] || !active_[i] || !object_[i]) continue;
    if (!object_[i]->Process(elapsed)) continue;
    if (core) {
      if (FilterScripts* fs = core->GetFilterScripts()) fs->OnObjectMoved(i);
      if (poolGone()) return;
      if (GameMode* gm = core->GetGameMode()) gm->OnObjectMoved(i);
      if (poolGone()) return;
    }
  }
}

void ObjectPool::InitForPlayer(std::uint8_t playerId) {
  for (int i = 0; i < MAX_OBJECT_SLOTS; ++i) {
    // Player objects are left out.
    if (active_[i] && object_[i] && object_[i]->IsActive()) object_[i]->SpawnForPlayer(playerId);
  }
}
