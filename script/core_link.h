// How the script host reaches the server core and the layers above it without
// including them. The core fills ScriptCoreLink when it is constructed and
// clears it before it goes; the server's main fills ScriptInstanceHooks. Every
// entry may be null, which means "does nothing" or "answers 0 / none".
#pragma once

#include <cstdint>

#include "amx/amx.h"

class GameMode;
class FilterScripts;
class ScriptTimers;

struct ScriptCoreLink {
  // The player pool's slot state of an id (non-zero: a player is connected in
  // that slot). The connected guard of the game-mode wrappers and the relay
  // test of the chat wrappers use it.
  int (*GetPlayerSlotState)(std::uint8_t id);

  // Relays of a chat line that the game mode let through, as the text now
  // stands (length cut to 8 bits, no terminator needed).
  void (*SendChat)(std::uint8_t id, const char* text, std::uint8_t length);
  void (*SendPrivateMessage)(std::uint8_t id, std::uint8_t to, const char* text, std::uint8_t length);
  void (*SendTeamMessage)(std::uint8_t id, const char* text, std::uint8_t length);

  // The core's script objects; null while absent (no game-mode object during
  // a game-mode change, none of them before the core is built).
  GameMode* (*GetGameMode)();
  FilterScripts* (*GetFilterScripts)();
  ScriptTimers* (*GetScriptTimers)();
};

// The table stays owned by the caller and must outlive its registration.
void SetScriptCoreLink(const ScriptCoreLink* link);  // nullptr clears
const ScriptCoreLink* GetScriptCoreLink();           // nullptr while unset

// Steps of preparing and releasing a script instance that belong to other
// layers. RegisterNatives binds the server's native table (after the machine's
// own modules); AmxLoad and AmxUnload tell the plugins (AmxUnload gets the
// already cleared record, which only identifies the script).
struct ScriptInstanceHooks {
  void (*RegisterNatives)(AMX* amx);
  void (*AmxLoad)(AMX* amx);
  void (*AmxUnload)(AMX* amx);
};

// Process-wide; the server's main sets the fields it owns before the core is
// built. Fields left null are skipped.
ScriptInstanceHooks& GetScriptInstanceHooks();
