/* The host API around the machine: natives, symbols, host-side pushes, memory
 * and strings, user data, error texts. */
#include <algorithm>
#include <climits>
#include <cwchar>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "amx/amx_internal.h"

using namespace vurk::amx;

namespace {

/* The natives table is in call order, not sorted: searched through. */
const Symbol *find_native(const std::vector<Symbol> &v, const char *name, size_t *index) {
  if (name == nullptr) return nullptr;
  for (size_t i = 0; i < v.size(); i++) {
    if (v[i].name == name) {
      *index = i;
      return &v[i];
    }
  }
  return nullptr;
}

void copy_name(char *dest, const std::string &name) {
  if (dest != nullptr) std::memcpy(dest, name.c_str(), name.size() + 1);
}

using Table = std::vector<Symbol> Program::*;

/* The amx_Num* functions: entry count of one symbol table. */
int table_size(AMX *amx, Table table, int *number) {
  Instance *inst = lookup(amx);
  if (number != nullptr) *number = 0;
  if (inst == nullptr) return AMX_ERR_INIT;
  if (number != nullptr) *number = int(((*inst->prog).*table).size());
  return AMX_ERR_NONE;
}

/* The amx_Get* functions: name and value (address or tag id) of entry `index`.
 * The outputs are cleared first, so a failed call never leaves stale text. */
int table_entry(AMX *amx, Table table, int index, char *name, cell *value) {
  Instance *inst = lookup(amx);
  if (name != nullptr) *name = '\0';
  if (value != nullptr) *value = 0;
  if (inst == nullptr) return AMX_ERR_INIT;
  const std::vector<Symbol> &v = (*inst->prog).*table;
  if (index < 0 || size_t(index) >= v.size()) return AMX_ERR_INDEX;
  copy_name(name, v[size_t(index)].name);
  if (value != nullptr) *value = v[size_t(index)].address;
  return AMX_ERR_NONE;
}

/* Cells a host buffer may be written or read through: up to the end of the script
 * block it lies in, or without limit for host memory. */
size_t cells_available(const cell *p) {
  const unsigned char *end = block_end(p);
  if (end == nullptr) return SIZE_MAX / sizeof(cell);
  return size_t(end - reinterpret_cast<const unsigned char *>(p)) / sizeof(cell);
}

/* The publics this thread asked for last, by instance and by the address of the name
 * the host passed: hosts name their callbacks with the same few strings on every
 * call. A hit still compares the text, with the copy kept here, so that a buffer
 * that now holds another name is looked up anew. The serial, unlike the address of
 * an instance, is never reused. */
struct alignas(64) PublicHit {
  uint64_t serial = 0;
  const char *name = nullptr;
  int index = 0;
  uint32_t len = 0;
  char text[sNAMEMAX + 1] = {};
};
constexpr int kHitBits = 4;
thread_local PublicHit t_hits[1 << kHitBits];

/* Whether the text at q is the short name t, of len characters, compared a byte at
 * a time (which costs less than the setup of the library's compare). q is read no
 * further than its terminator: a byte of q is only read after its predecessor
 * matched one of t, which is not a terminator. */
inline bool same_short_text(const char *q, const char *t, size_t len) {
  for (size_t k = 0; k < len; k++)
    if (q[k] != t[k]) return false;
  return q[len] == '\0';
}
constexpr uint32_t kShortName = 8;

inline PublicHit &hit_slot(const Instance *inst, const char *name) {
  return t_hits[((uintptr_t(name) ^ inst->serial) * 0x9E3779B97F4A7C15u) >> (64 - kHitBits)];
}

/* amx_FindPublic past the check of a short name remembered: a long name remembered,
 * or the name index, whose answer is remembered then. */
__attribute__((noinline)) int find_public_rest(Instance *inst, const char *name, int *index) {
  if (name == nullptr) return AMX_ERR_NOTFOUND;
  PublicHit &h = hit_slot(inst, name);
  int i;
  if (h.name == name && h.serial == inst->serial && h.len >= kShortName && std::strcmp(name, h.text) == 0) {
    i = h.index;
  } else {
    const Program &p = *inst->prog;
    i = p.public_index.find(p.publics, name);
    if (i < 0) return AMX_ERR_NOTFOUND;
    const std::string &text = p.publics[size_t(i)].name;
    if (text.size() < sizeof h.text) {
      h.serial = inst->serial;
      h.name = name;
      h.index = i;
      h.len = uint32_t(text.size());
      std::memcpy(h.text, text.c_str(), text.size() + 1);
    }
  }
  if (index != nullptr) *index = i;
  return AMX_ERR_NONE;
}

inline bool is_packed(ucell first) { return first > UNPACKEDMAX; }

/* The record's heap and stack marks, when they are sane for this instance. */
bool marks_ok(const Instance *inst, const AMX *amx) {
  const Program &p = *inst->prog;
  return ((amx->hea | amx->stk) & 3) == 0 && amx->hea >= p.datasize && amx->stk <= p.memsize - 4 &&
         amx->hea <= amx->stk;
}

#if defined(__SSE2__)
/* Cells of the n bytes at s (n = 4, 8 or 16), each widened as a signed character. */
inline void widen4(cell *d, const char *s) {
  uint32_t w;
  std::memcpy(&w, s, 4);
  __m128i b = _mm_cvtsi32_si128(int(w));
  b = _mm_unpacklo_epi8(b, b);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(d), _mm_srai_epi32(_mm_unpacklo_epi16(b, b), 24));
}
inline void widen8(cell *d, const char *s) {
  __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(s));
  b = _mm_unpacklo_epi8(b, b);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(d), _mm_srai_epi32(_mm_unpacklo_epi16(b, b), 24));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 4), _mm_srai_epi32(_mm_unpackhi_epi16(b, b), 24));
}
inline void widen16(cell *d, const char *s) {
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
  __m128i lo = _mm_unpacklo_epi8(b, b), hi = _mm_unpackhi_epi8(b, b);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(d), _mm_srai_epi32(_mm_unpacklo_epi16(lo, lo), 24));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 4), _mm_srai_epi32(_mm_unpackhi_epi16(lo, lo), 24));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 8), _mm_srai_epi32(_mm_unpacklo_epi16(hi, hi), 24));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 12), _mm_srai_epi32(_mm_unpackhi_epi16(hi, hi), 24));
}
#endif

/* len characters into len cells, one each, widened as signed characters (as the
 * published machine on this host does). The last group of a text overlaps the one
 * before it rather than running a loop over the rest. */
inline void widen(cell *d, const char *s, size_t len) {
#if defined(__SSE2__)
  if (len >= 16) {
    for (size_t i = 0; i + 16 <= len; i += 16) widen16(d + i, s + i);
    widen16(d + len - 16, s + len - 16);
    return;
  }
  if (len >= 8) {
    widen8(d, s);
    widen8(d + len - 8, s + len - 8);
    return;
  }
  if (len >= 4) {
    widen4(d, s);
    widen4(d + len - 4, s + len - 4);
    return;
  }
#endif
  for (size_t i = 0; i < len; i++) d[i] = cell(static_cast<signed char>(s[i]));
}

/* len characters packed four to a cell, the first in the high byte, the rest of the
 * last cell zero: (len + 4) / 4 cells. */
inline void pack_bytes(cell *d, const char *s, size_t len) {
  size_t i = 0;
  for (; i + 4 <= len; i += 4) {
    uint32_t w;
    std::memcpy(&w, s + i, 4);
    d[i / 4] = cell(__builtin_bswap32(w));
  }
  ucell last = 0;
  for (int k = 0; i < len; i++, k++) last |= ucell(static_cast<unsigned char>(s[i])) << (24 - 8 * k);
  d[i / 4] = cell(last);
}

/* Writes a text of `len` characters into `size` cells at dest (size > 0, all of them
 * the caller's to write): packed, or one character per cell, cut to fit. */
inline void store_string(cell *dest, const char *source, size_t len, int pack, int use_wchar, size_t size) {
  const wchar_t *wsrc = reinterpret_cast<const wchar_t *>(source);
  if (pack) {
    if (size != size_t(UNLIMITED) && len > 4 * size - 1) len = 4 * size - 1;
    if (!use_wchar) {
      pack_bytes(dest, source, len);
      return;
    }
    size_t cells = len / 4 + 1;
    std::memset(dest, 0, cells * sizeof(cell));
    for (size_t i = 0; i < len; i++) {
      ucell byte = ucell(cell(wsrc[i])) & 0xFF;
      dest[i / 4] = cell(ucell(dest[i / 4]) | (byte << (24 - 8 * (i % 4))));
    }
    return;
  }
  if (len > size - 1) len = size - 1;
  if (use_wchar) {
    for (size_t i = 0; i < len; i++) dest[i] = cell(wsrc[i]);
  } else {
    widen(dest, source, len);
  }
  dest[len] = 0;
}

/* Why push_block refused: a fault of the caller's arguments (`err`), or a record
 * without room. The outputs are cleared and the cells pushed before dropped. */
__attribute__((noinline)) int push_refused(Instance *inst, AMX *amx, int err, int cells, cell *amx_addr,
                                           cell **phys_addr) {
  if (amx_addr != nullptr) *amx_addr = 0;
  if (phys_addr != nullptr) *phys_addr = nullptr;
  if (inst == nullptr) return AMX_ERR_INIT;
  if (err == AMX_ERR_NONE && cells < 0) err = AMX_ERR_PARAMS;
  if (err == AMX_ERR_NONE) {
    int64_t room = marks_ok(inst, amx) ? int64_t(amx->stk) - amx->hea - int64_t(cells) * 4 : -1;
    err = room < 64 ? AMX_ERR_MEMORY : AMX_ERR_STACKERR;
  }
  discard_pushes(inst, amx);
  return err;
}

/* The body of amx_PushArray and amx_PushString: allots `cells` heap cells, lets
 * `fill` write them and pushes their address, with the checks of amx_Allot (out of
 * memory) and then amx_Push (stack collision) in one go. `err` is a fault the caller
 * found in its arguments. On any failure nothing stays allotted or pushed, not even
 * the arguments pushed before, and no address is handed back. */
template <class Fill>
inline int push_block(AMX *amx, int err, int cells, cell *amx_addr, cell **phys_addr, Fill fill) {
  Instance *inst = lookup(amx);
  if (inst == nullptr || err != AMX_ERR_NONE || cells < 0 || !marks_ok(inst, amx) ||
      int64_t(amx->stk) - amx->hea - int64_t(cells) * 4 < 64 + 4)
    return push_refused(inst, amx, err, cells, amx_addr, phys_addr);
  cell addr = amx->hea;
  cell *phys = reinterpret_cast<cell *>(inst->mem + addr);
  fill(phys);
  amx->hea += cells * 4;
  amx->stk -= 4;
  st(inst->mem + amx->stk, addr);
  amx->paramcount++;
  if (amx_addr != nullptr) *amx_addr = addr;
  if (phys_addr != nullptr) *phys_addr = phys;
  return AMX_ERR_NONE;
}

}  // namespace

extern "C" {

uint16_t *AMXAPI amx_Align16(uint16_t *v) { return v; }
uint32_t *AMXAPI amx_Align32(uint32_t *v) { return v; }

int AMXAPI amx_InitJIT(AMX *, void *, void *) { return AMX_ERR_INIT_JIT; }

int AMXAPI amx_MemInfo(AMX *amx, long *codesize, long *datasize, long *stackheap) {
  Instance *inst = lookup(amx);
  if (inst == nullptr) return AMX_ERR_INIT;
  const Program &p = *inst->prog;
  if (codesize != nullptr) *codesize = long(p.codesize);
  if (datasize != nullptr) *datasize = long(p.datasize);
  if (stackheap != nullptr) *stackheap = long(p.memsize - p.datasize);
  return AMX_ERR_NONE;
}

int AMXAPI amx_Flags(AMX *amx, uint16_t *flags) {
  Instance *inst = lookup(amx);
  if (flags != nullptr) *flags = 0;
  if (inst == nullptr) return AMX_ERR_INIT;
  if (flags != nullptr) *flags = uint16_t(inst->prog->hdrflags);
  return AMX_ERR_NONE;
}

/* The setters, like every other call, refuse a record that holds no script and
 * leave it untouched: plugins still hold the cleared record after unload, and
 * what they stored there would outlive the script it was meant for. */
int AMXAPI amx_SetCallback(AMX *amx, AMX_CALLBACK callback) {
  if (lookup(amx) == nullptr) return AMX_ERR_INIT;
  amx->callback = callback;
  return AMX_ERR_NONE;
}

int AMXAPI amx_SetDebugHook(AMX *amx, AMX_DEBUG debug) {
  if (lookup(amx) == nullptr) return AMX_ERR_INIT;
  amx->debug = debug;
  return AMX_ERR_NONE;
}

int AMXAPI amx_RaiseError(AMX *amx, int error) {
  if (lookup(amx) == nullptr) return AMX_ERR_INIT;
  amx->error = error;
  return AMX_ERR_NONE;
}

/* ---- natives ------------------------------------------------------------------ */

int AMXAPI amx_Register(AMX *amx, const AMX_NATIVE_INFO *list, int number) {
  Instance *inst = lookup(amx);
  if (inst == nullptr) return AMX_ERR_INIT;
  const auto &names = inst->prog->natives;
  if (list != nullptr && inst->unbound > 0) {
    for (size_t i = 0; i < names.size(); i++) {
      if (inst->natives[i] != nullptr) continue;
      for (int k = 0; number < 0 || k < number; k++) {
        if (list[k].name == nullptr) {
          if (number < 0) break;
          continue;
        }
        if (list[k].func != nullptr && names[i].name == list[k].name) {
          inst->natives[i] = list[k].func;
          inst->unbound--;
          break;
        }
      }
    }
  }
  if (inst->unbound > 0) {
    amx->flags &= ~AMX_FLAG_NTVREG;
    return AMX_ERR_NOTFOUND;
  }
  amx->flags |= AMX_FLAG_NTVREG;
  return AMX_ERR_NONE;
}

AMX_NATIVE_INFO *AMXAPI amx_NativeInfo(const char *name, AMX_NATIVE func) {
  thread_local AMX_NATIVE_INFO info[2];
  info[0].name = name;
  info[0].func = func;
  info[1].name = nullptr;
  info[1].func = nullptr;
  return info;
}

int AMXAPI amx_NumNatives(AMX *amx, int *number) {
  return table_size(amx, &Program::natives, number);
}

int AMXAPI amx_GetNative(AMX *amx, int index, char *funcname) {
  return table_entry(amx, &Program::natives, index, funcname, nullptr);
}

int AMXAPI amx_FindNative(AMX *amx, const char *name, int *index) {
  Instance *inst = lookup(amx);
  if (index != nullptr) *index = INT_MAX;
  if (inst == nullptr) return AMX_ERR_INIT;
  size_t i;
  if (find_native(inst->prog->natives, name, &i) == nullptr) return AMX_ERR_NOTFOUND;
  if (index != nullptr) *index = int(i);
  return AMX_ERR_NONE;
}

/* ---- publics, public variables, tags ----------------------------------------- */

int AMXAPI amx_NumPublics(AMX *amx, int *number) {
  return table_size(amx, &Program::publics, number);
}

int AMXAPI amx_GetPublic(AMX *amx, int index, char *funcname) {
  return table_entry(amx, &Program::publics, index, funcname, nullptr);
}

int AMXAPI amx_FindPublic(AMX *amx, const char *funcname, int *index) {
  Instance *inst = lookup(amx);
  if (index != nullptr) *index = INT_MAX;
  if (inst == nullptr) return AMX_ERR_INIT;
  if (funcname != nullptr) {
    const PublicHit &h = hit_slot(inst, funcname);
    if (h.name == funcname && h.serial == inst->serial && h.len < kShortName &&
        same_short_text(funcname, h.text, h.len)) {
      if (index != nullptr) *index = h.index;
      return AMX_ERR_NONE;
    }
  }
  return find_public_rest(inst, funcname, index);
}

int AMXAPI amx_NumPubVars(AMX *amx, int *number) {
  return table_size(amx, &Program::pubvars, number);
}

int AMXAPI amx_GetPubVar(AMX *amx, int index, char *varname, cell *amx_addr) {
  return table_entry(amx, &Program::pubvars, index, varname, amx_addr);
}

int AMXAPI amx_FindPubVar(AMX *amx, const char *varname, cell *amx_addr) {
  Instance *inst = lookup(amx);
  if (amx_addr != nullptr) *amx_addr = 0;
  if (inst == nullptr) return AMX_ERR_INIT;
  int i = inst->prog->pubvar_index.find(inst->prog->pubvars, varname);
  if (i < 0) return AMX_ERR_NOTFOUND;
  if (amx_addr != nullptr) *amx_addr = inst->prog->pubvars[size_t(i)].address;
  return AMX_ERR_NONE;
}

int AMXAPI amx_NumTags(AMX *amx, int *number) {
  return table_size(amx, &Program::tags, number);
}

int AMXAPI amx_GetTag(AMX *amx, int index, char *tagname, cell *tag_id) {
  return table_entry(amx, &Program::tags, index, tagname, tag_id);
}

int AMXAPI amx_FindTagId(AMX *amx, cell tag_id, char *tagname) {
  Instance *inst = lookup(amx);
  if (tagname != nullptr) *tagname = '\0';
  if (inst == nullptr) return AMX_ERR_INIT;
  /* Strong and weak tag ids interleave, so the table is not sorted by id; the
   * value `tagof` yields also carries bit 31, which the table leaves out. */
  tag_id &= 0x7FFFFFFF;
  for (const Symbol &t : inst->prog->tags) {
    if (t.address == tag_id) {
      copy_name(tagname, t.name);
      return AMX_ERR_NONE;
    }
  }
  return AMX_ERR_NOTFOUND;
}

int AMXAPI amx_NameLength(AMX *amx, int *length) {
  Instance *inst = lookup(amx);
  if (length != nullptr) *length = 0;
  if (inst == nullptr) return AMX_ERR_INIT;
  if (length != nullptr) *length = inst->prog->defsize == 8 ? inst->prog->namemax : inst->prog->defsize - 4;
  return AMX_ERR_NONE;
}

/* ---- host-side arguments and heap -------------------------------------------- */

int AMXAPI amx_Push(AMX *amx, cell value) {
  Instance *inst = lookup(amx);
  if (inst == nullptr) return AMX_ERR_INIT;
  if (!marks_ok(inst, amx) || amx->stk - amx->hea < 64 + 4) {
    discard_pushes(inst, amx);
    return AMX_ERR_STACKERR;
  }
  amx->stk -= 4;
  st(inst->mem + amx->stk, value);
  amx->paramcount++;
  return AMX_ERR_NONE;
}

int AMXAPI amx_Allot(AMX *amx, int cells, cell *amx_addr, cell **phys_addr) {
  Instance *inst = lookup(amx);
  if (amx_addr != nullptr) *amx_addr = 0;
  if (phys_addr != nullptr) *phys_addr = nullptr;
  if (inst == nullptr) return AMX_ERR_INIT;
  if (cells < 0) return AMX_ERR_PARAMS;
  if (!marks_ok(inst, amx) || int64_t(amx->stk) - amx->hea - int64_t(cells) * 4 < 64)
    return AMX_ERR_MEMORY;
  if (amx_addr != nullptr) *amx_addr = amx->hea;
  if (phys_addr != nullptr) *phys_addr = reinterpret_cast<cell *>(inst->mem + amx->hea);
  amx->hea += cells * 4;
  return AMX_ERR_NONE;
}

int AMXAPI amx_Release(AMX *amx, cell amx_addr) {
  Instance *inst = lookup(amx);
  if (inst == nullptr) return AMX_ERR_INIT;
  /* Never below the heap of the data section, nor below the heap a sleeping main
   * still holds: whatever runs meanwhile (a callback, a native inside it) has
   * its heap above main's, and a nested call would reuse what was given back. */
  cell floor = inst->prog->datasize;
  if (inst->main_sleeping) floor = std::max(floor, inst->cont.hea);
  if ((amx_addr & 3) || amx_addr < floor) return AMX_ERR_PARAMS;
  if (amx->hea > amx_addr) amx->hea = amx_addr;
  return AMX_ERR_NONE;
}

int AMXAPI amx_PushArray(AMX *amx, cell *amx_addr, cell **phys_addr, const cell array[],
                         int numcells) {
  /* Without cells to copy the script would get whatever the heap held. */
  int err = array == nullptr && numcells > 0 ? AMX_ERR_PARAMS : AMX_ERR_NONE;
  return push_block(amx, err, numcells, amx_addr, phys_addr, [&](cell *phys) {
    if (numcells > 0) std::memcpy(phys, array, size_t(numcells) * sizeof(cell));
  });
}

int AMXAPI amx_PushString(AMX *amx, cell *amx_addr, cell **phys_addr, const char *string, int pack,
                          int use_wchar) {
  if (string == nullptr) string = "";
  size_t len = use_wchar ? std::wcslen(reinterpret_cast<const wchar_t *>(string)) : std::strlen(string);
  size_t cells = pack ? (len + 4) / 4 : len + 1;
  if (cells > size_t(INT_MAX)) return push_block(amx, AMX_ERR_MEMORY, 0, amx_addr, phys_addr, [](cell *) {});
  return push_block(amx, AMX_ERR_NONE, int(cells), amx_addr, phys_addr, [&](cell *phys) {
    store_string(phys, string, len, pack, use_wchar, cells);
  });
}

/* ---- addresses and strings ---------------------------------------------------- */

int AMXAPI amx_GetAddr(AMX *amx, cell amx_addr, cell **phys_addr) {
  Instance *inst = lookup(amx);
  if (phys_addr != nullptr) *phys_addr = nullptr;
  if (inst == nullptr) return AMX_ERR_INIT;
  const cell stp = inst->prog->memsize - 4;
  /* A host pointer to a cell needs a cell boundary; the free gap between heap
   * and stack is not the script's. */
  if (amx_addr < 0 || amx_addr >= stp || (amx_addr & 3) ||
      (amx_addr >= amx->hea && amx_addr < amx->stk))
    return AMX_ERR_MEMACCESS;
  if (phys_addr != nullptr) *phys_addr = reinterpret_cast<cell *>(inst->mem + amx_addr);
  return AMX_ERR_NONE;
}

int AMXAPI amx_StrLen(const cell *cstring, int *length) {
  if (length == nullptr) return AMX_ERR_PARAMS;
  *length = 0;
  if (cstring == nullptr) return AMX_ERR_PARAMS;
  size_t avail = cells_available(cstring);
  if (avail == 0) return AMX_ERR_NONE;
  size_t len = 0;
  if (is_packed(ucell(cstring[0]))) {
    for (size_t i = 0; i < avail; i++) {
      ucell c = ucell(cstring[i]);
      int k = 0;
      while (k < 4 && ((c >> (24 - 8 * k)) & 0xFF) != 0) k++;
      len += size_t(k);
      if (k < 4) break;
    }
  } else {
    while (len < avail && cstring[len] != 0) len++;
  }
  *length = len > size_t(INT_MAX) ? INT_MAX : int(len);
  return AMX_ERR_NONE;
}

int AMXAPI amx_GetString(char *dest, const cell *source, int use_wchar, size_t size) {
  if (dest == nullptr || size == 0) return AMX_ERR_PARAMS;
  wchar_t *wdest = reinterpret_cast<wchar_t *>(dest);
  auto put = [&](size_t i, ucell ch) {
    if (use_wchar)
      wdest[i] = static_cast<wchar_t>(ch);
    else
      dest[i] = static_cast<char>(ch);
  };
  size_t n = 0;
  if (source != nullptr) {
    size_t avail = cells_available(source);
    if (avail > 0 && is_packed(ucell(source[0]))) {
      bool done = false;
      for (size_t i = 0; i < avail && !done; i++) {
        ucell c = ucell(source[i]);
        for (int k = 0; k < 4; k++) {
          ucell ch = (c >> (24 - 8 * k)) & 0xFF;
          if (ch == 0 || n + 1 >= size) {
            done = true;
            break;
          }
          put(n++, ch);
        }
      }
    } else {
      for (size_t i = 0; i < avail && source[i] != 0 && n + 1 < size; i++) put(n++, ucell(source[i]));
    }
  }
  put(n, 0);
  return AMX_ERR_NONE;
}

int AMXAPI amx_SetString(cell *dest, const char *source, int pack, int use_wchar, size_t size) {
  if (dest == nullptr) return AMX_ERR_PARAMS;
  if (source == nullptr) source = "";
  size = std::min(size, cells_available(dest));
  if (size == 0) return AMX_ERR_NONE;
  size_t len = use_wchar ? std::wcslen(reinterpret_cast<const wchar_t *>(source)) : std::strlen(source);
  store_string(dest, source, len, pack, use_wchar, size);
  return AMX_ERR_NONE;
}

/* ---- user data ---------------------------------------------------------------- */

int AMXAPI amx_GetUserData(AMX *amx, long tag, void **ptr) {
  if (ptr != nullptr) *ptr = nullptr;
  if (lookup(amx) == nullptr) return AMX_ERR_INIT;
  if (tag == 0) return AMX_ERR_PARAMS;
  for (int i = 0; i < AMX_USERNUM; i++) {
    if (amx->usertags[i] == tag) {
      if (ptr != nullptr) *ptr = amx->userdata[i];
      return AMX_ERR_NONE;
    }
  }
  return AMX_ERR_USERDATA;
}

int AMXAPI amx_SetUserData(AMX *amx, long tag, void *ptr) {
  if (lookup(amx) == nullptr) return AMX_ERR_INIT;
  if (tag == 0) return AMX_ERR_PARAMS;
  int slot = -1;
  for (int i = 0; i < AMX_USERNUM; i++) {
    if (amx->usertags[i] == tag) {
      slot = i;
      break;
    }
    if (slot < 0 && amx->usertags[i] == 0) slot = i;
  }
  if (slot < 0) return AMX_ERR_INDEX;
  amx->usertags[slot] = tag;
  amx->userdata[slot] = ptr;
  return AMX_ERR_NONE;
}

/* ---- error texts ---------------------------------------------------------------- */

const char *AMXAPI amx_StrError(int error) {
  static const char *const texts[] = {
      "(none)",
      "Forced exit",
      "Assertion failed",
      "Stack/heap collision (insufficient stack size)",
      "Array index out of bounds",
      "Invalid memory access",
      "Invalid instruction",
      "Stack underflow",
      "Heap underflow",
      "No (valid) native function callback",
      "Native function failed",
      "Divide by zero",
      "(sleep mode)",
      "(reserved)",
      "(reserved)",
      "(reserved)",
      "Out of memory",
      "Invalid/unsupported P-code file format",
      "File is for a newer version of the AMX",
      "File or function is not found",
      "Invalid index parameter (bad entry point)",
      "Debugger cannot run",
      "AMX not initialized (or doubly initialized)",
      "Unable to set user data field (table full)",
      "Cannot initialize the JIT",
      "Parameter error",
  };
  if (error < 0 || size_t(error) >= sizeof texts / sizeof texts[0]) return "(unknown)";
  return texts[error];
}

}  // extern "C"
