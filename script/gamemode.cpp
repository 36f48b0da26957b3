#include "script/gamemode.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "script/calls.h"
#include "script/core_link.h"
#include "script/filterscripts.h"
#include "script/loader.h"
#include "script/timers.h"
#include "shell/log.h"

namespace {

bool IsConnected(int playerid) {
  const ScriptCoreLink* link = GetScriptCoreLink();
  return link && link->GetPlayerSlotState && link->GetPlayerSlotState(static_cast<std::uint8_t>(playerid)) != 0;
}

FilterScripts* Filters() {
  const ScriptCoreLink* link = GetScriptCoreLink();
  return link && link->GetFilterScripts ? link->GetFilterScripts() : nullptr;
}

ScriptTimers* Timers() {
  const ScriptCoreLink* link = GetScriptCoreLink();
  return link && link->GetScriptTimers ? link->GetScriptTimers() : nullptr;
}

ScriptArg N(int v) { return ScriptArg{static_cast<cell>(v), nullptr}; }
ScriptArg T(const char* s) { return ScriptArg{0, s ? s : ""}; }

enum class Chat { kText, kPrivate, kTeam };

}  // namespace

GameMode::GameMode() { std::memset(&amx_, 0, sizeof amx_); }

// A holder that unloads before deleting must not make the filter scripts
// hear the same end twice.
GameMode::~GameMode() {
  if (!ended_) Unload();
}

int GameMode::Load(const char* path) {
  if (loaded_) Unload();
  if (!path) return 0;
  FILE* f = std::fopen(path, "rb");
  if (!f) return 0;
  std::fclose(f);
  ended_ = false;
  std::memset(&amx_, 0, sizeof amx_);
  sleepSeconds_ = 0.0f;
  SetGameModePath(path);
  const int err = LoadScriptFile(&amx_, GetGameModePath());
  if (err != AMX_ERR_NONE) {
    ReportScriptRunTimeError(&amx_, err);
    LogMessage("Failed to load '%s' script.", GetGameModePath());
    return 0;
  }
  PrepareScriptInstance(&amx_);
  loaded_ = 1;
  cell ignored = 0;
  CallScriptPublic(&amx_, "OnGameModeInit", nullptr, 0, &ignored);
  if (FilterScripts* fs = Filters()) fs->OnGameModeInit();
  if (!loaded_) return 1;  // unloaded meanwhile
  cell ret = 0;
  int code;
  {
    ScriptCall guard(&amx_);
    code = amx_Exec(&amx_, &ret, AMX_EXEC_MAIN);
  }
  if (code == AMX_ERR_SLEEP) {
    mainSleeping_ = 1;
    sleepSeconds_ = static_cast<float>(static_cast<double>(ret) / 1000.0);
  } else if (code != AMX_ERR_NONE) {
    mainSleeping_ = 0;
    ReportScriptRunTimeError(&amx_, code);
  }
  return 1;
}

void GameMode::Unload() {
  if (loaded_) {
    cell ignored = 0;
    CallScriptPublic(&amx_, "OnGameModeExit", nullptr, 0, &ignored);
  }
  if (FilterScripts* fs = Filters()) fs->OnGameModeExit();
  if (ScriptTimers* timers = Timers()) timers->DeleteForScript(&amx_);
  if (loaded_) ReleaseScriptInstance(&amx_);
  loaded_ = 0;
  mainSleeping_ = 0;
  ended_ = true;
}

void GameMode::Process(float elapsedSeconds) {
  if (!loaded_ || !mainSleeping_) return;
  if (sleepSeconds_ > 0.0f) {
    sleepSeconds_ -= elapsedSeconds;
    return;
  }
  cell ret = 0;
  int code;
  {
    ScriptCall guard(&amx_);
    code = amx_Exec(&amx_, &ret, AMX_EXEC_CONT);
  }
  if (code == AMX_ERR_SLEEP) {
    sleepSeconds_ = static_cast<float>(static_cast<double>(ret) / 1000.0);
  } else {
    mainSleeping_ = 0;
    ReportScriptRunTimeError(&amx_, code);
  }
}

cell GameMode::CallPublic(const char* name) {
  if (!loaded_) return 0;
  cell ret = 0;
  CallScriptPublic(&amx_, name, nullptr, 0, &ret);
  return ret;
}

// ---- callback wrappers ---------------------------------------------------------

namespace {

cell Wrap(GameMode& gm, const char* name, std::initializer_list<ScriptArg> args, cell preset) {
  if (!gm.IsLoaded()) return 0;
  cell result = preset;
  CallScriptPublic(gm.GetAmx(), name, args.begin(), args.size(), &result);
  return result;
}

cell Guarded(GameMode& gm, const char* name, int playerid, std::initializer_list<ScriptArg> args, cell preset,
             cell guard) {
  if (!gm.IsLoaded()) return 0;
  if (!IsConnected(playerid)) return guard;
  cell result = preset;
  CallScriptPublic(gm.GetAmx(), name, args.begin(), args.size(), &result);
  return result;
}

cell ChatWrap(GameMode& gm, Chat kind, const char* name, int playerid, int to, char* text) {
  if (!gm.IsLoaded()) return 0;
  const std::size_t size = std::strlen(text) + 1;
  cell result = 1;
  if (kind == Chat::kPrivate) {
    const ScriptArg args[] = {N(playerid), N(to), T(text)};
    CallScriptPublic(gm.GetAmx(), name, args, 3, &result, text, size);
  } else {
    const ScriptArg args[] = {N(playerid), T(text)};
    CallScriptPublic(gm.GetAmx(), name, args, 2, &result, text, size);
  }
  if (result != 0 && IsConnected(playerid)) {
    const ScriptCoreLink* link = GetScriptCoreLink();
    const auto id = static_cast<std::uint8_t>(playerid);
    const auto length = static_cast<std::uint8_t>(std::strlen(text));
    switch (kind) {
      case Chat::kText:
        if (link->SendChat) link->SendChat(id, text, length);
        break;
      case Chat::kPrivate:
        if (link->SendPrivateMessage) link->SendPrivateMessage(id, static_cast<std::uint8_t>(to), text, length);
        break;
      case Chat::kTeam:
        if (link->SendTeamMessage) link->SendTeamMessage(id, text, length);
        break;
    }
  }
  return result;
}

}  // namespace

cell GameMode::OnPlayerConnect(int p) { return Wrap(*this, "OnPlayerConnect", {N(p)}, 0); }
cell GameMode::OnPlayerDisconnect(int p, int reason) {
  return Wrap(*this, "OnPlayerDisconnect", {N(p), N(reason)}, 0);
}
cell GameMode::OnPlayerSpawn(int p) { return Wrap(*this, "OnPlayerSpawn", {N(p)}, 0); }
cell GameMode::OnPlayerDeath(int p, int killer, int reason) {
  return Wrap(*this, "OnPlayerDeath", {N(p), N(killer), N(reason)}, 0);
}
cell GameMode::OnVehicleSpawn(int v) { return Wrap(*this, "OnVehicleSpawn", {N(v)}, 0); }
cell GameMode::OnVehicleDeath(int v, int killer) { return Wrap(*this, "OnVehicleDeath", {N(v), N(killer)}, 0); }
cell GameMode::OnPlayerText(int p, char* text) { return ChatWrap(*this, Chat::kText, "OnPlayerText", p, 0, text); }
cell GameMode::OnPlayerPrivmsg(int p, int to, char* text) {
  return ChatWrap(*this, Chat::kPrivate, "OnPlayerPrivmsg", p, to, text);
}
cell GameMode::OnPlayerTeamPrivmsg(int p, char* text) {
  return ChatWrap(*this, Chat::kTeam, "OnPlayerTeamPrivmsg", p, 0, text);
}
cell GameMode::OnPlayerCommandText(int p, const char* cmd) {
  return Guarded(*this, "OnPlayerCommandText", p, {N(p), T(cmd)}, 0, 0);
}
cell GameMode::OnPlayerRequestClass(int p, int classid) {
  return Guarded(*this, "OnPlayerRequestClass", p, {N(p), N(classid)}, 1, 1);
}
cell GameMode::OnPlayerRequestSpawn(int p) { return Guarded(*this, "OnPlayerRequestSpawn", p, {N(p)}, 1, 1); }
cell GameMode::OnPlayerEnterVehicle(int p, int v, int passenger) {
  return Guarded(*this, "OnPlayerEnterVehicle", p, {N(p), N(v), N(passenger)}, 0, 0);
}
cell GameMode::OnPlayerExitVehicle(int p, int v) {
  return Guarded(*this, "OnPlayerExitVehicle", p, {N(p), N(v)}, 0, 0);
}
cell GameMode::OnPlayerStateChange(int p, int newstate, int oldstate) {
  return Guarded(*this, "OnPlayerStateChange", p, {N(p), N(newstate), N(oldstate)}, 0, 0);
}
cell GameMode::OnPlayerInteriorChange(int p, int newinterior, int oldinterior) {
  return Guarded(*this, "OnPlayerInteriorChange", p, {N(p), N(newinterior), N(oldinterior)}, 0, 0);
}
cell GameMode::OnPlayerEnterCheckpoint(int p) { return Guarded(*this, "OnPlayerEnterCheckpoint", p, {N(p)}, 0, 0); }
cell GameMode::OnPlayerLeaveCheckpoint(int p) { return Wrap(*this, "OnPlayerLeaveCheckpoint", {N(p)}, 0); }
cell GameMode::OnPlayerEnterRaceCheckpoint(int p) { return Wrap(*this, "OnPlayerEnterRaceCheckpoint", {N(p)}, 0); }
cell GameMode::OnPlayerLeaveRaceCheckpoint(int p) { return Wrap(*this, "OnPlayerLeaveRaceCheckpoint", {N(p)}, 0); }
cell GameMode::OnPlayerKeyStateChange(int p, int newkeys, int oldkeys) {
  return Wrap(*this, "OnPlayerKeyStateChange", {N(p), N(newkeys), N(oldkeys)}, 0);
}
cell GameMode::OnRconCommand(const char* cmd) { return Wrap(*this, "OnRconCommand", {T(cmd)}, 0); }
cell GameMode::OnObjectMoved(int o) { return Wrap(*this, "OnObjectMoved", {N(o)}, 0); }
cell GameMode::OnPlayerObjectMoved(int p, int o) { return Wrap(*this, "OnPlayerObjectMoved", {N(p), N(o)}, 0); }
cell GameMode::OnPlayerPickUpPickup(int p, int pickup) {
  return Wrap(*this, "OnPlayerPickUpPickup", {N(p), N(pickup)}, 0);
}
cell GameMode::OnPlayerExitedMenu(int p) { return Wrap(*this, "OnPlayerExitedMenu", {N(p)}, 0); }
cell GameMode::OnPlayerSelectedMenuRow(int p, int row) {
  return Wrap(*this, "OnPlayerSelectedMenuRow", {N(p), N(row)}, 0);
}
cell GameMode::OnVehicleRespray(int v, int c1, int c2) {
  return Wrap(*this, "OnVehicleRespray", {N(v), N(c1), N(c2)}, 1);
}
cell GameMode::OnVehiclePaintjob(int v, int pj) { return Wrap(*this, "OnVehiclePaintjob", {N(v), N(pj)}, 1); }
cell GameMode::OnVehicleMod(int v, int comp) { return Wrap(*this, "OnVehicleMod", {N(v), N(comp)}, 1); }
