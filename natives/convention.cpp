/*
 * Converts between the raw cells of a script call and C++ values for the native handlers. The
 * first cell holds the size of the arguments in bytes, four for each, and the checks work from it.
 * Script addresses are resolved through the AMX before use, and a failure yields an empty string,
 * 0 or false. Player lookups fetch the core anew on each call, so they also cope with its absence.
 */
#include "natives/convention.h"

#include <cmath>
#include <limits>

#include "game/netgame.h"
#include "game/playerpool.h"
#include "game/types.h"
#include "natives/natives.h"
#include "script/loader.h"
#include "shell/log.h"

namespace natives {

bool CheckParams(const cell* params, int n) {
  const ucell count = static_cast<ucell>(params[0]) / 4;
  // Compares bytes, not the rounded count: for n = 3 only 12 passes, while 14 fails although it
  // divides to 3.
  if (params[0] == n * 4) return true;
  LogMessage("SCRIPT: Bad parameter count (Count is %d, Should be %d): ", static_cast<int>(count), n);
  return false;
}

bool CheckParamRange(const cell* params, int min, int max) {
  const int count = ArgCount(params);
  if (count < min) {
    LogMessage("SCRIPT: Bad parameter count (%d < %d): ", count, min);
    return false;
  }
  if (count > max) {
    LogMessage("SCRIPT: Bad parameter count (%d > %d): ", count, max);
    return false;
  }
  return true;
}

std::string ArgString(AMX* amx, const cell* params, int i) {
  if (i < 1 || i > ArgCount(params)) return std::string();
  cell* src = nullptr;
  if (amx_GetAddr(amx, params[i], &src) != AMX_ERR_NONE || !src) return std::string();
  int len = 0;
  amx_StrLen(src, &len);
  if (len <= 0) return std::string();
  // The extra byte takes the terminator that amx_GetString writes; the resize below drops it
  // again.
  std::string text(static_cast<std::size_t>(len) + 1, '\0');
  amx_GetString(text.data(), src, 0, text.size());
  text.resize(std::strlen(text.c_str()));
  return text;
}

cell SetString(AMX* amx, cell address, const char* text, cell size) {
  return SetScriptString(amx, address, text, size);
}

bool SetRef(AMX* amx, cell address, cell value) {
  cell* p = nullptr;
  if (amx_GetAddr(amx, address, &p) != AMX_ERR_NONE || !p) return false;
  *p = value;
  return true;
}

cell RefValue(AMX* amx, cell address) {
  const cell* p = ScriptCellAddress(amx, address, 1);
  return p ? *p : 0;
}

// Reads params directly up to first + 10, so the caller must have checked the count.
PlayerSpawnInfo SpawnInfoFrom(const cell* params, std::uint8_t team, int first) {
  PlayerSpawnInfo info{};
  info.team = team;
  info.skin = params[first];
  info.position.x = CellToFloat(params[first + 1]);
  info.position.y = CellToFloat(params[first + 2]);
  info.position.z = CellToFloat(params[first + 3]);
  info.angle = CellToFloat(params[first + 4]);
  for (int i = 0; i < 3; ++i) {
    // With first = 2 the weapons come from parameters 7, 9 and 11 and the ammunition from 8, 10
    // and 12.
    info.weapons[i] = params[first + 5 + 2 * i];
    info.ammo[i] = params[first + 6 + 2 * i];
  }
  return info;
}

NetGame* Core() { return GetNetGame(); }

PlayerPool* Players() {
  NetGame* core = GetNetGame();
  return core ? core->GetPlayerPool() : nullptr;
}

bool PlayerOk(cell id) {
  PlayerPool* pool = Players();
  // The id is cut to eight bits before the lookup, so 260 is taken as player 4.
  return pool && pool->GetSlotState(PlayerId(id)) != 0;
}

Player* PlayerAt(cell id) {
  PlayerPool* pool = Players();
  return pool && pool->GetSlotState(PlayerId(id)) ? pool->GetAt(PlayerId(id)) : nullptr;
}

}  // namespace natives

// With -1 as the count, amx_Register reads the table up to its entry with a null name.
void RegisterScriptNatives(AMX* amx) { amx_Register(amx, ScriptNatives, -1); }
