// The format language of printf and format.
#pragma once

#include <cstddef>
#include <cstdint>

#include "amx/amx.h"

inline constexpr int kFormatBufferSize = 4096;

// Formats the script format string at `formatAddress` with the native's
// parameter cells (params[0] = argument bytes; every argument after the format
// is a script address) from the 1-based parameter index *argIndex on. Writes at
// most `limit` characters and a NUL into `out` (limit + 1 bytes). Leaves in
// *argIndex the first parameter not consumed; returns the characters written.
// A conversion with no argument left writes nothing.
std::int32_t FormatString(char* out, std::int32_t limit, AMX* amx, cell formatAddress, const cell* params,
                          int* argIndex);

// printf/format: the format in parameter `formatIndex`, the arguments after it,
// into `buffer` (kFormatBufferSize bytes, at most 4095 characters). Returns
// `buffer`; the count goes to *length.
const char* FormatToBuffer(AMX* amx, const cell* params, int formatIndex, char* buffer, std::int32_t* length);
