// Every callback the scripts hear through a filter-script fan-out and a
// game-mode wrapper, once. The members of FilterScripts and GameMode and the
// core's per-side calls (game/scriptcalls.h) are generated from it.
//
// X(name, (parameters), (arguments), rule, game mode, default, core)
//   parameters  as the members take them; a `char*` text is a chat text,
//               which each filter script may shorten for the scripts after
//               it and for the caller.
//   arguments   the parameter names, in the script's order.
//   rule        how the filter scripts' answers combine (FilterScriptResultRule,
//               filterscripts.cpp).
//   game mode   kPlain: offered while the game mode is loaded;
//               kGuarded: as kPlain, but answers the default without calling
//               the script while the player (the first argument) is not
//               connected;
//               kRelay: the wrapper relays the text itself (hand-written);
//               kHost: no wrapper, GameMode::Load and Unload run it.
//   default     the game mode's answer when it lacks the public or fails in it.
//   core        kPair: the core's handlers ask each side through
//               scripts::Fs<name> and scripts::Gm<name> and act on both
//               answers; kNoPair: raised another way.
#pragma once

// clang-format off
#define VURK_CALLBACK_LIST(X) \
  X(OnGameModeInit, (), (), FS_RESULT_STOP_ON_ZERO, kHost, 0, kNoPair) \
  X(OnGameModeExit, (), (), FS_RESULT_STOP_ON_ZERO, kHost, 0, kNoPair) \
  X(OnPlayerConnect, (int playerid), (playerid), FS_RESULT_STOP_ON_ZERO, kPlain, 0, kNoPair) \
  X(OnPlayerDisconnect, (int playerid, int reason), (playerid, reason), FS_RESULT_STOP_ON_ZERO, kPlain, 0, kNoPair) \
  X(OnPlayerSpawn, (int playerid), (playerid), FS_RESULT_STOP_ON_ZERO, kPlain, 0, kNoPair) \
  X(OnPlayerDeath, (int playerid, int killerid, int reason), (playerid, killerid, reason), FS_RESULT_STOP_ON_ZERO, kPlain, 0, kNoPair) \
  X(OnVehicleSpawn, (int vehicleid), (vehicleid), FS_RESULT_STOP_ON_ZERO, kPlain, 0, kNoPair) \
  X(OnVehicleDeath, (int vehicleid, int killerid), (vehicleid, killerid), FS_RESULT_LAST, kPlain, 0, kNoPair) \
  X(OnPlayerText, (int playerid, char* text), (playerid, text), FS_RESULT_STOP_ON_ZERO_DEFAULT_TRUE, kRelay, 1, kPair) \
  X(OnPlayerPrivmsg, (int playerid, int toplayerid, char* text), (playerid, toplayerid, text), FS_RESULT_STOP_ON_ZERO_DEFAULT_TRUE, kRelay, 1, kPair) \
  X(OnPlayerTeamPrivmsg, (int playerid, char* text), (playerid, text), FS_RESULT_STOP_ON_ZERO_DEFAULT_TRUE, kRelay, 1, kPair) \
  X(OnPlayerCommandText, (int playerid, const char* cmdtext), (playerid, cmdtext), FS_RESULT_STOP_ON_NONZERO, kGuarded, 0, kPair) \
  X(OnPlayerRequestClass, (int playerid, int classid), (playerid, classid), FS_RESULT_LAST_DEFAULT_TRUE, kGuarded, 1, kPair) \
  X(OnPlayerRequestSpawn, (int playerid), (playerid), FS_RESULT_STOP_ON_ZERO_DEFAULT_TRUE, kGuarded, 1, kPair) \
  X(OnPlayerEnterVehicle, (int playerid, int vehicleid, int ispassenger), (playerid, vehicleid, ispassenger), FS_RESULT_LAST, kGuarded, 0, kNoPair) \
  X(OnPlayerExitVehicle, (int playerid, int vehicleid), (playerid, vehicleid), FS_RESULT_LAST, kGuarded, 0, kNoPair) \
  X(OnPlayerStateChange, (int playerid, int newstate, int oldstate), (playerid, newstate, oldstate), FS_RESULT_LAST, kGuarded, 0, kNoPair) \
  X(OnPlayerInteriorChange, (int playerid, int newinterior, int oldinterior), (playerid, newinterior, oldinterior), FS_RESULT_LAST, kGuarded, 0, kNoPair) \
  X(OnPlayerEnterCheckpoint, (int playerid), (playerid), FS_RESULT_LAST, kGuarded, 0, kNoPair) \
  X(OnPlayerLeaveCheckpoint, (int playerid), (playerid), FS_RESULT_LAST, kPlain, 0, kNoPair) \
  X(OnPlayerEnterRaceCheckpoint, (int playerid), (playerid), FS_RESULT_LAST, kPlain, 0, kNoPair) \
  X(OnPlayerLeaveRaceCheckpoint, (int playerid), (playerid), FS_RESULT_LAST, kPlain, 0, kNoPair) \
  X(OnPlayerKeyStateChange, (int playerid, int newkeys, int oldkeys), (playerid, newkeys, oldkeys), FS_RESULT_LAST, kPlain, 0, kNoPair) \
  X(OnRconCommand, (const char* cmd), (cmd), FS_RESULT_LAST, kPlain, 0, kNoPair) \
  X(OnObjectMoved, (int objectid), (objectid), FS_RESULT_LAST, kPlain, 0, kNoPair) \
  X(OnPlayerObjectMoved, (int playerid, int objectid), (playerid, objectid), FS_RESULT_LAST, kPlain, 0, kNoPair) \
  X(OnPlayerPickUpPickup, (int playerid, int pickupid), (playerid, pickupid), FS_RESULT_LAST, kPlain, 0, kNoPair) \
  X(OnPlayerExitedMenu, (int playerid), (playerid), FS_RESULT_LAST, kPlain, 0, kNoPair) \
  X(OnPlayerSelectedMenuRow, (int playerid, int row), (playerid, row), FS_RESULT_LAST, kPlain, 0, kNoPair) \
  X(OnVehicleRespray, (int vehicleid, int color1, int color2), (vehicleid, color1, color2), FS_RESULT_LAST_DEFAULT_TRUE, kPlain, 1, kNoPair) \
  X(OnVehiclePaintjob, (int vehicleid, int paintjobid), (vehicleid, paintjobid), FS_RESULT_LAST_DEFAULT_TRUE, kPlain, 1, kNoPair) \
  X(OnVehicleMod, (int vehicleid, int componentid), (vehicleid, componentid), FS_RESULT_ALL_NONZERO, kPlain, 1, kNoPair)
// clang-format on
