// What every native handler shares: the parameter-count checks and their log
// lines, reading arguments (a cell beyond those passed reads as 0), ids cut to
// their width, floats, strings in and out, results by reference, and the one
// saturating float-to-integer conversion.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "amx/amx.h"
#include "shell/convert.h"

#define NATIVE(name) cell AMX_NATIVE_CALL n_##name([[maybe_unused]] AMX* amx, [[maybe_unused]] const cell* params)

// Fixed count: logs the count message and makes the native return 0.
#define CHECK_PARAMS(n)                                \
  do {                                                 \
    if (!natives::CheckParams(params, (n))) return 0;  \
  } while (0)

class NetGame;
class PlayerPool;
class Player;
struct PlayerSpawnInfo;

namespace natives {

inline int ArgCount(const cell* params) { return static_cast<int>(static_cast<ucell>(params[0]) / 4); }

// Parameter i (from 1); 0 for a parameter the script did not pass.
inline cell Arg(const cell* params, int i) { return i >= 1 && i <= ArgCount(params) ? params[i] : 0; }

// "SCRIPT: Bad parameter count (Count is %d, Should be %d): " unless exactly n.
bool CheckParams(const cell* params, int n);
// The variadic checks: "(%d < min): " and "(%d > max): ".
bool CheckParamRange(const cell* params, int min, int max);

inline std::uint8_t PlayerId(cell c) { return static_cast<std::uint8_t>(c); }
inline std::uint8_t ObjectId(cell c) { return static_cast<std::uint8_t>(c); }
inline std::uint8_t MenuId(cell c) { return static_cast<std::uint8_t>(c); }
inline std::uint8_t TextDrawId(cell c) { return static_cast<std::uint8_t>(c); }
inline std::uint16_t VehicleId(cell c) { return static_cast<std::uint16_t>(c); }
inline std::uint16_t GangZoneId(cell c) { return static_cast<std::uint16_t>(c); }

inline float CellToFloat(cell c) {
  float f;
  std::memcpy(&f, &c, sizeof f);
  return f;
}
inline cell FloatToCell(float f) {
  cell c;
  std::memcpy(&c, &f, sizeof c);
  return c;
}
inline float ArgFloat(const cell* params, int i) { return CellToFloat(Arg(params, i)); }

// NaN gives 0, values beyond the 32-bit range the nearest limit.
using ::SaturatingInt;

// A string argument; "" for an empty string or an address outside the script.
std::string ArgString(AMX* amx, const cell* params, int i);
// Text into a script array of `size` cells (at most size - 1 characters and a
// zero cell); returns the characters written.
cell SetString(AMX* amx, cell address, const char* text, cell size);
// One cell through a by-reference argument; false when the address is bad.
bool SetRef(AMX* amx, cell address, cell value);
inline bool SetRefFloat(AMX* amx, cell address, float value) { return SetRef(amx, address, FloatToCell(value)); }
// The value a by-reference (variadic) argument refers to; 0 when unreadable.
cell RefValue(AMX* amx, cell address);

// A spawn record from the parameters starting at `first` (the skin); the
// parameters interleave weapon and ammunition, the record keeps them apart.
PlayerSpawnInfo SpawnInfoFrom(const cell* params, std::uint8_t team, int first);

// The server core and its player pool, null while absent.
NetGame* Core();
PlayerPool* Players();
// The player check: the id's low 8 bits name a connected player.
bool PlayerOk(cell id);
Player* PlayerAt(cell id);  // null unless the player check passes

}  // namespace natives
