// The core's side of the script host: creating and deleting the game mode,
// the filter-script set and the timers, and raising each callback in the
// order its event needs. Each side is skipped while its object is absent.
#pragma once

#include <cstdint>
#include <memory>

#include "script/callback_list.h"

class GameMode;
class FilterScripts;
class ScriptTimers;

namespace scripts {

// The core holds the three in these, without their headers.
struct FilterScriptsDeleter {
  void operator()(FilterScripts* fs) const;  // every slot unloaded
};
struct GameModeDeleter {
  void operator()(GameMode* gm) const;  // unloads first
};
struct ScriptTimersDeleter {
  void operator()(ScriptTimers* timers) const;
};
using FilterScriptsPtr = std::unique_ptr<FilterScripts, FilterScriptsDeleter>;
using GameModePtr = std::unique_ptr<GameMode, GameModeDeleter>;
using ScriptTimersPtr = std::unique_ptr<ScriptTimers, ScriptTimersDeleter>;

FilterScriptsPtr CreateFilterScripts();
GameModePtr CreateGameMode();
bool LoadGameMode(GameMode* gm, const char* path);
bool IsGameModeLoaded(const GameMode* gm);
void ProcessGameMode(GameMode* gm, float elapsed);
ScriptTimersPtr CreateScriptTimers();
void ProcessScriptTimers(ScriptTimers* timers, std::uint32_t ms);

bool LoadFilterScript(const char* name);
bool UnloadFilterScript(const char* name);
int FilterScriptsOnRconCommand(const char* line);
int GameModeOnRconCommand(const char* line);

// Events whose results are not used.
void PlayerConnect(std::uint8_t id);                          // FS, GM
void PlayerDisconnect(std::uint8_t id, std::uint8_t reason);  // FS, GM
void PlayerDisconnectForGameModeEnd(std::uint8_t id);         // GM, FS (reason 1)
void PlayerSpawn(std::uint8_t id);
void PlayerDeath(std::uint8_t id, std::uint8_t killer, std::uint8_t reason);
void PlayerStateChange(std::uint8_t id, std::uint8_t newState, std::uint8_t oldState);
void PlayerEnterCheckpoint(std::uint8_t id);
void PlayerLeaveCheckpoint(std::uint8_t id);
void PlayerEnterRaceCheckpoint(std::uint8_t id);
void PlayerLeaveRaceCheckpoint(std::uint8_t id);
void PlayerKeyStateChange(std::uint8_t id, std::uint16_t newKeys, std::uint16_t oldKeys);  // GM, FS
void PlayerEnterVehicle(std::uint8_t id, std::uint16_t vehicle, std::uint8_t passenger);
void PlayerExitVehicle(std::uint8_t id, std::uint16_t vehicle);
// FS, GM; only while both the filter-script set and a game mode exist.
void VehicleDeath(std::uint16_t vehicle, std::uint8_t killer);
void VehicleSpawn(std::uint16_t vehicle);

// Events whose results decide what happens (the list's kPair callbacks): each
// side on its own, FsOn... and GmOn...; the caller tests presence. The chat
// ones of the game mode relay the text themselves.
bool HaveFilterScripts();
bool HaveGameMode();
#define VURK_CORE_PAIR(name, params, args, rule, gm, preset, core) VURK_CORE_PAIR_##core(name, params)
#define VURK_CORE_PAIR_kPair(name, params) \
  int Fs##name params;                     \
  int Gm##name params;
#define VURK_CORE_PAIR_kNoPair(name, params)
VURK_CALLBACK_LIST(VURK_CORE_PAIR)
#undef VURK_CORE_PAIR
#undef VURK_CORE_PAIR_kPair
#undef VURK_CORE_PAIR_kNoPair

}  // namespace scripts
