// Until the script host is linked in, the core runs without scripts: no game
// mode, no filter scripts, no timers, and every callback goes unheard.
#include "game/scriptcalls.h"

namespace scripts {

FilterScripts* CreateFilterScripts() { return nullptr; }
void DeleteFilterScripts(FilterScripts*) {}
GameMode* CreateGameMode() { return nullptr; }
void DeleteGameMode(GameMode*) {}
bool LoadGameMode(GameMode*, const char*) { return false; }
bool IsGameModeLoaded(const GameMode*) { return false; }
void ProcessGameMode(GameMode*, float) {}
ScriptTimers* CreateScriptTimers() { return nullptr; }
void DeleteScriptTimers(ScriptTimers*) {}
void ProcessScriptTimers(ScriptTimers*, std::uint32_t) {}

bool LoadFilterScript(const char*) { return false; }
bool UnloadFilterScript(const char*) { return false; }
int FilterScriptsOnRconCommand(const char*) { return 0; }
int GameModeOnRconCommand(const char*) { return 0; }

void PlayerConnect(std::uint8_t) {}
void PlayerDisconnect(std::uint8_t, std::uint8_t) {}
void PlayerDisconnectForGameModeEnd(std::uint8_t) {}
void PlayerSpawn(std::uint8_t) {}
void PlayerDeath(std::uint8_t, std::uint8_t, std::uint8_t) {}
void PlayerStateChange(std::uint8_t, std::uint8_t, std::uint8_t) {}
void PlayerEnterCheckpoint(std::uint8_t) {}
void PlayerLeaveCheckpoint(std::uint8_t) {}
void PlayerEnterRaceCheckpoint(std::uint8_t) {}
void PlayerLeaveRaceCheckpoint(std::uint8_t) {}
void PlayerKeyStateChange(std::uint8_t, std::uint16_t, std::uint16_t) {}
void PlayerEnterVehicle(std::uint8_t, std::uint16_t, std::uint8_t) {}
void PlayerExitVehicle(std::uint8_t, std::uint16_t) {}

bool HaveFilterScripts() { return false; }
bool HaveGameMode() { return false; }
int FsOnPlayerText(std::uint8_t, char*) { return 1; }
int GmOnPlayerText(std::uint8_t, char*) { return 0; }
int FsOnPlayerPrivmsg(std::uint8_t, std::uint8_t, char*) { return 1; }
int GmOnPlayerPrivmsg(std::uint8_t, std::uint8_t, char*) { return 0; }
int FsOnPlayerTeamPrivmsg(std::uint8_t, char*) { return 1; }
int GmOnPlayerTeamPrivmsg(std::uint8_t, char*) { return 0; }
int FsOnPlayerCommandText(std::uint8_t, const char*) { return 0; }
int GmOnPlayerCommandText(std::uint8_t, const char*) { return 0; }
int FsOnPlayerRequestClass(std::uint8_t, std::int32_t) { return 1; }
int GmOnPlayerRequestClass(std::uint8_t, std::int32_t) { return 1; }
int FsOnPlayerRequestSpawn(std::uint8_t) { return 1; }
int GmOnPlayerRequestSpawn(std::uint8_t) { return 1; }

}  // namespace scripts
