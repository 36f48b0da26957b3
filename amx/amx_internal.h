/* Private state of the machine, kept beside the published record. */
#ifndef VURK_AMX_AMX_INTERNAL_H
#define VURK_AMX_AMX_INTERNAL_H

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "amx/amx.h"
#include "amx/amx_opcodes.h"

namespace vurk::amx {

/* One cell of translated code: a handler address or a pre-resolved operand. */
union Slot {
  const void *op;
  intptr_t v;
  const Slot *t;
};

struct Symbol {
  std::string name;
  cell address;
};

/* Finds a name in a symbol table in one probe sequence: open addressing over the
 * table's indices, each name at its first index. */
struct NameIndex {
  std::vector<int32_t> slots; /* a power of two of them; -1 = free */

  static uint32_t hash(const char *s, size_t *len) {
    uint32_t h = 2166136261u;
    const char *p = s;
    for (; *p != '\0'; p++) h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
    *len = size_t(p - s);
    return h;
  }
  void build(const std::vector<Symbol> &v) {
    size_t n = 1;
    while (n < 2 * v.size() + 1) n *= 2;
    slots.assign(n, -1);
    for (size_t i = 0; i < v.size(); i++) {
      size_t len;
      for (size_t k = hash(v[i].name.c_str(), &len) & (n - 1);; k = (k + 1) & (n - 1)) {
        if (slots[k] < 0) {
          slots[k] = int32_t(i);
          break;
        }
        if (v[size_t(slots[k])].name == v[i].name) break; /* the first one keeps the name */
      }
    }
  }
  /* Index of the name, or -1. */
  int find(const std::vector<Symbol> &v, const char *name) const {
    if (name == nullptr || slots.empty()) return -1;
    size_t len, mask = slots.size() - 1;
    for (size_t k = hash(name, &len) & mask;; k = (k + 1) & mask) {
      int32_t i = slots[k];
      if (i < 0) return -1;
      const std::string &s = v[size_t(i)].name;
      if (s.size() == len && std::memcmp(s.data(), name, len) == 0) return i;
    }
  }
};

/* What amx_Init derives from an image; immutable afterwards and shared by clones. */
struct Program {
  std::vector<Slot> code;      /* one slot per code cell, plus an end marker: for the plain run */
  std::vector<uint8_t> start;  /* 1 where an instruction begins */
  std::vector<uint16_t> handler; /* handler index of the instruction at each start, and IOP_END */
  std::vector<ucell> code_refs;  /* slots that point into the code */
  std::vector<ucell> callp_breaks; /* operand slots of the CALLPs that pass over a BREAK */
  ucell codesize = 0;          /* bytes of code */
  cell cod = 0, dat = 0;       /* header offsets */
  cell datasize = 0;           /* bytes of the data section */
  cell memsize = 0;            /* data + heap + stack bytes */
  cell main = -1;              /* C-address of main, or -1 */
  int hdrflags = 0;
  int defsize = 8;
  int namemax = sNAMEMAX;
  bool sysreqn = false;
  std::vector<Symbol> publics, natives, libraries, pubvars, tags;
  NameIndex public_index, pubvar_index;
  /* The code for the watched run (see interpret), made the first time one needs it. */
  mutable std::once_flag watched_once;
  mutable std::vector<Slot> watched;
};

/* main's suspended position, kept apart from every other execution. */
struct Continuation {
  cell pri, alt, frm, stk, hea, cip, reset_stk, reset_hea;
};

struct Instance {
  AMX *amx = nullptr;
  uint32_t handle = 0;
  std::shared_ptr<const Program> prog;
  unsigned char *mem = nullptr; /* D-address 0 */
  std::vector<AMX_NATIVE> natives;
  int unbound = 0;
  bool main_sleeping = false;
  bool main_running = false;
  Continuation cont{};
  unsigned execs_since_sleep = 0;
  int depth = 0;
  long long budget = -1; /* branches left; negative = no limit */
  uint64_t serial = 0; /* never the same for two instances of one process */
};

/* Register file of one interpreter run. */
struct Regs {
  cell pri, alt, frm, stk, hea, cip;
};

/* Instances by the handle amx_Init keeps in the record's sysreq_d: one flat table,
 * so that finding the instance behind a record (every API call does) is one load;
 * the pages nobody reaches are never backed. Slot 0 stays null. */
constexpr uint32_t kMaxHandles = 1u << 20;
extern std::atomic<Instance *> g_instances[kMaxHandles];

/* The instance behind a record, or null for a record that amx_Init did not set up. */
inline Instance *lookup(AMX *amx) {
  if (amx == nullptr) return nullptr;
  uint32_t h = static_cast<uint32_t>(amx->sysreq_d);
  if (h >= kMaxHandles) return nullptr;
  Instance *inst = g_instances[h].load(std::memory_order_acquire);
  if (inst == nullptr || inst->amx != amx) return nullptr;
  return inst;
}
uint32_t register_instance(Instance *inst);
void unregister_instance(uint32_t handle);
/* Drops the cells amx_Push* left since the last amx_Exec. */
void discard_pushes(Instance *inst, AMX *amx);

/* Script memory blocks, so that the string functions (which get bare pointers)
 * can stop at the end of the block a pointer lies in. */
void register_block(const unsigned char *begin, const unsigned char *end);
void unregister_block(const unsigned char *begin);
/* End of the registered block holding p, or null when p is host memory. */
const unsigned char *block_end(const void *p);

/* Handler addresses of the interpreter, indexed by internal op: of the plain run, or
 * of the watched one, which also counts the branch budget and calls the debug hook. */
const void *const *handler_table(bool watched = false);

/* The program's code for the watched run: the plain code with the watched handlers. */
const Slot *watched_code(const Program &prog);

/* Runs from r.cip until a halt, a sleep or an error. Returns the code; *halted says
 * whether the script stopped by itself (HALT, its value in r.pri). */
int interpret(Instance *inst, Regs &r, bool *halted);

/* Internal ops beyond the image opcodes: backward jumps carry the branch budget. */
enum InternalOp {
  IOP_JUMP_B = 160,
  IOP_JZER_B,
  IOP_JNZ_B,
  IOP_JEQ_B,
  IOP_JNEQ_B,
  IOP_JLESS_B,
  IOP_JLEQ_B,
  IOP_JGRTR_B,
  IOP_JGEQ_B,
  IOP_JSLESS_B,
  IOP_JSLEQ_B,
  IOP_JSGRTR_B,
  IOP_JSGEQ_B,
  IOP_SKIP, /* obsolete debug records: jump to the operand */
  IOP_END,  /* past the last instruction */
  /* const.pri K, load.s.alt, sdiv.alt (then move.pri or stor.s.pri) for K >= 2: the
   * division by a reciprocal, whose upper and lower halves ride in the upper halves of
   * the const.pri and load.s.alt operand slots (every other handler reads only the
   * low 32 bits of an operand). */
  IOP_DIVK,
  IOP_DIVK_MOVE,
  IOP_DIVK_STOR,
  /* call of a function that begins with PROC: the call and the PROC in one. The
   * operand points past the PROC, and in the plain run past a BREAK that follows it
   * too: a BREAK has work to do only while a debug hook is set. */
  IOP_CALLP,
  /* const.pri K, then a jump to a jzer or jnz (the value of a && or || test): pri = K
   * and on to where that test goes, whose slot index rides in the upper half of the
   * const.pri operand slot. The jump keeps its own handler. */
  IOP_CONST_JUMP,
  IOP_FUSED_BASE
};

/* Instruction groups that the compiler emits often, run by one handler each. The
 * handler sits in the slot of the group's first instruction; the slots of the inner
 * instructions keep their own handlers, so a jump into the group runs the rest
 * unfused. A fused handler that meets a failing check, or a debug hook at a break,
 * carries on with the unfused instruction at that point, which then does exactly
 * what it does alone. A jump, call or return ends a group (CALLP is a call of a
 * function that begins with PROC, see IOP_CALLP; CONST_JUMP see IOP_CONST_JUMP); a
 * conditional jump ends it only when taken; a native call ends it only when the
 * native is not called in place (see C_SYSREQ_C). The groups of two to seven were
 * counted in the benchmark scripts (bench/amx), as the compiler emits them. */
#define AMX_FUSED_LIST(F2, F3, F4, F5, F6, F7)                           \
  F2(BREAK, LOAD_S_PRI)                                                  \
  F2(BREAK, LOAD_PRI)                                                    \
  F2(BREAK, LOAD_S_ALT)                                                  \
  F2(BREAK, LREF_S_PRI)                                                  \
  F2(BREAK, INC_S)                                                       \
  F2(BREAK, DEC_S)                                                       \
  F2(BREAK, PUSH_C)                                                      \
  F2(BREAK, PUSH_S)                                                      \
  F2(BREAK, ADDR_PRI)                                                    \
  F2(BREAK, ADDR_ALT)                                                    \
  F2(BREAK, CONST_PRI)                                                   \
  F2(BREAK, CONST_ALT)                                                   \
  F2(BREAK, ZERO_PRI)                                                    \
  F2(BREAK, STACK)                                                       \
  F2(BREAK, BREAK)                                                       \
  F3(BREAK, LOAD_S_PRI, PUSH_PRI)                                        \
  F3(BREAK, PUSH_C, CALLP)                                               \
  F5(BREAK, INC_S, LOAD_S_PRI, CONST_ALT, JSGEQ)                         \
  F5(BREAK, INC_S, LOAD_S_PRI, CONST_ALT, JSGRTR)                        \
  F5(BREAK, INC_S, LOAD_S_PRI, LOAD_S_ALT, JSGEQ)                        \
  F5(BREAK, INC_S, LOAD_S_PRI, LOAD_S_ALT, JSGRTR)                       \
  F2(PROC, BREAK)                                                        \
  F3(PROC, BREAK, LOAD_S_PRI)                                            \
  F3(PROC, BREAK, LREF_S_PRI)                                            \
  F3(LOAD_S_PRI, CONST_ALT, JSGEQ)                                       \
  F3(LOAD_S_PRI, CONST_ALT, JSGRTR)                                      \
  F3(LOAD_S_PRI, CONST_ALT, JSLESS)                                      \
  F3(LOAD_S_PRI, CONST_ALT, JSLEQ)                                       \
  F3(LOAD_S_PRI, LOAD_S_ALT, JSGEQ)                                      \
  F3(LOAD_S_PRI, LOAD_S_ALT, JSGRTR)                                     \
  F3(LOAD_S_PRI, LOAD_S_ALT, JSLESS)                                     \
  F3(LOAD_S_PRI, LOAD_S_ALT, JSLEQ)                                      \
  F4(LOAD_S_PRI, MOVE_ALT, ZERO_PRI, JSGEQ)                              \
  F4(LOAD_S_PRI, MOVE_ALT, ZERO_PRI, JSLEQ)                              \
  F5(LOAD_S_PRI, MOVE_ALT, ZERO_PRI, XCHG, JSLESS)                       \
  F2(LOAD_S_PRI, JZER)                                                   \
  F2(LOAD_S_PRI, JNZ)                                                    \
  F2(LOAD_S_PRI, CONST_ALT)                                              \
  F2(LOAD_S_PRI, LOAD_S_ALT)                                             \
  F2(LOAD_S_PRI, PUSH_PRI)                                               \
  F2(LOAD_S_PRI, ADD_C)                                                  \
  F2(LOAD_S_PRI, SMUL_C)                                                 \
  F2(LOAD_S_PRI, INC_S)                                                  \
  F2(LOAD_S_PRI, RETN)                                                   \
  F3(LOAD_S_PRI, ADD_C, STOR_S_PRI)                                      \
  F3(LOAD_S_PRI, INC_S, BOUNDS)                                          \
  F3(LOAD_S_PRI, CONST_ALT, SHR)                                         \
  F3(LOAD_S_PRI, CONST_ALT, SSHR)                                        \
  F3(LOAD_S_PRI, CONST_ALT, AND)                                         \
  F3(LOAD_S_PRI, LOAD_S_ALT, ADD)                                        \
  F3(LOAD_S_PRI, LOAD_S_ALT, SUB_ALT)                                    \
  F3(LOAD_S_PRI, LOAD_S_ALT, IDXADDR)                                    \
  F3(LOAD_S_PRI, BOUNDS, LIDX)                                           \
  F3(LOAD_S_PRI, BOUNDS, IDXADDR)                                        \
  F3(LOAD_S_PRI, BOUNDS, ADD)                                            \
  F4(LOAD_S_PRI, SMUL_C, ADD_C, STOR_S_PRI)                              \
  F4(LOAD_S_PRI, SMUL_C, LOAD_S_ALT, ADD)                                \
  F5(LOAD_S_PRI, ADD_C, PUSH_PRI, PUSH_C, CALLP)                         \
  F2(LOAD_S_ALT, ADD)                                                    \
  F2(LOAD_S_ALT, SUB)                                                    \
  F2(LOAD_S_ALT, SUB_ALT)                                                \
  F2(LOAD_S_ALT, SDIV_ALT)                                               \
  F2(LREF_S_PRI, PUSH_PRI)                                               \
  F2(ADD_C, STOR_S_PRI)                                                  \
  F2(ADD_C, PUSH_PRI)                                                    \
  F2(SMUL_C, ADD_C)                                                      \
  F2(SMUL_C, PUSH_PRI)                                                   \
  F2(PUSH_PRI, LOAD_S_PRI)                                               \
  F2(PUSH_PRI, CONST_PRI)                                                \
  F2(PUSH_PRI, ADDR_ALT)                                                 \
  F2(PUSH_PRI, ADDR_PRI)                                                 \
  F2(PUSH_PRI, PUSH_S)                                                   \
  F2(PUSH_PRI, PUSH_ADR)                                                 \
  F3(PUSH_PRI, PUSH_C, CALLP)                                            \
  F3(PUSH_PRI, PUSH_C, SYSREQ_C)                                         \
  F3(PUSH_PRI, LOAD_S_PRI, ADD_C)                                        \
  F2(CONST_ALT, SHR)                                                     \
  F2(CONST_ALT, SSHR)                                                    \
  F2(CONST_ALT, AND)                                                     \
  F3(CONST_PRI, LOAD_S_ALT, SDIV_ALT)                                    \
  F4(CONST_PRI, LOAD_S_ALT, SDIV_ALT, MOVE_PRI)                          \
  F4(CONST_PRI, LOAD_S_ALT, SDIV_ALT, STOR_S_PRI)                        \
  F2(SDIV_ALT, MOVE_PRI)                                                 \
  F2(POP_ALT, ADD)                                                       \
  F2(POP_ALT, SUB)                                                       \
  F2(POP_ALT, SUB_ALT)                                                   \
  F2(POP_ALT, XOR)                                                       \
  F2(POP_ALT, AND)                                                       \
  F2(POP_ALT, OR)                                                        \
  F2(POP_ALT, SMUL)                                                      \
  F2(POP_ALT, STOR_I)                                                    \
  F2(POP_ALT, IDXADDR)                                                   \
  F3(POP_ALT, ADD, STOR_S_PRI)                                           \
  F3(POP_ALT, ADD, PUSH_PRI)                                             \
  F3(POP_ALT, XOR, PUSH_PRI)                                             \
  F3(POP_ALT, SUB_ALT, PUSH_PRI)                                         \
  F3(POP_ALT, ADD, RETN)                                                 \
  F3(POP_ALT, XOR, RETN)                                                 \
  F3(POP_ALT, IDXADDR, MOVE_ALT)                                         \
  F3(POP_ALT, IDXADDR, PUSH_PRI)                                         \
  F2(ADD, STOR_S_PRI)                                                    \
  F2(ADD, ALIGN_PRI)                                                     \
  F2(XOR, RETN)                                                          \
  F2(STOR_S_PRI, JUMP)                                                   \
  F2(STOR_S_PRI, JUMP_B)                                                 \
  F2(STOR_S_PRI, BREAK)                                                  \
  F2(SREF_S_PRI, ZERO_PRI)                                               \
  F3(SREF_S_PRI, ZERO_PRI, RETN)                                         \
  F2(ZERO_PRI, RETN)                                                     \
  F2(BOUNDS, LIDX)                                                       \
  F2(BOUNDS, IDXADDR)                                                    \
  F3(BOUNDS, POP_ALT, IDXADDR)                                           \
  F4(ADDR_ALT, LOAD_S_PRI, BOUNDS, LIDX)                                 \
  F4(ADDR_ALT, LOAD_S_PRI, BOUNDS, IDXADDR)                              \
  F2(ADDR_PRI, PUSH_PRI)                                                 \
  F3(ADDR_PRI, PUSH_PRI, LOAD_S_PRI)                                     \
  F2(IDXADDR, MOVE_ALT)                                                  \
  F2(IDXADDR, LOAD_I)                                                    \
  F2(IDXADDR, PUSH_PRI)                                                  \
  F3(IDXADDR, MOVE_ALT, LOAD_I)                                          \
  F3(MOVE_ALT, CONST_PRI, STOR_I)                                        \
  F3(MOVE_ALT, ZERO_PRI, STOR_I)                                         \
  F3(MOVE_ALT, LOAD_S_PRI, STOR_I)                                       \
  F2(MOVE_ALT, CONST_PRI)                                                \
  F2(LIDX, PUSH_PRI)                                                     \
  F2(LIDX, POP_ALT)                                                      \
  F3(LIDX, POP_ALT, ADD)                                                 \
  F2(LOAD_I, ADD)                                                        \
  F2(LOAD_I, POP_ALT)                                                    \
  F2(PUSH_C, CALLP)                                                      \
  F2(PUSH_C, SYSREQ_C)                                                   \
  F2(PUSH_C, LOAD_S_PRI)                                                 \
  F2(PUSH_S, PUSH_S)                                                     \
  F2(PUSH_S, PUSH_C)                                                     \
  F3(PUSH_S, PUSH_C, CALLP)                                              \
  F2(PUSH_ADR, PUSH_C)                                                   \
  F3(PUSH_ADR, PUSH_C, CALLP)                                            \
  F3(PUSH_ADR, PUSH_C, SYSREQ_C)                                         \
  F2(STACK, POP_ALT)                                                     \
  F4(PUSH_S, PUSH_S, PUSH_C, CALLP)                                      \
  F4(PUSH_PRI, PUSH_ADR, PUSH_C, CALLP)                                  \
  F3(CONST_ALT, SSHR, PUSH_PRI)                                          \
  F4(CONST_ALT, AND, POP_ALT, ADD)                                       \
  F3(LREF_S_PRI, PUSH_PRI, LOAD_S_PRI)                                   \
  F2(STACK, BREAK)                                                       \
  F5(ADDR_ALT, LOAD_S_PRI, BOUNDS, ADD, ALIGN_PRI)                       \
  F3(ADD, ALIGN_PRI, PUSH_PRI)                                           \
  F3(ADD, ALIGN_PRI, LODB_I)                                             \
  F2(LODB_I, PUSH_PRI)                                                   \
  F5(LODB_I, PUSH_PRI, PUSH_C, SYSREQ_C, STACK)                          \
  F4(PUSH_PRI, PUSH_C, SYSREQ_C, STACK)                                  \
  F5(PUSH_PRI, PUSH_C, SYSREQ_C, STACK, POP_ALT)                         \
  F5(PUSH_PRI, PUSH_C, SYSREQ_C, STACK, PUSH_PRI)                        \
  F3(STACK, POP_ALT, STRB_I)                                             \
  F3(STACK, POP_ALT, STOR_I)                                             \
  F2(POP_ALT, STRB_I)                                                    \
  F2(STRB_I, JUMP_B)                                                     \
  F2(STOR_I, JUMP_B)                                                     \
  F3(POP_ALT, STOR_I, JUMP_B)                                            \
  F3(PUSH_PRI, CONST_PRI, POP_ALT)                                       \
  F4(PUSH_PRI, CONST_PRI, POP_ALT, XCHG)                                 \
  F4(LOAD_S_PRI, PUSH_PRI, CONST_PRI, POP_ALT)                           \
  F5(LOAD_S_PRI, PUSH_PRI, CONST_PRI, POP_ALT, XCHG)                     \
  F5(PUSH_PRI, CONST_PRI, POP_ALT, XCHG, SHR)                            \
  F5(PUSH_PRI, CONST_PRI, POP_ALT, XCHG, SSHR)                           \
  F4(PUSH_PRI, CONST_PRI, POP_ALT, SDIV_ALT)                             \
  F5(PUSH_PRI, CONST_PRI, POP_ALT, SDIV_ALT, MOVE_PRI)                   \
  F4(PUSH_PRI, CONST_PRI, POP_ALT, STOR_I)                               \
  F4(PUSH_PRI, ZERO_PRI, POP_ALT, STOR_I)                                \
  F5(LOAD_S_PRI, POP_ALT, XCHG, SLESS, JZER)                             \
  F5(LOAD_S_PRI, POP_ALT, XCHG, SLEQ, JZER)                              \
  F5(CONST_PRI, POP_ALT, XCHG, SLESS, JZER)                              \
  F4(BOUNDS, SHL_C_PRI, POP_ALT, ADD)                                    \
  F5(BOUNDS, SHL_C_PRI, POP_ALT, ADD, LOAD_I)                            \
  F3(CONST_PRI, PUSH_PRI, LOAD_S_PRI)                                    \
  F4(LOAD_S_PRI, PUSH_PRI, PUSH_C, CALLP)                                \
  F4(ADDR_PRI, PUSH_PRI, PUSH_C, CALLP)                                  \
  F2(SLESS, JZER)                                                        \
  F2(SSHR, PUSH_PRI)                                                     \
  F3(POP_ALT, ADD, SREF_S_PRI)                                           \
  F6(BREAK, INC_S, LOAD_S_PRI, CONST_ALT, JSGEQ, BREAK)                  \
  F6(BREAK, INC_S, LOAD_S_PRI, LOAD_S_ALT, JSGEQ, BREAK)                 \
  F6(BREAK, INC_S, LOAD_S_PRI, LOAD_S_ALT, JSGRTR, BREAK)                \
  F7(BREAK, INC_S, LOAD_S_PRI, CONST_ALT, JSGEQ, BREAK, PUSH_C)          \
  F4(LOAD_S_PRI, CONST_ALT, SSHR, PUSH_PRI)                              \
  F7(PUSH_PRI, LOAD_S_PRI, LOAD_S_ALT, SUB_ALT, POP_ALT, XOR, RETN)      \
  F7(LREF_S_PRI, PUSH_PRI, LOAD_S_PRI, CONST_ALT, AND, POP_ALT, ADD)     \
  F6(BREAK, LOAD_S_PRI, MOVE_ALT, ZERO_PRI, XCHG, JSLESS)                \
  F7(ADDR_ALT, LOAD_S_PRI, BOUNDS, LIDX, LOAD_S_ALT, JSLEQ, CONST_JUMP)  \
  F5(BREAK, ADDR_PRI, PUSH_PRI, LOAD_S_PRI, ADD_C)                       \
  F5(BOUNDS, POP_ALT, IDXADDR, PUSH_PRI, ADDR_ALT)                       \
  F5(LOAD_S_PRI, BOUNDS, LIDX, POP_ALT, STOR_I)                          \
  F3(BREAK, DEC_S, JUMP_B)                                               \
  F5(PUSH_PRI, ADDR_ALT, LOAD_S_PRI, BOUNDS, LIDX)                       \
  F7(PUSH_PRI, PUSH_C, SYSREQ_C, STACK, POP_ALT, STRB_I, JUMP_B)         \
  F6(ADDR_PRI, PUSH_PRI, LOAD_S_PRI, ADD_C, LOAD_S_ALT, SUB)             \
  F4(BOUNDS, POP_ALT, IDXADDR, PUSH_PRI)                                 \
  F4(BOUNDS, POP_ALT, IDXADDR, LOAD_I)                                   \
  F6(ADDR_ALT, LOAD_S_PRI, BOUNDS, LIDX, POP_ALT, JEQ)                   \
  F7(LOAD_S_PRI, SMUL_C, ADD_C, STOR_S_PRI, BREAK, LOAD_S_PRI, PUSH_PRI) \
  F6(LOAD_S_PRI, CONST_ALT, SHR, POP_ALT, XOR, PUSH_PRI)                 \
  F6(LOAD_S_PRI, CONST_ALT, SSHR, POP_ALT, SUB_ALT, PUSH_PRI)            \
  F4(POP_ALT, ADD, STOR_S_PRI, JUMP_B)

/* AMX_EACH(M, a, b, ...) is M(0, a) M(1, b) ...: the pieces of a group after its first. */
#define AMX_EACH_PICK(_1, _2, _3, _4, _5, _6, NAME, ...) NAME
#define AMX_EACH(M, ...) \
  AMX_EACH_PICK(__VA_ARGS__, AMX_EACH6, AMX_EACH5, AMX_EACH4, AMX_EACH3, AMX_EACH2, AMX_EACH1)(M, 0, __VA_ARGS__)
#define AMX_EACH1(M, i, x) M(i, x)
#define AMX_EACH2(M, i, x, ...) M(i, x) AMX_EACH1(M, i + 1, __VA_ARGS__)
#define AMX_EACH3(M, i, x, ...) M(i, x) AMX_EACH2(M, i + 1, __VA_ARGS__)
#define AMX_EACH4(M, i, x, ...) M(i, x) AMX_EACH3(M, i + 1, __VA_ARGS__)
#define AMX_EACH5(M, i, x, ...) M(i, x) AMX_EACH4(M, i + 1, __VA_ARGS__)
#define AMX_EACH6(M, i, x, ...) M(i, x) AMX_EACH5(M, i + 1, __VA_ARGS__)

#define AMX_FUSED_ENUM2(a, b) IOP_F_##a##_X_##b,
#define AMX_FUSED_ENUM3(a, b, c) IOP_F_##a##_X_##b##_X_##c,
#define AMX_FUSED_ENUM4(a, b, c, d) IOP_F_##a##_X_##b##_X_##c##_X_##d,
#define AMX_FUSED_ENUM5(a, b, c, d, e) IOP_F_##a##_X_##b##_X_##c##_X_##d##_X_##e,
#define AMX_FUSED_ENUM6(a, b, c, d, e, f) IOP_F_##a##_X_##b##_X_##c##_X_##d##_X_##e##_X_##f,
#define AMX_FUSED_ENUM7(a, b, c, d, e, f, g) IOP_F_##a##_X_##b##_X_##c##_X_##d##_X_##e##_X_##f##_X_##g,
enum FusedOp {
  IOP_FUSED_BEFORE = IOP_FUSED_BASE - 1,
  AMX_FUSED_LIST(AMX_FUSED_ENUM2, AMX_FUSED_ENUM3, AMX_FUSED_ENUM4, AMX_FUSED_ENUM5, AMX_FUSED_ENUM6,
                 AMX_FUSED_ENUM7)
  IOP_COUNT
};
#undef AMX_FUSED_ENUM2
#undef AMX_FUSED_ENUM3
#undef AMX_FUSED_ENUM4
#undef AMX_FUSED_ENUM5
#undef AMX_FUSED_ENUM6
#undef AMX_FUSED_ENUM7

/* The handler index of an instruction as it stands in a fused group: the image
 * opcode, or the backward form of a jump. */
enum OpKey {
#define AMX_OPKEY(num, name, mnem, n) OPK_##name = num,
  AMX_OPCODE_LIST(AMX_OPKEY)
#undef AMX_OPKEY
  OPK_JUMP_B = IOP_JUMP_B,
  OPK_JZER_B = IOP_JZER_B,
  OPK_JNZ_B = IOP_JNZ_B,
  OPK_JEQ_B = IOP_JEQ_B,
  OPK_JNEQ_B = IOP_JNEQ_B,
  OPK_JSLESS_B = IOP_JSLESS_B,
  OPK_JSLEQ_B = IOP_JSLEQ_B,
  OPK_JSGRTR_B = IOP_JSGRTR_B,
  OPK_JSGEQ_B = IOP_JSGEQ_B,
  OPK_CALLP = IOP_CALLP,
  OPK_CONST_JUMP = IOP_CONST_JUMP,
};

/* ASCII case folding of the core module's tolower and toupper (the published module
 * folds no other letters on this platform). The machine runs these in place of a
 * call when a script's native is bound to exactly the core's own function. */
inline cell fold_lower(cell c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }
inline cell fold_upper(cell c) { return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c; }
cell AMX_NATIVE_CALL core_tolower(AMX *amx, const cell *params);
cell AMX_NATIVE_CALL core_toupper(AMX *amx, const cell *params);

/* One check of the frame pointer covers every frame cell a stretch of a group reads
 * or writes; a stretch ends where the group moves the frame (a PROC). Where a stretch has three such cells or more
 * (for two, one compare each costs no more), the operand slot of the first carries,
 * in its upper half, the lowest frame pointer for which all of them lie in the data
 * block, and that of the second one more than how far above it the frame pointer may
 * be: a slot left at zero fails every frame pointer (see fuse, and FRAME_OUT in the
 * interpreter). */
constexpr bool frame_access(int k) {
  return k == OPK_LOAD_S_PRI || k == OPK_LOAD_S_ALT || k == OPK_LREF_S_PRI || k == OPK_STOR_S_PRI ||
         k == OPK_SREF_S_PRI || k == OPK_INC_S || k == OPK_DEC_S || k == OPK_PUSH_S;
}
constexpr bool stretch_end(int k) { return k == OPK_PROC; }
/* The stretch of piece i. */
constexpr int stretch_of(const int *keys, size_t i) {
  int s = 0;
  for (size_t j = 0; j < i; j++) s += stretch_end(keys[j]);
  return s;
}
/* Piece index of the k-th frame access of stretch s, or -1. */
constexpr int frame_cell(const int *keys, size_t n, int s, int k) {
  for (size_t j = 0; j < n; j++)
    if (stretch_of(keys, j) == s && frame_access(keys[j]) && k-- == 0) return int(j);
  return -1;
}
constexpr bool frame_ranged(const int *keys, size_t n, int s) { return frame_cell(keys, n, s, 2) >= 0; }

inline cell ld(const unsigned char *p) {
  cell v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void st(unsigned char *p, cell v) { std::memcpy(p, &v, sizeof v); }

}  // namespace vurk::amx

#endif
