// The core's side of the script host: creating and deleting the game mode,
// the filter-script set and the timers, and raising each callback in the
// order its event needs. Each side is skipped while its object is absent.
#pragma once

#include <cstdint>

class GameMode;
class FilterScripts;
class ScriptTimers;

namespace scripts {

FilterScripts* CreateFilterScripts();
void DeleteFilterScripts(FilterScripts* fs);  // every slot unloaded
GameMode* CreateGameMode();
void DeleteGameMode(GameMode* gm);  // unloads first
bool LoadGameMode(GameMode* gm, const char* path);
bool IsGameModeLoaded(const GameMode* gm);
void ProcessGameMode(GameMode* gm, float elapsed);
ScriptTimers* CreateScriptTimers();
void DeleteScriptTimers(ScriptTimers* timers);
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

// Events whose results decide what happens; the caller tests presence.
bool HaveFilterScripts();
bool HaveGameMode();
int FsOnPlayerText(std::uint8_t id, char* text);
int GmOnPlayerText(std::uint8_t id, char* text);  // relays itself
int FsOnPlayerPrivmsg(std::uint8_t id, std::uint8_t to, char* text);
int GmOnPlayerPrivmsg(std::uint8_t id, std::uint8_t to, char* text);
int FsOnPlayerTeamPrivmsg(std::uint8_t id, char* text);
int GmOnPlayerTeamPrivmsg(std::uint8_t id, char* text);
int FsOnPlayerCommandText(std::uint8_t id, const char* text);
int GmOnPlayerCommandText(std::uint8_t id, const char* text);
int FsOnPlayerRequestClass(std::uint8_t id, std::int32_t classIndex);
int GmOnPlayerRequestClass(std::uint8_t id, std::int32_t classIndex);
int FsOnPlayerRequestSpawn(std::uint8_t id);
int GmOnPlayerRequestSpawn(std::uint8_t id);

}  // namespace scripts
