/* Loading: header and table checks, compact expansion, code validation and the
 * translation into direct-threaded code. Nothing of an image is trusted: every
 * offset, name and operand is checked before anything runs. */
#include <algorithm>
#include <atomic>
#include <climits>
#include <map>
#include <mutex>

#include "amx/amx_internal.h"
#include "amx/amx_opcodes.h"
#include "amx/amx_testing.h"

namespace vurk::amx {

/* ---- instance registry: handle in sysreq_d -> Instance ---------------------- */

std::atomic<Instance *> g_instances[kMaxHandles];

namespace {
// Guards the free list, the next handle, the serial counter and the writes to g_instances. Readers
// in lookup take no lock; they rely on the acquire load of the slot.
std::mutex g_registry_mutex;
std::vector<uint32_t> g_free_handles;
// Counting starts at 1 because register_instance returns 0 for failure, and a record whose
// sysreq_d is 0 must not find an instance.
uint32_t g_next_handle = 1;

std::mutex g_block_mutex;
// Begin of a block to its end, exclusive. The order of the keys is what lets block_end find the
// one candidate block for a pointer.
std::map<const unsigned char *, const unsigned char *> g_blocks;
std::atomic<unsigned> g_block_generation{1};
}  // namespace

// Hands out a freed handle first, then a fresh one; returns 0 when the table is full. The caller
// must have set inst->amx before, since lookup compares it with the record as soon as the slot is
// filled.
uint32_t register_instance(Instance *inst) {
  static uint64_t next_serial = 1;
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  // Handles are reused and serials are not, so a serial tells apart two instances that held the
  // same handle one after the other.
  inst->serial = next_serial++;
  uint32_t h;
  if (!g_free_handles.empty()) {
    h = g_free_handles.back();
    g_free_handles.pop_back();
  } else {
    if (g_next_handle >= kMaxHandles) return 0;
    h = g_next_handle++;
  }
  g_instances[h].store(inst, std::memory_order_release);
  return h;
}

// The slot is emptied before the handle goes back on the free list, both under the lock, so a
// handle being given out again has no old pointer in its slot. Handles 0 and out of range are
// ignored.
void unregister_instance(uint32_t h) {
  if (h == 0 || h >= kMaxHandles) return;
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  g_instances[h].store(nullptr, std::memory_order_release);
  g_free_handles.push_back(h);
}

// Registering a begin that is already known replaces its end. The generation moves while the lock
// is held, which makes the per-thread caches in block_end miss from then on.
void register_block(const unsigned char *begin, const unsigned char *end) {
  std::lock_guard<std::mutex> lock(g_block_mutex);
  g_blocks[begin] = end;
  g_block_generation.fetch_add(1, std::memory_order_release);
}

void unregister_block(const unsigned char *begin) {
  std::lock_guard<std::mutex> lock(g_block_mutex);
  g_blocks.erase(begin);
  g_block_generation.fetch_add(1, std::memory_order_release);
}

const unsigned char *block_end(const void *p) {
  /* Natives call the string functions in a loop on the same block: remember the
   * last hit per thread, valid until the set of blocks changes. */
  thread_local unsigned cached_gen = 0;
  thread_local const unsigned char *cached_begin = nullptr, *cached_end = nullptr;
  auto *q = static_cast<const unsigned char *>(p);
  unsigned gen = g_block_generation.load(std::memory_order_acquire);
  // The hit path takes no lock: an unchanged generation means the cached pair still describes a
  // registered block.
  if (gen == cached_gen && q >= cached_begin && q < cached_end) return cached_end;
  std::lock_guard<std::mutex> lock(g_block_mutex);
  // upper_bound gives the first block that begins after q, so the one before it is the only
  // candidate. With blocks 100-200 and 300-400, 350 steps back to 300 and is inside; 250 steps
  // back to 100, is not below 200 and yields null. A pointer exactly at the end is outside.
  auto it = g_blocks.upper_bound(q);
  if (it == g_blocks.begin()) return nullptr;
  --it;
  if (q >= it->second) return nullptr;
  // Read again under the lock, where the generation can't move, so the number matches the map
  // entry stored with it. Misses are not cached: a host pointer takes the lock on each call.
  cached_gen = g_block_generation.load(std::memory_order_acquire);
  cached_begin = it->first;
  cached_end = it->second;
  return it->second;
}

/* ---- image checks ------------------------------------------------------------ */

namespace {

// The fixed fields end with the name table offset at 52, which takes four bytes.
constexpr int kHeaderSize = 56;

// Built from bytes, so the source needs no alignment. Each byte is widened to unsigned before the
// shift, as shifting a high byte into the sign of an int must be avoided.
int32_t rd32(const unsigned char *p) {
  uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  return static_cast<int32_t>(v);
}
uint16_t rd16(const unsigned char *p) { return uint16_t(p[0] | p[1] << 8); }

// Decoded copy of the image header. Offsets count from the start of the image and stay signed, so
// a negative one fails the ordering test in amx_Init.
struct Header {
  int32_t size;
  uint16_t magic;
  uint8_t file_version, amx_version;
  uint16_t flags;
  int16_t defsize;
  int32_t cod, dat, hea, stp, cip, publics, natives, libraries, pubvars, tags, nametable;
};

// Reads 56 bytes without a check of its own; amx_Init first makes sure that the size field claims
// at least that many.
Header read_header(const unsigned char *p) {
  Header h;
  h.size = rd32(p);
  h.magic = rd16(p + 4);
  h.file_version = p[6];
  h.amx_version = p[7];
  h.flags = rd16(p + 8);
  h.defsize = static_cast<int16_t>(rd16(p + 10));
  h.cod = rd32(p + 12);
  h.dat = rd32(p + 16);
  h.hea = rd32(p + 20);
  h.stp = rd32(p + 24);
  h.cip = rd32(p + 28);
  h.publics = rd32(p + 32);
  h.natives = rd32(p + 36);
  h.libraries = rd32(p + 40);
  h.pubvars = rd32(p + 44);
  h.tags = rd32(p + 48);
  h.nametable = rd32(p + 52);
  return h;
}

/* Operand kinds: a data address, o frame offset, v value, t jump target,
 * x native index. Special layouts are handled by opcode. */
const char *operand_kinds(int op) {
  // The length of the returned string is the operand count, and both translate and fuse derive
  // instruction lengths from it: "xv" makes sysreq.n three cells long. An opcode with two or more
  // operands must therefore have a case here, or the instructions after it would be cut at the
  // wrong cells.
  switch (op) {
    case OP_LOAD_PRI: case OP_LOAD_ALT: case OP_LREF_PRI: case OP_LREF_ALT:
    case OP_STOR_PRI: case OP_STOR_ALT: case OP_SREF_PRI: case OP_SREF_ALT:
    case OP_PUSH: case OP_ZERO: case OP_INC: case OP_DEC:
      return "a";
    case OP_LOAD_S_PRI: case OP_LOAD_S_ALT: case OP_LREF_S_PRI: case OP_LREF_S_ALT:
    case OP_ADDR_PRI: case OP_ADDR_ALT: case OP_STOR_S_PRI: case OP_STOR_S_ALT:
    case OP_SREF_S_PRI: case OP_SREF_S_ALT: case OP_PUSH_S: case OP_ZERO_S:
    case OP_INC_S: case OP_DEC_S: case OP_PUSH_ADR:
      return "o";
    case OP_CALL: case OP_JUMP: case OP_JZER: case OP_JNZ: case OP_JEQ: case OP_JNEQ:
    case OP_JLESS: case OP_JLEQ: case OP_JGRTR: case OP_JGEQ: case OP_JSLESS:
    case OP_JSLEQ: case OP_JSGRTR: case OP_JSGEQ:
      return "t";
    case OP_SYSREQ_C: return "x";
    case OP_SYSREQ_N: return "xv";
    case OP_PUSH2_C: case OP_LINE: case OP_SRANGE: return "vv";
    case OP_PUSH3_C: return "vvv";
    case OP_PUSH4_C: return "vvvv";
    case OP_PUSH5_C: return "vvvvv";
    case OP_PUSH2: case OP_LOAD_BOTH: return "aa";
    case OP_PUSH3: return "aaa";
    case OP_PUSH4: return "aaaa";
    case OP_PUSH5: return "aaaaa";
    case OP_PUSH2_S: case OP_PUSH2_ADR: case OP_LOAD_S_BOTH: return "oo";
    case OP_PUSH3_S: case OP_PUSH3_ADR: return "ooo";
    case OP_PUSH4_S: case OP_PUSH4_ADR: return "oooo";
    case OP_PUSH5_S: case OP_PUSH5_ADR: return "ooooo";
    case OP_CONST: return "av";
    case OP_CONST_S: return "ov";
    default: break;
  }
  // Filled in list order but indexed by opcode, so AMX_OPCODE_LIST has to run from 0 without gaps.
  static const int ops[] = {
#define AMX_OPCODE_COUNT(num, name, mnem, n) n,
      AMX_OPCODE_LIST(AMX_OPCODE_COUNT)
#undef AMX_OPCODE_COUNT
  };
  return ops[op] == 1 ? "v" : "";
}

/* Reads a name from the name table (or an inline record); false when it does not
 * end inside the tables or is longer than the image's declared maximum. */
bool read_name(const unsigned char *img, const Header &h, const unsigned char *rec,
               int namemax, std::string &out) {
  const char *s;
  size_t limit;
  if (h.defsize == 8) {
    uint32_t ofs = static_cast<uint32_t>(rd32(rec + 4));
    // Taken as unsigned, so a negative offset turns huge and fails the upper bound. The first two
    // bytes of the name table hold the maximum name length, hence the + 2.
    if (ofs < uint32_t(h.nametable) + 2 || ofs >= uint32_t(h.cod)) return false;
    s = reinterpret_cast<const char *>(img + ofs);
    // One more than the longest name, to leave room for the terminator: with namemax 31 the limit
    // is 32, so 31 characters pass and 32 are refused. Near the code section the remaining bytes
    // cut it shorter.
    limit = std::min<size_t>(uint32_t(h.cod) - ofs, size_t(namemax) + 1);
  } else {
    s = reinterpret_cast<const char *>(rec + 4);
    limit = size_t(h.defsize) - 4;
  }
  size_t n = strnlen(s, limit);
  // strnlen returns the limit itself when it met no terminator.
  if (n == limit) return false;
  out.assign(s, n);
  return true;
}

// Relies on amx_Init having checked that from <= to and that the span is a multiple of defsize.
// Addresses are stored unchecked; translate checks those of the publics and amx_Init those of the
// public variables. On false, out is partly filled.
bool read_table(const unsigned char *img, const Header &h, int32_t from, int32_t to,
                int namemax, std::vector<Symbol> &out) {
  int count = (to - from) / h.defsize;
  out.resize(size_t(count));
  for (int i = 0; i < count; i++) {
    const unsigned char *rec = img + from + size_t(i) * size_t(h.defsize);
    out[size_t(i)].address = rd32(rec);
    if (!read_name(img, h, rec, namemax, out[size_t(i)].name)) return false;
  }
  return true;
}

/* Expands the compact stream [cod, size) into exactly `cells` cells. */
bool expand(const unsigned char *p, size_t len, std::vector<cell> &out, size_t cells) {
  // A cell is a run of 7-bit groups, highest first, with the top bit set on all bytes but its
  // last. Bytes 0x81 0x00 give 1 << 7 | 0 = 128. The result must come to exactly the expected
  // count, so a short stream fails at the end as a long one does in the loop.
  out.clear();
  out.reserve(cells);
  size_t i = 0;
  while (i < len) {
    if (out.size() == cells) return false; /* decodes to more than the image holds */
    uint32_t v = 0;
    unsigned char first = p[i];
    int groups = 0;
    for (;;) {
      if (i >= len) return false; /* cell cut off by the end of the stream */
      unsigned char b = p[i++];
      v = (v << 7) | (b & 0x7F);
      groups++;
      if ((b & 0x80) == 0) break;
    }
    // Bit 6 of the first byte is the sign. The single byte 0x7F gives 127, then the bits from 7 up
    // are set and it becomes -1. Five groups already fill 32 bits, and a shift by 35 would be
    // undefined, hence the test.
    if ((first & 0x40) && groups * 7 < 32) v |= ~uint32_t(0) << (groups * 7);
    out.push_back(static_cast<cell>(v));
  }
  return out.size() == cells;
}

}  // namespace

namespace {

// One row of the group table: the handler index, the number of pieces and the keys that must
// follow each other in the code. Only the first n keys count.
struct FusedGroup {
  int id;
  int n;
  int keys[7];
};

// The row macros paste the same names as the enum macros, so ids and keys can't drift apart. A
// piece named in AMX_FUSED_LIST needs its OPK_ entry in OpKey, or the row doesn't compile.
#define AMX_FUSED_ROW2(a, b) {IOP_F_##a##_X_##b, 2, {OPK_##a, OPK_##b}},
#define AMX_FUSED_ROW3(a, b, c) {IOP_F_##a##_X_##b##_X_##c, 3, {OPK_##a, OPK_##b, OPK_##c}},
#define AMX_FUSED_ROW4(a, b, c, d) \
  {IOP_F_##a##_X_##b##_X_##c##_X_##d, 4, {OPK_##a, OPK_##b, OPK_##c, OPK_##d}},
#define AMX_FUSED_ROW6(a, b, c, d, e, f) \
  {IOP_F_##a##_X_##b##_X_##c##_X_##d##_X_##e##_X_##f, 6, {OPK_##a, OPK_##b, OPK_##c, OPK_##d, OPK_##e, OPK_##f}},
#define AMX_FUSED_ROW7(a, b, c, d, e, f, g)                                              \
  {IOP_F_##a##_X_##b##_X_##c##_X_##d##_X_##e##_X_##f##_X_##g, 7,                          \
   {OPK_##a, OPK_##b, OPK_##c, OPK_##d, OPK_##e, OPK_##f, OPK_##g}},
#define AMX_FUSED_ROW5(a, b, c, d, e) \
  {IOP_F_##a##_X_##b##_X_##c##_X_##d##_X_##e, 5, {OPK_##a, OPK_##b, OPK_##c, OPK_##d, OPK_##e}},
const FusedGroup kFused[] = {
    AMX_FUSED_LIST(AMX_FUSED_ROW2, AMX_FUSED_ROW3, AMX_FUSED_ROW4, AMX_FUSED_ROW5, AMX_FUSED_ROW6,
                   AMX_FUSED_ROW7)};
#undef AMX_FUSED_ROW2
#undef AMX_FUSED_ROW3
#undef AMX_FUSED_ROW4
#undef AMX_FUSED_ROW5
#undef AMX_FUSED_ROW6
#undef AMX_FUSED_ROW7

/* Gives each instruction the group that starts there and leaves the fewest
 * dispatches on the straight path from it to the end (counted backwards, so each
 * choice knows the cost of what follows). Inner slots keep their own handlers. */
void fuse(Program &prog, const std::vector<uint16_t> &key) {
  static_assert(sizeof(intptr_t) == 8, "operand slots carry 64 bits");
  // Sorted by first key for the lower_bound below; the sort is stable, so groups with the same
  // first key keep their list order. Built once and shared by all loads.
  static const std::vector<const FusedGroup *> by_first = [] {
    std::vector<const FusedGroup *> v;
    for (const FusedGroup &g : kFused) v.push_back(&g);
    std::stable_sort(v.begin(), v.end(), [](const FusedGroup *a, const FusedGroup *b) {
      return a->keys[0] < b->keys[0];
    });
    return v;
  }();
  const size_t ncells = key.size();
  // Cells taken by an instruction, from its key. A backward jump is mapped to its image opcode by
  // undoing the formula in translate; CONST_JUMP spans the const.pri and the jump, two cells each.
  // Only called for keys that matched a piece of a group, so records of variable length don't come
  // here.
  auto len = [&](size_t i) -> size_t {
    int k = key[i];
    if (k == IOP_CONST_JUMP) return size_t(4);
    int op = k == IOP_CALLP ? int(OP_CALL)
             : k >= IOP_JUMP_B ? (k == IOP_JUMP_B ? int(OP_JUMP) : k - IOP_JUMP_B + OP_JZER - 1)
                               : k;
    return 1 + std::strlen(operand_kinds(op));
  };
  // cost[i] is the number of dispatches from i to the end on the straight path; the extra last
  // entry, 0, is the end itself.
  std::vector<int> cost(ncells + 1, 0);
  /* Operand slots whose upper half carries something: a frame range (see
   * frame_access) or the halves of a reciprocal (see IOP_DIVK). */
  std::vector<uint8_t> upper(ncells, 0);
  // Keeps the low half, the operand proper, and overwrites the upper half, so the slot's full
  // 64-bit value no longer equals the operand.
  auto set_upper = [&](size_t slot, uint32_t v) {
    prog.code[slot].v = static_cast<intptr_t>(uint64_t(v) << 32 | uint32_t(prog.code[slot].v));
    upper[slot] = 1;
  };
  const int64_t stp = prog.memsize - 4;
  struct Range {
    size_t low_slot, room_slot; /* the operand slots that carry it */
    int64_t lo, hi;             /* frame pointers from lo to hi */
  };
  std::vector<std::pair<size_t, std::vector<Range>>> ranges; /* by position, descending */
  size_t next = ncells;
  for (size_t i = ncells; i-- > 0;) {
    if (!prog.start[i]) continue;
    int first = key[i];
    // The unfused instruction is the choice to beat.
    int best = 1 + cost[next];
    const FusedGroup *chosen = nullptr;
    Range writes[7];
    int nwrites = 0;
    auto it = std::lower_bound(by_first.begin(), by_first.end(), first,
                               [](const FusedGroup *g, int k) { return g->keys[0] < k; });
    for (; it != by_first.end() && (*it)->keys[0] == first; ++it) {
      const FusedGroup &g = **it;
      size_t at = i, pos[7];
      int m = 0;
      for (; m < g.n; m++) {
        // A group may not run across a cell that begins no instruction, nor past the end of the
        // code.
        if (at >= ncells || !prog.start[at] || key[at] != g.keys[m]) break;
        pos[m] = at;
        at += len(at);
      }
      // Fewest dispatches win, not the longest group at hand. For break, load.s.pri, const.alt,
      // jsgeq the pair (break, load.s.pri) would leave two more dispatches, three in all; break
      // alone followed by the group of three takes two, so break stays alone. On a tie a group
      // beats the single instruction and a longer group beats a shorter one.
      if (m < g.n || 1 + cost[at] > best || (chosen != nullptr && 1 + cost[at] == best && g.n <= chosen->n))
        continue;
      /* Each stretch that one check covers (see frame_access): the frame pointers
       * for which all its cells lie in [0, stp]. */
      Range w[7];
      int nw = 0;
      bool fits = true;
      for (int st = 0; fits && st <= stretch_of(g.keys, size_t(g.n)); st++) {
        if (!frame_ranged(g.keys, size_t(g.n), st)) continue;
        // Each cell at offset off needs 0 <= frm + off <= stp. With stp 1000 and offsets -4, 12
        // and 16, lo becomes 4 and hi becomes 984.
        int64_t lo = 0, hi = stp;
        for (int k = 0, j; (j = frame_cell(g.keys, size_t(g.n), st, k)) >= 0; k++) {
          int64_t off = int32_t(uint32_t(prog.code[pos[j] + 1].v));
          // Only the low half is the offset: an instruction further on may already have put half
          // of a reciprocal in the upper one.
          lo = std::max(lo, -off);
          hi = std::min(hi, stp - off);
        }
        // Offsets too far apart for the block leave no frame pointer that suits them all; such a
        // group is passed over and a shorter one may still be taken.
        fits = hi >= lo;
        w[nw++] = {pos[frame_cell(g.keys, size_t(g.n), st, 0)] + 1, pos[frame_cell(g.keys, size_t(g.n), st, 1)] + 1,
                   lo, hi};
      }
      if (!fits) continue;
      best = 1 + cost[at];
      chosen = &g;
      std::copy(w, w + nw, writes);
      nwrites = nw;
    }
    cost[i] = best;
    next = i;
    /* Division by a constant: see IOP_DIVK. */
    if (first == OPK_CONST_PRI && i + 4 < ncells && key[i + 2] == OPK_LOAD_S_ALT &&
        key[i + 4] == OPK_SDIV_ALT && cell(prog.code[i + 1].v) >= 2 && !upper[i + 1] && !upper[i + 3]) {
      cell k = cell(prog.code[i + 1].v);
      int id = IOP_DIVK;
      if (i + 5 < ncells && key[i + 5] == OPK_MOVE_PRI) id = IOP_DIVK_MOVE;
      if (i + 6 < ncells && key[i + 5] == OPK_STOR_S_PRI) id = IOP_DIVK_STOR;
      prog.handler[i] = uint16_t(id);
      // 2^64 / K rounded up, which is also exact for powers of two. K = 3 gives
      // 0x5555555555555556, so 0x55555555 goes with the const.pri operand and 0x55555556 with the
      // load.s.alt operand.
      uint64_t m = UINT64_MAX / uint64_t(k) + 1;
      set_upper(i + 1, uint32_t(m >> 32));
      set_upper(i + 3, uint32_t(m));
      continue;
    }
    if (chosen == nullptr) continue;
    prog.handler[i] = uint16_t(chosen->id);
    if (nwrites > 0) ranges.push_back({i, std::vector<Range>(writes, writes + nwrites)});
  }
  /* The frame ranges. Groups that share a pair of slots (a group and one that starts
   * inside it) share the range, narrowed to fit both;
   * a group whose slots carry something else runs unfused from its start. */
  std::vector<int64_t> lo_of(ncells, 0), hi_of(ncells, 0);
  // partner links the two slots of a range both ways. Ranges are settled only now, after the loop,
  // because a later group may narrow one that an earlier group already uses.
  std::vector<size_t> partner(ncells, 0);
  std::vector<uint8_t> role(ncells, 0); /* 1 low slot, 2 room slot */
  // The list is in descending position, so walking it from the back lets the group that starts
  // first in the code claim its slots first.
  for (size_t r = ranges.size(); r-- > 0;) {
    bool free = true;
    for (const Range &g : ranges[r].second) {
      // A slot is usable if nobody claimed it and its upper half is empty, or if it already has
      // the same role with the same partner. A group that starts at the second frame cell of
      // another would need that one's room slot as its low slot, so the roles clash and it loses
      // its handler.
      bool a = role[g.low_slot] == 0 ? !upper[g.low_slot] : role[g.low_slot] == 1 && partner[g.low_slot] == g.room_slot;
      bool b = role[g.room_slot] == 0 ? !upper[g.room_slot] : role[g.room_slot] == 2 && partner[g.room_slot] == g.low_slot;
      if (!a || !b || (role[g.low_slot] == 1 && std::min(hi_of[g.low_slot], g.hi) < std::max(lo_of[g.low_slot], g.lo)))
        free = false;
    }
    if (!free) {
      // Falling back to the single instruction needs nothing else undone, since the slots behind
      // it have handlers of their own.
      prog.handler[ranges[r].first] = key[ranges[r].first];
      continue;
    }
    for (const Range &g : ranges[r].second) {
      if (role[g.low_slot] == 1) {
        // Narrowing costs speed at most: a frame pointer outside the shared range fails the check
        // and the instructions run one by one.
        lo_of[g.low_slot] = std::max(lo_of[g.low_slot], g.lo);
        hi_of[g.low_slot] = std::min(hi_of[g.low_slot], g.hi);
      } else {
        lo_of[g.low_slot] = g.lo;
        hi_of[g.low_slot] = g.hi;
      }
      role[g.low_slot] = 1;
      role[g.room_slot] = 2;
      partner[g.low_slot] = g.room_slot;
      partner[g.room_slot] = g.low_slot;
    }
  }
  // Written once all ranges are final. For lo 4 and hi 984 the slots get 4 and 981; the room is at
  // least 1, since an empty range was refused above.
  for (size_t k = 0; k < ncells; k++) {
    if (role[k] != 1) continue;
    set_upper(k, uint32_t(lo_of[k]));
    set_upper(partner[k], uint32_t(hi_of[k] - lo_of[k] + 1));
  }
}

}  // namespace

/* Off only in tests (amx_TestSetGrouping). */
static std::atomic<bool> g_grouping{true};

/* Validates the code and builds the translated form. Returns 0 or an error. */
static int translate(const unsigned char *code, const Header &h, Program &prog) {
  // Needs datasize, memsize, main, natives and publics of prog to be filled in already. Works on a
  // copy or on the image, but only reads it.
  const ucell ncells = ucell(h.dat - h.cod) / 4;
  prog.codesize = ncells * 4;
  prog.start.assign(ncells, 0);
  // The extra slot is where control arrives when it runs off the last instruction, and where a
  // record at the very end may point.
  prog.code.assign(size_t(ncells) + 1, Slot{});
  prog.code_refs.clear();
  prog.callp_breaks.clear();
  auto cellat = [&](ucell i) { return ld(code + size_t(i) * 4); };

  /* First pass: instruction boundaries, opcodes, record lengths. */
  std::vector<uint8_t> opof(ncells, 0);
  // Boundaries must be complete before any target is checked, since a jump may lead forward; hence
  // two passes.
  for (ucell i = 0; i < ncells;) {
    cell op = cellat(i);
    if (op <= 0 || op >= OP_SYSREQ_D) return AMX_ERR_INVINSTR;
    prog.start[i] = 1;
    ucell len;
    // The second cell counts the bytes that follow, so 12 bytes make a record of 2 + 3 = 5 cells.
    // The count is compared with the cells left, which can't go below zero after the test before
    // it.
    if (op == OP_FILE || op == OP_SYMBOL) {
      if (i + 1 >= ncells) return AMX_ERR_FORMAT;
      cell bytes = cellat(i + 1);
      if (bytes < 0 || (bytes & 3) || ucell(bytes) / 4 > ncells - i - 2) return AMX_ERR_FORMAT;
      len = 2 + ucell(bytes) / 4;
    } else if (op == OP_CASETBL) {
      // Opcode, count, default target, then count pairs: two cases take 3 + 4 = 7 cells. Halving
      // the room left, instead of doubling the count, keeps a huge count from overflowing.
      if (i + 2 >= ncells) return AMX_ERR_FORMAT;
      cell n = cellat(i + 1);
      if (n < 0 || ucell(n) > (ncells - i - 3) / 2) return AMX_ERR_FORMAT;
      len = 3 + 2 * ucell(n);
    } else {
      len = 1 + ucell(std::strlen(operand_kinds(op)));
      if (len > ncells - i) return AMX_ERR_FORMAT;
    }
    opof[i] = static_cast<uint8_t>(op);
    i += len;
  }

  // Valid only after the first pass, as it asks whether an instruction begins at the target.
  auto target_ok = [&](cell t) {
    return t >= 0 && (t & 3) == 0 && ucell(t) < prog.codesize && prog.start[ucell(t) / 4];
  };
  // With an empty data section this is -4, so no direct operand passes.
  const cell datalimit = prog.datasize - 4; /* last cell a direct operand may name */
  const int nnatives = int(prog.natives.size());

  /* Second pass: operands. */
  Slot *out = prog.code.data();
  std::vector<uint16_t> key(ncells, 0); /* handler index of each instruction */
  auto setop = [&](ucell i, int k) { key[i] = static_cast<uint16_t>(k); };
  // Stores a real pointer into prog.code, so that vector may not be resized from here on. The slot
  // is recorded because watched_code has to move such pointers over to its copy.
  auto point = [&](ucell slot, ucell target) {
    out[slot].t = out + target;
    prog.code_refs.push_back(slot);
  };
  for (ucell i = 0; i < ncells; i++) {
    if (!prog.start[i]) continue;
    int op = opof[i];
    setop(i, op);
    if (op == OP_FILE || op == OP_SYMBOL) {
      ucell next = i + 2 + ucell(cellat(i + 1)) / 4;
      if (op == OP_SYMBOL) setop(i, IOP_SKIP);
      point(i + 1, next);
      continue;
    }
    if (op == OP_LINE || op == OP_SRANGE || op == OP_SYMTAG) {
      setop(i, IOP_SKIP);
      point(i + 1, i + 1 + ucell(std::strlen(operand_kinds(op))));
      continue;
    }
    if (op == OP_CASETBL) {
      cell n = cellat(i + 1);
      out[i + 1].v = n;
      // One round more than there are cases, since round 0 is the default. For k = 1 the value is
      // at i + 3 and the target at i + 4.
      for (cell k = 0; k <= n; k++) {
        ucell tpos = i + 2 + 2 * ucell(k); /* default target, then (value, target) pairs */
        cell t = cellat(tpos);
        if (!target_ok(t)) return AMX_ERR_FORMAT;
        point(tpos, ucell(t) / 4);
        if (k > 0) out[tpos - 1].v = cellat(tpos - 1);
      }
      continue;
    }
    if (op == OP_SWITCH) {
      cell t = cellat(i + 1);
      if (!target_ok(t) || opof[ucell(t) / 4] != OP_CASETBL) return AMX_ERR_FORMAT;
      point(i + 1, ucell(t) / 4);
      continue;
    }
    if (op == OP_JREL) {
      // The distance counts from the end of the instruction. At cell 10, an operand of -48 gives
      // 12 * 4 - 48 = 0, the first cell. The sum is taken in 64 bits so it can't overflow before
      // the range test.
      int64_t t = int64_t(i + 2) * 4 + cellat(i + 1);
      if (t < 0 || t > INT32_MAX || !target_ok(cell(t))) return AMX_ERR_FORMAT;
      // From here on it is a plain jump. A jump to itself counts as backward, so an endless loop
      // of one instruction still uses up the branch budget.
      setop(i, ucell(t) / 4 <= i ? int(IOP_JUMP_B) : int(OP_JUMP));
      point(i + 1, ucell(t) / 4);
      continue;
    }
    const char *kinds = operand_kinds(op);
    for (ucell k = 0; kinds[k]; k++) {
      cell v = cellat(i + 1 + k);
      Slot &s = out[i + 1 + k];
      switch (kinds[k]) {
        case 'a':
          if (v < 0 || v > datalimit) return AMX_ERR_FORMAT;
          s.v = v;
          break;
        case 't':
          if (!target_ok(v)) return AMX_ERR_FORMAT;
          point(i + 1 + k, ucell(v) / 4);
          // The number between jump and jzer has no backward form, hence the subtraction: jzer is
          // 2 above jump and gets IOP_JUMP_B + 1, which is IOP_JZER_B.
          if (op != OP_CALL && ucell(v) / 4 <= i) setop(i, IOP_JUMP_B + (op - OP_JUMP) - (op >= OP_JZER ? 1 : 0));
          // Replaces the pointer set just above; the slot is already in code_refs. With the PROC
          // at cell 40 and a BREAK at 41, the operand points to 42, and watched_code takes it back
          // to 41.
          if (op == OP_CALL && opof[ucell(v) / 4] == OP_PROC && i + 2 < ncells && g_grouping) {
            ucell body = ucell(v) / 4 + 1;
            bool brk = body < ncells && opof[body] == OP_BREAK;
            setop(i, IOP_CALLP);
            s.t = out + body + (brk ? 1 : 0);
            if (brk) prog.callp_breaks.push_back(i + 1 + k);
          }
          break;
        case 'x':
          if (v < 0 || v >= nnatives) return AMX_ERR_FORMAT;
          s.v = v;
          break;
        // Frame offsets end up here as well: whether one is in range depends on the frame pointer,
        // which is known only at run time.
        default:
          s.v = v;
          break;
      }
    }
    switch (op) {
      case OP_STACK: case OP_HEAP:
        // Keeps the stack and heap pointers on cell boundaries.
        if (cellat(i + 1) & 3) return AMX_ERR_FORMAT;
        break;
      case OP_SYSREQ_N: {
        cell n = cellat(i + 2);
        if (n < 0 || (n & 3)) return AMX_ERR_FORMAT;
        prog.sysreqn = true;
        break;
      }
      case OP_ALIGN_PRI: case OP_ALIGN_ALT: {
        ucell n = ucell(cellat(i + 1));
        // Width 1 gives mask 3 and width 2 gives mask 2, so byte address 5 becomes 5 ^ 3 = 6.
        // Widths of 4 and more, and negative ones, which are huge as unsigned, leave the address
        // alone.
        out[i + 1].v = n < 4 ? cell(4 - n) : 0; /* the XOR mask of this little-endian host */
        break;
      }
      case OP_MOVS: case OP_CMPS: case OP_FILL:
        if (cellat(i + 1) < 0) return AMX_ERR_FORMAT;
        break;
      default:
        break;
    }
  }
  /* const.pri K; jump L, where L tests pri with a forward jzer or jnz: see
   * IOP_CONST_JUMP. Neither jump is counted, as before. */
  for (ucell i = 0; i + 3 < ncells && g_grouping; i++) {
    if (!prog.start[i] || key[i] != OPK_CONST_PRI || !prog.start[i + 2] || key[i + 2] != OPK_JUMP) continue;
    ucell t = ucell(out[i + 3].t - out);
    // A backward test has a key of its own and isn't matched, so no counted branch is skipped.
    if (key[t] != OPK_JZER && key[t] != OPK_JNZ) continue;
    cell k = cell(out[i + 1].v);
    bool taken = key[t] == OPK_JZER ? k == 0 : k != 0;
    // With K = 0 a jzer is taken and dest is its target; with K = 1 it is not, and dest is t + 2,
    // the instruction behind it. An index is stored, not a pointer, so it holds in the watched
    // copy without being moved.
    uint64_t dest = taken ? uint64_t(out[t + 1].t - out) : uint64_t(t) + 2;
    setop(i, IOP_CONST_JUMP);
    out[i + 1].v = static_cast<intptr_t>(dest << 32 | uint32_t(k));
  }
  prog.handler.assign(key.begin(), key.end());
  prog.handler.push_back(IOP_END);
  // Comes after the keys are final, because groups match on CALLP and CONST_JUMP too. It changes
  // prog.handler and leaves key alone, which it needs for its fallback.
  if (g_grouping) fuse(prog, key);
  const void *const *labels = handler_table();
  // Operand slots share the array and must keep their values, so only instruction starts and the
  // end marker get an address.
  for (ucell i = 0; i <= ncells; i++)
    if (i == ncells || prog.start[i]) out[i].op = labels[prog.handler[i]];

  if (prog.main != -1 && !target_ok(prog.main)) return AMX_ERR_FORMAT;
  for (auto &p : prog.publics)
    if (!target_ok(p.address)) return AMX_ERR_FORMAT;
  return AMX_ERR_NONE;
}

// Clones share one Program and may ask for this at the same time, hence the call_once. The copy
// takes over the upper halves of the operand slots as well.
const Slot *watched_code(const Program &prog) {
  std::call_once(prog.watched_once, [&prog] {
    const void *const *labels = handler_table(true);
    const Slot *from = prog.code.data();
    std::vector<Slot> &w = prog.watched;
    w = prog.code;
    for (size_t i = 0; i < w.size(); i++)
      if (i + 1 == w.size() || prog.start[i]) w[i].op = labels[prog.handler[i]];
    // Each pointer keeps its distance from the start of the code. The step back over the BREAK has
    // to follow, since this loop would overwrite it.
    for (ucell r : prog.code_refs) w[r].t = w.data() + (prog.code[r].t - from);
    for (ucell r : prog.callp_breaks) w[r].t -= 1;
  });
  return prog.watched.data();
}

}  // namespace vurk::amx

using namespace vurk::amx;

// All checks, the translation and the handle come before the first write to the record or the
// image, so a returned error leaves both as they were. The record's data, callback and sysreq_d
// are read and must be set or zero beforehand. Without amx->data the host's block must reach to
// stp; with it, that block must hold memsize bytes.
extern "C" int AMXAPI amx_Init(AMX *amx, void *program) {
  if (amx == nullptr || program == nullptr) return AMX_ERR_PARAMS;
  if (lookup(amx) != nullptr) return AMX_ERR_INIT;
  /* Natives get cell pointers into the block: it must be cell aligned. */
  if ((reinterpret_cast<uintptr_t>(program) | reinterpret_cast<uintptr_t>(amx->data)) & 3)
    return AMX_ERR_PARAMS;
  auto *img = static_cast<unsigned char *>(program);

  // Comes first, because read_header goes through the whole fixed header.
  if (rd32(img) < kHeaderSize) return AMX_ERR_FORMAT;
  Header h = read_header(img);
  if (h.magic != AMX_MAGIC) return AMX_ERR_FORMAT;
  if (h.file_version > 9 || h.amx_version > 9 || h.amx_version < 6) return AMX_ERR_VERSION;
  if (h.file_version < 7) return AMX_ERR_FORMAT;
  if (h.defsize != 8 && h.defsize != 24) return AMX_ERR_FORMAT;
  const bool compact = (h.flags & AMX_FLAG_COMPACT) != 0;

  /* Sections and tables in order, inside the image, on cell boundaries. */
  if (!(kHeaderSize <= h.publics && h.publics <= h.natives && h.natives <= h.libraries &&
        h.libraries <= h.pubvars && h.pubvars <= h.tags && h.tags <= h.nametable &&
        h.nametable <= h.cod && h.cod <= h.dat && h.dat <= h.hea && h.hea <= h.stp))
    return AMX_ERR_FORMAT;
  if ((h.cod | h.dat | h.hea | h.stp) & 3) return AMX_ERR_FORMAT;
  if (h.stp - h.hea < 4 || h.size > h.stp) return AMX_ERR_FORMAT;
  // A compact image stores code and data shorter than they expand to, so its size need only reach
  // the code; a plain one must contain both in full.
  if (compact ? h.size < h.cod : h.size < h.hea) return AMX_ERR_FORMAT;
  for (int32_t span : {h.natives - h.publics, h.libraries - h.natives, h.pubvars - h.libraries,
                       h.tags - h.pubvars, h.nametable - h.tags})
    if (span % h.defsize) return AMX_ERR_FORMAT;

  auto prog = std::make_shared<Program>();
  prog->defsize = h.defsize;
  if (h.defsize == 8) {
    if (h.cod - h.nametable < 2) return AMX_ERR_FORMAT;
    prog->namemax = rd16(img + h.nametable);
    if (prog->namemax > sNAMEMAX) return AMX_ERR_FORMAT;
  } else {
    prog->namemax = h.defsize - 4 - 1;
  }
  if (!read_table(img, h, h.publics, h.natives, prog->namemax, prog->publics) ||
      !read_table(img, h, h.natives, h.libraries, prog->namemax, prog->natives) ||
      !read_table(img, h, h.libraries, h.pubvars, prog->namemax, prog->libraries) ||
      !read_table(img, h, h.pubvars, h.tags, prog->namemax, prog->pubvars) ||
      !read_table(img, h, h.tags, h.nametable, prog->namemax, prog->tags))
    return AMX_ERR_FORMAT;
  // Drops the top bit, so the tag numbers kept are never negative.
  for (auto &t : prog->tags) t.address &= 0x7FFFFFFF;
  // The indexes hold positions in these vectors, which must not be reordered or shortened
  // afterwards.
  prog->public_index.build(prog->publics);
  prog->pubvar_index.build(prog->pubvars);

  prog->cod = h.cod;
  prog->dat = h.dat;
  // D-addresses start at dat. With dat 1000, hea 1400 and stp 5496 the data takes 400 bytes and
  // the whole block 4496.
  prog->datasize = h.hea - h.dat;
  prog->memsize = h.stp - h.dat;
  prog->main = h.cip;
  prog->hdrflags = h.flags;
  for (auto &v : prog->pubvars)
    if (v.address < 0 || v.address > prog->datasize - 4) return AMX_ERR_FORMAT;

  /* Code and data: expanded beside the image first, so a broken stream leaves
   * the host's block as it was. */
  std::vector<cell> cells;
  if (compact) {
    if (!expand(img + h.cod, size_t(h.size - h.cod), cells, size_t(h.hea - h.cod) / 4))
      return AMX_ERR_FORMAT;
  }
  const unsigned char *code = compact ? reinterpret_cast<const unsigned char *>(cells.data())
                                      : img + h.cod;
  int err = translate(code, h, *prog);
  if (err != AMX_ERR_NONE) return err;

  auto inst = std::make_unique<Instance>();
  inst->amx = amx;
  // The registry holds a bare pointer from here, while the unique_ptr still owns the instance. The
  // record doesn't carry the handle yet, so API calls can't reach the half-built instance through
  // it.
  inst->handle = register_instance(inst.get());
  if (inst->handle == 0) return AMX_ERR_MEMORY;

  if (compact && !cells.empty()) std::memcpy(img + h.cod, cells.data(), cells.size() * 4);
  unsigned char *mem = amx->data != nullptr ? amx->data : img + h.dat;
  if (amx->data != nullptr) std::memcpy(mem, img + h.dat, size_t(prog->datasize));
  // Heap and stack start as zeros whatever the host's block held.
  std::memset(mem + prog->datasize, 0, size_t(prog->memsize - prog->datasize));
  inst->mem = mem;
  inst->natives.assign(prog->natives.size(), nullptr);
  // A script without natives has nothing to bind and gets AMX_FLAG_NTVREG below at once.
  inst->unbound = int(prog->natives.size());
  inst->prog = prog;
  register_block(mem, mem + prog->memsize);

  amx->base = img;
  if (amx->callback == nullptr) amx->callback = amx_Callback;
  amx->cip = 0;
  amx->frm = 0;
  // The heap starts right behind the data and the stack at the last cell of the block, 400 and
  // 4492 for the sizes above.
  amx->hlw = amx->hea = prog->datasize;
  amx->stp = amx->stk = prog->memsize - 4;
  amx->reset_stk = amx->stk;
  amx->reset_hea = amx->hea;
  amx->pri = amx->alt = 0;
  amx->paramcount = 0;
  amx->error = 0;
  amx->flags = (h.flags & 0xFF) | AMX_FLAG_RELOC | (prog->sysreqn ? AMX_FLAG_SYSREQN : 0) |
               (inst->unbound == 0 ? AMX_FLAG_NTVREG : 0);
  // Written last: with the handle in place lookup finds the instance, which is complete by now.
  amx->sysreq_d = static_cast<cell>(inst->handle);
  // The instance now lives until amx_Cleanup deletes it.
  inst.release();
  return AMX_ERR_NONE;
}

// Makes a second instance over the same Program, with its own memory. data must hold memsize
// bytes; the clone's sysreq_d is read, so it must be set or zero.
extern "C" int AMXAPI amx_Clone(AMX *clone, AMX *source, void *data) {
  Instance *src = lookup(source);
  if (src == nullptr) return AMX_ERR_INIT;
  if (clone == nullptr || data == nullptr || clone == source || (reinterpret_cast<uintptr_t>(data) & 3))
    return AMX_ERR_PARAMS;
  if (lookup(clone) != nullptr) return AMX_ERR_INIT;
  const Program &prog = *src->prog;
  auto inst = std::make_unique<Instance>();
  inst->amx = clone;
  inst->handle = register_instance(inst.get());
  if (inst->handle == 0) return AMX_ERR_MEMORY;
  auto *mem = static_cast<unsigned char *>(data);
  // Copies the globals as they stand now in the source, not as the image had them. Heap and stack
  // are not carried over, and neither is a sleeping main.
  std::memcpy(mem, src->mem, size_t(prog.datasize));
  std::memset(mem + prog.datasize, 0, size_t(prog.memsize - prog.datasize));
  inst->mem = mem;
  // Shared ownership: the translated code stays alive until the last instance using it is gone,
  // whichever is cleaned up first.
  inst->prog = src->prog;
  inst->natives = src->natives;
  inst->unbound = src->unbound;
  register_block(mem, mem + prog.memsize);

  AMX_CALLBACK cb = source->callback;
  AMX_DEBUG dbg = source->debug;
  int flags = source->flags;
  // Clears registers, error and the remaining fields, so only what is set below carries over from
  // the source.
  std::memset(static_cast<void *>(clone), 0, sizeof *clone);
  clone->base = source->base;
  clone->data = mem;
  clone->callback = cb;
  clone->debug = dbg;
  clone->flags = flags;
  clone->hlw = clone->hea = prog.datasize;
  clone->stp = clone->stk = prog.memsize - 4;
  clone->reset_stk = clone->stk;
  clone->reset_hea = clone->hea;
  clone->sysreq_d = static_cast<cell>(inst->handle);
  inst.release();
  return AMX_ERR_NONE;
}

extern "C" int AMXAPI amx_Cleanup(AMX *amx) {
  Instance *inst = lookup(amx);
  if (inst == nullptr) return AMX_ERR_INIT;
  if (inst->depth > 0) return AMX_ERR_GENERAL; /* still running: freeing now would pull the code away */
  // Block and handle are withdrawn before the delete, so that block_end and lookup no longer lead
  // to the instance. The memory block itself belongs to the host and isn't freed.
  unregister_block(inst->mem);
  unregister_instance(inst->handle);
  amx->sysreq_d = 0;
  amx->flags &= ~(AMX_FLAG_RELOC | AMX_FLAG_NTVREG);
  delete inst;
  return AMX_ERR_NONE;
}

// Takes effect for images loaded afterwards; a Program already translated keeps its groups.
extern "C" void amx_TestSetGrouping(int on) { g_grouping = on != 0; }
