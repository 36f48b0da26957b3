// The game-mode script: load, start (OnGameModeInit, then main), resume of a
// sleeping main, end, and one wrapper per callback that offers the event to
// the game mode and yields the callback's default when it cannot answer.
#pragma once

#include <cstdint>

#include "amx/amx.h"
#include "script/callback_list.h"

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
  bool IsLoaded() const { return loaded_; }
  bool IsMainSleeping() const { return mainSleeping_; }
  float GetSleepSeconds() const { return sleepSeconds_; }

  // Callback wrappers. Without a loaded game mode every one answers 0. Ids are
  // taken as the script receives them; the chat wrappers get the caller's
  // writable text, let the script shorten or rewrite it, and relay it
  // themselves when the script answers non-zero.
#define VURK_GM_DECLARE(name, params, args, rule, gm, preset, core) VURK_GM_DECLARE_##gm(name, params)
#define VURK_GM_DECLARE_kPlain(name, params) cell name params;
#define VURK_GM_DECLARE_kGuarded(name, params) cell name params;
#define VURK_GM_DECLARE_kRelay(name, params) cell name params;
#define VURK_GM_DECLARE_kHost(name, params)
  VURK_CALLBACK_LIST(VURK_GM_DECLARE)
#undef VURK_GM_DECLARE
#undef VURK_GM_DECLARE_kPlain
#undef VURK_GM_DECLARE_kGuarded
#undef VURK_GM_DECLARE_kRelay
#undef VURK_GM_DECLARE_kHost

 private:
  AMX amx_;
  bool loaded_ = false;
  bool mainSleeping_ = false;
  float sleepSeconds_ = 0.0f;
  bool ended_ = false;  // Unload ran since the last Load
};
