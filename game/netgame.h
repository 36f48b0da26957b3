// The server core: owns the network peer and every pool, holds the world
// settings each joining player is sent, and drives one pass of the server's
// work per main-loop turn.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "game/joingate.h"
#include "game/scriptcalls.h"
#include "game/types.h"
#include "netkit/netkit.h"

class PlayerPool;
class VehiclePool;
class PickupPool;
class ObjectPool;
class MenuPool;
class TextDrawPool;
class GangZonePool;
class GameMode;
class FilterScripts;
class ScriptTimers;
class BanList;

enum NetGameState : std::uint32_t {
  NETGAME_STARTING = 0,
  NETGAME_RUNNING = 1,
  NETGAME_RESTARTING = 2,
};

inline constexpr std::uint32_t kWeaponMaskLowDefault = 0xFFC7FFFFu;
inline constexpr std::uint32_t kWeaponMaskHighDefault = 0x00007E7Fu;

// The world settings, with their defaults. Joining players are sent them in
// RPC_InitGame, the relay and the handlers apply them, and natives set them directly.
// They fall in three groups by when they go back to these defaults:

// As each game mode starts, before its scripts load. Until then, players who
// join during the pause between two game modes are shown the old ones.
struct WorldResetAtStart {
  bool showPlayerMarkers = true;
  bool showNameTags = true;
  bool tirePopping = true;
  bool limitChatRadius = false;
  bool usePlayerPedAnims = false;
  float chatRadius = 10000.0f;
};

// As each game mode ends. What is set during the pause stays for the next.
struct WorldResetAtEnd {
  bool allowInteriorWeapons = false;
  float gravity = 0.008f;
  std::int32_t deathDropAmount = 0;
  bool allowAdminTeleport = false;
  bool zoneNames = false;
  std::uint32_t weaponMask[2] = {kWeaponMaskLowDefault, kWeaponMaskHighDefault};
};

// Both times.
struct WorldResetAtBoth {
  std::uint8_t worldHour = 12;
  std::uint8_t weather = 10;
};

struct WorldSettings : WorldResetAtStart, WorldResetAtEnd, WorldResetAtBoth {
  void ResetAtGameModeStart() {
    static_cast<WorldResetAtStart&>(*this) = {};
    static_cast<WorldResetAtBoth&>(*this) = {};
  }
  void ResetAtGameModeEnd() {
    static_cast<WorldResetAtEnd&>(*this) = {};
    static_cast<WorldResetAtBoth&>(*this) = {};
  }
};

class NetGame {
 public:
  // Reads its settings from the console. When no first game mode can be
  // chosen it logs why and MustExit() is true: the process then ends with
  // status 1.
  NetGame();
  // Takes the server lock itself for the teardown of the scripts and pools
  // and releases it before the network peer stops: call it without holding
  // the lock.
  ~NetGame();
  NetGame(const NetGame&) = delete;
  NetGame& operator=(const NetGame&) = delete;

  bool MustExit() const { return noGameMode_; }

  // Game-mode cycle.
  void Init(bool loadFilterScripts);
  void LoadAllFilterScripts();
  // The next cycle entry's name ("" when none); moves the cycle.
  const char* GetNextScriptFile();
  // name null: the cycle's own choice. 1 when a game-mode file was chosen.
  int SetNextScriptFile(const char* name);
  void ShutdownForGameModeRestart();
  void ReInitWhenRestarting();
  const char* GetNextGameModePath() const { return nextGameModePath_; }

  void Process();
  void UpdateNetwork();
  // One received message, as the receive loop hands it on.
  void HandlePacket(Packet* packet);

  // Joining players and the world.
  // The connection now has a player record: its join deadline is over.
  void ConnectionJoined(std::uint8_t playerId) { joinGate_.Forget(playerId); }
  void InitPlayerOnJoin(std::uint8_t playerId);
  void InitGameForPlayer(std::uint8_t playerId);
  void SetWorldTime(std::uint8_t hour);
  void SetWeather(std::uint8_t weatherId);
  void SetGravity(float value);
  void UpdateInstagib();
  int AddClass(const PlayerSpawnInfo& info);
  void SendMessageToPlayer(PlayerID address, std::uint32_t colour, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  void SendMessageToAll(std::uint32_t colour, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // By player id; nothing for an id that names no connection.
  void SendMessageToPlayerId(std::uint8_t playerId, std::uint32_t colour, const char* text);
  static const char* WeaponName(unsigned weaponId);

  // Administration and the ban list.
  void KickPlayer(std::uint8_t playerId);
  void AddBan(const char* name, const char* address, const char* reason);
  void RemoveBan(const char* address);
  void LoadBanList();  // at once: start-up
  // On the ban list's thread; both return at once. `reloadbans` answers its
  // issuer with the log block, SIGUSR2 nobody.
  void ReloadBanList();
  void RequestBanListReload();

  // Game messages (received plain messages); `offset` is where the
  // identifier byte sits (0, or 5 behind a time stamp).
  void Packet_OnFootSync(Packet* packet, unsigned offset);
  void Packet_DriverSync(Packet* packet, unsigned offset);
  void Packet_PassengerSync(Packet* packet, unsigned offset);
  void Packet_AimSync(Packet* packet, unsigned offset);
  void Packet_InGameRcon(Packet* packet, unsigned offset);
  void Packet_StatsUpdate(Packet* packet, unsigned offset);
  void Packet_WeaponsUpdate(Packet* packet, unsigned offset);
  void Packet_SpectatorSync(Packet* packet, unsigned offset);
  void Packet_TrailerSync(Packet* packet, unsigned offset);

  // The relay of synchronisation records: to each other connected player in
  // the sender's virtual world, all of them near, a share by distance far
  // (nearOnly: within 210 units only). A spectator of the sender counts as
  // beside it.
  void BroadcastDistanceSync(const BitStream& stream, PacketPriority priority, PacketReliability reliability,
                             std::uint8_t channel, std::uint8_t sender, bool nearOnly);
  // One record in N goes to a player this far away (0 and 1: every one).
  static int SyncSkipForDistance(float distance);
  // To the players of the same world within radius, then to the player.
  void BroadcastDistanceRPC(const char* rpcId, const BitStream& stream, PacketReliability reliability,
                            std::uint8_t player, float radius);

  // RPC helpers: reliable, high priority, channel 0. "All" and "others" are
  // the players who have joined (PlayerPool::SendRpcToJoined).
  void SendRpcToPlayer(std::uint8_t playerId, const char* rpcId, const BitStream& bs,
                       PacketReliability reliability = RELIABLE);
  void SendRpcToAll(const char* rpcId, const BitStream& bs, PacketReliability reliability = RELIABLE);
  void SendRpcToOthers(std::uint8_t playerId, const char* rpcId, const BitStream& bs,
                       PacketReliability reliability = RELIABLE);

  // The peer, the pools and the script objects; null while absent (every
  // pool but the players' between two game modes, all of them before Init).
  RakServerInterface* GetRakServer() const { return rakServer.get(); }
  PlayerPool* GetPlayerPool() const { return playerPool.get(); }
  VehiclePool* GetVehiclePool() const { return vehiclePool.get(); }
  PickupPool* GetPickupPool() const { return pickupPool.get(); }
  ObjectPool* GetObjectPool() const { return objectPool.get(); }
  GameMode* GetGameMode() const { return gameMode.get(); }
  FilterScripts* GetFilterScripts() const { return filterScripts.get(); }
  MenuPool* GetMenuPool() const { return menuPool.get(); }
  TextDrawPool* GetTextDrawPool() const { return textDrawPool.get(); }
  GangZonePool* GetGangZonePool() const { return gangZonePool.get(); }
  ScriptTimers* GetScriptTimers() const { return scriptTimers.get(); }
  bool IsAntiCheatOn() const { return antiCheat; }
  std::uint32_t GetGameState() const { return gameState; }
  bool IsNetworkStarted() const { return networkStarted_; }

  // The cycle, the fixed settings, the world settings and the class table;
  // natives read and set them directly.
  std::int32_t cycleIndex = 0;
  std::int32_t cycleRepeatsLeft = 0;
  bool cycleStarted = false;
  bool lanMode = false;
  bool antiCheat = false;
  std::uint32_t gameState = NETGAME_STARTING;
  std::uint8_t worldKind = 1;
  WorldSettings world;
  std::int32_t classCount = 0;
  PlayerSpawnInfo classes[MAX_PLAYER_CLASSES] = {};

 private:
  struct PeerDeleter {
    void operator()(RakServerInterface* peer) const { DestroyServerPeer(peer); }
  };

  void ResetWorldForRestart();
  void DeleteWorldPools();

  std::unique_ptr<RakServerInterface, PeerDeleter> rakServer;
  std::unique_ptr<BanList> banList_;  // ends after the scripts, before the peer
  std::unique_ptr<PlayerPool> playerPool;
  std::unique_ptr<VehiclePool> vehiclePool;
  std::unique_ptr<PickupPool> pickupPool;
  std::unique_ptr<ObjectPool> objectPool;
  scripts::GameModePtr gameMode;
  scripts::FilterScriptsPtr filterScripts;
  std::unique_ptr<MenuPool> menuPool;
  std::unique_ptr<TextDrawPool> textDrawPool;
  std::unique_ptr<GangZonePool> gangZonePool;
  scripts::ScriptTimersPtr scriptTimers;

  bool networkStarted_ = false;
  bool noGameMode_ = false;
  bool rpcsRegistered_ = false;
  char nextGameModePath_[256] = {};
  std::string nextScriptName_;
  float gameModeRestartTimer_ = 0.0f;
  JoinGate joinGate_;
};

// The query layer's datagram handler, set by main before the core exists: the
// peer offers it every datagram from the moment it listens.
void SetQueryDatagramHook(DatagramHook hook);

// The process-wide core; null until main stores it after construction and
// again once it is being destroyed.
NetGame* GetNetGame();
void SetNetGame(NetGame* core);

// Seconds since the previous call from a monotonic clock; 0 on the first.
float GetElapsedTime();

// The message identifier of a received message, 255 for none (also for a
// time stamp with nothing behind it).
std::uint8_t GetPacketID(const Packet* packet);
