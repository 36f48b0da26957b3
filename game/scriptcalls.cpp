/*
 * Carries game events from the core to two sides, the filter scripts and the game mode, and
 * manages the lifetime of the script objects. Both sides are looked up through the core at the
 * moment of use, because a callback may kick a player or remove a script object. Player events
 * other than PlayerDisconnect go through InTurn, which calls one side and then the other unless
 * the player has gone in between. Vehicle events have a rule of their own: both sides must exist
 * at the start. The paired functions generated at the end call a single side and leave order and
 * presence to the caller.
 */
#include "game/scriptcalls.h"

#include "game/netgame.h"
#include "game/playerpool.h"
#include "script/filterscripts.h"
#include "script/gamemode.h"
#include "script/timers.h"

namespace scripts {

namespace {

// The pointer holds only until the next callback, so callers fetch it again after running a
// script.
FilterScripts* Fs() {
  NetGame* core = GetNetGame();
  return core ? core->GetFilterScripts() : nullptr;
}

GameMode* Gm() {
  NetGame* core = GetNetGame();
  return core ? core->GetGameMode() : nullptr;
}

// A missing core or pool counts as not connected.
bool Connected(std::uint8_t id) {
  NetGame* core = GetNetGame();
  PlayerPool* pool = core ? core->GetPlayerPool() : nullptr;
  return pool && pool->GetSlotState(id);
}

// A script on the first side may kick the player; the other side then hears
// nothing more of a player that is gone.
struct Gone {
  std::uint8_t id;
  // Members are initialised in declaration order, so `id` must stay above `was`, whose initialiser
  // reads it.
  bool was = Connected(id);
  bool operator()() const { return was && !Connected(id); }
};

// Raises a player's event on the `first` side, then on the `second`; `call`
// runs the callback on one side (both have the same members).
template <class First, class Second, class Call>
void InTurn(std::uint8_t id, First* (*first)(), Second* (*second)(), Call call) {
  // Must be taken before the first side runs. If player 5 is connected here and the first side
  // kicks him, `was` is true and Connected(5) false, so the second side is skipped. An id that was
  // not connected to begin with never counts as gone, and both sides hear the event.
  const Gone gone{id};
  if (First* side = first()) call(*side);
  if (gone()) return;
  // `second` is called only now, so a side removed by the first callback is seen as null.
  if (Second* side = second()) call(*side);
}

}  // namespace

void FilterScriptsDeleter::operator()(FilterScripts* fs) const { delete fs; }

void GameModeDeleter::operator()(GameMode* gm) const {
  if (!gm) return;
  // Unload has to run while the object still exists, hence before the delete.
  gm->Unload();
  delete gm;
}

void ScriptTimersDeleter::operator()(ScriptTimers* timers) const { delete timers; }

FilterScriptsPtr CreateFilterScripts() { return FilterScriptsPtr(new FilterScripts()); }
GameModePtr CreateGameMode() { return GameModePtr(new GameMode()); }

// The tests run left to right, so a null or empty path is refused before Load is reached.
bool LoadGameMode(GameMode* gm, const char* path) { return gm && path && path[0] && gm->Load(path) != 0; }
bool IsGameModeLoaded(const GameMode* gm) { return gm && gm->IsLoaded(); }

void ProcessGameMode(GameMode* gm, float elapsed) {
  if (gm) gm->Process(elapsed);
}

ScriptTimersPtr CreateScriptTimers() { return ScriptTimersPtr(new ScriptTimers()); }

void ProcessScriptTimers(ScriptTimers* timers, std::uint32_t ms) {
  if (timers) timers->Process(static_cast<std::int32_t>(ms));
}

bool LoadFilterScript(const char* name) {
  FilterScripts* fs = Fs();
  return fs && name && fs->LoadFilterScript(name);
}

bool UnloadFilterScript(const char* name) {
  FilterScripts* fs = Fs();
  return fs && name && fs->UnloadFilterScript(name);
}

int FilterScriptsOnRconCommand(const char* line) {
  FilterScripts* fs = Fs();
  // A null line reaches the script as an empty string; 0 is also the answer when there are no
  // filter scripts.
  return fs ? fs->OnRconCommand(line ? line : "") : 0;
}

int GameModeOnRconCommand(const char* line) {
  GameMode* gm = Gm();
  return gm ? gm->OnRconCommand(line ? line : "") : 0;
}

// Written out rather than generated from the callback list: the order of the
// sides, the test for a player gone meanwhile and the core's own id widths
// belong to each event, not to its callback.
void PlayerConnect(std::uint8_t id) { InTurn(id, Fs, Gm, [=](auto& side) { side.OnPlayerConnect(id); }); }

void PlayerDisconnect(std::uint8_t id, std::uint8_t reason) {
  // No InTurn here: the game mode hears of the leave even if the slot has emptied while the filter
  // scripts ran.
  if (FilterScripts* fs = Fs()) fs->OnPlayerDisconnect(id, reason);
  if (GameMode* gm = Gm()) gm->OnPlayerDisconnect(id, reason);
}

void PlayerDisconnectForGameModeEnd(std::uint8_t id) {
  InTurn(id, Gm, Fs, [=](auto& side) { side.OnPlayerDisconnect(id, 1); });
}

void PlayerSpawn(std::uint8_t id) { InTurn(id, Fs, Gm, [=](auto& side) { side.OnPlayerSpawn(id); }); }

void PlayerDeath(std::uint8_t id, std::uint8_t killer, std::uint8_t reason) {
  InTurn(id, Fs, Gm, [=](auto& side) { side.OnPlayerDeath(id, killer, reason); });
}

void PlayerStateChange(std::uint8_t id, std::uint8_t newState, std::uint8_t oldState) {
  InTurn(id, Fs, Gm, [=](auto& side) { side.OnPlayerStateChange(id, newState, oldState); });
}

void PlayerEnterCheckpoint(std::uint8_t id) {
  InTurn(id, Fs, Gm, [=](auto& side) { side.OnPlayerEnterCheckpoint(id); });
}

void PlayerLeaveCheckpoint(std::uint8_t id) {
  InTurn(id, Fs, Gm, [=](auto& side) { side.OnPlayerLeaveCheckpoint(id); });
}

void PlayerEnterRaceCheckpoint(std::uint8_t id) {
  InTurn(id, Fs, Gm, [=](auto& side) { side.OnPlayerEnterRaceCheckpoint(id); });
}

void PlayerLeaveRaceCheckpoint(std::uint8_t id) {
  InTurn(id, Fs, Gm, [=](auto& side) { side.OnPlayerLeaveRaceCheckpoint(id); });
}

void PlayerKeyStateChange(std::uint8_t id, std::uint16_t newKeys, std::uint16_t oldKeys) {
  // The game mode goes first for keys, so a kick there keeps the event from the filter scripts.
  InTurn(id, Gm, Fs, [=](auto& side) { side.OnPlayerKeyStateChange(id, newKeys, oldKeys); });
}

void PlayerEnterVehicle(std::uint8_t id, std::uint16_t vehicle, std::uint8_t passenger) {
  InTurn(id, Fs, Gm, [=](auto& side) { side.OnPlayerEnterVehicle(id, vehicle, passenger); });
}

void PlayerExitVehicle(std::uint8_t id, std::uint16_t vehicle) {
  InTurn(id, Fs, Gm, [=](auto& side) { side.OnPlayerExitVehicle(id, vehicle); });
}

void VehicleDeath(std::uint16_t vehicle, std::uint8_t killer) {
  FilterScripts* fs = Fs();
  // With either side absent neither hears the event, so the game mode is tested before the filter
  // scripts are called.
  if (!fs || !Gm()) return;
  fs->OnVehicleDeath(vehicle, killer);
  // The filter scripts may have ended the game mode's object meanwhile.
  if (GameMode* gm = Gm()) gm->OnVehicleDeath(vehicle, killer);
}

void VehicleSpawn(std::uint16_t vehicle) {
  FilterScripts* fs = Fs();
  if (!fs || !Gm()) return;
  fs->OnVehicleSpawn(vehicle);
  if (GameMode* gm = Gm()) gm->OnVehicleSpawn(vehicle);
}

bool HaveFilterScripts() { return Fs() != nullptr; }
bool HaveGameMode() { return Gm() != nullptr; }

// Pastes the list's `core` column onto the macro name: kPair yields an Fs and a Gm function,
// kNoPair nothing. The generated bodies call through Fs() and Gm() without a null test, so
// HaveFilterScripts or HaveGameMode must be asked first.
#define VURK_CORE_PAIR(name, params, args, rule, gm, preset, core) VURK_CORE_PAIR_##core(name, params, args)
#define VURK_CORE_PAIR_kPair(name, params, args)    \
  int Fs##name params { return Fs()->name args; } \
  int Gm##name params { return Gm()->name args; }
#define VURK_CORE_PAIR_kNoPair(name, params, args)
VURK_CALLBACK_LIST(VURK_CORE_PAIR)
#undef VURK_CORE_PAIR
#undef VURK_CORE_PAIR_kPair
#undef VURK_CORE_PAIR_kNoPair

}  // namespace scripts
