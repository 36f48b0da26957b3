/*
 * Turns script addresses into host pointers only after checking the range, and builds string
 * reading and writing on top of that. Reading goes from cells_available, which finds how far a
 * string may run, through read_text to read_bytes; writing goes through cells_at in write_text.
 * Both checks rely on part_end for the limits of the heap and the stack. The UTF-8 helpers at the
 * end work on host buffers alone and touch no script memory.
 */
#include "amx/modules/script_memory.h"

#include <algorithm>
#include <cstring>

namespace vurk::amxmod {

cell fail(AMX *amx, int error) {
  amx_RaiseError(amx, error);  // refuses a record without a script by itself
  return 0;
}

namespace {

/* End (exclusive D-address) of the memory part that holds `addr`: the heap
 * top for data and heap, the stack top for the live stack; 0 when `addr` is
 * in neither. The record's hea/stk are current while a native runs. */
int64_t part_end(const AMX *amx, cell addr) {
  if (addr < 0) return 0;
  // Addresses from `hea` up to `stk` are the unused gap between heap and stack and fall through to
  // 0.
  if (addr < amx->hea) return amx->hea;
  if (addr >= amx->stk && addr < amx->stp) return amx->stp;
  return 0;
}

}  // namespace

int64_t cells_available(AMX *amx, cell addr) {
  if (amx == nullptr || (addr & 3) != 0) return 0;
  cell *first = nullptr;
  if (amx_GetAddr(amx, addr, &first) != AMX_ERR_NONE || first == nullptr) return 0;
  const int64_t end = part_end(amx, addr);
  if (end <= addr) return 0;
  // With `addr` 100 and the heap top at 120 this gives 5 cells.
  const int64_t count = (end - addr) / 4;
  // The part must be one contiguous host range; the last cell confirms it.
  cell *last = nullptr;
  if (count > 1 &&
      (amx_GetAddr(amx, static_cast<cell>(addr + 4 * (count - 1)), &last) != AMX_ERR_NONE ||
       last != first + (count - 1)))
    return 0;
  return count;
}

cell *cells_at(AMX *amx, cell addr, int64_t count) {
  if (amx == nullptr || count <= 0 || (addr & 3) != 0) return nullptr;
  cell *first = nullptr;
  if (amx_GetAddr(amx, addr, &first) != AMX_ERR_NONE || first == nullptr) return nullptr;
  // A single cell needs no range check beyond the translation itself.
  if (count == 1) return first;
  const int64_t end = part_end(amx, addr);
  // Computed in 64 bits, because a large count from a script would overflow a cell and seem to
  // fit.
  if (static_cast<int64_t>(addr) + 4 * count > end) return nullptr;
  cell *last = nullptr;
  if (amx_GetAddr(amx, static_cast<cell>(addr + 4 * (count - 1)), &last) != AMX_ERR_NONE ||
      last != first + (count - 1))
    return nullptr;
  return first;
}

bool read_text(AMX *amx, cell addr, Text &out) {
  out.chars.clear();
  out.packed = false;
  const int64_t avail = cells_available(amx, addr);
  if (avail <= 0) return false;
  cell *p = nullptr;
  amx_GetAddr(amx, addr, &p);
  // A packed string has its first character in the top byte: "AB" starts with 0x41420000, while
  // unpacked 'A' is 0x41. An empty packed string starts with a zero cell and is read as an empty
  // unpacked one.
  if (static_cast<ucell>(p[0]) > UNPACKEDMAX) {
    out.packed = true;
    for (int64_t i = 0; i < avail; ++i) {
      const ucell v = static_cast<ucell>(p[i]);
      for (int shift = 24; shift >= 0; shift -= 8) {
        const ucell c = (v >> shift) & 0xFFu;
        if (c == 0) return true;
        out.chars.push_back(c);
      }
    }
    // Memory ended before a zero byte. `out` then holds a partial text that callers must not use.
    return false;
  }
  cell *end = std::find(p, p + avail, 0);
  if (end == p + avail) return false;
  out.chars.assign(p, end);
  return true;
}

bool read_bytes(AMX *amx, cell addr, std::string &out) {
  Text t;
  out.clear();
  if (!read_text(amx, addr, t)) return false;
  out.reserve(t.size());
  for (ucell c : t.chars) {
    // Cutting the value to a byte would silently produce a different text.
    if (c > 0xFF) return false;
    out.push_back(static_cast<char>(c));
  }
  return true;
}

int64_t capacity(int64_t maxcells, bool packed) {
  if (maxcells <= 0) return 0;
  // 3 cells hold 11 packed characters or 2 unpacked ones.
  return packed ? 4 * maxcells - 1 : maxcells - 1;
}

int64_t write_text(AMX *amx, cell dest, int64_t maxcells, const ucell *chars, size_t n,
                   bool packed) {
  // Checks all `maxcells` cells, even when the text is much shorter.
  cell *d = cells_at(amx, dest, maxcells);
  if (d == nullptr) return -1;
  const size_t len =
      static_cast<size_t>(std::min<int64_t>(capacity(maxcells, packed), static_cast<int64_t>(n)));
  if (packed) {
    // Includes the terminator: 3 characters fit one cell with its low byte zero, 4 need a second,
    // all-zero cell. Since `len` is at most 4 * maxcells - 1, this never exceeds `maxcells`.
    const size_t used = len / 4 + 1;
    // Built apart first: source and destination may overlap.
    std::vector<cell> tmp(used, 0);
    for (size_t i = 0; i < len; ++i)
      tmp[i / 4] = static_cast<cell>(static_cast<ucell>(tmp[i / 4]) |
                                     ((chars[i] & 0xFFu) << (24 - 8 * (i % 4))));
    std::memcpy(d, tmp.data(), used * sizeof(cell));
  } else {
    // memmove, because the source may overlap the destination.
    if (len > 0) std::memmove(d, chars, len * sizeof(cell));
    d[len] = 0;
  }
  return static_cast<int64_t>(len);
}

size_t utf8_append(std::string &out, uint32_t c) {
  c &= 0x7FFFFFFFu;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
    return 1;
  }
  // Number of continuation bytes, each carrying 6 bits. 0xE9 needs one: the lead is 0xC0 | 3 = C3,
  // followed by A9.
  int extra = c < 0x800 ? 1 : c < 0x10000 ? 2 : c < 0x200000 ? 3 : c < 0x4000000 ? 4 : 5;
  static const unsigned char lead[] = {0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
  out.push_back(static_cast<char>(lead[extra] | (c >> (6 * extra))));
  for (int i = extra - 1; i >= 0; --i)
    out.push_back(static_cast<char>(0x80 | ((c >> (6 * i)) & 0x3F)));
  return static_cast<size_t>(extra) + 1;
}

size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  // 0x80 to 0xBF only continue a sequence and cannot start one.
  if (lead < 0xC0) return 0;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF8) return 4;
  if (lead < 0xFC) return 5;
  if (lead < 0xFE) return 6;
  return 0;
}

size_t utf8_decode(const unsigned char *s, size_t n, uint32_t &c) {
  if (n == 0) return 0;
  const size_t len = utf8_length(s[0]);
  if (len == 0 || len > n) return 0;
  if (len == 1) {
    c = s[0];
    return 1;
  }
  static const uint32_t lead_mask[] = {0, 0, 0x1F, 0x0F, 0x07, 0x03, 0x01};
  static const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};
  uint32_t v = s[0] & lead_mask[len];
  for (size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    v = (v << 6) | (s[i] & 0x3Fu);
  }
  // Refuses values that fit a shorter form, such as C0 80 for 0, and surrogates. `c` is set only
  // on success.
  if (v < smallest[len] || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  c = v;
  return len;
}

}  // namespace vurk::amxmod
