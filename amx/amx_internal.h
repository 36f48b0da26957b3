/* Private state of the machine, kept beside the published record. */
#ifndef VURK_AMX_AMX_INTERNAL_H
#define VURK_AMX_AMX_INTERNAL_H

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "amx/amx.h"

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

/* What amx_Init derives from an image; immutable afterwards and shared by clones. */
struct Program {
  std::vector<Slot> code;      /* one slot per code cell, plus an end marker */
  std::vector<uint8_t> start;  /* 1 where an instruction begins */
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
  bool publics_sorted = true, pubvars_sorted = true;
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
};

/* Register file of one interpreter run. */
struct Regs {
  cell pri, alt, frm, stk, hea, cip;
};

/* The instance behind a record, or null for a record that amx_Init did not set up. */
Instance *lookup(AMX *amx);
uint32_t register_instance(Instance *inst);
void unregister_instance(uint32_t handle);

/* Script memory blocks, so that the string functions (which get bare pointers)
 * can stop at the end of the block a pointer lies in. */
void register_block(const unsigned char *begin, const unsigned char *end);
void unregister_block(const unsigned char *begin);
/* End of the registered block holding p, or null when p is host memory. */
const unsigned char *block_end(const void *p);

/* Handler addresses of the interpreter, indexed by internal op. */
const void *const *handler_table();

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
  IOP_COUNT
};

inline cell ld(const unsigned char *p) {
  cell v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void st(unsigned char *p, cell v) { std::memcpy(p, &v, sizeof v); }

}  // namespace vurk::amx

#endif
