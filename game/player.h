// What the server knows about one connected player beyond its pool slot: the
// last synchronisation records, spawn data, checkpoints, clock and the
// script-set values. Natives read and write the data members directly.
#pragma once

#include <cstdint>

#include "game/sync.h"
#include "game/types.h"

struct Checkpoint {
  Vector3 position;
  float size = 0.0f;
};

struct RaceCheckpoint {
  Vector3 position;
  Vector3 next;
};

class Player {
 public:
  Player();

  void SetId(std::uint8_t playerId) { id = playerId; }
  std::uint8_t GetId() const { return id; }

  std::uint8_t GetState() const { return state; }
  // Active: neither none nor spectating.
  bool IsPlaying() const { return state != kPlayerStateNone && state != kPlayerStateSpectating; }
  std::uint8_t GetTeam() const { return spawnInfo.team; }
  const PlayerSpawnInfo& GetSpawnInfo() const { return spawnInfo; }
  const OnFootSync& GetOnFootSync() const { return onFootSync; }

  void Process(float elapsed);
  void ResetForGameModeChange();

  // Raises OnPlayerStateChange when the state changes.
  void SetState(std::uint8_t newState);
  void UpdatePosition(float x, float y, float z);
  void CheckKeys(std::uint16_t keys);
  std::uint8_t FilterWeapon(std::uint8_t weaponId) const;
  void SetCurrentWeaponAmmo(std::int32_t ammo);

  void SetSpawnInfo(const PlayerSpawnInfo& info);
  void Spawn();
  void Die(std::uint8_t reason, std::uint8_t killer);
  void EnterVehicle(std::uint16_t vehicleId, std::uint8_t passenger);
  void ExitVehicle(std::uint16_t vehicleId);

  void SendChat(const char* text, std::uint8_t length);
  void SendPrivateMessage(std::uint8_t to, const char* text, std::uint8_t length);
  void SendTeamMessage(const char* text, std::uint8_t length);

  void SpawnForPlayer(std::uint8_t to);

  // Synchronisation records from the client, checked by the message handlers.
  void StoreOnFootSync(const OnFootSync& record);
  void StoreDriverSync(const DriverSync& record);
  void StorePassengerSync(const PassengerSync& record);
  void StoreAimSync(const AimSync& record);
  void StoreSpectatingSync(const SpectatorSync& record);
  void StoreTrailerSync(const TrailerSync& record);
  // Relays the newest main record, then a waiting aim or trailer record.
  void BroadcastSync();

  void SetColor(std::uint32_t newColour);
  void SetCheckpoint(float x, float y, float z, float size);
  void ToggleCheckpoint(bool on);
  void SetRaceCheckpoint(std::uint8_t type, float x, float y, float z, float nextX, float nextY, float nextZ,
                         float size);
  void ToggleRaceCheckpoint(bool on);
  void SetTime(std::uint8_t hour, std::uint8_t minute);
  void ToggleClock(std::uint8_t on);

  // Weapon slot 0..12 of a weapon id, -1 when it belongs to none.
  static int WeaponSlot(std::uint8_t weaponId);

  // True while `record` is still the one connected in slot `slotId`: every
  // operation that raises a callback tests it afterwards, since a script may
  // have kicked the player meanwhile, and then the record is gone (so the id
  // is taken before the callback and the record is never touched).
  static bool StillConnected(std::uint8_t slotId, const Player* record);

  std::uint8_t id;
  std::uint8_t pendingSyncKind;  // 0 none, 1 on foot, 2 driver, 3 passenger
  OnFootSync onFootSync;
  DriverSync driverSync;
  PassengerSync passengerSync;
  AimSync aimSync;
  SpectatorSync spectatorSync;
  TrailerSync trailerSync;
  std::uint16_t lastKeys;
  bool aimPending;
  bool trailerPending;
  std::uint8_t state;
  Checkpoint checkpoint;
  bool inCheckpoint;
  RaceCheckpoint raceCheckpoint;
  std::uint8_t raceCheckpointType;
  float raceCheckpointSize;
  bool inRaceCheckpoint;
  PlayerSpawnInfo spawnInfo;
  bool hasSpawnInfo;
  std::uint8_t wantedLevel;
  std::uint16_t vehicle;
  std::uint32_t colour;
  bool checkpointActive;
  bool raceCheckpointActive;
  std::int32_t interior;
  std::int32_t weaponAmmo[kMaxWeaponSlots];
  std::uint8_t weapon[kMaxWeaponSlots];
  bool clockOn;
  float clock;           // minutes of the player's own time of day
  float clockLastSent;
  std::int32_t spectateTarget;  // player or vehicle id, -1 none
  float health;
  float armour;
  Vector3 position;
  float facingAngle;
  bool teleportAllowed;

 private:
  void SpawnForWorld();
  // The spawn record: this player's id, team, skin and colour at a place.
  BitStream SpawnRecord(Vector3 position, float angle) const;
};
