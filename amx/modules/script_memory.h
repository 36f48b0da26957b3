/* Checked access to an instance's memory for the native modules.
 *
 * Natives receive script addresses and sizes straight from script code, so
 * nothing here trusts them: every range is translated with amx_GetAddr and
 * must lie wholly inside the data+heap part or wholly inside the live stack.
 * A failed check gives nullptr / false and the caller raises an error or
 * returns 0; no host memory outside the block is ever touched.
 */
#ifndef VURK_AMX_MODULES_SCRIPT_MEMORY_H
#define VURK_AMX_MODULES_SCRIPT_MEMORY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "amx/amx.h"

namespace vurk::amxmod {

/* Number of argument cells the caller passed. */
inline uint32_t arg_count(const cell *params) { return static_cast<ucell>(params[0]) / 4; }

/* Argument i (1-based); one the caller did not pass reads as `fallback`. */
inline cell arg(const cell *params, uint32_t i, cell fallback = 0) {
  return i <= arg_count(params) ? params[i] : fallback;
}

/* Raises `error` in the instance and gives 0, the usual native result then. */
cell fail(AMX *amx, int error = AMX_ERR_NATIVE);

/* Host pointer to `count` cells at `addr`, or nullptr unless all of them are
 * inside the instance's memory. `count` 0 is refused. */
cell *cells_at(AMX *amx, cell addr, int64_t count);

/* Number of cells from `addr` to the end of the memory part holding it
 * (0 when `addr` is not a valid cell address). */
int64_t cells_available(AMX *amx, cell addr);

/* A script string copied out of memory: characters as unsigned values. */
struct Text {
  std::vector<ucell> chars;
  bool packed = false;
  size_t size() const { return chars.size(); }
  bool empty() const { return chars.empty(); }
};

/* Reads the string at `addr` (packed or unpacked), which must end in its zero
 * inside the memory part where it starts. */
bool read_text(AMX *amx, cell addr, Text &out);

/* The same as 8-bit text: unpacked cells above 255 make it fail. */
bool read_bytes(AMX *amx, cell addr, std::string &out);

/* Characters a destination of `maxcells` cells holds besides its terminator. */
int64_t capacity(int64_t maxcells, bool packed);

/* Writes chars[0..n) and the terminator into `maxcells` cells at `dest`,
 * cutting the text to fit. The whole destination must be valid memory.
 * Returns the number of characters stored, or -1 when the range is invalid. */
int64_t write_text(AMX *amx, cell dest, int64_t maxcells, const ucell *chars, size_t n,
                   bool packed);

/* ASCII-only case folding, the same as the core module's tolower. */
inline ucell fold_case(ucell c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

/* UTF-8 of one character (up to 31 bits); returns the bytes appended. */
size_t utf8_append(std::string &out, uint32_t c);

/* Decodes one character at s[i..n): strict (no over-long forms, no
 * surrogates). Returns the byte count, or 0 for an invalid or cut sequence. */
size_t utf8_decode(const unsigned char *s, size_t n, uint32_t &c);

/* Bytes needed for the sequence that starts with `lead` (0 when not a lead byte). */
size_t utf8_length(unsigned char lead);

}  // namespace vurk::amxmod

#endif
