/*
 * Keeps what the server knows of one player and turns its changes into script callbacks and
 * messages to the clients. A callback may remove the player and with it this record, so methods
 * that go on afterwards save the id first and ask StillConnected before touching a member.
 * Spawning runs from SetSpawnInfo through Spawn to SpawnForWorld, while Process passes on waiting
 * sync records and keeps the player's clock.
 */
#include "game/player.h"

#include <cmath>
#include <cstring>

#include "game/messages.h"
#include "game/netgame.h"
#include "game/playerpool.h"
#include "game/scriptcalls.h"
#include "shell/log.h"

namespace {

float Distance(const Vector3& a, const Vector3& b) {
  const float dx = b.x - a.x;
  const float dy = b.y - a.y;
  const float dz = b.z - a.z;
  const float sx = dx * dx;
  const float sy = dy * dy;
  const float sz = dz * dz;
  return std::sqrt(sx + sy + sz);
}

}  // namespace

Player::Player() {
  // Zeroes every member at once, including any given a default in the class, so values that must
  // not start at 0 are set after it. This holds only while no member owns memory or needs its own
  // constructor.
  std::memset(static_cast<void*>(this), 0, sizeof *this);
  id = kInvalidPlayerId;
  spectateTarget = -1;
}

// The record is compared by address and never read, so a pointer to a deleted one may be passed. A
// true result also means that the core and the player pool exist.
bool Player::StillConnected(std::uint8_t slotId, const Player* record) {
  NetGame* core = GetNetGame();
  PlayerPool* pool = core ? core->GetPlayerPool() : nullptr;
  return pool && pool->GetSlotState(slotId) && pool->GetAt(slotId) == record;
}

// Maps a weapon id to its slot, -1 for ids without one (19 to 21 and above 46). The tests depend
// on their order: 32 is taken by slot 4 before the range up to 34 is reached, which leaves 33 and
// 34 for slot 6.
int Player::WeaponSlot(std::uint8_t weaponId) {
  if (weaponId <= 1) return 0;
  if (weaponId <= 9) return 1;
  if (weaponId <= 15) return 10;
  if (weaponId <= 18) return 8;
  if (weaponId <= 21) return -1;
  if (weaponId <= 24) return 2;
  if (weaponId <= 27) return 3;
  if (weaponId == 28 || weaponId == 29 || weaponId == 32) return 4;
  if (weaponId == 30 || weaponId == 31) return 5;
  if (weaponId <= 34) return 6;
  if (weaponId <= 38) return 7;
  if (weaponId == 39) return 8;
  if (weaponId == 40) return 12;
  if (weaponId <= 43) return 9;
  if (weaponId <= 46) return 11;
  return -1;
}

void Player::SetState(std::uint8_t newState) {
  if (newState == state) return;
  const std::uint8_t oldState = state;
  // Stored before the callback, so scripts already see the new state. The record may be gone when
  // this returns; callers that go on must check.
  state = newState;
  scripts::PlayerStateChange(id, newState, oldState);
}

void Player::UpdatePosition(float x, float y, float z) {
  const std::uint8_t self = id;
  position = {x, y, z};
  if (checkpointActive) {
    const float d = Distance(position, checkpoint.position);
    // The edge counts as outside: with size 3 a distance of 2.9 enters and 3.0 does not. The
    // inside mark makes each crossing raise one callback rather than one per update.
    if (checkpoint.size > d) {
      if (!inCheckpoint) {
        inCheckpoint = true;
        scripts::PlayerEnterCheckpoint(id);
        if (!StillConnected(self, this)) return;
      }
    } else if (inCheckpoint) {
      inCheckpoint = false;
      scripts::PlayerLeaveCheckpoint(id);
      if (!StillConnected(self, this)) return;
    }
  }
  if (raceCheckpointActive) {
    const float d = Distance(position, raceCheckpoint.position);
    if (raceCheckpointSize > d) {
      if (!inRaceCheckpoint) {
        inRaceCheckpoint = true;
        // No check is needed after the race callbacks, since nothing is touched behind them.
        scripts::PlayerEnterRaceCheckpoint(id);
      }
    } else if (inRaceCheckpoint) {
      inRaceCheckpoint = false;
      scripts::PlayerLeaveRaceCheckpoint(id);
    }
  }
}

void Player::CheckKeys(std::uint16_t keys) {
  const std::uint8_t self = id;
  if (keys == lastKeys) return;
  const std::uint16_t old = lastKeys;
  // lastKeys still holds the old keys during the callback and is written only if the record
  // survives it.
  scripts::PlayerKeyStateChange(id, keys, old);
  if (!StillConnected(self, this)) return;
  lastKeys = keys;
}

std::uint8_t Player::FilterWeapon(std::uint8_t weaponId) const {
  NetGame* core = GetNetGame();
  const std::uint32_t low = core ? core->world.weaponMask[0] : kWeaponMaskLowDefault;
  const std::uint32_t high = core ? core->world.weaponMask[1] : kWeaponMaskHighDefault;
  // The two words form one 64-bit mask, a bit per weapon id. Weapon 38 is bit 6 of the high word,
  // set in the default 0x00007E7F, so it passes; weapon 39 is bit 7, clear, and becomes 0.
  const unsigned bit = weaponId % 64u;
  const std::uint32_t word = bit < 32 ? low : high;
  return ((word >> (bit % 32)) & 1u) ? weaponId : 0;
}

void Player::SetCurrentWeaponAmmo(std::int32_t ammo) {
  for (int slot = 0; slot < kMaxWeaponSlots; ++slot) {
    // The first slot holding the weapon of the last on-foot record takes the ammo; if none does,
    // the value is dropped.
    if (weapon[slot] == onFootSync.weapon) {
      weaponAmmo[slot] = ammo;
      return;
    }
  }
}

void Player::SetSpawnInfo(const PlayerSpawnInfo& info) {
  spawnInfo = info;
  hasSpawnInfo = true;
}

void Player::Spawn() {
  const std::uint8_t self = id;
  // Without spawn data nothing happens, not even the callback.
  if (!hasSpawnInfo) return;
  scripts::PlayerSpawn(id);
  if (!StillConnected(self, this)) return;
  // Read after the callback, so spawn data changed during it takes effect for this spawn.
  onFootSync.position = spawnInfo.position;
  position = spawnInfo.position;
  onFootSync.angle = spawnInfo.angle;
  vehicle = 0;
  SpawnForWorld();
}

// Position and angle are parameters because the callers differ: SpawnForWorld gives the spawn
// point, SpawnForPlayer the place of the last on-foot record.
BitStream Player::SpawnRecord(Vector3 position, float angle) const {
  BitStream bs;
  bs.PutInt8(id);
  bs.PutInt8(spawnInfo.team);
  bs.PutInt32(static_cast<std::uint32_t>(spawnInfo.skin));
  bs.PutFloat(position.x);
  bs.PutFloat(position.y);
  bs.PutFloat(position.z);
  bs.PutFloat(angle);
  bs.PutInt32(colour);
  return bs;
}

void Player::SpawnForWorld() {
  const std::uint8_t self = id;
  NetGame* core = GetNetGame();
  if (!core) return;
  // Sent before SetState, whose callback may remove the player.
  core->SendRpcToOthers(id, RPC_Spawn, SpawnRecord(spawnInfo.position, spawnInfo.angle));
  SetState(kPlayerStateSpawned);
  if (!StillConnected(self, this)) return;
  // Set again because the state callback may have changed it, and for calls that do not come
  // through Spawn.
  onFootSync.position = spawnInfo.position;
}

void Player::SpawnForPlayer(std::uint8_t to) {
  NetGame* core = GetNetGame();
  if (!core) return;
  core->SendRpcToPlayer(to, RPC_Spawn, SpawnRecord(onFootSync.position, onFootSync.angle));
}

void Player::Die(std::uint8_t reason, std::uint8_t killer) {
  const std::uint8_t self = id;
  // Scripts hear of the state change first and of the death second; the other clients are told
  // only if the player is still there after both.
  SetState(kPlayerStateWasted);
  if (!StillConnected(self, this)) return;
  scripts::PlayerDeath(id, killer, reason);
  if (!StillConnected(self, this)) return;
  NetGame* core = GetNetGame();
  BitStream bs;
  bs.PutInt8(id);
  core->SendRpcToOthers(id, RPC_Death, bs);
  // Core and pool need no null test: StillConnected has just found the player through them.
  PlayerPool* pool = core->GetPlayerPool();
  const char* name = pool->GetPlayerName(id);
  if (killer == kInvalidPlayerId) {
    LogMessage("[death] %s died %d", name, reason);
  } else {
    // A killer id past the last slot has no name: an empty one stands in.
    const char* killerName = pool->GetPlayerName(killer);
    LogMessage("[kill] %s killed %s %s", killerName ? killerName : "", name, NetGame::WeaponName(reason));
  }
}

void Player::EnterVehicle(std::uint16_t vehicleId, std::uint8_t passenger) {
  const std::uint8_t self = id;
  // Only scripts and the other clients are told; the player's own vehicle and state are not
  // changed here.
  scripts::PlayerEnterVehicle(id, vehicleId, passenger);
  if (!StillConnected(self, this)) return;
  BitStream bs;
  bs.PutInt8(id);
  bs.PutInt16(vehicleId);
  bs.PutInt8(passenger);
  // Ordered, so that entering and leaving cannot overtake each other on the way.
  GetNetGame()->SendRpcToOthers(id, RPC_EnterVehicle, bs, RELIABLE_ORDERED);
}

void Player::ExitVehicle(std::uint16_t vehicleId) {
  const std::uint8_t self = id;
  scripts::PlayerExitVehicle(id, vehicleId);
  if (!StillConnected(self, this)) return;
  BitStream bs;
  bs.PutInt8(id);
  bs.PutInt16(vehicleId);
  GetNetGame()->SendRpcToOthers(id, RPC_ExitVehicle, bs, RELIABLE_ORDERED);
}

void Player::SendChat(const char* text, std::uint8_t length) {
  NetGame* core = GetNetGame();
  if (!core) return;
  BitStream bs;
  bs.PutInt8(id);
  // The length goes ahead of the text, which therefore needs no terminator.
  bs.PutInt8(length);
  bs.PutBytes(text, length);
  if (!core->world.limitChatRadius) {
    core->SendRpcToAll(RPC_Chat, bs);
    return;
  }
  PlayerPool* pool = core->GetPlayerPool();
  if (!pool) return;
  for (int i = 0; i < kMaxPlayers; ++i) {
    const auto other = static_cast<std::uint8_t>(i);
    // The sender is skipped here and served once after the loop, whatever the radius.
    if (other == id || !pool->GetSlotState(other) || !pool->GetAt(other)) continue;
    if (pool->GetDistance(id, other) <= core->world.chatRadius) core->SendRpcToPlayer(other, RPC_Chat, bs);
  }
  core->SendRpcToPlayer(id, RPC_Chat, bs);
}

void Player::SendPrivateMessage(std::uint8_t to, const char* text, std::uint8_t length) {
  NetGame* core = GetNetGame();
  if (!core) return;
  BitStream bs;
  bs.PutInt8(id);
  bs.PutInt8(to);
  bs.PutInt8(length);
  bs.PutBytes(text, length);
  // Both ends get the same record, which names sender and receiver.
  core->SendRpcToPlayer(id, RPC_PrivateMessage, bs);
  core->SendRpcToPlayer(to, RPC_PrivateMessage, bs);
}

void Player::SendTeamMessage(const char* text, std::uint8_t length) {
  NetGame* core = GetNetGame();
  PlayerPool* pool = core ? core->GetPlayerPool() : nullptr;
  if (!pool) return;
  BitStream bs;
  bs.PutInt8(id);
  bs.PutInt8(length);
  bs.PutBytes(text, length);
  const std::uint8_t team = GetTeam();
  for (int i = 0; i < kMaxPlayers; ++i) {
    const auto other = static_cast<std::uint8_t>(i);
    Player* p = pool->GetSlotState(other) ? pool->GetAt(other) : nullptr;
    // The sender matches its own team and so receives the message through this loop too.
    if (p && p->GetTeam() == team) core->SendRpcToPlayer(other, RPC_TeamMessage, bs);
  }
}

void Player::SetColor(std::uint32_t newColour) {
  // Kept even when nothing can be sent; SpawnRecord repeats it in later spawn messages.
  colour = newColour;
  BitStream bs;
  bs.PutInt8(id);
  bs.PutInt32(newColour);
  if (NetGame* core = GetNetGame()) core->SendRpcToAll(RPC_SetPlayerColor, bs);
}

void Player::SetCheckpoint(float x, float y, float z, float size) {
  checkpoint.position = {x, y, z};
  checkpoint.size = size;
  ToggleCheckpoint(true);
}

void Player::ToggleCheckpoint(bool on) {
  checkpointActive = on;
  // A player already standing inside gets the enter callback at the next position update.
  // Switching off while inside raises no leave callback.
  inCheckpoint = false;
  NetGame* core = GetNetGame();
  if (!core) return;
  BitStream bs;
  if (on) {
    bs.PutFloat(checkpoint.position.x);
    bs.PutFloat(checkpoint.position.y);
    bs.PutFloat(checkpoint.position.z);
    bs.PutFloat(checkpoint.size);
    core->SendRpcToPlayer(id, RPC_SetCheckpoint, bs);
  } else {
    core->SendRpcToPlayer(id, RPC_DisableCheckpoint, bs);
  }
}

void Player::SetRaceCheckpoint(std::uint8_t type, float x, float y, float z, float nextX, float nextY, float nextZ,
                               float size) {
  raceCheckpointType = type;
  raceCheckpoint.position = {x, y, z};
  raceCheckpoint.next = {nextX, nextY, nextZ};
  raceCheckpointSize = size;
  ToggleRaceCheckpoint(true);
}

void Player::ToggleRaceCheckpoint(bool on) {
  raceCheckpointActive = on;
  // Starts the crossing test afresh, as for the plain checkpoint.
  inRaceCheckpoint = false;
  NetGame* core = GetNetGame();
  if (!core) return;
  BitStream bs;
  if (on) {
    bs.PutInt8(raceCheckpointType);
    bs.PutFloat(raceCheckpoint.position.x);
    bs.PutFloat(raceCheckpoint.position.y);
    bs.PutFloat(raceCheckpoint.position.z);
    bs.PutFloat(raceCheckpoint.next.x);
    bs.PutFloat(raceCheckpoint.next.y);
    bs.PutFloat(raceCheckpoint.next.z);
    bs.PutFloat(raceCheckpointSize);
    core->SendRpcToPlayer(id, RPC_SetRaceCheckpoint, bs);
  } else {
    core->SendRpcToPlayer(id, RPC_DisableRaceCheckpoint, bs);
  }
}

void Player::SetTime(std::uint8_t hour, std::uint8_t minute) {
  BitStream bs;
  bs.PutInt8(hour);
  bs.PutInt8(minute);
  if (NetGame* core = GetNetGame()) core->SendRpcToPlayer(id, RPC_SetPlayerTime, bs);
  // The clock counts minutes since midnight: 7:30 becomes 450.
  clock = static_cast<float>(hour * 60 + minute);
}

void Player::ToggleClock(std::uint8_t on) {
  clockOn = on != 0;
  BitStream bs;
  // The client gets the value as passed, while clockOn keeps only whether it was 0.
  bs.PutInt8(on);
  if (NetGame* core = GetNetGame()) core->SendRpcToPlayer(id, RPC_TogglePlayerClock, bs);
}

void Player::Process(float elapsed) {
  // One unit of elapsed time is one minute on the clock, which runs even while hidden or while the
  // player is not playing.
  clock += elapsed;
  // Kept within a day while nobody looks, so the float keeps its precision.
  if (!clockOn && clock >= 1440.0f) {
    // A clock of 3000 loses two days, 2880, and reads 120. clockLastSent moves by the same amount,
    // so the gap between them is kept.
    const float days = std::floor(clock / 1440.0f) * 1440.0f;
    clock -= days;
    clockLastSent -= days;
    // Long overdue either way; kept bounded.
    if (clock - clockLastSent > 1440.0f) clockLastSent = clock - 1440.0f;
  }
  if (!IsPlaying()) return;
  // Sent once and then unmarked, so the next pass does not repeat it. While the player is not
  // playing the mark stays set.
  if (pendingSyncKind != 0) {
    BroadcastSync();
    pendingSyncKind = 0;
  }
  if (!clockOn) return;
  // The time is sent again after 300 clock minutes. The wrap waits until then to keep the
  // difference valid: last sent at 1300, the clock reaches 1600, wraps to 160 and goes out as
  // 2:40.
  if (clock - clockLastSent >= 300.0f) {
    if (clock >= 1440.0f) clock -= std::floor(clock / 1440.0f) * 1440.0f;
    clockLastSent = clock;
    const int m = static_cast<int>(clock);
    BitStream bs;
    bs.PutInt8(static_cast<std::uint8_t>(m / 60));
    bs.PutInt8(static_cast<std::uint8_t>(m % 60));
    if (NetGame* core = GetNetGame()) core->SendRpcToPlayer(id, RPC_SetPlayerTime, bs);
  }
}

void Player::ResetForGameModeChange() {
  // Spawn does nothing from here until SetSpawnInfo is called again.
  hasSpawnInfo = false;
  spawnInfo = PlayerSpawnInfo{};
  colour = 0;
  // Assigned directly rather than through SetState, so no script is called during the change.
  state = kPlayerStateNone;
  clockOn = false;
  // Noon, 12 times 60.
  clock = 720.0f;
  health = 0.0f;
  armour = 0.0f;
}
