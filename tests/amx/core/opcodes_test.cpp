// One small program per case: main computes a value in PRI, the case checks the
// code and return value. Grouped by opcode family.
#include <gtest/gtest.h>

#include "machine.h"

namespace {

// Rows are aggregates that rely on field order and defaults: three values suffice for a program
// that ends normally, but a row that needs extra must also spell out code, even when it is
// AMX_ERR_NONE.
struct OpCase {
  const char *name;
  const char *body;   // main's code after PROC; PRI is the result
  cell want;
  int code = AMX_ERR_NONE;
  // Lands after main's retn, so main reaches code here only by a jump or call.
  const char *extra = "";  // further code or data after main
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in OpCase's namespace;
// without it a failing row would print as raw bytes instead of its name.
void PrintTo(const OpCase &c, std::ostream *os) { *os << c.name; }

class Opcodes : public ::testing::TestWithParam<OpCase> {};

TEST_P(Opcodes, Result) {
  const OpCase &c = GetParam();
  Machine m(MainProgram(c.body, c.extra));
  ASSERT_EQ(m.init, AMX_ERR_NONE);
  // Sampled after init and before the run, as the baseline for the two checks at the end.
  cell stk = m.amx.stk, hea = m.amx.hea;
  EXPECT_EQ(m.run(), c.code);
  // After an error or a nonzero halt the return cell is not compared, so want is only a filler in
  // such rows.
  if (c.code == AMX_ERR_NONE) {
    EXPECT_EQ(m.ret, c.want);
  }
  // Holds for faulting programs too. The row that pushes 0x7ffffff0 and then fails in sref.s.pri
  // stops with a cell still pushed, yet stk must be back at its old value.
  EXPECT_EQ(m.amx.stk, stk);
  EXPECT_EQ(m.amx.hea, hea);
}

// The four globals are adjacent 4-byte cells, which the indexing rows depend on: g0+8 is g2 and
// holds 33. The raw string opens with a newline, so .data starts on a line of its own.
const char *kData = R"(
.data
g0: cell 11
g1: cell 22
g2: cell 33
g3: cell 44
buf: space 8
)";

// sdiv and udiv divide PRI by ALT, the .alt forms ALT by PRI; the quotient goes to PRI and the
// remainder to ALT, so a closing move.pri makes the remainder the result. 7 / -2 floors to -4 and
// leaves 7 - 8 = -1. Rows ending in smul.c and add check both at once: -7 / -2 gives 3 and -1,
// hence 300 - 1, and 17 / 5 gives 3 and 2, hence 32. The cellmin / -1 rows matter because that
// quotient does not fit in a cell and the plain C++ division would be undefined.
const OpCase kArith[] = {
    {"add wraps", "const.pri 0x7fffffff\n const.alt 1\n add", cell(0x80000000u)},
    {"sub", "const.pri 5\n const.alt 8\n sub", -3},
    {"sub.alt", "const.pri 5\n const.alt 8\n sub.alt", 3},
    {"smul wraps", "const.pri 0x10000\n const.alt 0x10000\n smul", 0},
    {"smul.c negative", "const.pri -7\n smul.c 6", -42},
    {"umul", "const.pri -1\n const.alt 2\n umul", -2},
    {"neg of cellmin", "const.pri 0x80000000\n neg", cell(0x80000000u)},
    {"invert", "const.pri 0\n invert", -1},
    {"not", "const.pri 5\n not", 0},
    {"and or xor", "const.pri 12\n const.alt 10\n and\n const.alt 1\n or\n const.alt 0xF0\n xor", 0xF9},
    {"inc dec", "const.pri 1\n inc.pri\n inc.pri\n dec.pri", 2},
    {"sign.pri", "const.pri 0x1FF\n sign.pri", -1},
    {"sign.alt", "const.alt 0x17F\n sign.alt\n move.pri", 127},
    // Division floors: the remainder takes the sign of the divisor.
    {"sdiv.alt floors", "const.alt -7\n const.pri 2\n sdiv.alt", -4},
    {"sdiv.alt remainder", "const.alt -7\n const.pri 2\n sdiv.alt\n move.pri", 1},
    {"sdiv quotient", "const.pri 7\n const.alt -2\n sdiv", -4},
    {"sdiv remainder from the dividend", "const.pri 7\n const.alt -2\n sdiv\n move.pri", -1},
    {"sdiv both negative", "const.pri -7\n const.alt -2\n sdiv\n smul.c 100\n add", 300 - 1},
    {"sdiv exact negative", "const.pri -8\n const.alt 2\n sdiv\n smul.c 100\n add", -400},
    {"cellmin / -1 defined", "const.pri 0x80000000\n const.alt -1\n sdiv", cell(0x80000000u)},
    {"cellmin % -1 is 0", "const.pri 0x80000000\n const.alt -1\n sdiv\n move.pri", 0},
    {"udiv", "const.pri -2\n const.alt 3\n udiv", cell(0xFFFFFFFEu / 3)},
    {"udiv remainder", "const.pri -2\n const.alt 3\n udiv\n move.pri", cell(0xFFFFFFFEu % 3)},
    {"udiv.alt", "const.alt 17\n const.pri 5\n udiv.alt\n smul.c 10\n add", 32},
    {"sdiv by zero", "const.pri 1\n zero.alt\n sdiv", 0, AMX_ERR_DIVIDE},
    {"sdiv.alt by zero", "const.alt 1\n zero.pri\n sdiv.alt", 0, AMX_ERR_DIVIDE},
    {"udiv by zero", "const.pri 1\n zero.alt\n udiv", 0, AMX_ERR_DIVIDE},
    {"udiv.alt by zero", "const.alt 1\n zero.pri\n udiv.alt", 0, AMX_ERR_DIVIDE},
};
// No name generator is passed, so tests are numbered by row, as in Arith/Opcodes.Result/0, and
// inserting a row renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Arith, Opcodes, ::testing::ValuesIn(kArith));

// Register counts are taken modulo 32: 33 acts as 1, so 3 becomes 6, and 34 acts as 2, so -16
// becomes -4. C++ leaves shifts by 32 or more undefined, so the masking has to be explicit. shr
// fills with zeros: 0xFFFFFFF0 shifted by 28 leaves 15.
const OpCase kShifts[] = {
    {"shl", "const.pri 3\n const.alt 4\n shl", 48},
    {"shl count masked", "const.pri 3\n const.alt 33\n shl", 6},
    {"shr logical", "const.pri -16\n const.alt 28\n shr", 15},
    {"sshr arithmetic", "const.pri -16\n const.alt 2\n sshr", -4},
    {"sshr count masked", "const.pri -16\n const.alt 34\n sshr", -4},
    {"shl.c.pri", "const.pri 1\n shl.c.pri 31", cell(0x80000000u)},
    {"shl.c.alt", "const.alt 1\n shl.c.alt 4\n move.pri", 16},
    {"shr.c.pri", "const.pri -1\n shr.c.pri 31", 1},
    {"shr.c.alt", "const.alt -1\n shr.c.alt 28\n move.pri", 15},
};
INSTANTIATE_TEST_SUITE_P(Shifts, Opcodes, ::testing::ValuesIn(kShifts));

// PRI is the left operand. Pairing -1 with a small number separates the two orders: unsigned, -1
// is 0xFFFFFFFF, the largest cell, so less finds 1 below it, while sgrtr finds 1 above it.
const OpCase kCompare[] = {
    {"eq", "const.pri 4\n const.alt 4\n eq", 1},
    {"neq", "const.pri 4\n const.alt 4\n neq", 0},
    {"less unsigned", "const.pri 1\n const.alt -1\n less", 1},
    {"leq unsigned", "const.pri -1\n const.alt -1\n leq", 1},
    {"grtr unsigned", "const.pri -1\n const.alt 1\n grtr", 1},
    {"geq unsigned", "const.pri 0\n const.alt -1\n geq", 0},
    {"sless", "const.pri -1\n const.alt 1\n sless", 1},
    {"sleq", "const.pri 2\n const.alt 1\n sleq", 0},
    {"sgrtr", "const.pri 1\n const.alt -1\n sgrtr", 1},
    {"sgeq", "const.pri -1\n const.alt -1\n sgeq", 1},
    {"eq.c.pri", "const.pri 9\n eq.c.pri 9", 1},
    {"eq.c.alt", "const.alt 9\n eq.c.alt 8", 0},
};
INSTANTIATE_TEST_SUITE_P(Compare, Opcodes, ::testing::ValuesIn(kCompare));

// Each jump is taken (PRI 1) or not (PRI 2) on operands where signed and unsigned
// orders disagree.
#define JUMP_CASE(op, pri, alt, want)                                                  \
  {op, "const.pri " #pri "\n const.alt " #alt "\n " op " yes\n const.pri 2\n jump done\n" \
       "yes:\n const.pri 1\ndone:",                                                    \
   want}
// The backward loop counts PRI down from 5 while ALT counts up, so ALT ends at 5. jrel 8 counts
// from the following instruction and skips const.pri 2, an opcode cell plus an operand cell,
// leaving PRI at 1. call.pri needs the pushed 0 because retn removes an argument byte count. A
// casetbl names the default label first and then value and label pairs: 3 finds three and gives
// 30, 4 finds nothing and gives 99.
const OpCase kJumps[] = {
    JUMP_CASE("jzer", 0, 0, 1),  JUMP_CASE("jnz", 0, 0, 2),     JUMP_CASE("jeq", 3, 3, 1),
    JUMP_CASE("jneq", 3, 3, 2),  JUMP_CASE("jless", 1, -1, 1),  JUMP_CASE("jleq", -1, 1, 2),
    JUMP_CASE("jgrtr", -1, 1, 1), JUMP_CASE("jgeq", 1, -1, 2),  JUMP_CASE("jsless", -1, 1, 1),
    JUMP_CASE("jsleq", 1, -1, 2), JUMP_CASE("jsgrtr", 1, -1, 1), JUMP_CASE("jsgeq", -1, 1, 2),
    {"backward loop", "const.alt 0\n const.pri 5\nagain:\n inc.alt\n dec.pri\n jnz again\n move.pri", 5},
    {"jrel", "const.pri 1\n jrel 8\n const.pri 2\n nop", 1},
    {"jump.pri", "const.pri there\n jump.pri\n const.pri 5\nthere:\n const.pri 6", 6},
    {"sctrl 6 jumps", "const.pri there\n sctrl 6\n const.pri 5\nthere:\n const.pri 7", 7},
    {"lctrl 6 is the next instruction", "lctrl 6\nhere:\n const.alt here\n sub", 0},
    {"call.pri", "push.c 0\n const.pri f\n call.pri", 9, AMX_ERR_NONE, "f:\n proc\n const.pri 9\n retn\n"},
    {"switch match", "const.pri 3\n switch tbl\none:\n const.pri 10\n jump end\nthree:\n const.pri 30\n jump end\n"
                     "other:\n const.pri 99\n jump end\ntbl:\n casetbl other 1 one 3 three\nend:", 30},
    {"switch default", "const.pri 4\n switch tbl\none:\n const.pri 10\n jump end\nother:\n const.pri 99\n jump end\n"
                       "tbl:\n casetbl other 1 one\nend:", 99},
    {"switch with no records", "const.pri 4\n switch tbl\nother:\n const.pri 98\n jump end\ntbl:\n casetbl other\nend:", 98},
    {"jump.pri into an operand", "const.pri mid+4\n jump.pri\nmid:\n const.pri 5", 0, AMX_ERR_INVINSTR},
    {"jump.pri outside the code", "const.pri 0x100000\n jump.pri", 0, AMX_ERR_MEMACCESS},
    {"casetbl is not executable", "jump tbl\ntbl:\n casetbl tbl", 0, AMX_ERR_INVINSTR},
};
// The last rows aim at places that are not instructions. mid+4 is the operand cell of const.pri,
// which lies inside the code but is no instruction start, so it gives AMX_ERR_INVINSTR; an address
// outside the code gives AMX_ERR_MEMACCESS instead.
INSTANTIATE_TEST_SUITE_P(Jumps, Opcodes, ::testing::ValuesIn(kJumps));

// Extra code goes in front because kData switches to the data section.
std::string WithData(const char *extra) { return std::string(extra) + kData; }
// The tables store kD.c_str(), so this string must be defined above them, must live as long as the
// tests and must not be modified. Initialisation within one source file follows definition order.
const std::string kD = WithData("");

// In frame forms the first push after PROC sits at -4 and the second at -8: with 5 and 6 there,
// sub stores -1 at -4, and -1 + 6 gives 5. The lodb.i row expects little-endian storage:
// 0x11223344 yields 0x44 for one byte and 0x3344 for two. Packed characters start at the high
// byte, so align.pri 1 turns offset 0 into 3 to reach 'a'. A fill of 6 bytes clears one whole cell
// only, so buf+4 keeps its 6.
const OpCase kMemory[] = {
    {"load and stor", "load.pri g1\n stor.pri buf\n zero.pri\n load.pri buf", 22, AMX_ERR_NONE, kD.c_str()},
    {"load.both", "load.both g0 g2\n add", 44, AMX_ERR_NONE, kD.c_str()},
    {"const to memory", "const g3 5\n load.pri g3", 5, AMX_ERR_NONE, kD.c_str()},
    {"zero inc dec", "zero g0\n inc g0\n inc g0\n dec g0\n load.pri g0", 1, AMX_ERR_NONE, kD.c_str()},
    {"load.i stor.i", "const.alt buf\n const.pri 77\n stor.i\n const.pri buf\n load.i", 77, AMX_ERR_NONE, kD.c_str()},
    {"inc.i dec.i", "const.pri g0\n inc.i\n inc.i\n dec.i\n load.pri g0", 12, AMX_ERR_NONE, kD.c_str()},
    {"lidx", "const.alt g0\n const.pri 2\n lidx", 33, AMX_ERR_NONE, kD.c_str()},
    {"lidx.b", "const.alt g0\n const.pri 3\n lidx.b 2", 44, AMX_ERR_NONE, kD.c_str()},
    {"idxaddr", "const.alt g0\n const.pri 1\n idxaddr\n load.i", 22, AMX_ERR_NONE, kD.c_str()},
    {"idxaddr.b", "const.alt g0\n const.pri 8\n idxaddr.b 0\n load.i", 33, AMX_ERR_NONE, kD.c_str()},
    {"lref and sref", "const.pri g2\n stor.pri buf\n lref.pri buf\n const.pri 9\n sref.pri buf\n load.pri g2", 9, AMX_ERR_NONE, kD.c_str()},
    {"lref.alt sref.alt", "const.pri g1\n stor.pri buf\n lref.alt buf\n move.pri", 22, AMX_ERR_NONE, kD.c_str()},
    {"frame forms", "push.c 5\n push.c 6\n load.s.pri -4\n load.s.alt -8\n sub\n stor.s.pri -4\n load.s.both -4 -8\n add\n stack 8", 5},
    {"lref.s and sref.s", "push.c g1\n lref.s.pri -4\n const.pri 50\n sref.s.pri -4\n load.pri g1\n stack 4", 50, AMX_ERR_NONE, kD.c_str()},
    {"const.s zero.s inc.s", "push.c 0\n const.s -4 7\n inc.s -4\n inc.s -4\n dec.s -4\n zero.s -4\n inc.s -4\n pop.pri", 1},
    {"addr.pri and push.adr", "addr.pri -4\n push.adr -4\n pop.alt\n sub", 0},
    {"lodb.i sizes", "const.pri 0x11223344\n stor.pri buf\n const.pri buf\n lodb.i 1\n move.alt\n const.pri buf\n lodb.i 2\n add", 0x3344 + 0x44, AMX_ERR_NONE, kD.c_str()},
    {"strb.i sizes", "zero buf\n const.alt buf\n const.pri 0x1ff\n strb.i 1\n const.pri buf\n lodb.i 4", 0xff, AMX_ERR_NONE, kD.c_str()},
    {"align.pri picks the packed byte", "const.pri 0x61626364\n stor.pri buf\n const.pri buf\n align.pri 1\n lodb.i 1", 'a', AMX_ERR_NONE, kD.c_str()},
    {"align.alt", "const.alt 1\n align.alt 1\n move.pri", 2},
    {"movs", "const.pri g0\n const.alt buf\n movs 8\n load.pri buf+4", 22, AMX_ERR_NONE, kD.c_str()},
    {"fill", "const.alt buf\n const.pri 6\n fill 8\n load.pri buf\n load.alt buf+4\n add", 12, AMX_ERR_NONE, kD.c_str()},
    {"fill with zero, whole cells only",
     "const.alt buf\n const.pri 6\n fill 12\n zero.pri\n fill 6\n load.pri buf\n load.alt buf+4\n add", 6,
     AMX_ERR_NONE, kD.c_str()},
    {"cmps equal", "const.pri g0\n const.alt g0\n cmps 8", 0, AMX_ERR_NONE, kD.c_str()},
    {"cmps differ", "const.pri g0\n const.alt g1\n cmps 4", 1, AMX_ERR_NONE, kD.c_str()},
    {"swap.pri", "push.c 3\n const.pri 4\n swap.pri\n pop.alt\n smul.c 10\n add", 34},
    {"swap.alt", "push.c 3\n const.alt 4\n swap.alt\n pop.pri\n smul.c 10\n add", 43},
    {"xchg move", "const.pri 1\n const.alt 2\n xchg\n move.alt\n add", 4},
    {"push.r", "const.pri 7\n push.r 3\n pop.alt\n pop.pri\n add\n pop.alt\n add", 21},
    {"push5.c", "push5.c 1 2 3 4 5\n pop.pri\n pop.alt\n pop.alt\n pop.alt\n pop.alt\n sub", 4},
    {"push2 push3.s push4.adr", "push2 g0 g1\n push3.s -4 -8 -8\n push4.adr 0 0 0 0\n stack 16\n pop.pri\n stack 8\n pop.alt\n add\n stack 4",
     44, AMX_ERR_NONE, kD.c_str()},
    {"lctrl registers", "lctrl 5\n move.alt\n lctrl 4\n sub.alt", 0},
    {"sctrl 4 and 5 restore the frame", "lctrl 4\n push.c 1\n push.c 2\n sctrl 4\n lctrl 4\n move.alt\n lctrl 5\n sub", 0},
    {"heap gives ALT the old top", "lctrl 2\n heap 8\n sub.alt\n heap -8", 0},
};
INSTANTIATE_TEST_SUITE_P(Memory, Opcodes, ::testing::ValuesIn(kMemory));

// Accesses a script may attempt outside its memory: each gives an error code.
const OpCase kFaults[] = {
    {"load.i below the data", "const.pri -4\n load.i", 0, AMX_ERR_MEMACCESS},
    {"load.i beyond the stack top", "const.pri 0x7ffffff0\n load.i", 0, AMX_ERR_MEMACCESS},
    {"load.i in the free gap", "lctrl 2\n add.c 16\n load.i", 0, AMX_ERR_MEMACCESS},
    {"stor.i in the free gap", "lctrl 2\n move.alt\n stor.i", 0, AMX_ERR_MEMACCESS},
    {"lodb.i below the data", "const.pri -1\n lodb.i 1", 0, AMX_ERR_MEMACCESS},
    {"lidx far index", "zero.alt\n const.pri 0x10000000\n lidx", 0, AMX_ERR_MEMACCESS},
    {"inc.i outside", "const.pri -8\n inc.i", 0, AMX_ERR_MEMACCESS},
    {"lref through a bad pointer", "const.pri -64\n stor.pri buf\n lref.pri buf", 0, AMX_ERR_MEMACCESS, kD.c_str()},
    {"sref.s through a bad pointer", "push.c 0x7ffffff0\n sref.s.pri -4", 0, AMX_ERR_MEMACCESS},
    {"frame offset outside", "load.s.pri 0x7fff0000", 0, AMX_ERR_MEMACCESS},
    {"forged frame", "const.pri -1000\n sctrl 5\n load.s.pri 0", 0, AMX_ERR_MEMACCESS},
    {"movs into the gap", "lctrl 2\n move.alt\n const.pri g0\n movs 8", 0, AMX_ERR_MEMACCESS, kD.c_str()},
    {"movs beyond the top", "const.pri g0\n const.alt 0x7fffff00\n movs 8", 0, AMX_ERR_MEMACCESS, kD.c_str()},
    {"fill across the stack top", "lctrl 3\n move.alt\n fill 16", 0, AMX_ERR_MEMACCESS},
    {"cmps of a huge block", "zero.pri\n zero.alt\n cmps 0x7ffffff0", 0, AMX_ERR_MEMACCESS},
    {"sctrl 4 beyond the top", "const.pri 0x7ffffff0\n sctrl 4", 0, AMX_ERR_STACKLOW},
    {"sctrl 4 into the heap", "zero.pri\n sctrl 4", 0, AMX_ERR_STACKERR, kD.c_str()},
    {"sctrl 2 below the heap", "const.pri -4\n sctrl 2", 0, AMX_ERR_HEAPLOW},
    {"sctrl 2 above the stack", "lctrl 3\n sctrl 2", 0, AMX_ERR_STACKERR},
    {"unaligned stack", "lctrl 4\n add.c -2\n sctrl 4", 0, AMX_ERR_MEMACCESS},
    {"pop past the top", "lctrl 3\n sctrl 4\n pop.pri", 0, AMX_ERR_STACKLOW},
    {"stack underflow", "stack 0x10000", 0, AMX_ERR_STACKLOW},
    {"stack into the heap", "stack -0x1000000", 0, AMX_ERR_STACKERR},
    {"heap underflow", "heap -4", 0, AMX_ERR_HEAPLOW},
    {"heap into the stack", "heap 0x1000000", 0, AMX_ERR_STACKERR},
    {"push.r until the heap", "push.r 0x7fffffff", 0, AMX_ERR_STACKERR},
    {"forged return address", "push.c 0\n push.c 16\n push.c 0\n retn", 0, AMX_ERR_INVINSTR},
    {"return address outside", "push.c 0\n push.c 0x10000\n push.c 0\n retn", 0, AMX_ERR_MEMACCESS},
    {"retn with a forged count", "push.c 0x10000\n push.c 0\n push.c 0\n retn", 0, AMX_ERR_STACKLOW},
    {"bounds", "const.pri 5\n bounds 4", 0, AMX_ERR_BOUNDS},
    {"bounds of a negative index", "const.pri -1\n bounds 4", 0, AMX_ERR_BOUNDS},
    {"bounds inside", "const.pri 4\n bounds 4", 4},
    {"running off the end of the code", "const.pri 1\n jump end", 0, AMX_ERR_MEMACCESS, "end:\n nop\n"},
};
// lctrl 2 reads the heap top and lctrl 3 the stack top; between the heap top and the current stack
// pointer lies the gap that scripts may not touch. The forged returns push an argument count, a
// return address and a frame, which retn pops in reverse. Address 16 is refused because halt 0
// fills bytes 0 to 7, proc 8 to 11, and push.c 0 starts at 12, so 16 is its operand. bounds 4
// accepts 4 itself, and the row that passes shows that the limit is inclusive.
INSTANTIATE_TEST_SUITE_P(Faults, Opcodes, ::testing::ValuesIn(kFaults));

// halt passes its operand out as the result of amx_Exec, so 42 comes back unchanged and 1 reads as
// AMX_ERR_EXIT. The obsolete records carry operands, which must be skipped along with the opcode
// or the next fetch would start on an operand; PRI stays 5 throughout.
const OpCase kHalts[] = {
    {"halt with a code keeps PRI", "const.pri 123\n halt 42", 123, 42},
    {"exit", "const.pri 7\n halt 1", 7, AMX_ERR_EXIT},
    {"obsolete records are skipped", "const.pri 5\n line 1 2\n srange 1 2\n symtag 3\n symbol 4 0\n nop", 5},
};
INSTANTIATE_TEST_SUITE_P(Halts, Opcodes, ::testing::ValuesIn(kHalts));

// Needed apart from the table because Opcodes ignores the return cell when the code is not
// AMX_ERR_NONE.
TEST(OpcodesHalt, HaltWritesTheReturnCell) {
  Machine m(MainProgram("const.pri 123\n halt 42"));
  ASSERT_EQ(m.init, AMX_ERR_NONE);
  EXPECT_EQ(m.run(), 42);
  // run presets the cell to -1, so 123 shows that the halt stored PRI despite its nonzero code.
  EXPECT_EQ(m.ret, 123);
}

}  // namespace
