// The game-mode script: load, start (OnGameModeInit, then main), resume of a
// sleeping main, end, and one wrapper per callback that offers the event to
// the game mode and yields the callback's default when it cannot answer.
#pragma once

#include <cstdint>

#include "amx/amx.h"

class GameMode {
 public:
  GameMode();
  ~GameMode();  // Unload, unless Unload already ended this game mode
  GameMode(const GameMode&) = delete;
  GameMode& operator=(const GameMode&) = delete;

  // 1 when the game mode was loaded and started, 0 when the file could not be
  // opened or loaded. Unloads a loaded game mode first.
  int Load(const char* path);
  // Ends the game mode (its OnGameModeExit, then the filter scripts') and
  // releases it; safe when nothing is loaded.
  void Unload();
  // Every core pass while a game mode runs: resumes a sleeping main when due.
  void Process(float elapsedSeconds);
  // Runs a public without arguments; 0 when not loaded or missing.
  cell CallPublic(const char* name);

  AMX* GetAmx() { return &amx_; }
  bool IsLoaded() const { return loaded_ != 0; }
  bool IsMainSleeping() const { return mainSleeping_ != 0; }
  float GetSleepSeconds() const { return sleepSeconds_; }

  // Callback wrappers. Without a loaded game mode every one answers 0. Ids are
  // taken as the script receives them; the chat wrappers get the caller's
  // writable text, let the script shorten or rewrite it, and relay it
  // themselves when the script answers non-zero.
  cell OnPlayerConnect(int playerid);
  cell OnPlayerDisconnect(int playerid, int reason);
  cell OnPlayerSpawn(int playerid);
  cell OnPlayerDeath(int playerid, int killerid, int reason);
  cell OnVehicleSpawn(int vehicleid);
  cell OnVehicleDeath(int vehicleid, int killerid);
  cell OnPlayerText(int playerid, char* text);
  cell OnPlayerPrivmsg(int playerid, int toplayerid, char* text);
  cell OnPlayerTeamPrivmsg(int playerid, char* text);
  cell OnPlayerCommandText(int playerid, const char* cmdtext);
  cell OnPlayerRequestClass(int playerid, int classid);
  cell OnPlayerRequestSpawn(int playerid);
  cell OnPlayerEnterVehicle(int playerid, int vehicleid, int ispassenger);
  cell OnPlayerExitVehicle(int playerid, int vehicleid);
  cell OnPlayerStateChange(int playerid, int newstate, int oldstate);
  cell OnPlayerInteriorChange(int playerid, int newinterior, int oldinterior);
  cell OnPlayerEnterCheckpoint(int playerid);
  cell OnPlayerLeaveCheckpoint(int playerid);
  cell OnPlayerEnterRaceCheckpoint(int playerid);
  cell OnPlayerLeaveRaceCheckpoint(int playerid);
  cell OnPlayerKeyStateChange(int playerid, int newkeys, int oldkeys);
  cell OnRconCommand(const char* cmd);
  cell OnObjectMoved(int objectid);
  cell OnPlayerObjectMoved(int playerid, int objectid);
  cell OnPlayerPickUpPickup(int playerid, int pickupid);
  cell OnPlayerExitedMenu(int playerid);
  cell OnPlayerSelectedMenuRow(int playerid, int row);
  cell OnVehicleRespray(int vehicleid, int color1, int color2);
  cell OnVehiclePaintjob(int vehicleid, int paintjobid);
  cell OnVehicleMod(int vehicleid, int componentid);

 private:
  AMX amx_;
  std::uint8_t loaded_ = 0;
  std::uint8_t mainSleeping_ = 0;
  float sleepSeconds_ = 0.0f;
  bool ended_ = false;  // Unload ran since the last Load
};
