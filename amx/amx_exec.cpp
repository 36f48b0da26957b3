/* The interpreter (direct-threaded, computed goto) and amx_Exec.
 *
 * Invariants kept by every handler, so that one cheap compare suffices per access:
 * 0 <= HLW <= HEA <= STK <= STP, HEA and STK on cell boundaries, STP + 4 = size of the
 * data block. Direct data operands were checked at load; frame accesses are checked
 * against STP, indirect ones also against the free gap between heap and stack. */
#include <bit>
#include <climits>

#include "amx/amx_internal.h"
#include "amx/amx_opcodes.h"
#include "amx/amx_testing.h"

namespace vurk::amx {

namespace {

// Runs a loaded script from a host call down to single instructions. amx_Exec chooses exec_public
// or exec_any, which check the pushed parameters, lay out the entry frame and hand a Regs to
// interpret; that starts the plain or the watched instance of run. Inside run the machine
// registers live in locals and are written back at its exit, so the watched run can resume where
// the plain one stopped. Instructions are slots holding handler addresses, and handler_table must
// supply those addresses before code can be translated. Depth, budget, sleep state and
// continuation are shared through the Instance, since natives may call amx_Exec again.
inline void floordiv(cell a, cell b, cell &q, cell &r) {
  // Tested before the division because INT_MIN / -1 traps or is undefined in C++. Negating through
  // unsigned wraps instead, so INT_MIN gives INT_MIN with remainder 0.
  if (b == -1) { /* the only quotient that can overflow: INT_MIN / -1 wraps */
    q = static_cast<cell>(0u - static_cast<ucell>(a));
    r = 0;
    return;
  }
  q = a / b;
  r = a % b;
  // C++ truncates towards zero, so the pair is corrected when the remainder is nonzero and its
  // sign differs from the divisor's. For -7 / 2, q = -3 and r = -1 become -4 and 1; for 7 / -2, -3
  // and 1 become -4 and -1.
  if (r != 0 && ((r ^ b) < 0)) {
    q--;
    r += b;
  }
}

/* Floored a / d for d >= 2 through m = 2^64 / d rounded up, exact for every 32-bit
 * magnitude; no branch on the sign. */
inline void divk(cell a, ucell d, uint64_t m, cell &q, cell &r) {
  ucell s = ucell(a >> 31); /* 0 or all ones */
  // Negates without a branch when s is all ones. For INT_MIN the result is 0x80000000, the right
  // magnitude as an unsigned value.
  ucell n = (ucell(a) ^ s) - s;
  ucell q0 = ucell((static_cast<unsigned __int128>(n) * m) >> 64);
  ucell r0 = n - q0 * d;
  // One exactly when a is negative and does not divide evenly, which is when floor and truncation
  // differ. With a = -7 and d = 2: n = 7, q0 = 3, r0 = 1, adj = 1, hence q = -3 - 1 = -4 and r =
  // -1 + 2 = 1.
  ucell adj = ucell(r0 != 0) & s;
  q = cell(((q0 ^ s) - s) - adj);
  r = cell(((r0 ^ s) - s) + (adj != 0 ? d : 0));
}

/* A block of n > 0 bytes at a lies in the data or the live stack at both ends. */
inline bool block_ok(ucell a, ucell n, int64_t hea, int64_t stk, int64_t stp) {
  ucell gap = ucell(stk) - ucell(hea);
  // The unsigned difference tests hea <= a < stk in one compare, as an address below hea wraps to
  // a large number. With hea = 100 and stk = 200, a = 150 gives 50 < 100 and is refused, while a =
  // 96 wraps and passes.
  if (a >= ucell(stp) || a - ucell(hea) < gap) return false;
  // Computed in 64 bits so that a large n cannot wrap the end back to a low address. A zero n
  // would name the byte before a, which is why callers skip the check for empty blocks.
  uint64_t last = uint64_t(a) + n - 1;
  if (last >= uint64_t(ucell(stp))) return false;
  return ucell(last) - ucell(hea) >= gap;
}

/* The first piece of a group that moves the stack or the heap other than by pushes,
 * or n. */
constexpr size_t first_mover(const int *keys, size_t n) {
  // Pushes after a STACK or HEAP piece cannot rely on a room check made at the group's start,
  // because the gap has changed by then.
  for (size_t i = 0; i < n; i++)
    if (keys[i] == OPK_STACK || keys[i] == OPK_HEAP) return i;
  return n;
}

/* Stack bytes a fused group may push before its first mover, when one check of the
 * gap between heap and stack at its start is cheaper than checking each push (two
 * of them or more, the 64 bytes PROC keeps free included); 0 when the group checks
 * its pushes one by one. */
constexpr int group_pushes(const int *keys, size_t n) {
  int bytes = 0, pushes = 0;
  bool frame = false;
  for (size_t i = 0; i < first_mover(keys, n); i++) {
    int k = keys[i];
    // Pops are not subtracted, so the sum may ask for more room than the group needs at its
    // deepest point, but not for less.
    if (k == OPK_PUSH_PRI || k == OPK_PUSH_C || k == OPK_PUSH_S || k == OPK_PUSH_ADR) bytes += 4, pushes++;
    if (k == OPK_PROC) bytes += 4, pushes++, frame = true;
    // A CALLP pushes two cells, the return address and the old frame, and also needs the 64 spare
    // bytes. A group of PUSH_C and CALLP therefore asks for 4 + 8 + 64 = 76 bytes.
    if (k == OPK_CALLP) bytes += 8, pushes++, frame = true;
  }
  // A lone push returns 0 and keeps its own check, so nothing is tested twice.
  return pushes < 2 ? 0 : bytes + (frame ? 64 : 0);
}

/* Whether the last instruction before piece i of a group, breaks aside (they write
 * nothing), wrote a frame cell whose value the group still holds. */
constexpr bool forwards(const int *keys, size_t i) {
  int last = -1;
  for (size_t j = 0; j < i; j++)
    if (keys[j] != OPK_BREAK) last = keys[j];
  // Only the directly preceding write counts: a piece in between, such as STOR_I, might store into
  // the same cell and make the held value stale. For STOR_S_PRI, BREAK, LOAD_S_PRI the answer at i
  // = 2 is true.
  return last == OPK_INC_S || last == OPK_DEC_S || last == OPK_STOR_S_PRI;
}

/* Whether the group's pieces before piece i pushed more cells than they popped, so
 * that a pop at i cannot pass the top of the stack. */
constexpr bool pushed_before(const int *keys, size_t i) {
  int net = 0;
  for (size_t j = 0; j < i; j++) {
    int k = keys[j];
    if (k == OPK_PUSH_PRI || k == OPK_PUSH_C || k == OPK_PUSH_S || k == OPK_PUSH_ADR || k == OPK_PROC) net++;
    if (k == OPK_POP_ALT) net--;
    // STACK moves the top by an arbitrary amount, so what was pushed before it no longer proves
    // that a pop has a cell to take. Counting starts again from zero.
    if (k == OPK_STACK) net = 0;
  }
  return net > 0;
}

/* Slots of an instruction in a group, by its key. */
constexpr int key_slots(int k) {
  constexpr int image[] = {
#define AMX_OPCODE_SLOTS(num, name, mnem, n) (n) + 1,
      AMX_OPCODE_LIST(AMX_OPCODE_SLOTS)
#undef AMX_OPCODE_SLOTS
  };
  // The machine's own keys are answered before the table lookup, since image holds entries just
  // for the opcodes of AMX_OPCODE_LIST. A CONST_JUMP spans four slots although its handler reads
  // one operand.
  if (k == OPK_CONST_JUMP) return 4;
  if (k >= IOP_JUMP_B && k <= IOP_JSGEQ_B) return 2;
  if (k == OPK_CALLP) return 2;
  return image[k];
}

/* Where piece i of a group starts: slots from the group's first. */
constexpr int piece_offset(const int *keys, size_t i) {
  int o = 0;
  // With i equal to the number of pieces this yields the length of the whole group, which is how
  // the end of a group advances ip.
  for (size_t j = 0; j < i; j++) o += key_slots(keys[j]);
  return o;
}

/* What a plain run returns when a native has set a debug hook, or a call is short of
 * stack: the watched run goes on from where it stopped. */
constexpr int kWatchFromHere = -1;

/* The plain run knows neither the branch budget nor the debug hook, which leaves
 * their tests out of every call, return, jump and break; the watched run has both.
 * GCC would otherwise merge the dispatch jumps of all handlers into one and keep
 * PRI and ALT in vector registers, which undoes the threading. */
template <bool Watched>
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-gcse", "no-crossjumping", "no-tree-slp-vectorize")))
#endif
int run(Instance *inst, Regs *rp, bool *halted, const void *const **table_out) {
  // The position of a label is the number the translator uses to look it up, so this order must
  // follow the opcode and IOP numbering. The assertion below compares the count alone and would
  // not notice two swapped entries.
  static const void *const labels[IOP_COUNT] = {
#define AMX_OPCODE_LABEL(num, name, mnem, n) &&L_##name,
      AMX_OPCODE_LIST(AMX_OPCODE_LABEL)
#undef AMX_OPCODE_LABEL
      &&L_JUMP_B, &&L_JZER_B, &&L_JNZ_B, &&L_JEQ_B, &&L_JNEQ_B, &&L_JLESS_B, &&L_JLEQ_B,
      &&L_JGRTR_B, &&L_JGEQ_B, &&L_JSLESS_B, &&L_JSLEQ_B, &&L_JSGRTR_B, &&L_JSGEQ_B,
      &&L_SKIP, &&L_END, &&L_DIVK, &&L_DIVK_MOVE, &&L_DIVK_STOR, &&L_CALLP, &&L_CONST_JUMP,
#define AMX_FUSED_LABEL2(a, b) &&L_F_##a##_X_##b,
#define AMX_FUSED_LABEL3(a, b, c) &&L_F_##a##_X_##b##_X_##c,
#define AMX_FUSED_LABEL4(a, b, c, d) &&L_F_##a##_X_##b##_X_##c##_X_##d,
#define AMX_FUSED_LABEL5(a, b, c, d, e) &&L_F_##a##_X_##b##_X_##c##_X_##d##_X_##e,
#define AMX_FUSED_LABEL6(a, b, c, d, e, f) &&L_F_##a##_X_##b##_X_##c##_X_##d##_X_##e##_X_##f,
#define AMX_FUSED_LABEL7(a, b, c, d, e, f, g) &&L_F_##a##_X_##b##_X_##c##_X_##d##_X_##e##_X_##f##_X_##g,
      AMX_FUSED_LIST(AMX_FUSED_LABEL2, AMX_FUSED_LABEL3, AMX_FUSED_LABEL4, AMX_FUSED_LABEL5,
                     AMX_FUSED_LABEL6, AMX_FUSED_LABEL7)
#undef AMX_FUSED_LABEL2
#undef AMX_FUSED_LABEL3
#undef AMX_FUSED_LABEL4
#undef AMX_FUSED_LABEL5
#undef AMX_FUSED_LABEL6
#undef AMX_FUSED_LABEL7
  };
  static_assert(sizeof labels / sizeof labels[0] == IOP_COUNT);
  // Label addresses exist only inside the function, so handler_table asks for them through this
  // exit. It comes before the first use of inst, which is null in that call.
  if (table_out != nullptr) {
    *table_out = labels;
    return 0;
  }

  AMX *const amx = inst->amx;
  const Program &prog = *inst->prog;
  // Each instance of the template has handlers of its own, so each needs slots filled with its own
  // label addresses. Both streams share one numbering, which lets a cip saved by the plain run be
  // resumed in the watched one.
  const Slot *const code = Watched ? watched_code(prog) : prog.code.data();
  // One mark per code cell, nonzero where an instruction may be entered. Computed jumps and
  // returns consult it so that they cannot land on an operand.
  const uint8_t *const start = prog.start.data();
  const ucell codesize = prog.codesize;
  const ucell ncells = codesize >> 2;
  unsigned char *const mem = inst->mem;
  /* The stack registers are held in 64 bits (never negative: see the invariants), so
   * that stack cells are addressed straight from them. */
  const int64_t stp = prog.memsize - 4;
  const cell hlw = prog.datasize;
  AMX_NATIVE *const natives = inst->natives.data();
  const ucell nnatives = ucell(inst->natives.size());
  // A negative budget means no limit. In the plain run this is constantly false, which removes the
  // counting code.
  const bool limited = Watched && inst->budget >= 0;
  long long budget = limited ? inst->budget : LLONG_MAX;

  // Working copies of the registers. Host code sees them only after they are stored into the AMX
  // record, so a handler that calls out has to publish them first.
  cell pri = rp->pri, alt = rp->alt, frm = rp->frm;
  int64_t stk = rp->stk, hea = rp->hea;
  // A code address counts 4 bytes per cell and the stream has one slot per cell, so address 40 is
  // slot 10.
  const Slot *ip = code + ucell(rp->cip) / 4;
  int err = 0;
  // Hand-over to native_call: the index of the native, and the argument bytes to drop afterwards.
  // With -1 the arguments stay on the stack for the script to remove.
  cell ncall_idx = 0, ncall_pop = -1;
  /* Only host code can set or clear the debug hook: it is read again after every
   * native and every hook call, the only places where host code runs. */
  bool hooked = Watched && amx->debug != nullptr;

// The slot itself holds the handler's address, so dispatch is one load and one indirect jump. ip
// must already point at the next instruction.
#define NEXT goto *ip->op
// Leaves ip where it is, and that position becomes the reported cip. A handler that advances ip
// before failing thus reports the following instruction.
#define FAIL(e)  \
  do {           \
    err = (e);   \
    goto fail;   \
  } while (0)
#define UNLIKELY(x) __builtin_expect(!!(x), 0)
/* Without a limit the count is left alone: kept in a stack slot, its decrement
 * would chain every call, return and backward jump through a store and a load. */
#define SPENT() (limited && --budget < 0)
// Charges one unit, then fails when the count falls below zero. A budget of 3 pays for three
// charged transfers and the fourth ends the run with AMX_ERR_BUDGET.
#define BRANCH() \
  if (UNLIKELY(SPENT())) FAIL(AMX_ERR_BUDGET)
// Gives the unit back before taking the slow path, because that path charges for itself. With a
// budget of 0 the count goes to -1, back to 0, and to -1 again in the slow path, which then
// reports the error.
#define SPEND_OR(SLOW)                    \
  if (UNLIKELY(SPENT())) {                \
    budget++;                             \
    SLOW;                                 \
  }
// Unsigned arithmetic lets one upper bound catch both directions: frame 1000 with offset -4 gives
// 996, while a sum below zero wraps to a huge address that FCHK refuses.
#define FADDR(off) (ucell(frm) + ucell(off))
#define SP(off) (mem + stk + (off))
// An address equal to stp is accepted because the block is stp + 4 bytes long, so a cell read
// there still ends inside it. The gap between heap and stack is not tested for frame accesses.
#define FCHK(a) \
  if (UNLIKELY((a) > ucell(stp))) FAIL(AMX_ERR_MEMACCESS)
// For addresses computed by the script. The second compare covers hea <= a < stk at once: with hea
// = 400 and stk = 1000, a = 500 gives 100 < 600 and fails, a = 396 wraps and passes, and a = 1000
// gives 600 < 600 and passes.
#define ICHK(a)                                                                  \
  if (UNLIKELY((a) >= ucell(stp) || (a) - ucell(hea) < ucell(stk) - ucell(hea))) \
  FAIL(AMX_ERR_MEMACCESS)
// The value is evaluated before stk moves, so an expression that reads memory sees the old stack.
// The test allows stk to meet hea exactly; the 64 spare bytes are demanded by PROC, STACK and
// HEAP, not by a single push.
#define PUSHV(val)                                          \
  do {                                                      \
    cell v_ = (val);                                        \
    if (UNLIKELY(stk - 4 < hea)) FAIL(AMX_ERR_STACKERR);    \
    stk -= 4;                                               \
    st(SP(0), v_);                                          \
  } while (0)
// Refuses to pop at stp, so stk cannot rise past the top, which the unchecked SP(0) reads in the
// swap handlers depend on.
#define POPV(dst)                                        \
  do {                                                   \
    if (UNLIKELY(stk >= stp)) FAIL(AMX_ERR_STACKLOW);    \
    dst = ld(SP(0));                                     \
    stk += 4;                                            \
  } while (0)
/* The code address of a slot: a slot is 8 bytes, an address 4 per cell. */
#define CADDR(p) cell((reinterpret_cast<const char *>(p) - reinterpret_cast<const char *>(code)) >> 1)
// For targets known only at run time. Range and alignment are tested first because start is
// indexed by c / 4; after that an address inside an instruction is reported as AMX_ERR_INVINSTR.
// ip is unchanged on failure.
#define JUMPTO(c)                                                 \
  do {                                                            \
    ucell c_ = ucell(c);                                          \
    if (UNLIKELY(c_ >= codesize || (c_ & 3))) FAIL(AMX_ERR_MEMACCESS); \
    if (UNLIKELY(!start[c_ >> 2])) FAIL(AMX_ERR_INVINSTR);        \
    ip = code + (c_ >> 2);                                        \
  } while (0)
#define OPC(k) cell(ip[k].v)
/* Where the CALLP at ip + o goes on (see IOP_CALLP), and the return address it
 * pushes. */
#define CALLP_BODY(o) (ip[(o) + 1].t)
// A CALLP occupies two slots like a plain CALL, so the address after it is the same one CALL would
// push.
#define CALLP_RET(o) CADDR(ip + (o) + 2)
// Carries no test of its own: the operand is a direct data address that was checked at load.
#define MEMA(k) (mem + ip[k].v)
// For instructions without operands, which take up a single slot.
#define ARITH(expr) \
  expr;             \
  ip += 1;          \
  NEXT

  NEXT;

L_NONE:
  FAIL(AMX_ERR_INVINSTR);
L_LOAD_PRI:
  pri = ld(MEMA(1));
  ip += 2;
  NEXT;
L_LOAD_ALT:
  alt = ld(MEMA(1));
  ip += 2;
  NEXT;
L_LOAD_S_PRI: {
  ucell a = FADDR(ip[1].v);
  FCHK(a);
  pri = ld(mem + a);
  ip += 2;
  NEXT;
}
L_LOAD_S_ALT: {
  ucell a = FADDR(ip[1].v);
  FCHK(a);
  alt = ld(mem + a);
  ip += 2;
  NEXT;
}
// The data cell's own address was checked at load, but the pointer stored in it is whatever the
// script put there, so it has to pass ICHK.
L_LREF_PRI: {
  ucell a = ucell(ld(MEMA(1)));
  ICHK(a);
  pri = ld(mem + a);
  ip += 2;
  NEXT;
}
L_LREF_ALT: {
  ucell a = ucell(ld(MEMA(1)));
  ICHK(a);
  alt = ld(mem + a);
  ip += 2;
  NEXT;
}
// Two different tests in order: the frame cell holding the reference against STP, then the address
// read from it against the gap as well.
L_LREF_S_PRI: {
  ucell a = FADDR(ip[1].v);
  FCHK(a);
  ucell b = ucell(ld(mem + a));
  ICHK(b);
  pri = ld(mem + b);
  ip += 2;
  NEXT;
}
L_LREF_S_ALT: {
  ucell a = FADDR(ip[1].v);
  FCHK(a);
  ucell b = ucell(ld(mem + a));
  ICHK(b);
  alt = ld(mem + b);
  ip += 2;
  NEXT;
}
L_LOAD_I: {
  ucell a = ucell(pri);
  ICHK(a);
  pri = ld(mem + a);
  ip += 1;
  NEXT;
}
// Narrow reads are zero-extended, so a byte of 200 gives 200 and not -56. An operand other than 1,
// 2 or 4 leaves pri as it was.
L_LODB_I: {
  ucell a = ucell(pri);
  ICHK(a);
  // The start address alone decides: at most it is stp - 1, and four bytes from there end at stp +
  // 2, still inside a block of stp + 4 bytes.
  switch (ip[1].v) {
    case 1: pri = mem[a]; break;
    case 2: {
      uint16_t w;
      // Copied bytewise because the address need not be aligned for a 16-bit access.
      std::memcpy(&w, mem + a, 2);
      pri = w;
      break;
    }
    case 4: pri = ld(mem + a); break;
    default: break;
  }
  ip += 2;
  NEXT;
}
L_CONST_PRI:
  pri = OPC(1);
  ip += 2;
  NEXT;
L_CONST_ALT:
  alt = OPC(1);
  ip += 2;
  NEXT;
L_ADDR_PRI:
  // The address is formed without a check; it is tested when something reads or writes through it.
  pri = cell(FADDR(ip[1].v));
  ip += 2;
  NEXT;
L_ADDR_ALT:
  alt = cell(FADDR(ip[1].v));
  ip += 2;
  NEXT;
L_STOR_PRI:
  st(MEMA(1), pri);
  ip += 2;
  NEXT;
L_STOR_ALT:
  st(MEMA(1), alt);
  ip += 2;
  NEXT;
L_STOR_S_PRI: {
  ucell a = FADDR(ip[1].v);
  FCHK(a);
  st(mem + a, pri);
  ip += 2;
  NEXT;
}
L_STOR_S_ALT: {
  ucell a = FADDR(ip[1].v);
  FCHK(a);
  st(mem + a, alt);
  ip += 2;
  NEXT;
}
L_SREF_PRI: {
  ucell a = ucell(ld(MEMA(1)));
  ICHK(a);
  st(mem + a, pri);
  ip += 2;
  NEXT;
}
L_SREF_ALT: {
  ucell a = ucell(ld(MEMA(1)));
  ICHK(a);
  st(mem + a, alt);
  ip += 2;
  NEXT;
}
L_SREF_S_PRI: {
  ucell a = FADDR(ip[1].v);
  FCHK(a);
  ucell b = ucell(ld(mem + a));
  ICHK(b);
  st(mem + b, pri);
  ip += 2;
  NEXT;
}
L_SREF_S_ALT: {
  ucell a = FADDR(ip[1].v);
  FCHK(a);
  ucell b = ucell(ld(mem + a));
  ICHK(b);
  st(mem + b, alt);
  ip += 2;
  NEXT;
}
L_STOR_I: {
  ucell a = ucell(alt);
  ICHK(a);
  st(mem + a, pri);
  ip += 1;
  NEXT;
}
L_STRB_I: {
  ucell a = ucell(alt);
  ICHK(a);
  // Stores the low bytes of pri and leaves the neighbouring bytes alone, so packed characters can
  // be written one at a time. Sizes other than 1, 2 and 4 store nothing.
  switch (ip[1].v) {
    case 1: mem[a] = static_cast<unsigned char>(pri); break;
    case 2: {
      uint16_t w = static_cast<uint16_t>(pri);
      std::memcpy(mem + a, &w, 2);
      break;
    }
    case 4: st(mem + a, pri); break;
    default: break;
  }
  ip += 2;
  NEXT;
}
L_LIDX: {
  // alt is the base and pri the cell index, scaled by 4. The sum wraps, so index -1 addresses alt
  // - 4, and ICHK judges the result.
  ucell a = ucell(alt) + (ucell(pri) << 2);
  ICHK(a);
  pri = ld(mem + a);
  ip += 1;
  NEXT;
}
L_LIDX_B: {
  // The mask keeps the shift count within 0 to 31, as a larger one is undefined in C++.
  ucell a = ucell(alt) + (ucell(pri) << (ip[1].v & 31));
  ICHK(a);
  pri = ld(mem + a);
  ip += 2;
  NEXT;
}
L_IDXADDR:
  ARITH(pri = cell(ucell(alt) + (ucell(pri) << 2)));
L_IDXADDR_B:
  pri = cell(ucell(alt) + (ucell(pri) << (ip[1].v & 31)));
  ip += 2;
  NEXT;
L_ALIGN_PRI:
  pri ^= OPC(1);
  ip += 2;
  NEXT;
L_ALIGN_ALT:
  alt ^= OPC(1);
  ip += 2;
  NEXT;
L_LCTRL:
  switch (ip[1].v) {
    case 0: pri = prog.cod; break;
    case 1: pri = prog.dat; break;
    case 2: pri = cell(hea); break;
    case 3: pri = stp; break;
    case 4: pri = cell(stk); break;
    case 5: pri = frm; break;
    // Yields the address of the instruction after this one, which JUMP_PRI or SCTRL 6 accept as a
    // target.
    case 6: pri = CADDR(ip + 2); break;
    default: break;
  }
  ip += 2;
  NEXT;
L_SCTRL:
  switch (ip[1].v) {
    // The new heap top must be a whole cell address between hlw and stk, or the gap test in ICHK
    // and IBAD would stop meaning anything. A negative value fails the lower bound.
    case 2:
      if (pri & 3) FAIL(AMX_ERR_MEMACCESS);
      if (pri < hlw) FAIL(AMX_ERR_HEAPLOW);
      if (pri > stk) FAIL(AMX_ERR_STACKERR);
      hea = pri;
      break;
    // The mirror of the heap case: stk has to stay aligned and between hea and stp, since the
    // handlers index memory with it directly.
    case 4:
      if (pri & 3) FAIL(AMX_ERR_MEMACCESS);
      if (pri > stp) FAIL(AMX_ERR_STACKLOW);
      if (pri < hea) FAIL(AMX_ERR_STACKERR);
      stk = pri;
      break;
    // Taken without a check because frm is not dereferenced by itself; the address built from it
    // is tested at each frame access or by a group's frame check.
    case 5: frm = pri; break;
    // Writing the code address is a jump, so it is charged and checked like JUMP_PRI, and it must
    // not fall through to ip += 2.
    case 6:
      BRANCH();
      JUMPTO(pri);
      NEXT;
    default: break;
  }
  ip += 2;
  NEXT;
L_MOVE_PRI:
  ARITH(pri = alt);
L_MOVE_ALT:
  ARITH(alt = pri);
L_XCHG: {
  cell t = pri;
  pri = alt;
  alt = t;
  ip += 1;
  NEXT;
}
L_PUSH_PRI:
  PUSHV(pri);
  ip += 1;
  NEXT;
L_PUSH_ALT:
  PUSHV(alt);
  ip += 1;
  NEXT;
L_PUSH_R:
  // A count of zero or less pushes nothing. Every push has its own check, so a failure part way
  // leaves the earlier cells on the stack.
  for (cell k = 0, n = OPC(1); k < n; k++) PUSHV(pri);
  ip += 2;
  NEXT;
L_PUSH_C:
  PUSHV(OPC(1));
  ip += 2;
  NEXT;
L_PUSH:
  PUSHV(ld(MEMA(1)));
  ip += 2;
  NEXT;
L_PUSH_S: {
  ucell a = FADDR(ip[1].v);
  // Checked before the push so that a bad frame address leaves the stack untouched.
  FCHK(a);
  PUSHV(ld(mem + a));
  ip += 2;
  NEXT;
}
L_POP_PRI:
  POPV(pri);
  ip += 1;
  NEXT;
L_POP_ALT:
  POPV(alt);
  ip += 1;
  NEXT;
// A negative operand reserves cells and a positive one releases them. The sum is formed in 64 bits
// and must leave 64 bytes above the heap and stay at or below stp. alt receives the old stk, not
// the new one.
L_STACK: {
  int64_t ns = int64_t(stk) + ip[1].v;
  if (ns < int64_t(hea) + 64) FAIL(AMX_ERR_STACKERR);
  if (ns > stp) FAIL(AMX_ERR_STACKLOW);
  alt = cell(stk);
  stk = ns;
  ip += 2;
  NEXT;
}
// A positive operand allocates, and alt then holds the start of the new block: with hea = 400 and
// an operand of 16, alt = 400 and hea = 416. Releasing below hlw is refused because the script's
// data lies there.
L_HEAP: {
  int64_t nh = int64_t(hea) + ip[1].v;
  if (nh + 64 > stk) FAIL(AMX_ERR_STACKERR);
  if (nh < hlw) FAIL(AMX_ERR_HEAPLOW);
  alt = cell(hea);
  hea = nh;
  ip += 2;
  NEXT;
}
L_PROC:
  PUSHV(frm);
  // The frame register points at the cell holding the caller's frame, so the return address is at
  // frm + 4 and the argument byte count at frm + 8.
  frm = cell(stk);
  // The spare room is measured after the push. A CALLP does the same test ahead of its two pushes,
  // hence its 72 bytes: 64 + 8.
  if (UNLIKELY(stk - hea < 64)) FAIL(AMX_ERR_STACKERR);
  ip += 1;
  NEXT;
// Takes back the frame and the return address but leaves the argument cells, unlike RETN, which
// also drops the arguments and their count.
L_RET: {
  cell f, c;
  POPV(f);
  POPV(c);
  frm = f;
  BRANCH();
  JUMPTO(c);
  NEXT;
}
L_RETN: {
  /* The frame, the return address and the argument bytes in one go; anything odd
   * takes the checks one by one below, which find the exact fault. */
  int64_t room = stp - 12 - stk; /* bytes above the three cells */
  // A negative room means that the three cells to be read do not lie below stp. The reads that
  // follow depend on this test.
  if (UNLIKELY(room < 0)) goto retn_checked;
  cell f = ld(SP(0)), c = ld(SP(4));
  ucell n = ucell(ld(SP(8)));
  /* n >= 0, a multiple of 4 and within the stack: rotated right by two, n is below
   * 2^29 exactly then, and a fault sets one of the top three bits. */
  if (UNLIKELY(std::rotr(n, 2) > (ucell(room) >> 2))) goto retn_checked;
  /* the same for the return address; rotated, an aligned one is its cell index */
  ucell k = std::rotr(ucell(c), 2);
  // An unaligned return address has a top bit set after the rotation and so exceeds ncells:
  // address 40 becomes index 10, address 42 becomes 0x8000000A. The range test must precede the
  // look at start.
  if (UNLIKELY(k >= ncells || !start[k])) goto retn_checked;
  SPEND_OR(goto retn_checked);
  // Drops the frame, return address and count cells plus n argument bytes. With n = 8 the stack
  // rises by 20.
  stk += 12 + int64_t(n);
  frm = f;
  /* from the address itself, which the rotation would hold up */
  ip = reinterpret_cast<const Slot *>(reinterpret_cast<const char *>(code) + size_t(ucell(c)) * 2);
  NEXT;
}
// Starts over from an unchanged machine, since the fast path tests everything before it writes a
// register. Here the registers are changed step by step, so a fault leaves the state reached at
// that step.
retn_checked: {
  cell f, c;
  POPV(f);
  POPV(c);
  cell n = ld(SP(0));
  // Skips the count cell and n bytes of arguments. n may be negative here, which is why the result
  // is compared with the heap as well as with stp.
  int64_t ns = int64_t(stk) + 4 + n;
  if (UNLIKELY((n & 3) || ns > stp)) FAIL(AMX_ERR_STACKLOW);
  if (UNLIKELY(ns < hea)) FAIL(AMX_ERR_STACKERR);
  stk = ns;
  frm = f;
  BRANCH();
  JUMPTO(c);
  NEXT;
}
L_CALL:
  // The return address is pushed before the budget is charged, so a run stopped by the budget has
  // the cell on its stack. The target was turned into a slot pointer at load and needs no check.
  PUSHV(CADDR(ip + 2));
  BRANCH();
  ip = ip[1].t;
  NEXT;
L_CALLP:
  /* CALL, then the PROC at the target: both stack checks in one. Short of room, the
   * two run one by one, in the watched run, which enters the body at the PROC's end. */
  if (UNLIKELY(stk - hea < 72 || (limited && budget <= 0))) {
    // Nothing has changed yet and ip still points at the call, so the watched run repeats it from
    // the beginning.
    if (!Watched) goto watch;
    PUSHV(CALLP_RET(0));
    BRANCH();
    // The body begins right after the one-slot PROC, so one slot back is the PROC itself. It
    // pushes the frame and makes its own room test, which gives the same fault as an unfused call.
    ip = CALLP_BODY(0) - 1;
    NEXT;
  }
  if (limited) budget--;
  // Written below stk before it moves: return address at the higher cell, old frame beneath it.
  // RETN reads them back as SP(4) and SP(0).
  st(SP(-4), CALLP_RET(0));
  st(SP(-8), frm);
  stk -= 8;
  frm = cell(stk);
  ip = CALLP_BODY(0);
  NEXT;
L_CONST_JUMP:
  // One operand slot carries both halves: the low 32 bits are the constant for pri, the high 32
  // bits the slot number of the target. With 7 below and 25 above, pri becomes 7 and ip slot 25.
  // No budget is charged.
  pri = cell(ip[1].v);
  ip = code + (uint64_t(ip[1].v) >> 32);
  NEXT;
L_CALL_PRI:
  // This instruction has no operand, so the return address is one slot on, where CALL uses two.
  PUSHV(CADDR(ip + 1));
  BRANCH();
  JUMPTO(pri);
  NEXT;
L_JUMP:
  ip = ip[1].t;
  NEXT;
// The charged form of JUMP. A loop has to transfer control backwards somewhere, so charging such
// jumps, calls and returns is enough to bound a run without counting instructions.
L_JUMP_B:
  BRANCH();
  ip = ip[1].t;
  NEXT;
L_JREL: /* translated into JUMP at load */
  FAIL(AMX_ERR_INVINSTR);

// Makes two handlers from one condition. The _B form pays the budget only when the jump is taken;
// a condition that falls through costs nothing.
#define JCOND(NAME, cond)  \
  L_##NAME:                \
  if (cond)                \
    ip = ip[1].t;          \
  else                     \
    ip += 2;               \
  NEXT;                    \
  L_##NAME##_B:            \
  if (cond) {              \
    BRANCH();              \
    ip = ip[1].t;          \
  } else {                 \
    ip += 2;               \
  }                        \
  NEXT;
  JCOND(JZER, pri == 0)
  JCOND(JNZ, pri != 0)
  JCOND(JEQ, pri == alt)
  JCOND(JNEQ, pri != alt)
  JCOND(JLESS, ucell(pri) < ucell(alt))
  JCOND(JLEQ, ucell(pri) <= ucell(alt))
  JCOND(JGRTR, ucell(pri) > ucell(alt))
  JCOND(JGEQ, ucell(pri) >= ucell(alt))
  JCOND(JSLESS, pri < alt)
  JCOND(JSLEQ, pri <= alt)
  JCOND(JSGRTR, pri > alt)
  JCOND(JSGEQ, pri >= alt)
#undef JCOND

L_SHL:
  // Arithmetic goes through ucell so that overflow and shifts of negative cells wrap instead of
  // being undefined.
  ARITH(pri = cell(ucell(pri) << (alt & 31)));
L_SHR:
  ARITH(pri = cell(ucell(pri) >> (alt & 31)));
L_SSHR:
  ARITH(pri = pri >> (alt & 31));
L_SHL_C_PRI:
  pri = cell(ucell(pri) << (ip[1].v & 31));
  ip += 2;
  NEXT;
L_SHL_C_ALT:
  alt = cell(ucell(alt) << (ip[1].v & 31));
  ip += 2;
  NEXT;
L_SHR_C_PRI:
  pri = cell(ucell(pri) >> (ip[1].v & 31));
  ip += 2;
  NEXT;
L_SHR_C_ALT:
  alt = cell(ucell(alt) >> (ip[1].v & 31));
  ip += 2;
  NEXT;
L_SMUL:
  ARITH(pri = cell(ucell(pri) * ucell(alt)));
// Leaves the floored quotient in pri and the remainder, which takes the divisor's sign, in alt.
// For pri = -7 and alt = 2 that is -4 and 1. Zero is refused first, since floordiv does not test
// for it.
L_SDIV: {
  if (UNLIKELY(alt == 0)) FAIL(AMX_ERR_DIVIDE);
  cell q, r;
  floordiv(pri, alt, q, r);
  pri = q;
  alt = r;
  ip += 1;
  NEXT;
}
// The operands change places, alt divided by pri, but the results go to the same registers as for
// SDIV.
L_SDIV_ALT: {
  if (UNLIKELY(pri == 0)) FAIL(AMX_ERR_DIVIDE);
  cell q, r;
  floordiv(alt, pri, q, r);
  pri = q;
  alt = r;
  ip += 1;
  NEXT;
}
L_UMUL:
  ARITH(pri = cell(ucell(pri) * ucell(alt)));
L_UDIV: {
  if (UNLIKELY(alt == 0)) FAIL(AMX_ERR_DIVIDE);
  ucell q = ucell(pri) / ucell(alt), r = ucell(pri) % ucell(alt);
  pri = cell(q);
  alt = cell(r);
  ip += 1;
  NEXT;
}
L_UDIV_ALT: {
  if (UNLIKELY(pri == 0)) FAIL(AMX_ERR_DIVIDE);
  ucell q = ucell(alt) / ucell(pri), r = ucell(alt) % ucell(pri);
  pri = cell(q);
  alt = cell(r);
  ip += 1;
  NEXT;
}
L_ADD:
  ARITH(pri = cell(ucell(pri) + ucell(alt)));
L_SUB:
  ARITH(pri = cell(ucell(pri) - ucell(alt)));
L_SUB_ALT:
  ARITH(pri = cell(ucell(alt) - ucell(pri)));
L_AND:
  ARITH(pri &= alt);
L_OR:
  ARITH(pri |= alt);
L_XOR:
  ARITH(pri ^= alt);
L_NOT:
  ARITH(pri = pri == 0);
L_NEG:
  ARITH(pri = cell(0u - ucell(pri)));
L_INVERT:
  ARITH(pri = ~pri);
L_ADD_C:
  pri = cell(ucell(pri) + ucell(ip[1].v));
  ip += 2;
  NEXT;
L_SMUL_C:
  pri = cell(ucell(pri) * ucell(ip[1].v));
  ip += 2;
  NEXT;
L_ZERO_PRI:
  ARITH(pri = 0);
L_ZERO_ALT:
  ARITH(alt = 0);
L_ZERO:
  st(MEMA(1), 0);
  ip += 2;
  NEXT;
L_ZERO_S: {
  ucell a = FADDR(ip[1].v);
  FCHK(a);
  st(mem + a, 0);
  ip += 2;
  NEXT;
}
L_SIGN_PRI:
  // Takes the low byte as signed and widens it: 0xFF becomes -1, 0x7F stays 127, and higher bits
  // are dropped.
  ARITH(pri = static_cast<int8_t>(static_cast<uint8_t>(pri)));
L_SIGN_ALT:
  ARITH(alt = static_cast<int8_t>(static_cast<uint8_t>(alt)));
L_EQ:
  ARITH(pri = pri == alt);
L_NEQ:
  ARITH(pri = pri != alt);
L_LESS:
  ARITH(pri = ucell(pri) < ucell(alt));
L_LEQ:
  ARITH(pri = ucell(pri) <= ucell(alt));
L_GRTR:
  ARITH(pri = ucell(pri) > ucell(alt));
L_GEQ:
  ARITH(pri = ucell(pri) >= ucell(alt));
L_SLESS:
  ARITH(pri = pri < alt);
L_SLEQ:
  ARITH(pri = pri <= alt);
L_SGRTR:
  ARITH(pri = pri > alt);
L_SGEQ:
  ARITH(pri = pri >= alt);
L_EQ_C_PRI:
  pri = pri == OPC(1);
  ip += 2;
  NEXT;
L_EQ_C_ALT:
  // The comparison reads alt, yet the answer goes to pri and alt is kept.
  pri = alt == OPC(1);
  ip += 2;
  NEXT;
L_INC_PRI:
  ARITH(pri = cell(ucell(pri) + 1));
L_INC_ALT:
  ARITH(alt = cell(ucell(alt) + 1));
L_INC:
  st(MEMA(1), cell(ucell(ld(MEMA(1))) + 1));
  ip += 2;
  NEXT;
L_INC_S: {
  ucell a = FADDR(ip[1].v);
  FCHK(a);
  st(mem + a, cell(ucell(ld(mem + a)) + 1));
  ip += 2;
  NEXT;
}
L_INC_I: {
  ucell a = ucell(pri);
  ICHK(a);
  st(mem + a, cell(ucell(ld(mem + a)) + 1));
  ip += 1;
  NEXT;
}
L_DEC_PRI:
  ARITH(pri = cell(ucell(pri) - 1));
L_DEC_ALT:
  ARITH(alt = cell(ucell(alt) - 1));
L_DEC:
  st(MEMA(1), cell(ucell(ld(MEMA(1))) - 1));
  ip += 2;
  NEXT;
L_DEC_S: {
  ucell a = FADDR(ip[1].v);
  FCHK(a);
  st(mem + a, cell(ucell(ld(mem + a)) - 1));
  ip += 2;
  NEXT;
}
L_DEC_I: {
  ucell a = ucell(pri);
  ICHK(a);
  st(mem + a, cell(ucell(ld(mem + a)) - 1));
  ip += 1;
  NEXT;
}
L_MOVS: {
  ucell n = ucell(ip[1].v);
  // block_ok requires a nonzero length, so an empty move does nothing and accepts any addresses.
  if (n != 0) {
    if (!block_ok(ucell(pri), n, hea, stk, stp) || !block_ok(ucell(alt), n, hea, stk, stp))
      FAIL(AMX_ERR_MEMACCESS);
    // pri is the source and alt the destination. The two ranges may overlap, which memcpy would
    // not permit.
    std::memmove(mem + ucell(alt), mem + ucell(pri), n);
  }
  ip += 2;
  NEXT;
}
L_CMPS: {
  ucell n = ucell(ip[1].v);
  int c = 0;
  if (n != 0) {
    if (!block_ok(ucell(pri), n, hea, stk, stp) || !block_ok(ucell(alt), n, hea, stk, stp))
      FAIL(AMX_ERR_MEMACCESS);
    c = std::memcmp(mem + ucell(alt), mem + ucell(pri), n);
  }
  // memcmp promises just a sign, so the result is reduced to -1, 0 or 1. It is 1 when the bytes at
  // alt are the greater; an empty comparison gives 0.
  pri = (c > 0) - (c < 0);
  ip += 2;
  NEXT;
}
L_FILL: {
  ucell n = ucell(ip[1].v);
  if (n != 0) {
    if (!block_ok(ucell(alt), n, hea, stk, stp)) FAIL(AMX_ERR_MEMACCESS);
    // Whole cells are written: with n = 10 the mask leaves 8, so two cells are filled, although
    // the check covered all ten bytes.
    unsigned char *p = mem + ucell(alt), *e = p + (n & ~ucell(3));
    if (pri == 0)
      std::memset(p, 0, size_t(e - p));
    else
      for (; p < e; p += 4) st(p, pri);
  }
  ip += 2;
  NEXT;
}
L_HALT:
  // The operand is the code amx_Exec returns. Setting halted tells the caller that pri is a
  // result, so this goes straight to out; the fail label would clear the flag.
  err = OPC(1);
  ip += 2;
  *halted = true;
  goto out;
L_BOUNDS:
  // The unsigned compare also catches negative indices, as -1 becomes 0xFFFFFFFF. The limit itself
  // is allowed: with an operand of 9, indices 0 to 9 pass.
  if (UNLIKELY(ucell(pri) > ucell(ip[1].v))) {
    ip += 2;
    FAIL(AMX_ERR_BOUNDS);
  }
  ip += 2;
  NEXT;
L_SYSREQ_PRI:
  // The index comes from a register and cannot be checked at load, so native_call compares it with
  // the number of natives.
  ncall_idx = pri;
  ncall_pop = -1;
  ip += 1;
  goto native_call;
L_SYSREQ_C:
  ncall_idx = OPC(1);
  ncall_pop = -1;
  ip += 2;
  goto native_call;
L_SYSREQ_N:
  ncall_idx = OPC(1);
  ncall_pop = OPC(2);
  // The byte count is pushed by the instruction itself, because a native expects it in the cell
  // before its arguments. The same number tells native_call how much to drop after the call.
  PUSHV(ncall_pop);
  ip += 3;
  goto native_call;
L_FILE:
L_LINE:
L_SYMBOL:
L_SRANGE:
L_SYMTAG:
L_CASETBL:
L_SYSREQ_D:
L_SYSREQ_ND:
  // These opcodes have no executable form here; reaching one stops the run.
  FAIL(AMX_ERR_INVINSTR);
L_SKIP:
  ip = ip[1].t;
  NEXT;
L_END:
  // Reached by running off the end of the code, so straight-line execution stops with an error
  // instead of reading past the last slot.
  FAIL(AMX_ERR_MEMACCESS);
L_JUMP_PRI:
  BRANCH();
  JUMPTO(pri);
  NEXT;
L_SWITCH: {
  // The table has the case count in t[1], the default target in t[2], then pairs of value and
  // target: case k = 1 is t[5] and t[6]. The first match wins, and with no cases or no match dest
  // stays at the default.
  const Slot *t = ip[1].t;
  const Slot *dest = t[2].t;
  for (intptr_t k = 0, n = t[1].v; k < n; k++) {
    if (t[3 + 2 * k].v == pri) {
      dest = t[4 + 2 * k].t;
      break;
    }
  }
  BRANCH();
  ip = dest;
  NEXT;
}
L_SWAP_PRI: {
  // No check is needed: stk is at most stp, and the block still has one cell there.
  cell v = ld(SP(0));
  st(SP(0), pri);
  pri = v;
  ip += 1;
  NEXT;
}
L_SWAP_ALT: {
  cell v = ld(SP(0));
  st(SP(0), alt);
  alt = v;
  ip += 1;
  NEXT;
}
L_PUSH_ADR:
  PUSHV(cell(FADDR(ip[1].v)));
  ip += 2;
  NEXT;
L_NOP:
  ip += 1;
  NEXT;
L_BREAK:
  // Advanced before the hook so that the cip it sees, and the one saved if it sleeps, lies after
  // the break. Resuming does not stop at the same place again.
  ip += 1;
  if (UNLIKELY(hooked) && amx->debug != nullptr) {
    amx->cip = CADDR(ip);
    amx->frm = frm;
    amx->stk = cell(stk);
    amx->hea = cell(hea);
    amx->pri = pri;
    amx->alt = alt;
    // The hook may read or set the budget, or start a nested run that spends it, so the count is
    // handed over before and taken back after.
    if (limited) inst->budget = budget;
    int e = amx->debug(amx);
    if (limited) budget = inst->budget;
    hooked = Watched && amx->debug != nullptr;
    // A sleep is no fault: it leaves through out with the registers as they are, so the run can be
    // continued. Register values the hook writes into the record are not read back.
    if (e == AMX_ERR_SLEEP) {
      err = e;
      goto out;
    }
    if (e != AMX_ERR_NONE) FAIL(e);
  }
  NEXT;

// Operands are pushed in order, the last one ending on top. Each push is checked separately, so
// the cells pushed before a failure remain.
#define PUSHN_C(n)                                       \
  for (int k = 1; k <= n; k++) PUSHV(OPC(k));            \
  ip += n + 1;                                           \
  NEXT;
#define PUSHN(n)                                         \
  for (int k = 1; k <= n; k++) PUSHV(ld(MEMA(k)));       \
  ip += n + 1;                                           \
  NEXT;
#define PUSHN_S(n)                                       \
  for (int k = 1; k <= n; k++) {                         \
    ucell a = FADDR(ip[k].v);                            \
    FCHK(a);                                             \
    PUSHV(ld(mem + a));                                  \
  }                                                      \
  ip += n + 1;                                           \
  NEXT;
#define PUSHN_ADR(n)                                     \
  for (int k = 1; k <= n; k++) PUSHV(cell(FADDR(ip[k].v))); \
  ip += n + 1;                                           \
  NEXT;
L_PUSH2_C:
  PUSHN_C(2)
L_PUSH2:
  PUSHN(2)
L_PUSH2_S:
  PUSHN_S(2)
L_PUSH2_ADR:
  PUSHN_ADR(2)
L_PUSH3_C:
  PUSHN_C(3)
L_PUSH3:
  PUSHN(3)
L_PUSH3_S:
  PUSHN_S(3)
L_PUSH3_ADR:
  PUSHN_ADR(3)
L_PUSH4_C:
  PUSHN_C(4)
L_PUSH4:
  PUSHN(4)
L_PUSH4_S:
  PUSHN_S(4)
L_PUSH4_ADR:
  PUSHN_ADR(4)
L_PUSH5_C:
  PUSHN_C(5)
L_PUSH5:
  PUSHN(5)
L_PUSH5_S:
  PUSHN_S(5)
L_PUSH5_ADR:
  PUSHN_ADR(5)
L_LOAD_BOTH:
  pri = ld(MEMA(1));
  alt = ld(MEMA(2));
  ip += 3;
  NEXT;
L_LOAD_S_BOTH: {
  ucell a = FADDR(ip[1].v), b = FADDR(ip[2].v);
  // Both addresses are tested before either register changes, so a fault leaves pri and alt as
  // they were.
  FCHK(a);
  FCHK(b);
  pri = ld(mem + a);
  alt = ld(mem + b);
  ip += 3;
  NEXT;
}
L_CONST:
  st(MEMA(1), OPC(2));
  ip += 3;
  NEXT;
L_CONST_S: {
  ucell a = FADDR(ip[1].v);
  FCHK(a);
  st(mem + a, OPC(2));
  ip += 3;
  NEXT;
}

  /* ---- fused groups ----
   * C_<op>(o, BAIL) runs the instruction that starts o slots into the group, its
   * operands at ip[o + 1]; every check comes before any change, and a failed one runs
   * BAIL, which hands over to the unfused handler at that slot. The jumps, calls and
   * returns end the group and dispatch themselves. */
#define FOP(o) ip[(o) + 1].v
// The frame address for the piece at slot offset o, wrapping just as FADDR does.
#define FA(o) (ucell(frm) + ucell(FOP(o)))
/* ranged_: the group checked the frame pointer for this stretch (see frame_access). */
#define FBAD(a) (!ranged_ && UNLIKELY((a) > ucell(stp)))
// Refuses the same addresses as ICHK, split into separate branches: an address in the data area is
// settled by the compares with stp and hea, without looking at stk.
#define IBAD(a) (UNLIKELY((a) >= ucell(stp)) || ((a) >= ucell(hea) && UNLIKELY((a) < ucell(stk))))
/* room_: the group checked the room for this push at its start (group_pushes). */
#define C_PUSHV(v, BAIL)                              \
  {                                                   \
    cell v_ = (v);                                    \
    if (!room_ && UNLIKELY(stk - 4 < hea)) BAIL;      \
    stk -= 4;                                         \
    st(SP(0), v_);                                    \
  }
// With a hook set, the unfused BREAK has to run, as it publishes the registers and makes the call.
// In the plain run the test is constantly false.
#define C_BREAK(o, BAIL) \
  if (UNLIKELY(hooked)) BAIL;
#define C_LOAD_PRI(o, BAIL) pri = ld(mem + FOP(o));
/* Right after a frame cell was written in the same group (fwd_, see forwards), a read
 * of that cell takes the value from the register instead of waiting for the store. */
#define C_LOAD_S_INTO(reg, o, BAIL)          \
  {                                          \
    ucell a_ = FA(o);                        \
    if (FBAD(a_)) BAIL;                      \
    if (fwd_ && a_ == fwd_a_)                \
      reg = fwd_v_;                          \
    else                                     \
      reg = ld(mem + a_);                    \
  }
#define C_LOAD_S_PRI(o, BAIL) C_LOAD_S_INTO(pri, o, BAIL)
#define C_LOAD_S_ALT(o, BAIL) C_LOAD_S_INTO(alt, o, BAIL)
#define C_LREF_S_PRI(o, BAIL)        \
  {                                  \
    ucell a_ = FA(o);                \
    if (FBAD(a_)) BAIL;              \
    ucell b_ = ucell(ld(mem + a_));  \
    if (IBAD(b_)) BAIL;              \
    pri = ld(mem + b_);              \
  }
// Besides storing, it remembers the address and value for a read that follows directly. The
// address is needed because the next piece may name another cell.
#define C_STOR_S_PRI(o, BAIL)     \
  {                               \
    ucell a_ = FA(o);             \
    if (FBAD(a_)) BAIL;           \
    st(mem + a_, pri);            \
    fwd_a_ = a_;                  \
    fwd_v_ = pri;                 \
  }
#define C_SREF_S_PRI(o, BAIL)                        \
  {                                                  \
    ucell a_ = FA(o);                                \
    if (FBAD(a_)) BAIL;                              \
    ucell b_ = ucell(ld(mem + a_));                  \
    if (IBAD(b_)) BAIL;                              \
    st(mem + b_, pri);                               \
  }
// The new value is kept in fwd_v_ as well, so INC_S followed by a load of the same cell needs no
// second memory read.
#define C_INC_S(o, BAIL)                            \
  {                                                 \
    ucell a_ = FA(o);                               \
    if (FBAD(a_)) BAIL;                             \
    fwd_a_ = a_;                                    \
    fwd_v_ = cell(ucell(ld(mem + a_)) + 1);         \
    st(mem + a_, fwd_v_);                           \
  }
#define C_DEC_S(o, BAIL)                            \
  {                                                 \
    ucell a_ = FA(o);                               \
    if (FBAD(a_)) BAIL;                             \
    fwd_a_ = a_;                                    \
    fwd_v_ = cell(ucell(ld(mem + a_)) - 1);         \
    st(mem + a_, fwd_v_);                           \
  }
#define C_STOR_I(o, BAIL)     \
  {                           \
    ucell a_ = ucell(alt);    \
    if (IBAD(a_)) BAIL;       \
    st(mem + a_, pri);        \
  }
#define C_LOAD_I(o, BAIL)     \
  {                           \
    ucell a_ = ucell(pri);    \
    if (IBAD(a_)) BAIL;       \
    pri = ld(mem + a_);       \
  }
#define C_LIDX(o, BAIL)                             \
  {                                                 \
    ucell a_ = ucell(alt) + (ucell(pri) << 2);      \
    if (IBAD(a_)) BAIL;                             \
    pri = ld(mem + a_);                             \
  }
#define C_STRB_I(o, BAIL)                                \
  {                                                      \
    ucell a_ = ucell(alt);                               \
    if (IBAD(a_)) BAIL;                                  \
    /* bytes first: packed texts */                      \
    if (__builtin_expect(FOP(o) == 1, 1)) {              \
      mem[a_] = static_cast<unsigned char>(pri);         \
    } else if (FOP(o) == 4) {                            \
      st(mem + a_, pri);                                 \
    } else if (FOP(o) == 2) {                            \
      uint16_t w_ = static_cast<uint16_t>(pri);          \
      std::memcpy(mem + a_, &w_, 2);                     \
    }                                                    \
  }
#define C_LODB_I(o, BAIL)                                \
  {                                                      \
    ucell a_ = ucell(pri);                               \
    if (IBAD(a_)) BAIL;                                  \
    if (__builtin_expect(FOP(o) == 1, 1)) {              \
      pri = mem[a_];                                     \
    } else if (FOP(o) == 4) {                            \
      pri = ld(mem + a_);                                \
    } else if (FOP(o) == 2) {                            \
      uint16_t w_;                                       \
      std::memcpy(&w_, mem + a_, 2);                     \
      pri = w_;                                          \
    }                                                    \
  }
#define C_SLESS(o, BAIL) pri = pri < alt;
#define C_SLEQ(o, BAIL) pri = pri <= alt;
#define C_SHL_C_PRI(o, BAIL) pri = cell(ucell(pri) << (FOP(o) & 31));
#define C_CONST_PRI(o, BAIL) pri = cell(FOP(o));
#define C_CONST_ALT(o, BAIL) alt = cell(FOP(o));
#define C_ADDR_PRI(o, BAIL) pri = cell(FA(o));
#define C_ADDR_ALT(o, BAIL) alt = cell(FA(o));
#define C_IDXADDR(o, BAIL) pri = cell(ucell(alt) + (ucell(pri) << 2));
#define C_MOVE_PRI(o, BAIL) pri = alt;
#define C_MOVE_ALT(o, BAIL) alt = pri;
#define C_XCHG(o, BAIL) \
  {                     \
    cell t_ = pri;      \
    pri = alt;          \
    alt = t_;           \
  }
#define C_ZERO_PRI(o, BAIL) pri = 0;
#define C_ADD(o, BAIL) pri = cell(ucell(pri) + ucell(alt));
#define C_SUB(o, BAIL) pri = cell(ucell(pri) - ucell(alt));
#define C_SUB_ALT(o, BAIL) pri = cell(ucell(alt) - ucell(pri));
#define C_SMUL(o, BAIL) pri = cell(ucell(pri) * ucell(alt));
#define C_AND(o, BAIL) pri &= alt;
#define C_OR(o, BAIL) pri |= alt;
#define C_XOR(o, BAIL) pri ^= alt;
#define C_SHR(o, BAIL) pri = cell(ucell(pri) >> (alt & 31));
#define C_SSHR(o, BAIL) pri = pri >> (alt & 31);
#define C_ADD_C(o, BAIL) pri = cell(ucell(pri) + ucell(FOP(o)));
#define C_SMUL_C(o, BAIL) pri = cell(ucell(pri) * ucell(FOP(o)));
#define C_ALIGN_PRI(o, BAIL) pri ^= cell(FOP(o));
// The limit violation is reported by the unfused handler, which sets both the error and the cip
// that belongs to it.
#define C_BOUNDS(o, BAIL) \
  if (UNLIKELY(ucell(pri) > ucell(FOP(o)))) BAIL;
#define C_SDIV_ALT(o, BAIL)         \
  {                                 \
    if (UNLIKELY(pri == 0)) BAIL;   \
    cell q_, r_;                    \
    floordiv(alt, pri, q_, r_);     \
    pri = q_;                       \
    alt = r_;                       \
  }
#define C_PUSH_PRI(o, BAIL) C_PUSHV(pri, BAIL)
#define C_PUSH_C(o, BAIL) C_PUSHV(cell(FOP(o)), BAIL)
#define C_PUSH_ADR(o, BAIL) C_PUSHV(cell(FA(o)), BAIL)
// The frame check stands ahead of the push, and C_PUSHV tests its room before moving stk, so
// bailing out at either point allows the whole piece to be repeated.
#define C_PUSH_S(o, BAIL)          \
  {                                \
    ucell s_ = FA(o);              \
    if (FBAD(s_)) BAIL;            \
    C_PUSHV(ld(mem + s_), BAIL)    \
  }
// pushed_ is known at compile time; where the group itself has pushed a cell that is still there,
// the underflow test disappears.
#define C_POP_ALT(o, BAIL)                        \
  {                                               \
    if (!pushed_ && UNLIKELY(stk >= stp)) BAIL;   \
    alt = ld(SP(0));                              \
    stk += 4;                                     \
  }
// Both limits are folded into one exit, and the unfused STACK decides which error applies.
#define C_STACK(o, BAIL)                                           \
  {                                                                \
    int64_t ns_ = int64_t(stk) + FOP(o);                           \
    if (UNLIKELY(ns_ < int64_t(hea) + 64 || ns_ > stp)) BAIL;      \
    alt = cell(stk);                                               \
    stk = ns_;                                                     \
  }
// The test is made before the push, hence stk - 4: it refuses exactly the cases the unfused PROC
// refuses after pushing.
#define C_PROC(o, BAIL)                        \
  {                                            \
    if (!room_ && UNLIKELY(stk - 4 - hea < 64)) BAIL; \
    stk -= 4;                                  \
    st(SP(0), frm);                            \
    frm = cell(stk);                           \
  }
#define C_JUMP(o, BAIL) \
  ip = ip[(o) + 1].t;   \
  NEXT;
// The unit is not given back on this exit. The unfused jump charges again, the count stays below
// zero and the error follows; run stores 0 in the instance in that case.
#define C_JUMP_B(o, BAIL)                   \
  if (UNLIKELY(SPENT())) BAIL;                 \
  ip = ip[(o) + 1].t;                       \
  NEXT;
/* Taken, a conditional jump leaves the group; not taken, the group goes on. */
#define C_JCOND(o, BAIL, cond, back)                     \
  if (cond) {                                            \
    if ((back) && UNLIKELY(SPENT())) BAIL;          \
    ip = ip[(o) + 1].t;                                  \
    NEXT;                                                \
  }
#define C_JZER(o, BAIL) C_JCOND(o, BAIL, pri == 0, false)
#define C_JNZ(o, BAIL) C_JCOND(o, BAIL, pri != 0, false)
#define C_JEQ(o, BAIL) C_JCOND(o, BAIL, pri == alt, false)
#define C_JNEQ(o, BAIL) C_JCOND(o, BAIL, pri != alt, false)
#define C_CONST_JUMP(o, BAIL)                 \
  pri = cell(FOP(o));                         \
  ip = code + (uint64_t(FOP(o)) >> 32);       \
  NEXT;
#define C_JSLESS(o, BAIL) C_JCOND(o, BAIL, pri < alt, false)
#define C_JSLEQ(o, BAIL) C_JCOND(o, BAIL, pri <= alt, false)
#define C_JSGRTR(o, BAIL) C_JCOND(o, BAIL, pri > alt, false)
#define C_JSGEQ(o, BAIL) C_JCOND(o, BAIL, pri >= alt, false)
// Room comes before budget, the order in which the unfused CALL meets them, so a call that fails
// both reports the stack error.
#define C_CALL(o, BAIL)                             \
  if (UNLIKELY(stk - 4 < hea)) BAIL;                \
  if (UNLIKELY(SPENT())) BAIL;                 \
  stk -= 4;                                         \
  st(SP(0), CADDR(ip + (o) + 2));                   \
  ip = ip[(o) + 1].t;                               \
  NEXT;
// With room_ set, the group's opening check has already included the 8 bytes pushed here and the
// 64 spare ones. Otherwise a shortage goes to the unfused CALLP, which knows how to switch runs.
#define C_CALLP(o, BAIL)                            \
  if (!room_ && UNLIKELY(stk - hea < 72)) BAIL;     \
  if (UNLIKELY(SPENT())) {                     \
    budget++;                                       \
    BAIL;                                           \
  }                                                 \
  st(SP(-4), CALLP_RET(o));                         \
  st(SP(-8), frm);                                  \
  stk -= 8;                                         \
  frm = cell(stk);                                  \
  ip = CALLP_BODY(o);                               \
  NEXT;
/* The fast checks of RETN (see there); anything odd takes the unfused RETN. */
#define C_RETN(o, BAIL)                                                             \
  {                                                                                 \
    int64_t top_ = stp - 12 - stk;                                                  \
    if (UNLIKELY(top_ < 0)) BAIL;                                                  \
    cell f_ = ld(SP(0)), c_ = ld(SP(4));                                            \
    ucell n_ = ucell(ld(SP(8))), k_ = std::rotr(ucell(c_), 2);                      \
    if (UNLIKELY(std::rotr(n_, 2) > (ucell(top_) >> 2))) BAIL;                      \
    if (UNLIKELY(k_ >= ncells || !start[k_])) BAIL;                                 \
    SPEND_OR(BAIL)                                                                  \
    stk += 12 + int64_t(n_);                                                        \
    frm = f_;                                                                       \
    ip = reinterpret_cast<const Slot *>(reinterpret_cast<const char *>(code) + size_t(ucell(c_)) * 2); \
    NEXT;                                                                           \
  }
  /* A native bound through the default dispatcher is called in place, and the group
   * goes on after it; anything else (another dispatcher, an unbound index, an odd
   * argument count) takes the shared path, which ends the group there. The core's
   * tolower and toupper see nothing but their argument: the machine folds the case
   * itself, without a call, while they are what the index is bound to. */
#define C_SYSREQ_C(o, BAIL)                                                        \
  {                                                                                \
    const Slot *after_ = ip + (o) + 2;                                             \
    ucell idx_ = ucell(FOP(o)); /* below the count of natives: checked at load */ \
    ucell count_ = ucell(ld(SP(0)));                                               \
    AMX_NATIVE f_ = natives[idx_];                                                 \
    /* count_ >= 0, whole cells, all of them on the stack: see RETN */             \
    if (UNLIKELY(amx->callback != amx_Callback || f_ == nullptr ||                 \
                 ((count_ >> 2) | (count_ << 30)) > (ucell(stp - stk) >> 2))) {    \
      ncall_idx = cell(idx_);                                                      \
      ncall_pop = -1;                                                              \
      ip = after_;                                                                 \
      goto native_call;                                                            \
    }                                                                              \
    if (f_ == core_tolower && count_ != 0) {                                       \
      amx->error = AMX_ERR_NONE;                                                   \
      pri = fold_lower(ld(SP(4)));                                                 \
    } else if (f_ == core_toupper && count_ != 0) {                                \
      amx->error = AMX_ERR_NONE;                                                   \
      pri = fold_upper(ld(SP(4)));                                                 \
    } else {                                                                       \
      amx->cip = CADDR(after_);                                                    \
      amx->frm = frm;                                                              \
      amx->stk = cell(stk);                                                        \
      amx->hea = cell(hea);                                                        \
      amx->pri = pri;                                                              \
      amx->alt = alt;                                                              \
      amx->error = AMX_ERR_NONE;                                                   \
      if (limited) inst->budget = budget;                                          \
      cell res_ = f_(amx, reinterpret_cast<const cell *>(SP(0)));                  \
      if (limited) budget = inst->budget;                                          \
      hooked = Watched && amx->debug != nullptr;                                   \
      int e_ = amx->error;                                                         \
      if (UNLIKELY(e_ != AMX_ERR_NONE)) {                                          \
        ip = after_;                                                               \
        if (e_ != AMX_ERR_SLEEP) FAIL(e_);                                         \
        pri = res_;                                                                \
        err = e_;                                                                  \
        goto out;                                                                  \
      }                                                                            \
      pri = res_;                                                                  \
      if (!Watched && UNLIKELY(amx->debug != nullptr)) {                           \
        ip = after_;                                                               \
        goto watch;                                                                \
      }                                                                            \
    }                                                                              \
  }
// Pieces already done keep their effect and execution goes on from slot o one instruction at a
// time. This works for inner pieces alone: the first slot holds the fused handler itself, so
// dispatching there would loop, and the group jumps to L_ of its first opcode instead.
#define BAIL_AT(o) \
  {                \
    ip += (o);     \
    NEXT;          \
  }
/* A group: the room check of its pushes (group_pushes), the check of each stretch of
 * frame cells (see frame_access), then its pieces at the offsets piece_offset gives,
 * each knowing whether the last frame write is still at hand (see C_LOAD_S_PRI). */
static_assert(std::endian::native == std::endian::little, "the upper half of a slot is its second word");
static_assert(sizeof(Slot) == 8, "a return address is half the byte offset of its slot");
#define FRAME_SLOT(s, k) \
  ucell(ld(reinterpret_cast<const unsigned char *>(ip + piece_offset(keys_, size_t(frame_cell(keys_, n_, s, k))) + 1) + 4))
// One unsigned compare for a whole stretch: frm must lie from the first value up to, but not
// including, the first plus the second. With 12 and 900, frm = 500 gives 488 and passes, while frm
// = 8 wraps and is out.
#define FRAME_OUT(s) (ucell(frm) - ucell(FRAME_SLOT(s, 0)) >= ucell(FRAME_SLOT(s, 1)))
#define FUSED_KEY(i, x) OPK_##x,
// The facts about a piece are constants worked out from the key list, so checks shown to be
// unneeded vanish from the handler. Where the piece before ended a stretch, the new stretch is
// tested here, before this piece changes anything.
#define FUSED_PIECE(i, x)                                                                 \
  {                                                                                       \
    [[maybe_unused]] constexpr int o_ = piece_offset(keys_, i);                           \
    [[maybe_unused]] constexpr bool fwd_ = forwards(keys_, i);                            \
    [[maybe_unused]] constexpr bool pushed_ = pushed_before(keys_, i);                    \
    [[maybe_unused]] constexpr bool room_ = checked_ && (i) < first_mover(keys_, n_);     \
    [[maybe_unused]] constexpr bool ranged_ = frame_ranged(keys_, n_, stretch_of(keys_, i)); \
    if constexpr (stretch_end(keys_[(i) - 1]) && ranged_) {                               \
      if (UNLIKELY(FRAME_OUT(stretch_of(keys_, i)))) BAIL_AT(o_);                         \
    }                                                                                     \
    C_##x(o_, BAIL_AT(o_))                                                                \
  }
// AMX_EACH runs over the pieces after the first, so its index is one short of the position in
// keys_.
#define FUSED_PIECE_NEXT(i, x) FUSED_PIECE((i) + 1, x)
// Either opening check may refuse the group before anything has changed; L_ of the first opcode
// then runs, and the rest follow as single instructions. Groups whose last piece transfers control
// dispatch there and do not reach the final advance of ip.
#define FUSED_GROUP(label, a, ...)                                                        \
  label: {                                                                                \
    static constexpr int keys_[] = {OPK_##a, AMX_EACH(FUSED_KEY, __VA_ARGS__)};           \
    constexpr size_t n_ = sizeof keys_ / sizeof keys_[0];                                 \
    constexpr int need_ = group_pushes(keys_, n_);                                        \
    constexpr bool checked_ = need_ > 0;                                                  \
    [[maybe_unused]] ucell fwd_a_ = 0;                                                    \
    [[maybe_unused]] cell fwd_v_ = 0;                                                     \
    if (checked_ && UNLIKELY(ucell(stk - hea) < ucell(need_))) goto L_##a;                \
    if constexpr (frame_ranged(keys_, n_, 0)) {                                           \
      if (UNLIKELY(FRAME_OUT(0))) goto L_##a;                                             \
    }                                                                                     \
    {                                                                                     \
      [[maybe_unused]] constexpr bool fwd_ = false;                                       \
      [[maybe_unused]] constexpr bool pushed_ = false;                                    \
      [[maybe_unused]] constexpr bool room_ = checked_;                                   \
      [[maybe_unused]] constexpr bool ranged_ = frame_ranged(keys_, n_, 0);               \
      C_##a(0, goto L_##a)                                                                \
    }                                                                                     \
    AMX_EACH(FUSED_PIECE_NEXT, __VA_ARGS__)                                               \
    ip += piece_offset(keys_, n_);                                                        \
    NEXT;                                                                                 \
  }
// The pasted label must be spelled exactly as the AMX_FUSED_LABEL macros spell it, or the handler
// table would name a label that does not exist.
#define FUSED2(a, b) FUSED_GROUP(L_F_##a##_X_##b, a, b)
#define FUSED3(a, b, c) FUSED_GROUP(L_F_##a##_X_##b##_X_##c, a, b, c)
#define FUSED4(a, b, c, d) FUSED_GROUP(L_F_##a##_X_##b##_X_##c##_X_##d, a, b, c, d)
#define FUSED5(a, b, c, d, e) FUSED_GROUP(L_F_##a##_X_##b##_X_##c##_X_##d##_X_##e, a, b, c, d, e)
#define FUSED6(a, b, c, d, e, f) FUSED_GROUP(L_F_##a##_X_##b##_X_##c##_X_##d##_X_##e##_X_##f, a, b, c, d, e, f)
#define FUSED7(a, b, c, d, e, f, g) \
  FUSED_GROUP(L_F_##a##_X_##b##_X_##c##_X_##d##_X_##e##_X_##f##_X_##g, a, b, c, d, e, f, g)
  AMX_FUSED_LIST(FUSED2, FUSED3, FUSED4, FUSED5, FUSED6, FUSED7)
#undef FUSED2
#undef FUSED3
#undef FUSED4
#undef FUSED5
#undef FUSED6
#undef FUSED7
#undef FUSED_GROUP
#undef FUSED_PIECE
#undef FUSED_PIECE_NEXT
#undef FUSED_KEY
#undef FRAME_OUT
#undef FRAME_SLOT

  /* See IOP_DIVK for the operand layout. A failed frame check leaves the machine as
   * after the const.pri. */
#define DIVK_BODY                                                             \
  [[maybe_unused]] constexpr bool ranged_ = false;                            \
  ucell d_ = ucell(ip[1].v);                                                  \
  pri = cell(d_);                                                             \
  ucell a_ = ucell(frm) + ucell(ip[3].v);                                     \
  if (FBAD(a_)) BAIL_AT(2);                                                   \
  alt = ld(mem + a_);                                                         \
  divk(alt, d_, (uint64_t(ip[1].v) >> 32 << 32) | (uint64_t(ip[3].v) >> 32), pri, alt);
L_DIVK: {
  // The multiplier is split over the upper halves of two operands: its high word above the divisor
  // in ip[1], its low word above the frame offset in ip[3]. The results land as after SDIV_ALT,
  // quotient in pri and remainder in alt.
  DIVK_BODY
  ip += 5;
  NEXT;
}
L_DIVK_MOVE: {
  DIVK_BODY
  pri = alt;
  // One slot more than DIVK for the move, after which pri holds the remainder.
  ip += 6;
  NEXT;
}
L_DIVK_STOR: {
  DIVK_BODY
  ucell b_ = FA(5);
  // The division is complete by now, so only the store at slot 5 is left to the unfused handler.
  if (FBAD(b_)) BAIL_AT(5);
  st(mem + b_, pri);
  ip += 7;
  NEXT;
}

native_call: {
  // cip already points past the call, so a native that sleeps is resumed after it and not called
  // again.
  amx->cip = CADDR(ip);
  amx->frm = frm;
  amx->stk = cell(stk);
  amx->hea = cell(hea);
  amx->pri = pri;
  amx->alt = alt;
  /* The argument cells a native may read must lie inside the block. */
  cell count = ld(SP(0));
  // The count must be whole cells and end within the block: for count = 8, stk + 12 may not exceed
  // stp + 4. SP(0) becomes params[0], the byte count, with the arguments from params[1].
  if (UNLIKELY(count < 0 || (count & 3) || int64_t(stk) + 4 + count > int64_t(stp) + 4))
    FAIL(AMX_ERR_MEMACCESS);
  const cell *params = reinterpret_cast<const cell *>(SP(0));
  AMX_CALLBACK cb = amx->callback;
  cell result = 0;
  int e;
  if (limited) inst->budget = budget;
  // The default dispatcher would do no more than look up the instance and call the same function,
  // so it is bypassed. A host's own callback is still called and may treat the index as it likes.
  if (cb == amx_Callback) {
    // A negative index becomes a large unsigned number and counts as not found.
    AMX_NATIVE f = ucell(ncall_idx) < nnatives ? natives[ncall_idx] : nullptr;
    if (f == nullptr) {
      e = AMX_ERR_NOTFOUND;
    } else {
      // Natives report failure through this field, so a value left by an earlier call must be
      // cleared first.
      amx->error = AMX_ERR_NONE;
      result = f(amx, params);
      e = amx->error;
    }
  } else if (cb == nullptr) {
    e = AMX_ERR_CALLBACK;
  } else {
    amx->error = AMX_ERR_NONE;
    e = cb(amx, ncall_idx, &result, params);
  }
  if (limited) budget = inst->budget;
  hooked = Watched && amx->debug != nullptr;
  // On an error the result is ignored and the arguments stay on the stack. A sleep goes on,
  // because its result and the clean-up below belong to the state that will be resumed.
  if (UNLIKELY(e != AMX_ERR_NONE && e != AMX_ERR_SLEEP)) FAIL(e);
  pri = result;
  if (ncall_pop >= 0) {
    // Drops the arguments and the count cell that SYSREQ_N pushed: with ncall_pop = 8 the stack
    // rises by 12. It must precede the sleep exit, as the continuation will not come back to do
    // it.
    int64_t ns = int64_t(stk) + ncall_pop + 4;
    if (UNLIKELY(ns > stp)) FAIL(AMX_ERR_STACKLOW);
    stk = ns;
  }
  if (UNLIKELY(e == AMX_ERR_SLEEP)) {
    err = e;
    goto out;
  }
  // A native may install a debug hook, which the plain run would ignore. The call is complete and
  // ip is past it, so the watched run takes over without repeating anything.
  if (!Watched && UNLIKELY(amx->debug != nullptr)) goto watch;
  NEXT;
}

watch:
  // The registers are saved by the common exit below, and interpret starts the watched run from
  // them.
  err = kWatchFromHere;
  goto out;

fail:
  *halted = false;
out:
  rp->pri = pri;
  rp->alt = alt;
  rp->frm = frm;
  rp->stk = cell(stk);
  rp->hea = cell(hea);
  rp->cip = CADDR(ip);
  // A failed charge leaves -1, which in the instance would mean no limit, so an exhausted budget
  // is stored as 0.
  if (limited) inst->budget = budget < 0 ? 0 : budget;
  return err;

#undef NEXT
#undef FAIL
#undef UNLIKELY
#undef SPENT
#undef BRANCH
#undef SPEND_OR
#undef FADDR
#undef FCHK
#undef ICHK
#undef PUSHV
#undef POPV
#undef CADDR
#undef JUMPTO
#undef OPC
#undef CALLP_BODY
#undef CALLP_RET
#undef MEMA
#undef ARITH
#undef PUSHN_C
#undef PUSHN
#undef PUSHN_S
#undef PUSHN_ADR
}

}  // namespace

// Each table is fetched once, on first use, by calling run with null state and a table pointer.
// Code must be filled from the table of the run that will execute it: false for the plain one,
// true for the watched one.
const void *const *handler_table(bool watched) {
  static const void *const *const tables[2] = {[] {
                                                 const void *const *t = nullptr;
                                                 run<false>(nullptr, nullptr, nullptr, &t);
                                                 return t;
                                               }(),
                                               [] {
                                                 const void *const *t = nullptr;
                                                 run<true>(nullptr, nullptr, nullptr, &t);
                                                 return t;
                                               }()};
  return tables[watched];
}

int interpret(Instance *inst, Regs &r, bool *halted) {
  *halted = false;
  // The plain run is eligible only with no branch limit and no hook, as it tests neither.
  if (inst->budget < 0 && inst->amx->debug == nullptr) {
    int e = run<false>(inst, &r, halted, nullptr);
    // A normal end, an error or a sleep returns here. The switch code goes no further than this
    // function; r then holds the exact point at which the second run starts.
    if (e != kWatchFromHere) return e;
  }
  return run<true>(inst, &r, halted, nullptr);
}

}  // namespace vurk::amx

using namespace vurk::amx;

namespace {

}  // namespace

/* Drops the cells pushed since the last amx_Exec, so that neither a call refused
 * early nor one whose push failed leaves them as arguments of a later call. */
void vurk::amx::discard_pushes(Instance *inst, AMX *amx) {
  int64_t ns = int64_t(amx->stk) + int64_t(amx->paramcount) * 4;
  // The stack moves up only if the count is positive, stk is aligned and the result stays within
  // stp. With stk = 1000 and three parameters it becomes 1012. The count is cleared in any case.
  if (amx->paramcount > 0 && (amx->stk & 3) == 0 && ns <= inst->prog->memsize - 4) amx->stk = cell(ns);
  amx->paramcount = 0;
}

/* run() stores the registers one cell at a time: copied back as pairs, they would
 * be loaded wider than they were stored, which stalls every call on the way out. */
#if defined(__GNUC__) && !defined(__clang__)
#define AMX_NO_SLP __attribute__((optimize("no-tree-slp-vectorize", "no-store-merging")))
#else
#define AMX_NO_SLP
#endif

namespace {

/* amx_Exec of a public while no main sleeps: the host's callbacks. What it does is
 * what exec_any does for such a call, without the paths of main and its sleep. */
AMX_NO_SLP int exec_public(Instance *inst, AMX *amx, cell *retval, size_t index) {
  const Program &prog = *inst->prog;
  const cell stp = prog.memsize - 4;
  if (index >= prog.publics.size()) {
    discard_pushes(inst, amx);
    return AMX_ERR_INDEX;
  }
  const cell entry = prog.publics[index].address;
  cell stk = amx->stk, hea = amx->hea;
  const int64_t pbytes = int64_t(amx->paramcount) * 4;
  // On this failure the stack position or the count makes no sense, so the cells are not popped
  // and just the count is cleared. The sum is formed in 64 bits and cannot wrap.
  if ((stk & 3) || (hea & 3) || stk > stp || pbytes < 0 || stk + pbytes > stp) {
    amx->paramcount = 0;
    return AMX_ERR_STACKLOW;
  }
  if (hea < prog.datasize) {
    discard_pushes(inst, amx);
    return AMX_ERR_HEAPLOW;
  }
  // The stack as it was before the host's pushes. With stk = 1000 and two parameters, it is 1008,
  // and the record returns there whether the call succeeds or not.
  const cell reset_stk = cell(stk + pbytes), reset_hea = hea;
  amx->paramcount = 0;
  // Eight bytes for the two cells written below, and the 64 spare bytes that PROC insists on.
  if (int64_t(stk) - 8 - hea < 64) {
    amx->stk = reset_stk;
    return AMX_ERR_STACKERR;
  }
  stk -= 8;
  // Builds what a script's own call would leave: the argument byte count, then beneath it a return
  // address of 0. When the public returns, execution goes on at code address 0.
  st(inst->mem + ucell(stk) + 4, cell(pbytes));
  st(inst->mem + ucell(stk), 0);
  Regs r{0, 0, 0, stk, hea, entry};

  // Natives can call amx_Exec while a run is active, so the outer run's reset points are kept in
  // this frame and put back afterwards.
  const cell saved_reset_stk = amx->reset_stk, saved_reset_hea = amx->reset_hea;
  amx->reset_stk = reset_stk;
  amx->reset_hea = reset_hea;
  inst->depth++;
  bool halted = false;
  // r is updated in place and afterwards holds the registers at the point where the run ended.
  int code = interpret(inst, r, &halted);
  inst->depth--;

  amx->pri = r.pri;
  amx->alt = r.alt;
  amx->frm = r.frm;
  amx->cip = r.cip;
  /* A sleep ends the call as if it had returned. */
  if (retval != nullptr && (halted || code == AMX_ERR_SLEEP)) *retval = r.pri;
  // Stack and heap are restored after errors too, so a faulty callback does not use up room for
  // the next one.
  amx->stk = reset_stk;
  amx->hea = reset_hea;
  amx->reset_stk = saved_reset_stk;
  amx->reset_hea = saved_reset_hea;
  return code;
}

/* amx_Exec past its first checks, for any entry. */
AMX_NO_SLP int exec_any(Instance *inst, AMX *amx, cell *retval, int index) {
  const Program &prog = *inst->prog;
  const cell stp = prog.memsize - 4;
  const cell hlw = prog.datasize;
  Regs r{};
  cell reset_stk, reset_hea;
  bool mainkind = false;
  if (index == AMX_EXEC_CONT) {
    discard_pushes(inst, amx);
    // A continuation is refused inside a running call and when no main is asleep. Parameters have
    // been dropped by then, since a resumed main takes none.
    if (inst->depth > 0 || !inst->main_sleeping) return AMX_ERR_INDEX;
    const Continuation &c = inst->cont;
    r = Regs{c.pri, c.alt, c.frm, c.stk, c.hea, c.cip};
    /* A host may hand the result of a sleeping native in through `pri`, unless
     * another call has overwritten the record since. */
    if (inst->execs_since_sleep == 0) r.pri = amx->pri;
    reset_stk = c.reset_stk;
    reset_hea = c.reset_hea;
    // Cleared before running; if main sleeps again, a new continuation is stored and the flag set
    // once more.
    inst->main_sleeping = false;
    mainkind = true;
  } else {
    cell entry;
    if (index == AMX_EXEC_MAIN) {
      if (prog.main < 0) {
        discard_pushes(inst, amx);
        return AMX_ERR_INDEX;
      }
      entry = prog.main;
      // A main started from within a native is not treated as the resumable one: if it sleeps, it
      // ends like a public, and the outer run's state is left alone.
      mainkind = inst->depth == 0;
    } else if (index >= 0 && size_t(index) < prog.publics.size()) {
      entry = prog.publics[size_t(index)].address;
    } else {
      discard_pushes(inst, amx);
      return AMX_ERR_INDEX;
    }
    cell stk = amx->stk, hea = amx->hea;
    int64_t pbytes = int64_t(amx->paramcount) * 4;
    if ((stk & 3) || (hea & 3) || stk > stp || pbytes < 0 || stk + pbytes > stp) {
      amx->paramcount = 0;
      return AMX_ERR_STACKLOW;
    }
    if (hea < hlw) {
      discard_pushes(inst, amx);
      return AMX_ERR_HEAPLOW;
    }
    if (mainkind && inst->main_sleeping) {
      /* A fresh main abandons the sleeping one: its frames are given up, the
       * arguments just pushed move up to where the old run began. */
      const Continuation &c = inst->cont;
      // The end of the moved arguments coincides with the old run's reset point: with reset_stk =
      // 2000 and 8 bytes of arguments they start at 1992. reset_stk computed below is then 2000
      // again.
      cell nstk = cell(c.reset_stk - pbytes);
      // The arguments are moved only upwards and only if their new place is clear of the heap;
      // otherwise they stay where the host pushed them.
      if (nstk >= stk && nstk >= hea) {
        // Source and destination overlap when the sleeping run used less stack than the arguments
        // take, so memmove is required.
        std::memmove(inst->mem + nstk, inst->mem + ucell(stk), size_t(pbytes));
        stk = nstk;
        hea = std::max(hea, c.reset_hea);
      }
      inst->main_sleeping = false;
      // When this run ends, the heap goes back to where the abandoned main found it, which frees
      // what that main had allocated.
      reset_hea = c.reset_hea;
    } else {
      reset_hea = hea;
    }
    reset_stk = cell(stk + pbytes);
    amx->paramcount = 0;
    if (int64_t(stk) - 8 - hea < 64) {
      amx->stk = reset_stk;
      amx->hea = reset_hea;
      return AMX_ERR_STACKERR;
    }
    stk -= 4;
    // The same two cells as in exec_public: the argument byte count, then the return address 0 on
    // top.
    st(inst->mem + ucell(stk), cell(pbytes));
    stk -= 4;
    st(inst->mem + ucell(stk), 0);
    r = Regs{0, 0, 0, stk, hea, entry};
  }

  // Notes that another call has run while main sleeps. amx->pri may then hold that call's result,
  // so a later continuation uses its saved pri instead.
  if (inst->main_sleeping) inst->execs_since_sleep++;
  cell saved_reset_stk = amx->reset_stk, saved_reset_hea = amx->reset_hea;
  amx->reset_stk = reset_stk;
  amx->reset_hea = reset_hea;
  if (mainkind) inst->main_running = true;
  inst->depth++;
  bool halted = false;
  int code = interpret(inst, r, &halted);
  inst->depth--;
  if (mainkind) inst->main_running = false;

  amx->pri = r.pri;
  amx->alt = r.alt;
  amx->frm = r.frm;
  amx->cip = r.cip;
  if (code == AMX_ERR_SLEEP) {
    if (retval != nullptr) *retval = r.pri;
    // The sleeping main's frames must survive, so the record keeps its low stk and high hea, and
    // calls made meanwhile work in the room between them. The reset points go into the
    // continuation for when main finally ends.
    if (mainkind) {
      inst->cont = Continuation{r.pri, r.alt, r.frm, r.stk, r.hea, r.cip, reset_stk, reset_hea};
      inst->main_sleeping = true;
      inst->execs_since_sleep = 0;
      amx->stk = r.stk;
      amx->hea = r.hea;
      return AMX_ERR_SLEEP;
    }
    /* Any other call ends at its sleep as if it had returned. */
  } else if (halted && retval != nullptr) {
    *retval = r.pri;
  }
  amx->stk = reset_stk;
  amx->hea = reset_hea;
  // After a main the record keeps that run's reset points; for the other calls the outer run's
  // values come back.
  if (!mainkind) {
    amx->reset_stk = saved_reset_stk;
    amx->reset_hea = saved_reset_hea;
  }
  return code;
}

}  // namespace

extern "C" int AMXAPI amx_Exec(AMX *amx, cell *retval, int index) {
  Instance *inst = lookup(amx);
  if (inst == nullptr) return AMX_ERR_INIT;
  // Both refusals before the run drop the pushed parameters, so that the next call does not
  // inherit them.
  if (amx->callback == nullptr) {
    discard_pushes(inst, amx);
    return AMX_ERR_CALLBACK;
  }
  // A script with natives still unbound does not start at all, even if the chosen function would
  // not call them.
  if (inst->unbound > 0) {
    discard_pushes(inst, amx);
    return AMX_ERR_NOTFOUND;
  }
  // The short path handles publics alone and keeps no count for a sleeping main, so while one
  // sleeps publics must go through exec_any. The negative indices, main and continue, go there
  // too.
  if (index >= 0 && !inst->main_sleeping) return exec_public(inst, amx, retval, size_t(index));
  return exec_any(inst, amx, retval, index);
}

// The default dispatcher, for hosts that call it directly or wrap it. It repeats the index and
// binding checks because the index may come from outside run, which bypasses this function while
// it is the callback in place.
extern "C" int AMXAPI amx_Callback(AMX *amx, cell index, cell *result, const cell *params) {
  Instance *inst = lookup(amx);
  if (inst == nullptr) return AMX_ERR_INIT;
  if (index < 0 || size_t(index) >= inst->natives.size()) return AMX_ERR_INDEX;
  AMX_NATIVE f = inst->natives[size_t(index)];
  if (f == nullptr) return AMX_ERR_NOTFOUND;
  if (params == nullptr) return AMX_ERR_PARAMS;
  amx->error = AMX_ERR_NONE;
  cell r = f(amx, params);
  if (result != nullptr) *result = r;
  // Read after the call, since the native reports through this field. The result has been stored
  // by then even when an error is returned.
  return amx->error;
}

extern "C" int amx_TestSetBudget(AMX *amx, long long branches) {
  Instance *inst = lookup(amx);
  if (inst == nullptr) return AMX_ERR_INIT;
  // All negative values become -1, meaning no limit. A budget of 0 lets straight-line code run and
  // stops at the first charged transfer.
  inst->budget = branches < 0 ? -1 : branches;
  return AMX_ERR_NONE;
}

extern "C" long long amx_TestGetBudget(AMX *amx) {
  Instance *inst = lookup(amx);
  // -1 stands both for an unknown AMX and for a run without a limit.
  return inst == nullptr ? -1 : inst->budget;
}
