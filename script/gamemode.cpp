/*
 * Takes one game-mode script through its life and offers it the server's events. Load brings the
 * script in, lets it and then the filter scripts initialise, and starts main; Process resumes main
 * after a sleep; Unload announces the end to both, drops the script's timers and frees the
 * instance. loaded_ decides whether the script may be called, mainSleeping_ whether Process has
 * work. The generated callback wrappers go through Wrap, the chat ones through ChatWrap, which
 * also relays the text.
 */
#include "script/gamemode.h"

#include <cstdio>
#include <cstring>
#include <span>

#include "script/calls.h"
#include "script/core_link.h"
#include "script/filterscripts.h"
#include "script/loader.h"
#include "script/timers.h"
#include "shell/log.h"

namespace {

// Without a link nobody counts as connected, so guarded callbacks answer their preset and no chat
// is relayed.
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

enum class Chat { kText, kPrivate, kTeam };

}  // namespace

GameMode::GameMode() { std::memset(&amx_, 0, sizeof amx_); }

// A holder that unloads before deleting must not make the filter scripts
// hear the same end twice.
GameMode::~GameMode() {
  // ended_ is also false on an object that never loaded anything, so the filter scripts are told
  // of an end then too.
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
  // Set before loading, because the error reports below take the script's name from this path.
  SetGameModePath(path);
  const int err = LoadScriptFile(&amx_, GetGameModePath());
  if (err != AMX_ERR_NONE) {
    ReportScriptRunTimeError(&amx_, err);
    LogMessage("Failed to load '%s' script.", GetGameModePath());
    return 0;
  }
  PrepareScriptInstance(&amx_);
  loaded_ = true;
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
    mainSleeping_ = true;
    // A sleeping main returns its delay in milliseconds: 1500 becomes 1.5 seconds for Process to
    // count down.
    sleepSeconds_ = static_cast<float>(static_cast<double>(ret) / 1000.0);
  } else if (code != AMX_ERR_NONE) {
    mainSleeping_ = false;
    ReportScriptRunTimeError(&amx_, code);
  }
  // A run-time error in main is reported but does not undo the load; the callbacks stay available.
  return 1;
}

void GameMode::Unload() {
  if (loaded_) {
    cell ignored = 0;
    CallScriptPublic(&amx_, "OnGameModeExit", nullptr, 0, &ignored);
  }
  if (FilterScripts* fs = Filters()) fs->OnGameModeExit();
  // After both exit callbacks, so that timers started there go too, and before the instance they
  // belong to is released.
  if (ScriptTimers* timers = Timers()) timers->DeleteForScript(&amx_);
  if (loaded_) ReleaseScriptInstance(&amx_);
  loaded_ = false;
  mainSleeping_ = false;
  ended_ = true;
}

void GameMode::Process(float elapsedSeconds) {
  if (!loaded_ || !mainSleeping_) return;
  // The pass that uses up the delay still returns here. With 0.05 s left and passes of 0.1 s, the
  // first leaves -0.05 and the second resumes main.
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
    mainSleeping_ = false;
    // A main that has simply finished comes here as well; the report ignores code 0.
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

// `guarded`: the first argument is a player id, and while that player is not
// connected the script is not called.
cell Wrap(GameMode& gm, const char* name, bool guarded, cell preset, std::span<const ScriptArg> args) {
  // An unloaded game mode answers 0 even where the preset is 1; the preset is for a loaded one
  // that is not asked or gives no answer.
  if (!gm.IsLoaded()) return 0;
  if (guarded && !IsConnected(static_cast<int>(args[0].value))) return preset;
  cell result = preset;
  CallScriptPublic(gm.GetAmx(), name, args.data(), args.size(), &result);
  return result;
}

cell ChatWrap(GameMode& gm, Chat kind, const char* name, int playerid, int to, char* text) {
  if (!gm.IsLoaded()) return 0;
  // Measured before the call, this is the room for the script's version: "Hi" allows 3 bytes with
  // the NUL, so the caller's buffer is not outgrown.
  const std::size_t size = std::strlen(text) + 1;
  cell result = 1;
  if (kind == Chat::kPrivate) {
    const auto args = ScriptArgs(playerid, to, text);
    CallScriptPublic(gm.GetAmx(), name, args.data(), args.size(), &result, text, size);
  } else {
    const auto args = ScriptArgs(playerid, text);
    CallScriptPublic(gm.GetAmx(), name, args.data(), args.size(), &result, text, size);
  }
  // result starts at 1, so the line goes out unless the script answers 0.
  if (result != 0 && IsConnected(playerid)) {
    // IsConnected answers true only when a link is set, so just the single entries are tested for
    // null below.
    const ScriptCoreLink* link = GetScriptCoreLink();
    const auto id = static_cast<std::uint8_t>(playerid);
    // Measured again, since the script may have shortened the text.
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

// The chat wrappers relay the text themselves, each to its own recipients:
// written out here rather than generated.
cell GameMode::OnPlayerText(int p, char* text) { return ChatWrap(*this, Chat::kText, "OnPlayerText", p, 0, text); }
cell GameMode::OnPlayerPrivmsg(int p, int to, char* text) {
  return ChatWrap(*this, Chat::kPrivate, "OnPlayerPrivmsg", p, to, text);
}
cell GameMode::OnPlayerTeamPrivmsg(int p, char* text) {
  return ChatWrap(*this, Chat::kTeam, "OnPlayerTeamPrivmsg", p, 0, text);
}

// Every other wrapper, by its guard and default.
#define VURK_GM_WRAPPER(name, params, args, rule, gm, preset, core) VURK_GM_WRAPPER_##gm(name, params, args, preset)
// The list's gm column is pasted onto the macro name and so picks the expansion for each row.
#define VURK_GM_WRAPPER_kPlain(name, params, args, preset) \
  cell GameMode::name params { return Wrap(*this, #name, false, preset, ScriptArgs args); }
// Rows of this kind need a player id as their first argument, because Wrap reads args[0] for the
// guard.
#define VURK_GM_WRAPPER_kGuarded(name, params, args, preset) \
  cell GameMode::name params { return Wrap(*this, #name, true, preset, ScriptArgs args); }
// kRelay rows are the chat wrappers written out above; kHost rows have no member in the class.
// Both must expand to nothing here.
#define VURK_GM_WRAPPER_kRelay(name, params, args, preset)
#define VURK_GM_WRAPPER_kHost(name, params, args, preset)
VURK_CALLBACK_LIST(VURK_GM_WRAPPER)
#undef VURK_GM_WRAPPER
#undef VURK_GM_WRAPPER_kPlain
#undef VURK_GM_WRAPPER_kGuarded
#undef VURK_GM_WRAPPER_kRelay
#undef VURK_GM_WRAPPER_kHost
