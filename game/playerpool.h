// The 200 player slots: records, names and the per-slot values the scoreboard,
// the query replies and the natives read by id; joins, leaves and the tick.
#pragma once

#include <cstddef>
#include <cstdint>

#include "game/types.h"
#include "netkit/netkit.h"

class Player;

class PlayerPool {
 public:
  PlayerPool();
  ~PlayerPool();  // removes every connected player with reason 0
  PlayerPool(const PlayerPool&) = delete;
  PlayerPool& operator=(const PlayerPool&) = delete;

  // 1 when added, 0 when no record could be made.
  int New(std::uint8_t id, const char* name);
  // 1 when a connected player was removed, else 0 (also while it is already
  // leaving: a kick from its own disconnect callback does nothing).
  int Delete(std::uint8_t id, std::uint8_t reason);
  int Process(float elapsed);

  void InitPlayersForPlayer(std::uint8_t joiner);
  void InitSpawnsForPlayer(std::uint8_t joiner);

  bool IsNameInUse(const char* name) const;
  float GetDistance(std::uint8_t a, std::uint8_t b) const;

  void ResetForGameModeChange();
  void ResetStats();

  // What goes to everybody goes to the players who have joined, never to kit
  // connections that have not sent RPC_Join: those get the world when they join.
  // The addresses of the joined players but `except`, in id order; and one
  // RPC to them.
  std::size_t JoinedAddresses(RakServerInterface* peer, PlayerID (&out)[kMaxPlayers],
                              std::uint8_t except = kInvalidPlayerId) const;
  void SendRpcToJoined(RakServerInterface* peer, const char* rpcId, const BitStream& bs,
                       PacketReliability reliability = RELIABLE, std::uint8_t except = kInvalidPlayerId) const;

  void SetVirtualWorld(std::uint8_t id, std::uint8_t world);
  std::uint8_t GetVirtualWorld(std::uint8_t id) const;

  int GetSlotState(std::uint8_t id) const { return id < kMaxPlayers ? connected_[id] : 0; }
  Player* GetAt(std::uint8_t id) const { return id < kMaxPlayers ? players_[id] : nullptr; }
  const char* GetPlayerName(std::uint8_t id) const { return id < kMaxPlayers ? names_[id] : nullptr; }
  // The connection in the slot, 0 when empty; each join gets a number never given before.
  std::uint64_t GetConnection(std::uint8_t id) const { return GetSlotState(id) ? connection_[id] : 0; }
  void SetPlayerName(std::uint8_t id, const char* name);
  std::int32_t GetScore(std::uint8_t id) const { return id < kMaxPlayers ? score_[id] : 0; }
  void SetScore(std::uint8_t id, std::int32_t v) { if (id < kMaxPlayers) score_[id] = v; }
  std::int32_t GetMoney(std::uint8_t id) const { return id < kMaxPlayers ? money_[id] : 0; }
  void SetMoney(std::uint8_t id, std::int32_t v) { if (id < kMaxPlayers) money_[id] = v; }
  std::int32_t GetAmmo(std::uint8_t id) const { return id < kMaxPlayers ? ammo_[id] : 0; }
  void SetAmmo(std::uint8_t id, std::int32_t v) { if (id < kMaxPlayers) ammo_[id] = v; }
  void SetAdmin(std::uint8_t id) { if (id < kMaxPlayers) rconAdmin_[id] = true; }
  bool IsAdmin(std::uint8_t id) const { return id < kMaxPlayers && rconAdmin_[id]; }
  // Counts a failed in-game RCON login of the slot's player; the new count.
  int AddFailedRconLogin(std::uint8_t id) { return id < kMaxPlayers ? ++failedRconLogins_[id] : 0; }
  // The disconnect callbacks of this slot are running.
  bool IsLeaving(std::uint8_t id) const { return id < kMaxPlayers && leaving_[id]; }

 private:
  bool connected_[kMaxPlayers] = {};
  Player* players_[kMaxPlayers] = {};
  std::uint64_t connection_[kMaxPlayers] = {};
  char names_[kMaxPlayers][kMaxPlayerName + 1] = {};
  std::int32_t score_[kMaxPlayers] = {};
  std::int32_t money_[kMaxPlayers] = {};
  std::int32_t ammo_[kMaxPlayers] = {};
  bool rconAdmin_[kMaxPlayers] = {};
  std::int32_t failedRconLogins_[kMaxPlayers] = {};
  std::uint8_t virtualWorld_[kMaxPlayers] = {};
  bool leaving_[kMaxPlayers] = {};
};
