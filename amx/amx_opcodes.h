/* Opcodes of the 32-bit-cell instruction set, file versions 7 to 9.
 * AMX_OPCODE(number, NAME, "mnemonic", operands): operands is the number of cells
 * that follow the opcode; -1 marks the variable-length records (FILE, SYMBOL: the first
 * operand is the byte length of the rest; CASETBL: see the case-table layout).
 * 158 and 159 exist only at run time in other machines and are invalid in an image. */
#ifndef VURK_AMX_OPCODES_H
#define VURK_AMX_OPCODES_H

/* Holds the instruction set as one table, and a user of it passes in a macro X that is expanded
   once per row to build an enum, a name table or an operand-count table from the same data. The
   rows run from 0 to 159 without gaps and in ascending order, so a table built by position can be
   indexed by opcode. A fixed record takes 1 + operands cells: push3.c has 3 operands, so 4 cells
   or 16 bytes. Test for -1 before using that sum, since 1 + -1 gives 0 and a code walker would
   never advance. */
#define AMX_OPCODE_LIST(X) \
  X(0, NONE, "none", 0) \
  X(1, LOAD_PRI, "load.pri", 1) \
  X(2, LOAD_ALT, "load.alt", 1) \
  X(3, LOAD_S_PRI, "load.s.pri", 1) \
  X(4, LOAD_S_ALT, "load.s.alt", 1) \
  X(5, LREF_PRI, "lref.pri", 1) \
  X(6, LREF_ALT, "lref.alt", 1) \
  X(7, LREF_S_PRI, "lref.s.pri", 1) \
  X(8, LREF_S_ALT, "lref.s.alt", 1) \
  X(9, LOAD_I, "load.i", 0) \
  X(10, LODB_I, "lodb.i", 1) \
  X(11, CONST_PRI, "const.pri", 1) \
  X(12, CONST_ALT, "const.alt", 1) \
  X(13, ADDR_PRI, "addr.pri", 1) \
  X(14, ADDR_ALT, "addr.alt", 1) \
  X(15, STOR_PRI, "stor.pri", 1) \
  X(16, STOR_ALT, "stor.alt", 1) \
  X(17, STOR_S_PRI, "stor.s.pri", 1) \
  X(18, STOR_S_ALT, "stor.s.alt", 1) \
  X(19, SREF_PRI, "sref.pri", 1) \
  X(20, SREF_ALT, "sref.alt", 1) \
  X(21, SREF_S_PRI, "sref.s.pri", 1) \
  X(22, SREF_S_ALT, "sref.s.alt", 1) \
  X(23, STOR_I, "stor.i", 0) \
  X(24, STRB_I, "strb.i", 1) \
  X(25, LIDX, "lidx", 0) \
  X(26, LIDX_B, "lidx.b", 1) \
  X(27, IDXADDR, "idxaddr", 0) \
  X(28, IDXADDR_B, "idxaddr.b", 1) \
  X(29, ALIGN_PRI, "align.pri", 1) \
  X(30, ALIGN_ALT, "align.alt", 1) \
  X(31, LCTRL, "lctrl", 1) \
  X(32, SCTRL, "sctrl", 1) \
  X(33, MOVE_PRI, "move.pri", 0) \
  X(34, MOVE_ALT, "move.alt", 0) \
  X(35, XCHG, "xchg", 0) \
  X(36, PUSH_PRI, "push.pri", 0) \
  X(37, PUSH_ALT, "push.alt", 0) \
  X(38, PUSH_R, "push.r", 1) \
  X(39, PUSH_C, "push.c", 1) \
  X(40, PUSH, "push", 1) \
  X(41, PUSH_S, "push.s", 1) \
  X(42, POP_PRI, "pop.pri", 0) \
  X(43, POP_ALT, "pop.alt", 0) \
  X(44, STACK, "stack", 1) \
  X(45, HEAP, "heap", 1) \
  X(46, PROC, "proc", 0) \
  X(47, RET, "ret", 0) \
  X(48, RETN, "retn", 0) \
  X(49, CALL, "call", 1) \
  X(50, CALL_PRI, "call.pri", 0) \
  X(51, JUMP, "jump", 1) \
  X(52, JREL, "jrel", 1) \
  X(53, JZER, "jzer", 1) \
  X(54, JNZ, "jnz", 1) \
  X(55, JEQ, "jeq", 1) \
  X(56, JNEQ, "jneq", 1) \
  X(57, JLESS, "jless", 1) \
  X(58, JLEQ, "jleq", 1) \
  X(59, JGRTR, "jgrtr", 1) \
  X(60, JGEQ, "jgeq", 1) \
  X(61, JSLESS, "jsless", 1) \
  X(62, JSLEQ, "jsleq", 1) \
  X(63, JSGRTR, "jsgrtr", 1) \
  X(64, JSGEQ, "jsgeq", 1) \
  X(65, SHL, "shl", 0) \
  X(66, SHR, "shr", 0) \
  X(67, SSHR, "sshr", 0) \
  X(68, SHL_C_PRI, "shl.c.pri", 1) \
  X(69, SHL_C_ALT, "shl.c.alt", 1) \
  X(70, SHR_C_PRI, "shr.c.pri", 1) \
  X(71, SHR_C_ALT, "shr.c.alt", 1) \
  X(72, SMUL, "smul", 0) \
  X(73, SDIV, "sdiv", 0) \
  X(74, SDIV_ALT, "sdiv.alt", 0) \
  X(75, UMUL, "umul", 0) \
  X(76, UDIV, "udiv", 0) \
  X(77, UDIV_ALT, "udiv.alt", 0) \
  X(78, ADD, "add", 0) \
  X(79, SUB, "sub", 0) \
  X(80, SUB_ALT, "sub.alt", 0) \
  X(81, AND, "and", 0) \
  X(82, OR, "or", 0) \
  X(83, XOR, "xor", 0) \
  X(84, NOT, "not", 0) \
  X(85, NEG, "neg", 0) \
  X(86, INVERT, "invert", 0) \
  X(87, ADD_C, "add.c", 1) \
  X(88, SMUL_C, "smul.c", 1) \
  X(89, ZERO_PRI, "zero.pri", 0) \
  X(90, ZERO_ALT, "zero.alt", 0) \
  X(91, ZERO, "zero", 1) \
  X(92, ZERO_S, "zero.s", 1) \
  X(93, SIGN_PRI, "sign.pri", 0) \
  X(94, SIGN_ALT, "sign.alt", 0) \
  X(95, EQ, "eq", 0) \
  X(96, NEQ, "neq", 0) \
  X(97, LESS, "less", 0) \
  X(98, LEQ, "leq", 0) \
  X(99, GRTR, "grtr", 0) \
  X(100, GEQ, "geq", 0) \
  X(101, SLESS, "sless", 0) \
  X(102, SLEQ, "sleq", 0) \
  X(103, SGRTR, "sgrtr", 0) \
  X(104, SGEQ, "sgeq", 0) \
  X(105, EQ_C_PRI, "eq.c.pri", 1) \
  X(106, EQ_C_ALT, "eq.c.alt", 1) \
  X(107, INC_PRI, "inc.pri", 0) \
  X(108, INC_ALT, "inc.alt", 0) \
  X(109, INC, "inc", 1) \
  X(110, INC_S, "inc.s", 1) \
  X(111, INC_I, "inc.i", 0) \
  X(112, DEC_PRI, "dec.pri", 0) \
  X(113, DEC_ALT, "dec.alt", 0) \
  X(114, DEC, "dec", 1) \
  X(115, DEC_S, "dec.s", 1) \
  X(116, DEC_I, "dec.i", 0) \
  X(117, MOVS, "movs", 1) \
  X(118, CMPS, "cmps", 1) \
  X(119, FILL, "fill", 1) \
  X(120, HALT, "halt", 1) \
  X(121, BOUNDS, "bounds", 1) \
  X(122, SYSREQ_PRI, "sysreq.pri", 0) \
  X(123, SYSREQ_C, "sysreq.c", 1) \
  X(124, FILE, "file", -1) \
  X(125, LINE, "line", 2) \
  X(126, SYMBOL, "symbol", -1) \
  X(127, SRANGE, "srange", 2) \
  X(128, JUMP_PRI, "jump.pri", 0) \
  X(129, SWITCH, "switch", 1) \
  X(130, CASETBL, "casetbl", -1) \
  X(131, SWAP_PRI, "swap.pri", 0) \
  X(132, SWAP_ALT, "swap.alt", 0) \
  X(133, PUSH_ADR, "push.adr", 1) \
  X(134, NOP, "nop", 0) \
  X(135, SYSREQ_N, "sysreq.n", 2) \
  X(136, SYMTAG, "symtag", 1) \
  X(137, BREAK, "break", 0) \
  X(138, PUSH2_C, "push2.c", 2) \
  X(139, PUSH2, "push2", 2) \
  X(140, PUSH2_S, "push2.s", 2) \
  X(141, PUSH2_ADR, "push2.adr", 2) \
  X(142, PUSH3_C, "push3.c", 3) \
  X(143, PUSH3, "push3", 3) \
  X(144, PUSH3_S, "push3.s", 3) \
  X(145, PUSH3_ADR, "push3.adr", 3) \
  X(146, PUSH4_C, "push4.c", 4) \
  X(147, PUSH4, "push4", 4) \
  X(148, PUSH4_S, "push4.s", 4) \
  X(149, PUSH4_ADR, "push4.adr", 4) \
  X(150, PUSH5_C, "push5.c", 5) \
  X(151, PUSH5, "push5", 5) \
  X(152, PUSH5_S, "push5.s", 5) \
  X(153, PUSH5_ADR, "push5.adr", 5) \
  X(154, LOAD_BOTH, "load.both", 2) \
  X(155, LOAD_S_BOTH, "load.s.both", 2) \
  X(156, CONST, "const", 2) \
  X(157, CONST_S, "const.s", 2) \
  X(158, SYSREQ_D, "sysreq.d", 1) \
  X(159, SYSREQ_ND, "sysreq.nd", 2)

/* Every enumerator gets its value from the number in its row, not from its position, so the values
   match the opcode cells in an image. OP_NUM_OPCODES has no value of its own and takes the
   previous one plus 1: after sysreq.nd at 159 it is 160. This holds only while the highest number
   stays in the last row; a lower one there would make the count too small. The range below
   OP_NUM_OPCODES also includes 158 and 159, so a range check alone does not reject these two in an
   image. */
enum AmxOpcode {
/* Turns a row into one enumerator, so X(46, PROC, "proc", 0) becomes OP_PROC = 46, while the
   mnemonic and operand count are dropped. The comma belongs to the macro because the rows have
   none between them. Pasting with ## also keeps the name from being macro-expanded first, so FILE
   gives OP_FILE even where a C library defines FILE as a macro. A row macro that uses the name
   without # or ## does not have that protection. */
#define AMX_OPCODE_ENUM(num, name, mnem, ops) OP_##name = num,
  /* The helper must be defined before this line, as the list expands here, and can be undefined
     right after it because the enumerators no longer depend on it. */
  AMX_OPCODE_LIST(AMX_OPCODE_ENUM)
#undef AMX_OPCODE_ENUM
  OP_NUM_OPCODES
};

#endif
