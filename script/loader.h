// Script images: loading into an instance, release, error texts, the game
// mode's run-time error report and access to script memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "amx/amx.h"

// 0 on success, else a machine error code (19 missing file, 17 bad image,
// 16 no memory, or what amx_Init answers). On failure `base` stays null.
int LoadScriptFile(AMX* amx, const char* path);
// The same from an image in memory; the image is copied.
int LoadScriptImage(AMX* amx, const void* image);
// Releases what a successful load created and clears the record; does nothing
// for an empty one. Returns 0.
int FreeScript(AMX* amx);

const char* ScriptErrorText(int code);
// Logs "Script[<game-mode path>]: Run time error ..." for a non-zero code.
void ReportScriptRunTimeError(AMX* amx, int code);

// The path of the game-mode file last given to GameMode::Load ("" at start).
const char* GetGameModePath();
void SetGameModePath(const char* path);

// Host address of `count` cells at a script data address, or nullptr when the
// range does not lie wholly in the script's data and heap or in its stack.
cell* ScriptCellAddress(AMX* amx, cell address, std::size_t count = 1);

// Writes the text (one signed character per cell) into the script array at
// the address: at most size - 1 characters and a zero cell, never beyond the
// script's memory. Returns the characters written; 0 and nothing written for a
// size of 0 or less or an address outside the script.
std::int32_t SetScriptString(AMX* amx, cell address, const char* text, cell size);

// Reads a script string at a script address into `out` (at most size - 1
// characters, NUL-terminated). An unreadable address or an empty string gives
// "". Returns the length copied.
std::size_t GetScriptString(AMX* amx, cell address, char* out, std::size_t size);
