// World objects of the running game mode: global objects that every player
// sees and player objects that live in one player's client, sharing one id
// space 1..254; moved a step on every pass.
#pragma once

#include <cstdint>

#include "game/types.h"

inline constexpr int MAX_OBJECT_SLOTS = 255;  // id 0 is never used, 255 means none
inline constexpr std::uint8_t kInvalidObjectId = 255;

class WorldObject {
 public:
  WorldObject(std::int32_t modelId, const Vector3& position, const Vector3& rotation);

  // RPC_CreateObject to that player: where the object stands now, without its movement.
  void SpawnForPlayer(std::uint8_t playerId) const;
  // Starts (or redirects) a movement; the travel time in seconds.
  float MoveTo(float x, float y, float z, float moveSpeed);
  // One movement step; true on arrival.
  bool Process(float elapsed);
  void Stop() { flags &= static_cast<std::uint8_t>(~1u); }
  bool IsMoving() const { return (flags & 1u) != 0; }
  bool IsActive() const { return active; }

  Vector3 Position() const { return {matrix[12], matrix[13], matrix[14]}; }
  void SetPosition(const Vector3& p);
  Vector3 Rotation() const { return {matrix[4], matrix[5], matrix[6]}; }
  void SetRotation(const Vector3& r);

  std::uint8_t id = kInvalidObjectId;
  std::int32_t model;
  bool active;
  float matrix[16];  // second row: rotation, fourth row: position
  Vector3 target{};
  std::uint8_t flags;  // bit 0: moving
  float speed = 0.0f;
};

class ObjectPool {
 public:
  ObjectPool() = default;
  ~ObjectPool();
  ObjectPool(const ObjectPool&) = delete;
  ObjectPool& operator=(const ObjectPool&) = delete;

  // The lowest id that neither a global object nor any player holds;
  // kInvalidObjectId when none is left. Sends nothing.
  std::uint8_t New(std::int32_t model, const Vector3& position, const Vector3& rotation);
  // The lowest id without a global object that this player does not hold.
  std::uint8_t NewForPlayer(std::uint8_t playerId, std::int32_t model, const Vector3& position,
                            const Vector3& rotation);
  int Delete(std::uint8_t id);
  int DeleteForPlayer(std::uint8_t playerId, std::uint8_t id);
  // Moves every moving object one step and raises the arrival callbacks.
  void Process(float elapsed);
  // RPC_CreateObject for every active global object, in id order.
  void InitForPlayer(std::uint8_t playerId);

  WorldObject* GetAt(std::uint8_t id) const { return id < MAX_OBJECT_SLOTS && active_[id] ? object_[id] : nullptr; }
  int GetSlotState(std::uint8_t id) const { return id < MAX_OBJECT_SLOTS ? active_[id] : 0; }
  WorldObject* GetPlayerObject(std::uint8_t playerId, std::uint8_t id) const;
  bool IsPlayerObjectUsed(std::uint8_t playerId, std::uint8_t id) const;

 private:
  bool active_[MAX_OBJECT_SLOTS] = {};
  WorldObject* object_[MAX_OBJECT_SLOTS] = {};
  bool playerActive_[kMaxPlayers][MAX_OBJECT_SLOTS] = {};
  bool slotHasPlayerObjects_[MAX_OBJECT_SLOTS] = {};
  WorldObject* playerObject_[kMaxPlayers][MAX_OBJECT_SLOTS] = {};
};
