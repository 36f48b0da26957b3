// amx_Exec: known-answer images, sleep and resume, main's continuation, nested
// execution, natives and their errors, the debug hook and the test budget.
#include <gtest/gtest.h>

#include <cstring>

#include "amx/amx_testing.h"
#include "machine.h"

namespace {

// Bytes of a hex dump in "offset: xxxx xxxx ..." lines.
std::vector<unsigned char> FromDump(const char *dump) {
  std::vector<unsigned char> out;
  // True only between a colon and the end of its line. The offset in front of the colon is made of
  // hex digits too, and without this flag it would be read as bytes.
  bool in_bytes = false;
  for (const char *p = dump; *p; p++) {
    if (*p == '\n') {
      in_bytes = false;
    } else if (*p == ':') {
      in_bytes = true;
    } else if (in_bytes && isxdigit(static_cast<unsigned char>(p[0])) &&
               isxdigit(static_cast<unsigned char>(p[1]))) {
      char b[3] = {p[0], p[1], 0};
      out.push_back(static_cast<unsigned char>(std::strtoul(b, nullptr, 16)));
      // Steps over the second digit of the pair; the loop's own p++ has then passed both.
      p++;
    }
  }
  return out;
}

// main() returns Add(1, 2): the smallest compiled image, plain and compact.
const char *kPlain = R"(
00000000: 9c00 0000 e0f1 0808 0000 0800 4800 0000
00000010: 9c00 0000 9c00 0000 9c40 0000 2800 0000
00000020: 3800 0000 4000 0000 4000 0000 4000 0000
00000030: 4000 0000 4000 0000 0800 0000 4200 0000
00000040: 1f00 4164 6400 0000 7800 0000 0000 0000
00000050: 2e00 0000 8900 0000 0300 0000 1000 0000
00000060: 0400 0000 0c00 0000 4e00 0000 3000 0000
00000070: 2e00 0000 8900 0000 2700 0000 0200 0000
00000080: 2700 0000 0100 0000 2700 0000 0800 0000
00000090: 3100 0000 0800 0000 3000 0000
)";
const char *kCompact = R"(
00000000: 6100 0000 e0f1 0808 0400 0800 4800 0000
00000010: 9c00 0000 9c00 0000 9c40 0000 2800 0000
00000020: 3800 0000 4000 0000 4000 0000 4000 0000
00000030: 4000 0000 4000 0000 0800 0000 4200 0000
00000040: 1f00 4164 6400 0000 8078 002e 8109 0310
00000050: 040c 804e 302e 8109 2702 2701 2708 3108
00000060: 30
)";

// Both images go through the same steps and must give the same results, so the compact form has to
// behave as the plain one once amx_Init has set it up.
TEST(KnownAnswer, SmallestImagesReturnThree) {
  for (const char *hex : {kPlain, kCompact}) {
    std::vector<unsigned char> img = FromDump(hex);
    // The header is copied out next, so a dump that parsed too short has to stop here.
    ASSERT_GE(img.size(), 56u);
    AMX_HEADER hdr;
    std::memcpy(&hdr, img.data(), sizeof hdr);
    // The header's own size field confirms that FromDump neither lost nor added a byte.
    ASSERT_EQ(size_t(hdr.size), img.size());
    // The block is sized by stp, not by the image: data, heap and stack lie behind the code in the
    // same block, and compact code needs room to expand.
    std::vector<unsigned char> block(size_t(hdr.stp));
    std::memcpy(block.data(), img.data(), img.size());
    AMX amx;
    std::memset(&amx, 0, sizeof amx);
    ASSERT_EQ(amx_Init(&amx, block.data()), AMX_ERR_NONE);
    // Starts at a value the script does not return, so the 3 below can only come from the run.
    cell ret = -1;
    EXPECT_EQ(amx_Exec(&amx, &ret, AMX_EXEC_MAIN), AMX_ERR_NONE);
    EXPECT_EQ(ret, 3);
    // The public directly, with host arguments (last pushed first).
    int index;
    ASSERT_EQ(amx_FindPublic(&amx, "Add", &index), AMX_ERR_NONE);
    // Taken before the two pushes. Finding the same mark after the call proves that amx_Exec
    // released the arguments as well as its own frame.
    cell stk = amx.stk;
    amx_Push(&amx, 40);
    amx_Push(&amx, 2);
    EXPECT_EQ(amx_Exec(&amx, &ret, index), AMX_ERR_NONE);
    EXPECT_EQ(ret, 42);
    EXPECT_EQ(amx.stk, stk);
    long code, data, stack;
    amx_MemInfo(&amx, &code, &data, &stack);
    // The same 84 is expected of both images, so the size reported is that of the expanded code,
    // not of the compact bytes.
    EXPECT_EQ(code, 84);
    EXPECT_EQ(data, 0);
    EXPECT_EQ(stack, 16384);
    EXPECT_EQ(amx_Cleanup(&amx), AMX_ERR_NONE);
  }
}

// halt 12 is a sleep (AMX_ERR_SLEEP), and PRI at that point is what the host receives. main keeps
// 41 in the local at frame offset -4 and returns it plus 1 after resuming, so 42 shows the local
// survived. Snooze claims 8 heap bytes without freeing them and would write 99 to flag if it were
// ever resumed. Push returns its first argument, found at offset 12 above the saved frame, return
// address and argument byte count.
const char *kSleeper = R"(
public Tick
public Snooze
public Push
.main main
    halt 0
main:
    proc
    push.c 41
    const.pri 100
    zero.alt
    halt 12
    load.s.pri -4
    add.c 1
    stack 4
    retn
Tick:
    proc
    push.c 7
    inc count
    load.pri count
    stack 4
    retn
Snooze:
    proc
    heap 8
    const.pri 25
    halt 12
    const.pri 99
    stor.pri flag
    retn
Push:
    proc
    load.s.pri 12
    retn
.data
count: cell 0
flag: cell 0
)";

// Only main can be resumed. Publics called while it sleeps must work below its reserved stack and
// must not replace the point at which it continues.
TEST(Sleep, MainKeepsItsContinuationAcrossOtherCalls) {
  Machine m(kSleeper);
  ASSERT_EQ(m.init, AMX_ERR_NONE);
  cell stk0 = m.amx.stk, hea0 = m.amx.hea;
  EXPECT_EQ(m.run(), AMX_ERR_SLEEP);
  EXPECT_EQ(m.ret, 100);
  cell stk_sleep = m.amx.stk;
  EXPECT_LT(stk_sleep, stk0);  // main's frame stays reserved while it sleeps

  // Tick pushes a local of its own. If main's frame were not reserved, that push could overwrite
  // the 41 main still needs.
  EXPECT_EQ(m.call("Tick"), AMX_ERR_NONE);
  EXPECT_EQ(m.ret, 1);
  // A public that sleeps ends there like a return, its heap and stack released.
  EXPECT_EQ(m.call("Snooze"), AMX_ERR_SLEEP);
  EXPECT_EQ(m.ret, 25);
  EXPECT_EQ(m.amx.stk, stk_sleep);
  EXPECT_EQ(m.amx.hea, hea0);
  // count is the data cell at address 0 and flag the one at 4.
  EXPECT_EQ(*m.at(4), 0) << "the rest of the sleeping public ran";

  EXPECT_EQ(m.run(AMX_EXEC_CONT), AMX_ERR_NONE);
  EXPECT_EQ(m.ret, 42);  // main's local survived
  EXPECT_EQ(m.amx.stk, stk0);
  EXPECT_EQ(m.run(AMX_EXEC_CONT), AMX_ERR_INDEX) << "nothing left to resume";
  EXPECT_EQ(m.call("Snooze"), AMX_ERR_SLEEP);
  EXPECT_EQ(m.run(AMX_EXEC_CONT), AMX_ERR_INDEX) << "a public's sleep is not resumable";
  EXPECT_EQ(m.amx.stk, stk0);
  EXPECT_EQ(m.amx.hea, hea0);
}

// Starting main again has to give up the first sleeper's stack. If it stayed reserved, the mark
// would end below stk0 after the second main finishes.
TEST(Sleep, FreshMainAbandonsTheSleepingOne) {
  Machine m(kSleeper);
  ASSERT_EQ(m.init, AMX_ERR_NONE);
  cell stk0 = m.amx.stk;
  EXPECT_EQ(m.run(), AMX_ERR_SLEEP);
  EXPECT_EQ(m.run(), AMX_ERR_SLEEP);
  EXPECT_EQ(m.run(AMX_EXEC_CONT), AMX_ERR_NONE);
  EXPECT_EQ(m.amx.stk, stk0);
}

// Raises the sleep and still returns a value: for the argument 21 the host sees 42 as the run's
// result.
cell AMX_NATIVE_CALL n_nap(AMX *amx, const cell *params) {
  amx_RaiseError(amx, AMX_ERR_SLEEP);
  return params[1] * 2;
}

TEST(Sleep, NativeSleepResumesAfterTheCallWithTheStackBalanced) {
  static const AMX_NATIVE_INFO natives[] = {{"nap", n_nap}, {nullptr, nullptr}};
  // The same call in two forms: sysreq.n carries the argument byte count and drops the argument
  // itself, while the sysreq.c form pushes the count and needs stack 8 afterwards. Resuming must
  // suit both.
  for (const char *call : {"push.c 21\n sysreq.n nap 4", "push.c 21\n push.c 4\n sysreq.c nap\n stack 8"}) {
    SCOPED_TRACE(call);
    // lctrl 4 reads the stack pointer. It is saved in mark before the call and subtracted again
    // after it, so main returns 0 only when the call left the stack level.
    Machine m(std::string("native nap\n") + MainProgram(std::string(R"(
    lctrl 4
    stor.pri mark
    )") + call + R"(
    stor.pri result
    lctrl 4
    load.alt mark
    sub
)", ".data\nmark: cell 0\nresult: cell 0\n"),
              natives);
    ASSERT_EQ(m.init, AMX_ERR_NONE);
    EXPECT_EQ(m.run(), AMX_ERR_SLEEP);
    EXPECT_EQ(m.ret, 42);
    // The script continues with this PRI, so stor.pri puts 7, not 42, into result at address 4.
    m.amx.pri = 7;  // the host decides what the sleeping native returns
    EXPECT_EQ(m.run(AMX_EXEC_CONT), AMX_ERR_NONE);
    EXPECT_EQ(m.ret, 0) << "stack not balanced after the resumed native";
    EXPECT_EQ(*m.at(4), 7);
  }
}

// Natives that run the machine again, on the same instance and on another.
AMX *g_other = nullptr;

// params[1] is the index of the public and params[2] its argument. A success comes back times 10
// and a failure as -1000 minus the error code, so the script can store either in one cell and the
// test can tell them apart.
cell AMX_NATIVE_CALL n_reenter(AMX *amx, const cell *params) {
  cell r = -1;
  amx_Push(amx, params[2]);
  int err = amx_Exec(amx, &r, params[1]);
  return err == AMX_ERR_NONE ? r * 10 : -1000 - err;
}

// Needs g_other set to an initialised instance before the script runs.
cell AMX_NATIVE_CALL n_other(AMX *, const cell *) {
  cell r = -1;
  int err = amx_Exec(g_other, &r, AMX_EXEC_MAIN);
  return err == AMX_ERR_NONE ? r : -1000 - err;
}

// Arguments are pushed last first, followed by their size in bytes: 5, 1, 8 means reenter(1, 5).
// The index follows the public table, which is sorted by name and not by declaration, so 0 is
// Dozer and 1 is Inner. Each result gets its own data cell, r1 to r3 at 0, 4 and 8.
const char *kNested = R"(
native reenter
native other
public Inner
public Dozer
.main main
    halt 0
main:
    proc
    push.c 5
    push.c 1
    push.c 8
    sysreq.c reenter
    stack 12
    stor.pri r1
    push.c 0
    push.c 0
    push.c 8
    sysreq.c reenter
    stack 12
    stor.pri r2
    push.c 0
    sysreq.c other
    stack 4
    stor.pri r3
    const.pri 1
    retn
Inner:
    proc
    load.s.pri 12
    add.c 1
    retn
Dozer:
    proc
    const.pri 3
    halt 12
    const.pri 4
    retn
.data
r1: cell 0
r2: cell 0
r3: cell 0
)";

TEST(Nested, NativesRunPublicsOfTheSameAndOtherInstances) {
  static const AMX_NATIVE_INFO natives[] = {
      {"reenter", n_reenter}, {"other", n_other}, {nullptr, nullptr}};
  Machine other(MainProgram("const.pri 77"));
  ASSERT_EQ(other.init, AMX_ERR_NONE);
  g_other = &other.amx;
  Machine m(kNested, natives);
  ASSERT_EQ(m.init, AMX_ERR_NONE);
  // Nested runs share this instance's stack and heap, so both marks must be back here at the end,
  // even after the nested call that slept.
  cell stk0 = m.amx.stk, hea0 = m.amx.hea;
  EXPECT_EQ(m.run(), AMX_ERR_NONE);
  EXPECT_EQ(m.ret, 1);
  EXPECT_EQ(*m.at(0), 60);  // Inner(5) = 6, times 10
  EXPECT_EQ(*m.at(4), -1000 - AMX_ERR_SLEEP) << "a nested sleep ends the nested call only";
  EXPECT_EQ(*m.at(8), 77);
  EXPECT_EQ(m.amx.stk, stk0);
  EXPECT_EQ(m.amx.hea, hea0);
  // other is destroyed when the test returns, so the pointer must not outlive it.
  g_other = nullptr;
}

int g_native_calls = 0;
// Fails on the first call after the counter is set to 0 and returns its argument on later ones.
// The counter is shared by every name bound to this function.
cell AMX_NATIVE_CALL n_fails_once(AMX *amx, const cell *params) {
  if (g_native_calls++ == 0) amx_RaiseError(amx, AMX_ERR_NATIVE);
  return params[1];
}

// main calls only flaky and Use alone calls missing, yet main is refused while missing is unbound.
// The counter staying at 0 shows that the refusal comes before any native runs.
TEST(Natives, ErrorsAbortOnlyTheirCallAndUnboundNativesRefuseEveryRun) {
  const std::string text = "native flaky\nnative missing\npublic Use\n" +
                           MainProgram("push.c 5\n push.c 4\n sysreq.c flaky\n stack 8",
                                       "Use:\n proc\n push.c 0\n sysreq.c missing\n stack 4\n retn\n");
  Machine m(text);
  ASSERT_EQ(m.init, AMX_ERR_NONE);
  static const AMX_NATIVE_INFO first[] = {{"flaky", n_fails_once}, {nullptr, nullptr}};
  EXPECT_EQ(amx_Register(&m.amx, first, -1), AMX_ERR_NOTFOUND);
  cell stk0 = m.amx.stk;
  // Gives the refused run an argument to release; without it the checks on stk and paramcount
  // would show nothing.
  amx_Push(&m.amx, 1);
  EXPECT_EQ(m.run(), AMX_ERR_NOTFOUND);
  EXPECT_EQ(m.amx.stk, stk0) << "arguments of a refused call were left behind";
  EXPECT_EQ(m.amx.paramcount, 0);
  EXPECT_EQ(g_native_calls, 0);

  // Bind the rest through a custom dispatcher check: any function works.
  static const AMX_NATIVE_INFO rest[] = {{"missing", n_fails_once}, {nullptr, nullptr}};
  EXPECT_EQ(amx_Register(&m.amx, rest, -1), AMX_ERR_NONE);
  g_native_calls = 0;
  EXPECT_EQ(m.run(), AMX_ERR_NATIVE);
  EXPECT_EQ(m.ret, -1);
  EXPECT_EQ(m.amx.stk, stk0);
  // The counter is now 1, so flaky succeeds and returns the 5 it was passed.
  EXPECT_EQ(m.run(), AMX_ERR_NONE) << "a native's error outlived its call";
  EXPECT_EQ(m.ret, 5);
}

cell g_seen_index = -1;
// Answers with params[0], the byte count of the arguments, and never reaches the registered
// natives.
int AMXAPI custom_dispatch(AMX *, cell index, cell *result, const cell *params) {
  g_seen_index = index;
  *result = params[0];
  return AMX_ERR_NONE;
}

// The last call decides both checks: sysreq.pri takes its index from PRI, which is 0, and passes 0
// argument bytes. Had n_nap been called instead, the run would have ended in a sleep.
TEST(Natives, CustomDispatcherGetsTheRawIndex) {
  Machine m("native a\nnative b\n" + MainProgram("push.c 9\n push.c 4\n sysreq.c b\n stack 8\n push.c 0\n const.pri 0\n sysreq.pri\n stack 4"));
  ASSERT_EQ(m.init, AMX_ERR_NONE);
  static const AMX_NATIVE_INFO all[] = {{"a", n_nap}, {"b", n_nap}, {nullptr, nullptr}};
  amx_Register(&m.amx, all, -1);
  amx_SetCallback(&m.amx, custom_dispatch);
  EXPECT_EQ(m.run(), AMX_ERR_NONE);
  EXPECT_EQ(g_seen_index, 0);
  EXPECT_EQ(m.ret, 0);
  amx_SetCallback(&m.amx, nullptr);
  EXPECT_EQ(m.run(), AMX_ERR_CALLBACK);
}

// The program has one public and no main, so 0 is the one valid entry. AMX_EXEC_MAIN, the index
// just past the table and an unknown negative value must all give the same error.
TEST(Entry, BadEntryPoints) {
  Machine nomain("public P\n halt 0\nP:\n proc\n const.pri 4\n retn\n");
  ASSERT_EQ(nomain.init, AMX_ERR_NONE);
  EXPECT_EQ(nomain.run(AMX_EXEC_MAIN), AMX_ERR_INDEX);
  EXPECT_EQ(nomain.run(1), AMX_ERR_INDEX);
  EXPECT_EQ(nomain.run(-3), AMX_ERR_INDEX);
  EXPECT_EQ(nomain.run(0), AMX_ERR_NONE);
  EXPECT_EQ(nomain.ret, 4);
}

// A record whose marks the host broke after pushing an argument: the call is
// refused before anything runs, and the record is left as the code says, the same
// whether main sleeps meanwhile or not; a sound call runs after it.
TEST(Entry, BrokenRecordIsRefusedBeforeTheRun) {
  struct Case {
    const char *what;
    // Takes the index by reference as well, because one case spoils the entry point and not the
    // record.
    void (*spoil)(AMX &, int &index);
    int code;
    // False for the cases where the stack mark or the argument count is itself wrong: the mark
    // then stays as the host left it. In the others both are sound, so the argument can be taken
    // off again.
    bool args_dropped;  // the pushed argument is given back
  } cases[] = {
      {"stack mark off a cell boundary", [](AMX &a, int &) { a.stk += 2; }, AMX_ERR_STACKLOW, false},
      {"heap mark off a cell boundary", [](AMX &a, int &) { a.hea += 2; }, AMX_ERR_STACKLOW, false},
      {"stack mark above the top", [](AMX &a, int &) { a.stk = a.stp + 4; }, AMX_ERR_STACKLOW, false},
      {"more arguments than the stack holds", [](AMX &a, int &) { a.paramcount = 1000; }, AMX_ERR_STACKLOW,
       false},
      {"a negative argument count", [](AMX &a, int &) { a.paramcount = -1; }, AMX_ERR_STACKLOW, false},
      {"heap mark below the data", [](AMX &a, int &) { a.hea = a.hlw - 4; }, AMX_ERR_HEAPLOW, true},
      {"no room for the frame", [](AMX &a, int &) { a.hea = a.stk - 64; }, AMX_ERR_STACKERR, true},
      {"index past the publics", [](AMX &, int &index) { index = 3; }, AMX_ERR_INDEX, true},
      {"no callback", [](AMX &a, int &) { a.callback = nullptr; }, AMX_ERR_CALLBACK, true},
  };
  for (bool asleep : {false, true}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << (asleep ? ", main asleep" : ""));
      Machine m(kSleeper);
      ASSERT_EQ(m.init, AMX_ERR_NONE);
      if (asleep) {
        ASSERT_EQ(m.run(), AMX_ERR_SLEEP);
      }
      const cell stk0 = m.amx.stk, hea0 = m.amx.hea;
      int index = -1;
      ASSERT_EQ(amx_FindPublic(&m.amx, "Push", &index), AMX_ERR_NONE);
      ASSERT_EQ(amx_Push(&m.amx, 5), AMX_ERR_NONE);
      c.spoil(m.amx, index);
      // Read after the spoiling, since some cases move the mark itself.
      const cell spoilt_stk = m.amx.stk;
      EXPECT_EQ(m.run(index), c.code);
      EXPECT_EQ(m.ret, -1);
      // The count is cleared even where the stack mark is not moved back, so that stale arguments
      // do not join the next call.
      EXPECT_EQ(m.amx.paramcount, 0);
      EXPECT_EQ(m.amx.stk, c.args_dropped ? stk0 : spoilt_stk);

      // The refusal does not repair what the host broke, so the marks and the callback are put
      // back by hand before the sound call.
      m.amx.stk = stk0;
      m.amx.hea = hea0;
      m.amx.callback = amx_Callback;
      ASSERT_EQ(amx_Push(&m.amx, 9), AMX_ERR_NONE);
      EXPECT_EQ(m.call("Push"), AMX_ERR_NONE);
      EXPECT_EQ(m.ret, 9);
      EXPECT_EQ(m.amx.stk, stk0);
      EXPECT_EQ(m.amx.hea, hea0);
      if (asleep) {
        // Neither the refused call nor the sound one may disturb the sleeping main; 42 again means
        // its local is intact.
        EXPECT_EQ(m.run(AMX_EXEC_CONT), AMX_ERR_NONE);
        EXPECT_EQ(m.ret, 42);
      }
    }
  }
}

int g_breaks = 0;
// Counts across runs: the third break sleeps, the fifth aborts and the others let the script go
// on.
int AMXAPI count_hook(AMX *) {
  ++g_breaks;
  return g_breaks == 3 ? AMX_ERR_SLEEP : (g_breaks == 5 ? AMX_ERR_DEBUG : AMX_ERR_NONE);
}

// The run without a hook leaves the counter at 0. The hooked run then sleeps at the third break,
// and the resumed one passes the fourth and is aborted at the fifth, before const.pri 8.
TEST(Debug, BreakCallsTheHookWhichMaySleepOrAbort) {
  Machine m(MainProgram("break\n break\n break\n const.pri 6\n break\n break\n const.pri 8\n"));
  ASSERT_EQ(m.init, AMX_ERR_NONE);
  EXPECT_EQ(m.run(), AMX_ERR_NONE);  // no hook: BREAK does nothing
  amx_SetDebugHook(&m.amx, count_hook);
  EXPECT_EQ(m.run(), AMX_ERR_SLEEP);
  EXPECT_EQ(g_breaks, 3);
  EXPECT_EQ(m.run(AMX_EXEC_CONT), AMX_ERR_DEBUG);
  EXPECT_EQ(g_breaks, 5);
}

int g_seen = 0;
int AMXAPI seen_hook(AMX *) {
  ++g_seen;
  return AMX_ERR_NONE;
}
// Installs the hook while the script is running, so a machine that looked for a hook only at the
// start of the run would miss the later breaks.
cell AMX_NATIVE_CALL n_watch(AMX *amx, const cell *) {
  amx_SetDebugHook(amx, seen_hook);
  return 7;
}

// A hook set while the script runs sees every break from there on: after a native
// called on its own, and after one called inside a group that goes on after it.
TEST(Debug, AHookSetByANativeSeesTheBreaksAfterIt) {
  static const AMX_NATIVE_INFO natives[] = {{"watch", n_watch}, {nullptr, nullptr}};
  for (const char *call : {"push.c 0\n sysreq.n watch 4", "push.pri\n push.c 4\n sysreq.c watch\n stack 8"}) {
    SCOPED_TRACE(call);
    // The first break comes before the native and must not be counted. The 7 that watch returns is
    // passed to f, which makes it 8, and main adds 1 for the expected 9.
    Machine m(std::string("native watch\n") + MainProgram(std::string(R"(
    break
    const.pri 5
    )") + call + R"(
    break
    push.pri
    push.c 4
    call f
    add.c 1
)", "f:\n proc\n break\n load.s.pri 12\n add.c 1\n retn\n"),
              natives);
    ASSERT_EQ(m.init, AMX_ERR_NONE);
    g_seen = 0;
    EXPECT_EQ(m.run(), AMX_ERR_NONE);
    EXPECT_EQ(m.ret, 9);
    EXPECT_EQ(g_seen, 2) << "the break in main after the native and the one in f";
  }
}

// Covers a direct jump, a recursion and a jump through PRI, so each way of going round without end
// has to be charged to the budget.
TEST(Budget, EndlessLoopsAndRecursionStop) {
  for (const char *body : {"loop:\n jump loop", "push.c 0\n call rec", "const.pri loop2\nloop2:\n jump.pri"}) {
    SCOPED_TRACE(body);
    // rec never reaches its retn. Every level keeps 12 bytes of stack: the argument byte count,
    // the return address and the saved frame.
    Machine m(MainProgram(body, "rec:\n proc\n stack 4\n stack -4\n push.c 0\n call rec\n retn\n"));
    ASSERT_EQ(m.init, AMX_ERR_NONE);
    ASSERT_EQ(amx_TestSetBudget(&m.amx, 100000), AMX_ERR_NONE);
    int err = m.run();
    // Recursion may reach the stack limit first.
    EXPECT_TRUE(err == AMX_ERR_BUDGET || err == AMX_ERR_STACKERR) << err;
    // The two looping bodies use no further stack as they go round, so the budget alone can stop
    // them.
    if (std::strstr(body, "loop")) {
      EXPECT_EQ(err, AMX_ERR_BUDGET);
    }
    // What is left of the budget carries over from one run to the next: a spent one stops the
    // second run too, while recursion that hit the stack limit hits it again.
    EXPECT_EQ(m.run(), err == AMX_ERR_BUDGET ? AMX_ERR_BUDGET : err) << "the budget is used up";
    amx_TestSetBudget(&m.amx, -1);
    EXPECT_EQ(amx_TestGetBudget(&m.amx), -1);
  }
}

}  // namespace
