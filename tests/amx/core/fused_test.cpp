// The loader runs common instruction groups through one handler each. Every case runs
// a program grouped and again with every instruction by its own handler, at the same
// code addresses, and both must end alike: code, registers, stack, heap and memory.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "amx/amx_testing.h"
#include "machine.h"

namespace {

struct Outcome {
  int code;
  cell ret, pri, alt, stk, hea, frm;
  std::vector<cell> memory;  // data, heap and stack
};

Outcome Run(const std::string &text, const AMX_NATIVE_INFO *natives, bool grouped) {
  Machine m(text, natives, grouped);
  EXPECT_EQ(m.init, AMX_ERR_NONE);
  Outcome o{};
  o.code = m.run();
  o.ret = m.ret;
  o.pri = m.amx.pri;
  o.alt = m.amx.alt;
  o.stk = m.amx.stk;
  o.hea = m.amx.hea;
  o.frm = m.amx.frm;
  // The whole block, free gap included: a host pointer would refuse the gap, and
  // with it address 0 when the program has no data.
  AMX_HEADER hdr;
  std::memcpy(&hdr, m.block.data(), sizeof hdr);
  o.memory.resize(size_t(m.amx.stp + 4) / 4);
  std::memcpy(o.memory.data(), m.block.data() + hdr.dat, o.memory.size() * sizeof(cell));
  return o;
}

// The natives the grouped cases may call: the case changes, one that fails with an
// error and one that sleeps.
cell AMX_NATIVE_CALL n_upper(AMX *, const cell *params) {
  cell c = params[1];
  return c >= 'a' && c <= 'z' ? c - 32 : c;
}
cell AMX_NATIVE_CALL n_lower(AMX *, const cell *params) {
  cell c = params[1];
  return c >= 'A' && c <= 'Z' ? c + 32 : c;
}
cell AMX_NATIVE_CALL n_fail(AMX *amx, const cell *) {
  amx_RaiseError(amx, AMX_ERR_NATIVE);
  return 5;
}
cell AMX_NATIVE_CALL n_doze(AMX *amx, const cell *params) {
  amx_RaiseError(amx, AMX_ERR_SLEEP);
  return params[1];
}
const AMX_NATIVE_INFO kNatives[] = {
    {"upper", n_upper}, {"lower", n_lower}, {"fail", n_fail}, {"doze", n_doze}, {nullptr, nullptr}};
const char *kNativeDecls = "native upper\nnative lower\nnative fail\nnative doze\n";

void ExpectSame(const std::string &body, const std::string &extra = "") {
  std::string text = MainProgram(body, extra);
  Outcome a = Run(kNativeDecls + text, kNatives, true), b = Run(kNativeDecls + text, kNatives, false);
  EXPECT_EQ(a.code, b.code);
  EXPECT_EQ(a.ret, b.ret);
  EXPECT_EQ(a.pri, b.pri);
  EXPECT_EQ(a.alt, b.alt);
  EXPECT_EQ(a.stk, b.stk);
  EXPECT_EQ(a.hea, b.hea);
  EXPECT_EQ(a.frm, b.frm);
  EXPECT_EQ(a.memory, b.memory);
}

struct GroupCase {
  const char *name;
  const char *body;
  const char *extra = "";
};

void PrintTo(const GroupCase &c, std::ostream *os) { *os << c.name; }

class Grouped : public ::testing::TestWithParam<GroupCase> {};

TEST_P(Grouped, MatchesUngrouped) {
  SCOPED_TRACE(GetParam().name);
  ExpectSame(GetParam().body, GetParam().extra);
}

// As the compiler emits it: both ways out through one RETN.
const char *kFibSharedReturn = R"(
fib:
    proc
    break
    load.s.pri 12
    const.alt 2
    jsgeq fib_rec
    load.s.pri 12
    jump fib_end
fib_rec:
    load.s.pri 12
    add.c -1
    push.pri
    push.c 4
    call fib
    push.pri
    load.s.pri 12
    add.c -2
    push.pri
    push.c 4
    call fib
    pop.alt
    add
fib_end:
    retn
)";
const char *kFib = R"(
fib:
    proc
    break
    load.s.pri 12
    const.alt 2
    jsgeq fib_rec
    load.s.pri 12
    retn
fib_rec:
    load.s.pri 12
    add.c -1
    push.pri
    push.c 4
    call fib
    push.pri
    load.s.pri 12
    add.c -2
    push.pri
    push.c 4
    call fib
    pop.alt
    add
    retn
)";

const GroupCase kGroups[] = {
    {"counting loop", R"(
    push.c 0
    push.c 0
loop:
    break
    inc.s -4
    load.s.pri -4
    const.alt 10
    jsgeq done
    load.s.pri -8
    smul.c 31
    add.c 7
    stor.s.pri -8
    jump loop
done:
    load.s.pri -8
    stack 8)"},
    {"recursive calls", "push.c 12\n push.c 4\n call fib\n", kFib},
    {"recursive calls through a shared return", "push.c 12\n push.c 4\n call fib\n", kFibSharedReturn},
    {"array walk", R"(
    stack -40
    zero.pri
    addr.alt -40
    fill 40
    push.c 0
loop:
    break
    addr.alt -40
    load.s.pri -44
    bounds 9
    idxaddr
    move.alt
    load.s.pri -44
    stor.i
    inc.s -44
    load.s.pri -44
    const.alt 10
    jsless loop
    addr.alt -40
    const.pri 7
    bounds 9
    lidx
    stack 44)"},
    {"push and pop arithmetic", R"(
    push.c 1000
    load.s.pri -4
    push.pri
    const.pri 77
    pop.alt
    sub.alt
    push.pri
    const.alt 3
    sshr
    pop.alt
    xor
    push.pri
    pop.alt
    add
    stack 4)"},
    {"jump into a group", R"(
    push.c 9
    const.pri 2
    jump mid
    load.s.pri -4
mid:
    const.alt 3
    jsgeq out
    const.pri 5
out:
    stack 4)"},
    {"frame read outside the block", "const.pri 3\n load.s.alt 0x7ffffff0\n sdiv.alt\n"},
    {"frame read outside after a push", "push.c 4\n load.s.pri 0x7ffffff0\n push.pri\n"},
    {"index past the bound", "push.c 12\n addr.alt -4\n load.s.pri -4\n bounds 3\n lidx\n"},
    {"indirect store refused", "const.pri 1\n const.alt -8\n push.c 0\n pop.alt\n stor.i\n"},
    {"stack into the heap", "break\n stack -0x7ffff000\n"},
    {"return past the code", "push.c 0\n push.c 0x7ffffff0\n push.c 0\n zero.pri\n retn\n"},
    {"return into an operand", "push.c 0\n push.c 4\n push.c 0\n zero.pri\n retn\n"},
    {"pop from an empty stack", "stack 8\n pop.alt\n add\n"},
    {"packed case change through natives", R"(
    stack -64
    zero.pri
    addr.alt -64
    fill 64
    const.pri 0x68654C6C
    stor.s.pri -16
    const.pri 0x6F5A2100
    stor.s.pri -12
    push.c 0
loop:
    addr.alt -32
    load.s.pri -68
    bounds 7
    add
    align.pri 1
    push.pri
    addr.alt -16
    load.s.pri -68
    bounds 7
    add
    align.pri 1
    lodb.i 1
    push.pri
    push.c 4
    sysreq.c upper
    stack 8
    pop.alt
    strb.i 1
    load.s.pri -68
    addr.alt -32
    add
    align.pri 1
    lodb.i 1
    push.pri
    push.c 4
    sysreq.c lower
    stack 8
    push.pri
    load.s.pri -68
    addr.alt -64
    idxaddr
    move.alt
    pop.pri
    stor.i
    inc.s -68
    load.s.pri -68
    const.alt 8
    jsless loop
    load.s.pri -32
    stack 68)"},
    {"native result stored through the popped address", R"(
    push.c 0
    addr.pri -4
    push.pri
    const.pri 'q'
    push.pri
    push.c 4
    sysreq.c upper
    stack 8
    pop.alt
    stor.i
    load.s.pri -4
    stack 4)"},
    {"failing native inside a group", "const.pri 3\n push.pri\n push.c 4\n sysreq.c fail\n stack 8\n pop.alt\n"},
    {"sleeping native inside a group", "const.pri 3\n push.pri\n push.c 4\n sysreq.c doze\n stack 8\n push.pri\n"},
    {"argument count past the stack", "push.c 0x100000\n sysreq.c upper\n stack 4\n"},
    {"packed store through a refused address", "const.pri 1\n push.c -8\n stack 4\n pop.alt\n strb.i 1\n"},
    {"every width of a byte store and load in a group", R"(
    push.c 0x11223344
    push.c 0x55667788
    addr.pri -4
    lodb.i 2
    push.pri
    addr.pri -4
    lodb.i 4
    push.pri
    addr.pri -4
    lodb.i 3
    push.pri
    addr.pri -8
    push.pri
    const.pri 0x3C4D5E6F
    push.pri
    stack 4
    pop.alt
    strb.i 4
    addr.pri -8
    push.pri
    const.pri 0x1A2B
    push.pri
    stack 4
    pop.alt
    strb.i 2
    addr.pri -8
    push.pri
    const.pri 0x7A
    push.pri
    stack 4
    pop.alt
    strb.i 3
    load.s.pri -8
    stack 20)"},
    {"unoptimised arithmetic", R"(
    push.c 12345
    load.s.pri -4
    push.pri
    const.pri 7
    pop.alt
    xchg
    shr
    push.pri
    load.s.pri -4
    push.pri
    const.pri 3
    pop.alt
    xchg
    sshr
    pop.alt
    add
    push.pri
    const.pri 1000
    pop.alt
    sdiv.alt
    move.pri
    push.pri
    const.pri -7
    pop.alt
    sdiv.alt
    push.pri
    zero.pri
    pop.alt
    sdiv.alt
    stack 4)"},
    {"calls until the stack meets the heap", "push.c 0\n call deep\n", R"(
deep:
    proc
    break
    push.c 7
    push.c 0
    call deep
    retn)"},
    {"a && test through a jump", R"(
    const.pri 5
    const.alt 3
    jsleq no1
    const.pri 1
    jump join1
no1:
    zero.pri
join1:
    jzer out1
    const.pri 7
out1:
    move.alt
    zero.pri
    jnz no2
    zero.pri
    jump join2
no2:
    const.pri 1
join2:
    jnz out2
    add.c 9
out2:
    const.pri 0
    jump join3
join3:
    jnz out3
    add.c 2
out3:)"},
    {"a counter written and read in one group", R"(
    push.c 5
    push.c 100
loop:
    break
    inc.s -4
    load.s.pri -8
    const.alt 103
    jsgeq done
    break
    load.s.pri -4
    smul.c 3
    add.c 1
    stor.s.pri -8
    break
    load.s.pri -4
    push.pri
    pop.alt
    inc.s -8
    load.s.pri -8
    const.alt 200
    jsgeq done
    break
    dec.s -8
    load.s.pri -8
    jump loop
done:
    stack 8)"},
    {"a jump onto the jump of a && test", R"(
    zero.pri
    jump mid
    const.pri 1
mid:
    jump join
    zero.pri
join:
    jzer out
    const.pri 7
out:)"},
    {"unoptimised calls", R"(
    push.c 5
    const.pri 7
    push.pri
    load.s.pri -4
    push.pri
    const.pri 2
    pop.alt
    xchg
    sshr
    push.pri
    addr.pri -4
    push.pri
    push.c 12
    call acc
    load.s.pri -4
    push.pri
    push.c 4
    call twice
    push.pri
    load.s.pri -4
    pop.alt
    xchg
    sless
    jzer skip
    inc.s -4
skip:
    load.s.pri -4
    stack 4)", R"(
acc:
    proc
    lref.s.pri 12
    push.pri
    load.s.pri 16
    const.alt 65535
    and
    pop.alt
    add
    sref.s.pri 12
    zero.pri
    retn
twice:
    proc
    load.s.pri 12
    push.pri
    pop.alt
    add
    retn
)"},
    {"unoptimised loop and element stores", R"(
    stack -32
    const.pri 5
    addr.alt -32
    fill 16
    push.c 0
    jump test
loop:
    addr.pri -16
    push.pri
    load.s.pri -36
    bounds 3
    shl.c.pri 2
    pop.alt
    add
    push.pri
    const.pri 9
    pop.alt
    stor.i
    addr.pri -32
    push.pri
    load.s.pri -36
    bounds 3
    shl.c.pri 2
    pop.alt
    add
    push.pri
    zero.pri
    pop.alt
    stor.i
    inc.s -36
test:
    load.s.pri -36
    push.pri
    load.s.pri -36
    pop.alt
    xchg
    sleq
    jzer out
    load.s.pri -36
    push.pri
    const.pri 4
    pop.alt
    xchg
    sless
    jzer out
    jump loop
out:
    addr.pri -16
    push.pri
    const.pri 2
    bounds 3
    shl.c.pri 2
    pop.alt
    add
    load.i
    stack 36)"},
};

INSTANTIATE_TEST_SUITE_P(Groups, Grouped, ::testing::ValuesIn(kGroups));

// The core's tolower and toupper are folded by the machine itself while the index is
// bound to them: the result, a missing argument and a host's own binding of the name
// must come out as from a real call, grouped and not.
cell AMX_NATIVE_CALL n_own_lower(AMX *, const cell *params) { return params[1] + 1000; }

TEST(GroupedCoreNatives, FoldLikeTheCallAndLeaveAHostsOwnBinding) {
  struct Case {
    const char *name;
    const char *body;
    bool own;  // the host binds its own tolower before the core module
    int code;
    cell ret;
  } cases[] = {
      {"toupper", "const.pri 'q'\n push.pri\n push.c 4\n sysreq.c toupper\n stack 8\n push.pri\n pop.pri\n", false,
       AMX_ERR_NONE, 'Q'},
      {"tolower", "const.pri 'Q'\n push.pri\n push.c 4\n sysreq.c tolower\n stack 8\n push.pri\n pop.pri\n", false,
       AMX_ERR_NONE, 'q'},
      {"not a letter", "const.pri '['\n push.pri\n push.c 4\n sysreq.c tolower\n stack 8\n", false, AMX_ERR_NONE,
       '['},
      {"two arguments", "push.c 7\n push.c 'a'\n push.c 8\n sysreq.c toupper\n stack 12\n", false, AMX_ERR_NONE,
       'A'},
      {"no argument", "push.c 0\n sysreq.c toupper\n stack 4\n", false, AMX_ERR_NATIVE, -1},
      {"host's own tolower", "const.pri 'Q'\n push.pri\n push.c 4\n sysreq.c tolower\n stack 8\n", true,
       AMX_ERR_NONE, 'Q' + 1000},
  };
  static const AMX_NATIVE_INFO own[] = {{"tolower", n_own_lower}, {nullptr, nullptr}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "native tolower\nnative toupper\n" + MainProgram(c.body);
    for (bool grouped : {true, false}) {
      Machine m(text, c.own ? own : nullptr, grouped);
      ASSERT_EQ(m.init, AMX_ERR_NONE);
      amx_CoreInit(&m.amx);
      m.amx.error = AMX_ERR_GENERAL;  // a stale error, cleared by a call that succeeds
      EXPECT_EQ(m.run(), c.code);
      EXPECT_EQ(m.ret, c.ret);
      EXPECT_EQ(m.amx.error, c.code);
    }
  }
}

// const.pri K, load.s.alt, sdiv.alt divides by a reciprocal when K >= 2; floored
// quotient and remainder must match the plain division for every sign and extreme.
TEST(GroupedDivision, MatchesPlainDivision) {
  const cell dividends[] = {0, 1, -1, 7, -7, 999, -1000, 77776, -77778, INT_MAX, INT_MIN, INT_MIN + 1};
  const cell divisors[] = {2, 3, 7, 10, 1000, 77777, 65536, 0x40000001, INT_MAX, 1, 0, -3};
  for (cell a : dividends) {
    for (cell k : divisors) {
      SCOPED_TRACE(std::to_string(a) + " / " + std::to_string(k));
      std::string push = "push.c " + std::to_string(a) + "\n const.pri " + std::to_string(k) +
                         "\n load.s.alt -4\n sdiv.alt\n";
      ExpectSame(push + "stack 4\n");
      ExpectSame(push + "move.pri\n stack 4\n");
      ExpectSame(push + "stor.s.pri -4\n load.s.pri -4\n stack 4\n");
    }
  }
}

// A debug hook sees every break inside a group, with the registers as they are there.
std::vector<cell> g_seen;
int record_hook(AMX *amx) {
  g_seen.push_back(amx->pri);
  g_seen.push_back(amx->alt);
  g_seen.push_back(amx->stk);
  return AMX_ERR_NONE;
}

TEST(GroupedBreak, HookSeesEveryBreak) {
  std::string text = MainProgram(R"(
    push.c 0
loop:
    break
    inc.s -4
    load.s.pri -4
    const.alt 4
    jsgeq done
    break
    load.s.pri -4
    push.pri
    pop.alt
    jump loop
done:
    stack 4)");
  std::vector<cell> seen[2];
  int breaks[2];
  for (int k = 0; k < 2; k++) {
    Machine m(text, nullptr, k == 0);
    ASSERT_EQ(m.init, AMX_ERR_NONE);
    amx_SetDebugHook(&m.amx, record_hook);
    g_seen.clear();
    EXPECT_EQ(m.run(), AMX_ERR_NONE);
    seen[k] = g_seen;
    breaks[k] = int(g_seen.size() / 3);
  }
  EXPECT_EQ(breaks[0], 7);
  EXPECT_EQ(seen[0], seen[1]);
}

// A hook that a native installs in the middle of a run sees the breaks after it.
cell AMX_NATIVE_CALL n_hook(AMX *amx, const cell *) {
  amx_SetDebugHook(amx, record_hook);
  return 0;
}

TEST(GroupedBreak, HookSetByANativeSeesLaterBreaks) {
  static const AMX_NATIVE_INFO natives[] = {{"hook", n_hook}, {nullptr, nullptr}};
  std::string text = MainProgram(R"(
    break
    load.s.pri 0
    push.c 0
    sysreq.c hook
    stack 4
    break
    load.s.pri 0
    break
    const.pri 5)");
  Machine m("native hook\n" + text, natives);
  ASSERT_EQ(m.init, AMX_ERR_NONE);
  g_seen.clear();
  EXPECT_EQ(m.run(), AMX_ERR_NONE);
  EXPECT_EQ(g_seen.size(), 6u);
}

// A call runs past the BREAK at the start of the function it calls only while no
// debug hook is set: with one, the hook sees that BREAK as it would unfused.
TEST(GroupedBreak, HookSeesTheBreakAtTheStartOfACalledFunction) {
  std::string text = MainProgram(R"(
    push.c 3
    push.c 4
    call twice
    push.pri
    push.c 4
    call twice)", R"(
twice:
    proc
    break
    load.s.pri 12
    smul.c 2
    retn)");
  std::vector<cell> seen[2];
  for (int k = 0; k < 2; k++) {
    Machine m(text, nullptr, k == 0);
    ASSERT_EQ(m.init, AMX_ERR_NONE);
    amx_SetDebugHook(&m.amx, record_hook);
    g_seen.clear();
    EXPECT_EQ(m.run(), AMX_ERR_NONE);
    EXPECT_EQ(m.ret, 12);
    seen[k] = g_seen;
  }
  EXPECT_EQ(seen[0].size(), 6u) << "one break per call";
  EXPECT_EQ(seen[0], seen[1]);
}

// Groups end in calls, at the start of the called functions and in their returns.
// Run as written and ungrouped, the loop must end alike with a debug hook (which sees
// the BREAK at the start of each called function), under every branch budget up to
// the end and with every heap size up to a stack too short to call.
const char *kCallLoop = R"(
    push.c 0
    push.c 0
    jump test
next:
    break
    inc.s -8
test:
    load.s.pri -8
    const.alt 3
    jsgeq done
    break
    push.c 7
    load.s.pri -8
    const.alt 2
    sshr
    push.pri
    push.s -4
    push.s -8
    push.c 16
    call mix
    push.pri
    push.adr -4
    push.c 8
    call accumulate
    jump next
done:
    load.s.pri -4
    stack 8)";
const char *kCallLoopFunctions = R"(
mix:
    proc
    break
    load.s.pri 12
    smul.c 3
    load.s.alt 16
    add
    push.pri
    load.s.pri 24
    load.s.alt 20
    sub.alt
    pop.alt
    xor
    retn
accumulate:
    proc
    break
    lref.s.pri 12
    push.pri
    load.s.pri 16
    const.alt 65535
    and
    pop.alt
    add
    sref.s.pri 12
    zero.pri
    retn)";

TEST(GroupedCalls, RecursionEndsAsUngroupedWithAHookAndABudget) {
  std::string text = MainProgram("push.c 7\n push.c 4\n call fib\n", kFibSharedReturn);
  std::vector<cell> seen[2];
  for (int k = 0; k < 2; k++) {
    Machine m(text, nullptr, k == 0);
    ASSERT_EQ(m.init, AMX_ERR_NONE);
    amx_SetDebugHook(&m.amx, record_hook);
    g_seen.clear();
    EXPECT_EQ(m.run(), AMX_ERR_NONE);
    EXPECT_EQ(m.ret, 13);
    seen[k] = g_seen;
  }
  EXPECT_EQ(seen[0].size(), 3u * 41) << "one break per call of fib(7)";
  EXPECT_EQ(seen[0], seen[1]);
  for (long long budget = 0; budget <= 90; budget += 3) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    int code[2];
    long long left[2];
    for (int k = 0; k < 2; k++) {
      Machine m(text, nullptr, k == 0);
      ASSERT_EQ(m.init, AMX_ERR_NONE);
      amx_TestSetBudget(&m.amx, budget);
      code[k] = m.run();
      left[k] = amx_TestGetBudget(&m.amx);
    }
    EXPECT_EQ(code[0], code[1]);
    EXPECT_EQ(left[0], left[1]);
  }
}

TEST(GroupedCalls, EndsAsUngroupedWithAHookABudgetAndAShortStack) {
  std::string text = MainProgram(kCallLoop, kCallLoopFunctions);
  ExpectSame(kCallLoop, kCallLoopFunctions);
  {
    std::vector<cell> seen[2];
    for (int k = 0; k < 2; k++) {
      Machine m(text, nullptr, k == 0);
      ASSERT_EQ(m.init, AMX_ERR_NONE);
      amx_SetDebugHook(&m.amx, record_hook);
      g_seen.clear();
      EXPECT_EQ(m.run(), AMX_ERR_NONE);
      seen[k] = g_seen;
    }
    EXPECT_EQ(seen[0].size(), 3u * 12) << "four breaks a round, the first and the last cut";
    EXPECT_EQ(seen[0], seen[1]);
  }
  for (long long budget = 0; budget <= 12; budget++) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    Outcome o[2];
    for (int k = 0; k < 2; k++) {
      Machine m(text, nullptr, k == 0);
      ASSERT_EQ(m.init, AMX_ERR_NONE);
      amx_TestSetBudget(&m.amx, budget);
      o[k].code = m.run();
      o[k].stk = m.amx.stk;
      o[k].frm = m.amx.frm;
      o[k].pri = m.amx.pri;
      o[k].ret = cell(amx_TestGetBudget(&m.amx));
    }
    EXPECT_EQ(o[0].code, o[1].code);
    EXPECT_EQ(o[0].frm, o[1].frm);
    EXPECT_EQ(o[0].pri, o[1].pri);
    EXPECT_EQ(o[0].ret, o[1].ret) << "budget left";
    if (budget < 12) {
      EXPECT_EQ(o[0].code, AMX_ERR_BUDGET);
    }
  }
  // A heap grown up to a few cells below the stack makes one of the loop's pushes
  // or calls find no room, at each point in turn.
  cell gap;
  {
    Machine m(text);
    ASSERT_EQ(m.init, AMX_ERR_NONE);
    gap = m.amx.stk - m.amx.hea - 12 - 64;  // main's frame, and what HEAP keeps free
  }
  for (cell margin = 0; margin <= 160; margin += 4) {
    SCOPED_TRACE("room " + std::to_string(margin));
    ExpectSame("heap " + std::to_string(gap - margin) + "\n" + kCallLoop, kCallLoopFunctions);
  }
}

// A store through a pointer just before a grouped return may land on the cells that
// return reads: pointed at the saved frame or the argument bytes of the called
// function (and, for contrast, at its argument), it must act as it does alone.
TEST(GroupedCalls, AStoreIntoTheCalledFramesCellsIsSeenByItsReturn) {
  for (const char *target : {"-28", "-20", "-16"}) {
    SCOPED_TRACE(target);
    std::string body = kCallLoop;
    body.replace(body.find("push.adr -4"), std::strlen("push.adr -4"), std::string("push.adr ") + target);
    ExpectSame(body, kCallLoopFunctions);
  }
}

// A group checks the frame pointer once for three frame cells or more; at the ends
// of the data block, and where the cell addresses wrap, each cell must still be
// taken or refused as alone.
TEST(GroupedFrameCells, OneCheckForSeveralCellsEndsAsCellByCell) {
  struct Case {
    const char *name, *frame;  // sets FRM
    int a, b;                  // the group's frame offsets
  } cases[] = {
      {"inside the stack", "lctrl 4\n add.c -64", -4, 8},
      {"last cell at the top", "lctrl 3\n add.c -8", -4, 8},
      {"one cell past the top", "lctrl 3\n add.c -8", -4, 12},
      {"at the top", "lctrl 3", 0, 4},
      {"below address zero", "const.pri 4", -4, -8},
      {"wrapping into the block", "const.pri -8", 12, 16},
      {"far offsets", "lctrl 4\n add.c -64", -0x10000, 0x7FFFFFF0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string a = std::to_string(c.a), b = std::to_string(c.b);
    ExpectSame(std::string(c.frame) + "\n sctrl 5\n break\n inc.s " + a + "\n load.s.pri " + a + "\n load.s.alt " +
               b + "\n jsgeq done\n break\ndone:\n zero.pri\n");
  }
}

// RETN checks its frame cells, return address and argument bytes in a few compares
// and leaves every odd case to the checks one by one: each ends as it always did.
TEST(Return, EveryFaultOfTheFrameEndsAsBefore) {
  struct Case {
    const char *name, *body;
    int code;
    cell ret;
  } cases[] = {
      {"sound frame", "push.c 0\n push.c back\n push.c 0\n retn\nback:\n const.pri 42\n halt 0", 0, 42},
      {"argument bytes below zero, stack still above the heap",
       "push.c -4\n push.c back\n push.c 0\n retn\nback:\n const.pri 43\n halt 0", 0, 43},
      {"argument bytes not whole cells", "push.c 2\n push.c back\n push.c 0\n retn\nback:\n halt 0",
       AMX_ERR_STACKLOW, -1},
      {"argument bytes past the top of the stack", "push.c 64\n push.c back\n push.c 0\n retn\nback:\n halt 0",
       AMX_ERR_STACKLOW, -1},
      {"argument bytes far below the heap", "push.c -0x40000000\n push.c back\n push.c 0\n retn\nback:\n halt 0",
       AMX_ERR_STACKERR, -1},
      {"return address off the cell grid", "push.c 0\n push.c back+2\n push.c 0\n retn\nback:\n halt 0",
       AMX_ERR_MEMACCESS, -1},
      {"return address past the code", "push.c 0\n push.c 0x100000\n push.c 0\n retn\nback:\n halt 0",
       AMX_ERR_MEMACCESS, -1},
      {"return address inside an instruction", "push.c 0\n push.c back+4\n push.c 0\n retn\nback:\n const.pri 1\n halt 0",
       AMX_ERR_INVINSTR, -1},
      {"frame cut short at the top of the stack", "stack 4\n retn", AMX_ERR_STACKLOW, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (bool grouped : {true, false}) {
      // zero.pri before the return puts it in a group
      std::string body = std::string(c.body);
      size_t at = body.find("retn");
      body.insert(at, grouped ? "zero.pri\n " : "");
      Machine m(MainProgram(body));
      ASSERT_EQ(m.init, AMX_ERR_NONE);
      EXPECT_EQ(m.run(), c.code);
      EXPECT_EQ(m.ret, c.ret);
    }
  }
}

}  // namespace
