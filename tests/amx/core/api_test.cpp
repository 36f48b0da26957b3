// The host API: cleared records, pushes and the heap, addresses, strings,
// symbols, user data, clones and the core natives' sharp edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "amx/amx_testing.h"
#include "machine.h"

namespace {

// Drives the host side of the abstract machine through small assembly scripts and checks what is
// left behind as closely as what is returned. Most tests build a Machine from text, insist that
// its init succeeded, then mix direct amx_ calls on its record with m.call or m.run, which run
// script code and leave its result in m.ret. Arguments pushed by the host wait in the record until
// the next call consumes them, so the order push, call, release matters. The tests therefore note
// stk and hea first and compare them, and often paramcount, afterwards. Output variables often
// start with junk values, so that a call which forgets to reset them is noticed.
cell AMX_NATIVE_CALL n_dummy(AMX *, const cell *) { return 0; }

// A zeroed record has no script behind it, so these calls have to notice that before they follow a
// pointer in it. The expected result is an error code plus neutral outputs, with the record itself
// left as it was.
TEST(ClearedRecord, EveryCallFailsCleanly) {
  AMX amx;
  std::memset(&amx, 0, sizeof amx);
  int n = 7;
  cell c = 7, *p = &c;
  char name[64] = "x";
  long l;
  uint16_t f;
  void *ud;
  EXPECT_EQ(amx_Exec(&amx, &c, AMX_EXEC_MAIN), AMX_ERR_INIT);
  EXPECT_EQ(amx_Exec(&amx, &c, AMX_EXEC_CONT), AMX_ERR_INIT);
  EXPECT_EQ(amx_Cleanup(&amx), AMX_ERR_INIT);
  EXPECT_NE(amx_Register(&amx, amx_NativeInfo("x", n_dummy), 1), AMX_ERR_NONE);
  EXPECT_NE(amx_FindPublic(&amx, "main", &n), AMX_ERR_NONE);
  // INT_MAX is the index reported for a name that was not found. A host that ignores the return
  // code then holds an index no table can contain, not the 7 it started with.
  EXPECT_EQ(n, INT_MAX);
  EXPECT_NE(amx_FindNative(&amx, "x", &n), AMX_ERR_NONE);
  EXPECT_NE(amx_FindPubVar(&amx, "x", &c), AMX_ERR_NONE);
  EXPECT_NE(amx_FindTagId(&amx, 1, name), AMX_ERR_NONE);
  EXPECT_NE(amx_GetPublic(&amx, 0, name), AMX_ERR_NONE);
  EXPECT_NE(amx_GetNative(&amx, 0, name), AMX_ERR_NONE);
  EXPECT_NE(amx_GetPubVar(&amx, 0, name, &c), AMX_ERR_NONE);
  EXPECT_NE(amx_GetTag(&amx, 0, name, &c), AMX_ERR_NONE);
  // The counting functions share one signature, so one loop covers them. n goes back to 7 on each
  // pass, because otherwise the zero written by the previous function would hide one that writes
  // nothing.
  for (auto fn : {amx_NumPublics, amx_NumNatives, amx_NumPubVars, amx_NumTags, amx_NameLength}) {
    n = 7;
    EXPECT_NE(fn(&amx, &n), AMX_ERR_NONE);
    EXPECT_EQ(n, 0);
  }
  EXPECT_NE(amx_Push(&amx, 1), AMX_ERR_NONE);
  EXPECT_NE(amx_PushString(&amx, &c, &p, "x", 0, 0), AMX_ERR_NONE);
  EXPECT_EQ(p, nullptr);
  EXPECT_NE(amx_PushArray(&amx, &c, &p, &c, 1), AMX_ERR_NONE);
  EXPECT_NE(amx_Allot(&amx, 1, &c, &p), AMX_ERR_NONE);
  EXPECT_NE(amx_Release(&amx, 0), AMX_ERR_NONE);
  EXPECT_NE(amx_GetAddr(&amx, 0, &p), AMX_ERR_NONE);
  EXPECT_EQ(p, nullptr);
  EXPECT_NE(amx_MemInfo(&amx, &l, &l, &l), AMX_ERR_NONE);
  EXPECT_NE(amx_Flags(&amx, &f), AMX_ERR_NONE);
  EXPECT_NE(amx_Clone(&amx, &amx, name), AMX_ERR_NONE);
  EXPECT_EQ(amx_GetUserData(&amx, AMX_USERTAG('a', 'b', 'c', 'd'), &ud), AMX_ERR_INIT);
  // Setters too: what a plugin stores in a cleared record must not look accepted.
  EXPECT_EQ(amx_SetUserData(&amx, AMX_USERTAG('a', 'b', 'c', 'd'), &ud), AMX_ERR_INIT);
  EXPECT_EQ(amx_SetCallback(&amx, amx_Callback), AMX_ERR_INIT);
  EXPECT_EQ(amx_SetDebugHook(&amx, [](AMX *) { return 0; }), AMX_ERR_INIT);
  EXPECT_EQ(amx_RaiseError(&amx, AMX_ERR_NATIVE), AMX_ERR_INIT);
  EXPECT_EQ(amx_Callback(&amx, 0, &c, &c), AMX_ERR_INIT);
  // The core clean-up is the exception that succeeds here: it works on a store kept for the
  // process and needs nothing from the record.
  EXPECT_EQ(amx_CoreCleanup(&amx), AMX_ERR_NONE);
  EXPECT_EQ(amx_InitJIT(&amx, nullptr, nullptr), AMX_ERR_INIT_JIT);
  EXPECT_EQ(amx_TestSetBudget(&amx, 1), AMX_ERR_INIT);
  // memcmp also compares padding bytes, so the reference record is built with memset like the
  // first one. An initializer would not have to clear the padding.
  AMX zero;
  std::memset(&zero, 0, sizeof zero);
  zero.sysreq_d = 0;
  EXPECT_EQ(std::memcmp(&amx, &zero, sizeof amx), 0) << "a call wrote into the cleared record";
}

// At offset 12 of the frame lies the first argument, after the saved frame, the return address and
// the argument byte count. Echo returns that argument as it is. Len treats it as an address and
// returns the cell stored there, so for an unpacked text it gives the first character, not a
// length.
const char *kEcho = R"(
public Echo
public Len
.main main
    halt 0
main:
    proc
    zero.pri
    retn
Echo:
    proc
    load.s.pri 12
    retn
Len:
    proc
    load.s.pri 12
    load.i
    retn
)";

TEST(Push, StringsAndArraysBalanceWithRelease) {
  Machine m(kEcho);
  ASSERT_EQ(m.init, AMX_ERR_NONE);
  cell stk0 = m.amx.stk, hea0 = m.amx.hea;
  cell addr, *phys;
  ASSERT_EQ(amx_PushString(&m.amx, &addr, &phys, "hello", 0, 0), AMX_ERR_NONE);
  // Unpacked text takes one cell per character and one for the terminator: "hello" needs 5 + 1 = 6
  // cells of 4 bytes.
  EXPECT_EQ(m.amx.hea, hea0 + 6 * 4);
  EXPECT_EQ(phys[0], 'h');
  EXPECT_EQ(phys[5], 0);
  EXPECT_EQ(m.call("Len"), AMX_ERR_NONE);
  EXPECT_EQ(m.ret, 'h');
  // Running the public consumed the pushed address, so the stack is level again without help from
  // the host. The heap block is not part of that and stays until it is released.
  EXPECT_EQ(m.amx.stk, stk0);
  EXPECT_EQ(m.amx.hea, hea0 + 6 * 4) << "the host's heap block must survive the call";
  amx_Release(&m.amx, addr);
  EXPECT_EQ(m.amx.hea, hea0);

  ASSERT_EQ(amx_PushString(&m.amx, &addr, &phys, "abcde", 1, 0), AMX_ERR_NONE);
  // Packed text holds four characters to a cell, the first in the highest byte. "abcde" and its
  // zero are 6 bytes, which round up to 2 cells: 0x61626364 and 0x65000000.
  EXPECT_EQ(m.amx.hea, hea0 + 2 * 4);
  EXPECT_EQ(ucell(phys[0]), 0x61626364u);
  EXPECT_EQ(ucell(phys[1]), 0x65000000u);
  // Arguments are pushed last one first, so the array pushed after the text becomes the first
  // parameter and Len returns arr[0], which is 4. The null in the physical address slot shows that
  // a host may leave that output out.
  cell arr[3] = {4, 5, 6}, aaddr;
  ASSERT_EQ(amx_PushArray(&m.amx, &aaddr, nullptr, arr, 3), AMX_ERR_NONE);
  EXPECT_EQ(m.call("Len"), AMX_ERR_NONE);
  EXPECT_EQ(m.ret, 4);
  amx_Release(&m.amx, addr);  // frees the later block too
  EXPECT_EQ(m.amx.hea, hea0);
  EXPECT_EQ(m.amx.stk, stk0);
  // An address below the heap is refused, and the heap top must not follow it down.
  EXPECT_EQ(amx_Release(&m.amx, -4), AMX_ERR_PARAMS);
  EXPECT_EQ(m.amx.hea, hea0);
}

TEST(Push, FailedPushLeavesNoCellsForTheNextCall) {
  Machine m(std::string(".stack 64\n") + kEcho);
  ASSERT_EQ(m.init, AMX_ERR_NONE);
  cell stk0 = m.amx.stk, hea0 = m.amx.hea;
  // Unpacked, 400 characters need 401 cells or 1604 bytes, more than the small stack set above
  // leaves free.
  std::string big(400, 'x');
  cell addr, *phys;
  // No room for the text, and an array without cells: neither call runs.
  for (bool array : {false, true}) {
    // Two good pushes go first, so that the failing one has something to undo. It must drop the
    // whole series, or the next call would run with 11 and 12 as stray arguments.
    ASSERT_EQ(amx_Push(&m.amx, 11), AMX_ERR_NONE);
    ASSERT_EQ(amx_Push(&m.amx, 12), AMX_ERR_NONE);
    addr = 5;
    phys = &addr;
    if (array)
      EXPECT_EQ(amx_PushArray(&m.amx, &addr, &phys, nullptr, 3), AMX_ERR_PARAMS);
    else
      EXPECT_EQ(amx_PushString(&m.amx, &addr, &phys, big.c_str(), 0, 0), AMX_ERR_MEMORY);
    EXPECT_EQ(addr, 0);
    EXPECT_EQ(phys, nullptr);
    EXPECT_EQ(m.amx.stk, stk0);
    EXPECT_EQ(m.amx.hea, hea0);
    EXPECT_EQ(m.amx.paramcount, 0);
  }
  // Pushes single cells until the space is used up. The push that fails also takes back all those
  // before it, which is why stk is expected at its starting value and not near the limit.
  int i = 0;
  while (amx_Push(&m.amx, i) == AMX_ERR_NONE) i++;
  EXPECT_GT(i, 0);
  EXPECT_EQ(m.amx.stk, stk0) << "cells of the failed series stayed pushed";
  // After the failure a new series starts from nothing: 99 is the only argument, and Echo finds it
  // in first place.
  amx_Push(&m.amx, 99);
  EXPECT_EQ(m.call("Echo"), AMX_ERR_NONE);
  EXPECT_EQ(m.ret, 99);
  EXPECT_EQ(amx_Allot(&m.amx, -1, &addr, &phys), AMX_ERR_PARAMS);
  // INT_MAX cells times 4 bytes would wrap to -4 in 32 bits and look like a tiny request. The size
  // has to be judged without that wrap to be refused as out of memory.
  EXPECT_EQ(amx_Allot(&m.amx, INT_MAX, &addr, &phys), AMX_ERR_MEMORY);
  EXPECT_EQ(m.amx.hea, hea0);
}

// A pushed text takes its heap cells and a stack cell in one step: short of heap it
// is refused as out of memory, short of the stack cell as a stack collision, and
// either way nothing stays allotted or pushed.
TEST(Push, TextAtTheEdgeOfTheFreeSpace) {
  Machine m(std::string(".stack 64\n") + kEcho);
  ASSERT_EQ(m.init, AMX_ERR_NONE);
  const cell stk0 = m.amx.stk, hea0 = m.amx.hea;
  // The formula keeps 64 bytes free between heap and stack, plus 4 for the address. With 400 bytes
  // free, fits is 332 / 4 = 83: the text leaves 68 and the push 64. With 84 cells exactly 64
  // remain, so the heap part passes and the push fails. With 85 only 60 remain and the heap part
  // itself fails.
  const int fits = (stk0 - hea0 - 64 - 4) / 4;  // cells that leave room for the pushed address
  struct Case {
    int cells;
    int code;
  } cases[] = {{fits, AMX_ERR_NONE}, {fits + 1, AMX_ERR_STACKERR}, {fits + 2, AMX_ERR_MEMORY}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cells);
    // One character fewer than the cell count, because the terminator takes the last cell.
    std::string text(size_t(c.cells - 1), 'q');
    cell addr = 1, *phys = &addr;
    EXPECT_EQ(amx_PushString(&m.amx, &addr, &phys, text.c_str(), 0, 0), c.code);
    if (c.code == AMX_ERR_NONE) {
      EXPECT_EQ(addr, hea0);
      EXPECT_EQ(m.amx.hea, hea0 + 4 * c.cells);
      EXPECT_EQ(m.amx.stk, stk0 - 4);
      EXPECT_EQ(*m.at(m.amx.stk), addr);
      EXPECT_EQ(phys[0], 'q');
      EXPECT_EQ(phys[c.cells - 2], 'q');
      EXPECT_EQ(phys[c.cells - 1], 0);
      amx_Release(&m.amx, addr);
      // No call consumes this argument, so the test takes the push back by hand. Without both
      // lines the next case would start with 4 bytes less room and one argument already counted.
      m.amx.stk += 4;
      m.amx.paramcount = 0;
    } else {
      EXPECT_EQ(addr, 0);
      EXPECT_EQ(phys, nullptr);
    }
    EXPECT_EQ(m.amx.stk, stk0);
    EXPECT_EQ(m.amx.hea, hea0);
    EXPECT_EQ(m.amx.paramcount, 0);
  }
}

// Publics are found by name through a hash: every one of many, none of the near
// misses, and of two publics with one name the first.
TEST(Symbols, ManyPublicsByName) {
  // Builds 300 functions p0 to p299 that return their own number and publishes them as P0 to P299.
  // The number returned by a run therefore tells which function an index led to.
  std::string text = ".main main\n    halt 0\nmain:\n    proc\n    zero.pri\n    retn\n";
  for (int i = 0; i < 300; i++) {
    text += "p" + std::to_string(i) + ":\n    proc\n    const.pri " + std::to_string(i) + "\n    retn\n";
    text += "public P" + std::to_string(i) + " p" + std::to_string(i) + "\n";
  }
  text += "public P7 p8\n";  // a second P7, sorted right after the first
  text += "public OnLongerName p9\n";
  Machine m(text);
  ASSERT_EQ(m.init, AMX_ERR_NONE);
  int n = 0, index = -1;
  amx_NumPublics(&m.amx, &n);
  // 300 numbered publics, the second P7 and OnLongerName; main is named as the entry point but not
  // published.
  ASSERT_EQ(n, 302);
  char name[32];
  for (int i = 0; i < 300; i++) {
    std::string want = "P" + std::to_string(i);
    ASSERT_EQ(amx_FindPublic(&m.amx, want.c_str(), &index), AMX_ERR_NONE) << want;
    amx_GetPublic(&m.amx, index, name);
    EXPECT_EQ(want, name);
    if (i == 7) {
      EXPECT_EQ(amx_FindPublic(&m.amx, "P7", &index), AMX_ERR_NONE);
      amx_GetPublic(&m.amx, index + 1, name);
      EXPECT_STREQ(name, "P7") << "the first of the two";
      // Names cannot tell the two P7 entries apart, but their code can: the first leads to p7 and
      // returns 7, the second to p8, which would return 8.
      EXPECT_EQ(m.run(index), AMX_ERR_NONE);
      EXPECT_EQ(m.ret, 7);
    }
  }
  // Near misses of several kinds: nothing, a bare prefix, one past the last number, wrong case, a
  // trailing space, a leading zero and a doubled letter.
  for (const char *miss : {"", "P", "P300", "p1", "P1 ", "P01", "PP1"})
    EXPECT_EQ(amx_FindPublic(&m.amx, miss, &index), AMX_ERR_NOTFOUND) << miss;
  EXPECT_EQ(amx_FindPublic(&m.amx, nullptr, &index), AMX_ERR_NOTFOUND);
  // One host buffer asked for again and again, with another name in it each time.
  char buf[16];
  // The order matters, since the buffer's address stays the same while its text changes. A
  // repeated name may be answered from memory, but P13 after P12, or P1x after P1, must not get
  // the earlier answer. OnLongerNamf differs from a real name in its length and last letter only.
  struct Ask {
    const char *name;
    bool exists;
  } asks[] = {{"P12", true},          {"P12", true},           {"P13", true},          {"P1", true},
              {"P1x", false},         {"P12", true},           {"", false},            {"P7", true},
              {"P299", true},         {"OnLongerName", true},  {"OnLongerNam", false}, {"OnLongerNamf", false},
              {"OnLongerName", true}, {"OnLongerNameX", false}};
  for (const Ask &ask : asks) {
    const char *want = ask.name;
    const bool exists = ask.exists;
    std::strcpy(buf, want);
    ASSERT_EQ(amx_FindPublic(&m.amx, buf, &index), exists ? AMX_ERR_NONE : AMX_ERR_NOTFOUND) << want;
    if (!exists) continue;
    amx_GetPublic(&m.amx, index, name);
    EXPECT_STREQ(name, want);
    if (std::strcmp(want, "P7") == 0) {
      amx_GetPublic(&m.amx, index + 1, name);
      EXPECT_STREQ(name, "P7") << "the first of the two";
    }
  }
}

// A script loaded where another one was, into the same record, is asked for a name
// through the same buffer: it answers with its own index, not the other's.
TEST(Symbols, NameAskedOfTheNextScriptInTheSameRecord) {
  // The function returning 2 is published as Two in all three programs, but with different
  // neighbours: behind One, alone, and behind Other. Its index thus changes from one program to
  // the next while the name stays the same.
  const std::string two = "two:\n    proc\n    const.pri 2\n    retn\npublic Two two\n";
  const std::string programs[] = {MainProgram("zero.pri", two + "one:\n    proc\n    const.pri 1\n    retn\npublic One one\n"),
                                  MainProgram("zero.pri", two), MainProgram("zero.pri", "public Other main\n" + two)};
  const char *name = "Two";
  // The second round makes the first program follow the third, so that change of script is covered
  // too.
  for (int round = 0; round < 2; round++) {
    for (const std::string &text : programs) {
      // The Machine lives for one pass only, so the next one can take its place in memory. An
      // answer remembered by record address and name pointer alone would then be out of date.
      Machine m(text);
      ASSERT_EQ(m.init, AMX_ERR_NONE);
      int index = -1, n = 0;
      ASSERT_EQ(amx_FindPublic(&m.amx, name, &index), AMX_ERR_NONE);
      amx_NumPublics(&m.amx, &n);
      char found[32] = "";
      amx_GetPublic(&m.amx, index, found);
      EXPECT_STREQ(found, name) << "of " << n << " publics";
      // Running the index checks the entry itself and not just its name; only the right function
      // returns 2.
      EXPECT_EQ(m.run(index), AMX_ERR_NONE);
      EXPECT_EQ(m.ret, 2);
    }
  }
}

TEST(Addresses, GetAddrRefusesWhatIsNotTheScripts) {
  Machine m(MainProgram("zero.pri", ".data\nv: cell 1 2 3\n"));
  ASSERT_EQ(m.init, AMX_ERR_NONE);
  cell *p;
  EXPECT_EQ(amx_GetAddr(&m.amx, 0, &p), AMX_ERR_NONE);
  EXPECT_EQ(*p, 1);
  EXPECT_EQ(amx_GetAddr(&m.amx, 8, &p), AMX_ERR_NONE);
  EXPECT_EQ(*p, 3);
  const cell hea = m.amx.hea, stk = m.amx.stk, stp = m.amx.stp;
  // The refused addresses are negative ones, one inside the data but not on a cell boundary (2),
  // the gap between heap top and stack, the stack's end and beyond, and extremes where adding a
  // cell size could overflow.
  for (cell bad : {cell(-4), cell(-56), cell(2), hea, hea + 4, stk - 4, stp, stp + 4, cell(INT_MAX - 3),
                   cell(INT_MIN)}) {
    // A non-null marker that is never dereferenced; the call has to replace it with null.
    p = reinterpret_cast<cell *>(1);
    EXPECT_EQ(amx_GetAddr(&m.amx, bad, &p), AMX_ERR_MEMACCESS) << bad;
    EXPECT_EQ(p, nullptr);
  }
  cell a;
  ASSERT_EQ(amx_Allot(&m.amx, 2, &a, &p), AMX_ERR_NONE);
  // The heap was empty before, so a + 4 is the same address as hea + 4, refused a moment ago. What
  // counts is the current heap top, not a fixed range; the push below does the same for stk - 4.
  EXPECT_EQ(amx_GetAddr(&m.amx, a + 4, &p), AMX_ERR_NONE) << "allotted heap";
  amx_Push(&m.amx, 5);
  EXPECT_EQ(amx_GetAddr(&m.amx, m.amx.stk, &p), AMX_ERR_NONE) << "live stack";
  EXPECT_EQ(*p, 5);
}

TEST(Strings, PackedAndUnpackedConversions) {
  cell buf[8];
  int len;
  ASSERT_EQ(amx_SetString(buf, "abcd", 1, 0, 8), AMX_ERR_NONE);
  EXPECT_EQ(ucell(buf[0]), 0x61626364u);
  EXPECT_EQ(buf[1], 0) << "a packed string of four characters ends in a zero cell";
  amx_StrLen(buf, &len);
  EXPECT_EQ(len, 4);
  char out[16];
  amx_GetString(out, buf, 0, sizeof out);
  EXPECT_STREQ(out, "abcd");
  amx_GetString(out, buf, 0, 3);
  EXPECT_STREQ(out, "ab") << "size counts the terminator";

  // The size is in cells and includes the terminator: 4 cells keep "hel" and a zero.
  ASSERT_EQ(amx_SetString(buf, "hello world", 0, 0, 4), AMX_ERR_NONE);
  EXPECT_EQ(buf[2], 'l');
  EXPECT_EQ(buf[3], 0);
  amx_StrLen(buf, &len);
  EXPECT_EQ(len, 3);
  // Two packed cells are 8 bytes, so 7 characters and the zero fit.
  ASSERT_EQ(amx_SetString(buf, "hello world", 1, 0, 2), AMX_ERR_NONE);
  amx_GetString(out, buf, 0, sizeof out);
  EXPECT_STREQ(out, "hello w") << "packed: at most 4 * size - 1 characters";
  ASSERT_EQ(amx_SetString(buf, "a\xe9", 0, 0, 3), AMX_ERR_NONE);
  // 0xE9 is 233 and becomes 233 - 256 = -23 as a signed character. Reading the text back narrows
  // the cell to the same byte again.
  EXPECT_EQ(buf[1], -23) << "bytes widen as signed characters";
  amx_GetString(out, buf, 0, sizeof out);
  EXPECT_STREQ(out, "a\xe9");
  buf[0] = 0;
  amx_StrLen(buf, &len);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(amx_StrLen(nullptr, &len), AMX_ERR_PARAMS);

  wchar_t wide[8];
  // Wide text goes through the same char pointer parameter, hence the casts, with the fourth
  // argument telling the call how to read it. Its characters are not sign-extended: 0xE9 stays 233
  // here.
  const wchar_t *src = L"w\u00e9";
  ASSERT_EQ(amx_SetString(buf, reinterpret_cast<const char *>(src), 0, 1, 8), AMX_ERR_NONE);
  EXPECT_EQ(buf[1], 0xe9);
  amx_GetString(reinterpret_cast<char *>(wide), buf, 1, 8);
  EXPECT_EQ(std::wstring(wide), L"w\u00e9");
}

// Texts of every length up to a few groups of sixteen, with bytes above 0x7F among
// them, cut to every size: the cells are what one character at a time would give,
// and not a cell more is written.
TEST(Strings, EveryLengthAndSize) {
  std::string all;
  // Every third character is 0x80 + i, and none is zero, so a text ends only where substr cuts it.
  for (int i = 0; i < 40; i++) all += char(i % 3 == 2 ? 0x80 + i : 'a' + i);
  Machine m(kEcho);
  ASSERT_EQ(m.init, AMX_ERR_NONE);
  const cell guard = 0x5A5A5A5A;
  for (size_t len = 0; len <= all.size(); len++) {
    const std::string text = all.substr(0, len);
    for (int pack : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "length " << len << (pack ? " packed" : " unpacked"));
      // A packed text needs its bytes plus a zero, rounded up to cells: 3 characters give (3 + 4)
      // / 4 = 1 cell, 4 characters already give 2.
      std::vector<cell> want = pack ? std::vector<cell>((len + 4) / 4, 0) : std::vector<cell>(len + 1, 0);
      for (size_t i = 0; i < len; i++) {
        if (pack)
          want[i / 4] = cell(ucell(want[i / 4]) | ucell(static_cast<unsigned char>(text[i])) << (24 - 8 * (i % 4)));
        else
          want[i] = static_cast<signed char>(text[i]);
      }
      cell addr, *phys;
      ASSERT_EQ(amx_PushString(&m.amx, &addr, &phys, text.c_str(), pack, 0), AMX_ERR_NONE);
      EXPECT_EQ(std::vector<cell>(phys, phys + want.size()), want);
      EXPECT_EQ(m.amx.hea, addr + cell(4 * want.size()));
      // Echo returns the address it was passed, which proves the right cell was pushed. The call
      // also consumes that cell before the heap block is released.
      EXPECT_EQ(m.call("Echo"), AMX_ERR_NONE);
      EXPECT_EQ(m.ret, addr);
      amx_Release(&m.amx, addr);

      // Sizes run from a single cell to one more than the text needs, so truncation, an exact fit
      // and spare room all occur.
      for (size_t size = 1; size <= want.size() + 1; size++) {
        // One guard cell lies in front of the destination and at least one behind it, so a write
        // past either end shows.
        std::vector<cell> buf(size + 2, guard);
        ASSERT_EQ(amx_SetString(buf.data() + 1, text.c_str(), pack, 0, size), AMX_ERR_NONE);
        size_t fit = std::min(size, want.size());
        std::vector<cell> cut(want.begin(), want.begin() + std::ptrdiff_t(fit));
        // A cut text still has to end in a terminator. Unpacked, the last cell becomes zero;
        // packed, only its lowest byte does, so "abcd" in one cell turns from 0x61626364 into
        // 0x61626300.
        if (fit < want.size()) cut.back() = pack ? cell(ucell(cut.back()) & ~0xFFu) : 0;
        EXPECT_EQ(std::vector<cell>(buf.begin() + 1, buf.begin() + 1 + std::ptrdiff_t(fit)), cut) << size;
        EXPECT_EQ(buf[0], guard);
        for (size_t i = fit + 1; i < buf.size(); i++) EXPECT_EQ(buf[i], guard) << size;
      }
    }
  }
}

TEST(Strings, StopAtTheEndOfTheScriptsBlock) {
  // Fill the whole data block with non-zero cells: no terminator anywhere.
  Machine m(MainProgram("zero.pri", ".data\nv: cell 1\n"));
  ASSERT_EQ(m.init, AMX_ERR_NONE);
  cell *p;
  ASSERT_EQ(amx_GetAddr(&m.amx, 0, &p), AMX_ERR_NONE);
  // The block has a cell at stp itself, hence the extra one.
  size_t cells = size_t(m.amx.stp) / 4 + 1;
  for (size_t i = 0; i < cells; i++) p[i] = 'a';
  int len;
  amx_StrLen(p, &len);
  // The length call gets a pointer and no size, so only the limits of the block that pointer lies
  // in can stop it here.
  EXPECT_EQ(size_t(len), cells);
  // The output has 16 bytes to spare, so its size cannot be what ends the copy.
  std::string out(cells + 16, '\0');
  amx_GetString(out.data(), p + cells - 2, 0, out.size());
  EXPECT_STREQ(out.c_str(), "aa");
  // Writing is cut at the block's end as well.
  EXPECT_EQ(amx_SetString(p + cells - 2, "abcdef", 0, 0, 100), AMX_ERR_NONE);
  EXPECT_EQ(p[cells - 2], 'a');
  EXPECT_EQ(p[cells - 1], 0);
}

// The natives are first called in the order zeta, alpha, mid, which is not alphabetical, and Beta
// is declared before Alpha. Table order can thus be told from name order. Each native call pushes
// an argument byte count of 0, and those three cells are what stack 12 removes.
const char *kSymbols = R"(
native zeta
native alpha
native mid
public Beta
public Alpha
pubvar score
tag Float 0x40000002
tag bool 1
.main main
    halt 0
main:
Alpha:
Beta:
    proc
    push.c 0
    sysreq.c zeta
    push.c 0
    sysreq.c alpha
    push.c 0
    sysreq.c mid
    stack 12
    retn
.data
score: cell 12
)";

TEST(Symbols, LookupsByNameIndexAndTag) {
  Machine m(kSymbols);
  ASSERT_EQ(m.init, AMX_ERR_NONE);
  int n;
  char name[32];
  amx_NameLength(&m.amx, &n);
  // 31 characters without the terminator, which is why the name buffers here hold 32.
  EXPECT_EQ(n, 31);
  amx_NumNatives(&m.amx, &n);
  EXPECT_EQ(n, 3);
  // The natives table is in first-use order: a search must not assume sorting.
  for (const char *nat : {"zeta", "alpha", "mid"}) {
    EXPECT_EQ(amx_FindNative(&m.amx, nat, &n), AMX_ERR_NONE) << nat;
    amx_GetNative(&m.amx, n, name);
    EXPECT_STREQ(name, nat);
  }
  EXPECT_EQ(amx_FindNative(&m.amx, "nope", &n), AMX_ERR_NOTFOUND);
  EXPECT_EQ(n, INT_MAX);
  EXPECT_EQ(amx_GetNative(&m.amx, 3, name), AMX_ERR_INDEX);

  EXPECT_EQ(amx_FindPublic(&m.amx, "Alpha", &n), AMX_ERR_NONE);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(amx_FindPublic(&m.amx, "alpha", &n), AMX_ERR_NOTFOUND) << "names are case-sensitive";
  amx_GetPublic(&m.amx, 1, name);
  EXPECT_STREQ(name, "Beta");

  cell addr;
  EXPECT_EQ(amx_FindPubVar(&m.amx, "score", &addr), AMX_ERR_NONE);
  EXPECT_EQ(*m.at(addr), 12);
  EXPECT_EQ(amx_FindPubVar(&m.amx, "none", &addr), AMX_ERR_NOTFOUND);

  // Tag ids are not sorted; `tagof` values carry bit 31.
  EXPECT_EQ(amx_FindTagId(&m.amx, 1, name), AMX_ERR_NONE);
  EXPECT_STREQ(name, "bool");
  // 0xC0000002 is Float's id 0x40000002 with bit 31 set, and the lookup has to ignore that bit.
  EXPECT_EQ(amx_FindTagId(&m.amx, cell(0xC0000002u), name), AMX_ERR_NONE);
  EXPECT_STREQ(name, "Float");
  EXPECT_EQ(amx_FindTagId(&m.amx, 5, name), AMX_ERR_NOTFOUND);
  EXPECT_STREQ(name, "");
  cell id;
  amx_GetTag(&m.amx, 0, name, &id);
  EXPECT_EQ(id, 0x40000002);

  // A table that is not in name order (the image's records swapped) is searched through.
  Machine unsorted(std::string(kSymbols) + ".patch 60 $nametable+8\n.patch 68 $nametable+2\n");
  ASSERT_EQ(unsorted.init, AMX_ERR_NONE);
  amx_GetPublic(&unsorted.amx, 0, name);
  // Confirms that the patch took effect: the two records now point at each other's names, Beta at
  // 0 and Alpha at 1. A binary search that trusts the order could miss both.
  ASSERT_STREQ(name, "Beta");
  EXPECT_EQ(amx_FindPublic(&unsorted.amx, "Alpha", &n), AMX_ERR_NONE);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(amx_FindPublic(&unsorted.amx, "Beta", &n), AMX_ERR_NONE);
  EXPECT_EQ(n, 0);

  // Registration: first binding wins, and every native must be bound to run.
  static const AMX_NATIVE_INFO some[] = {{"zeta", n_dummy}, {"alpha", n_dummy}};
  // The list leaves mid unbound, so the call reports NOTFOUND, yet the bindings of zeta and alpha
  // are kept. That is why registering mid alone is enough to make the script run.
  EXPECT_EQ(amx_Register(&m.amx, some, 2), AMX_ERR_NOTFOUND);
  EXPECT_EQ(m.run(), AMX_ERR_NOTFOUND);
  EXPECT_EQ(amx_Register(&m.amx, amx_NativeInfo("mid", n_dummy), 1), AMX_ERR_NONE);
  EXPECT_EQ(m.run(), AMX_ERR_NONE);
  EXPECT_EQ(amx_Register(&m.amx, nullptr, 0), AMX_ERR_NONE);

  // The dispatcher, called by a host directly, refuses what it cannot pass on.
  cell result = 0, params[1] = {0};
  // The first cell of params is the argument byte count; 0 means no arguments.
  EXPECT_EQ(amx_Callback(&m.amx, 0, &result, params), AMX_ERR_NONE);
  EXPECT_EQ(amx_Callback(&m.amx, 0, &result, nullptr), AMX_ERR_PARAMS);
  EXPECT_EQ(amx_Callback(&m.amx, 99, &result, params), AMX_ERR_INDEX);
}

TEST(Lifetime, InitRefusesTwiceAndCloneRunsApart) {
  Machine m(MainProgram("inc g\n load.pri g", ".data\ng: cell 10\n"));
  ASSERT_EQ(m.init, AMX_ERR_NONE);
  // A second init is refused and must not disturb the running script: the run below still counts
  // from 10 to 11.
  EXPECT_EQ(amx_Init(&m.amx, m.block.data()), AMX_ERR_INIT);
  uint16_t flags;
  EXPECT_EQ(amx_Flags(&m.amx, &flags), AMX_ERR_NONE);
  EXPECT_EQ(m.run(), AMX_ERR_NONE);
  EXPECT_EQ(m.ret, 11);

  long code, data, stack;
  amx_MemInfo(&m.amx, &code, &data, &stack);
  // A clone needs memory for its own data and stack only; it runs the source's code. The caller
  // owns the block and keeps it alive while the clone is in use.
  std::vector<unsigned char> block(size_t(data + stack));
  AMX clone;
  std::memset(&clone, 0, sizeof clone);
  ASSERT_EQ(amx_Clone(&clone, &m.amx, block.data()), AMX_ERR_NONE);
  cell ret = -1;
  EXPECT_EQ(amx_Exec(&clone, &ret, AMX_EXEC_MAIN), AMX_ERR_NONE);
  // The source had already raised g to 11, so the clone's first run gives 12. When the source runs
  // again it also gives 12, not 14, because each has its own g.
  EXPECT_EQ(ret, 12) << "the clone starts from the source's data";
  EXPECT_EQ(amx_Exec(&clone, &ret, AMX_EXEC_MAIN), AMX_ERR_NONE);
  EXPECT_EQ(ret, 13);
  EXPECT_EQ(m.run(), AMX_ERR_NONE);
  EXPECT_EQ(m.ret, 12) << "the clone wrote into the source's data";
  EXPECT_EQ(amx_Cleanup(&clone), AMX_ERR_NONE);
  EXPECT_EQ(amx_Exec(&clone, &ret, AMX_EXEC_MAIN), AMX_ERR_INIT);
}

TEST(UserData, FourSlotsByTag) {
  Machine m(MainProgram("zero.pri"));
  ASSERT_EQ(m.init, AMX_ERR_NONE);
  AMX &amx = m.amx;
  int v[5];
  for (int i = 0; i < 4; i++) EXPECT_EQ(amx_SetUserData(&amx, AMX_USERTAG('t', 'a', 'g', '0' + i), &v[i]), AMX_ERR_NONE);
  // All four slots are taken, so a fifth tag is refused. A tag that is already stored still gets
  // its value replaced, as the next line shows.
  EXPECT_EQ(amx_SetUserData(&amx, AMX_USERTAG('t', 'a', 'g', '9'), &v[4]), AMX_ERR_INDEX);
  EXPECT_EQ(amx_SetUserData(&amx, AMX_USERTAG('t', 'a', 'g', '2'), &v[4]), AMX_ERR_NONE);
  void *p;
  EXPECT_EQ(amx_GetUserData(&amx, AMX_USERTAG('t', 'a', 'g', '2'), &p), AMX_ERR_NONE);
  EXPECT_EQ(p, &v[4]);
  EXPECT_EQ(amx_GetUserData(&amx, AMX_USERTAG('n', 'o', 'n', 'e'), &p), AMX_ERR_USERDATA);
}

TEST(ErrorText, PublishedTexts) {
  EXPECT_STREQ(amx_StrError(0), "(none)");
  EXPECT_STREQ(amx_StrError(AMX_ERR_SLEEP), "(sleep mode)");
  EXPECT_STREQ(amx_StrError(AMX_ERR_NOTFOUND), "File or function is not found");
  EXPECT_STREQ(amx_StrError(AMX_ERR_PARAMS), "Parameter error");
  // Codes on either side of the table have to give a fixed text and not read outside it.
  EXPECT_STREQ(amx_StrError(-1), "(unknown)");
  EXPECT_STREQ(amx_StrError(26), "(unknown)");
}

// Core natives that the compiled corpus cannot reach: arguments that do not
// belong to the caller, short argument lists, and property names read back.
const char *kCore = R"(
native getarg
native setarg
native numargs
native clamp
native getproperty
native setproperty
native deleteproperty
public BadArg
public SetBadArg
public ShortClamp
public PropName
.main main
    halt 0
main:
    proc
    zero.pri
    retn
BadArg:
    proc
    push.c 0
    push.c 5
    push.c 8
    sysreq.c getarg
    stack 12
    retn
SetBadArg:
    proc
    push.c 1
    push.c 0
    push.c 0
    push.c 12
    sysreq.c setarg
    stack 16
    retn
ShortClamp:
    proc
    push.c 0
    sysreq.c clamp
    stack 4
    retn
PropName:
    proc
    push.c buf
    push.c 77
    push.c empty
    push.c 3
    push.c 16
    sysreq.c setproperty
    stack 20
    push.c out
    push.c 77
    push.c empty2
    push.c 3
    push.c 16
    sysreq.c getproperty
    stack 20
    push.c 77
    push.c empty2
    push.c 3
    push.c 12
    sysreq.c deleteproperty
    stack 16
    retn
.data
empty: cell 0
empty2: cell 0
buf: packed "fx_name"
out: space 4
)";

TEST(Core, NativesCheckWhatTheyAreGiven) {
  Machine m(kCore);
  ASSERT_EQ(m.init, AMX_ERR_NONE);
  ASSERT_EQ(amx_CoreInit(&m.amx), AMX_ERR_NONE);
  // BadArg asks for argument 5 and SetBadArg writes to argument 0, though both publics are called
  // without arguments. Neither stops the script; the native answers 0.
  EXPECT_EQ(m.call("BadArg"), AMX_ERR_NONE) << "getarg of a missing argument";
  EXPECT_EQ(m.ret, 0);
  EXPECT_EQ(m.call("SetBadArg"), AMX_ERR_NONE);
  EXPECT_EQ(m.ret, 0) << "setarg wrote through an argument that does not exist";
  // Here the native itself gets an argument count of 0. It must stop the script with an error
  // before it reads parameters that were not passed.
  EXPECT_EQ(m.call("ShortClamp"), AMX_ERR_NATIVE);
  EXPECT_EQ(m.call("PropName"), AMX_ERR_NONE);
  // PropName stores a record with value 77 under a name, fetches the name by that value and
  // deletes the record. The 77 is what the deletion returned.
  EXPECT_EQ(m.ret, 77);
  char name[32];
  // Address 16 is the script's out buffer: two single cells take bytes 0 to 7, and the packed
  // "fx_name" with its zero takes the next 8.
  amx_GetString(name, m.at(16), 0, sizeof name);
  EXPECT_STREQ(name, "fx_name");
  EXPECT_EQ(ucell(*m.at(16)), 0x66785f6eu) << "the name comes back packed";
  amx_CoreCleanup(&m.amx);
}

// The store is one for the process: a record set by one script is read by another,
// and the core clean-up, given any (even a cleared) record, empties it for all.
const char *kShared = R"(
native setproperty
native getproperty
public Set
public Get
.main main
    halt 0
main:
    proc
    zero.pri
    retn
Set:
    proc
    push.c empty
    push.c 5
    push.c key
    push.c 0
    push.c 16
    sysreq.c setproperty
    stack 20
    retn
Get:
    proc
    push.c empty
    push.c 0
    push.c key
    push.c 0
    push.c 16
    sysreq.c getproperty
    stack 20
    retn
.data
empty: cell 0
key: string "Shared"
)";

TEST(Core, PropertiesAreSharedAndEndTogether) {
  Machine a(kShared), b(kShared);
  ASSERT_EQ(a.init, AMX_ERR_NONE);
  ASSERT_EQ(b.init, AMX_ERR_NONE);
  ASSERT_EQ(amx_CoreInit(&a.amx), AMX_ERR_NONE);
  ASSERT_EQ(amx_CoreInit(&b.amx), AMX_ERR_NONE);
  EXPECT_EQ(a.call("Set"), AMX_ERR_NONE);
  // setproperty returns the value it replaces, and 0 when there was none.
  EXPECT_EQ(a.ret, 0) << "a new record has no previous value";
  EXPECT_EQ(b.call("Get"), AMX_ERR_NONE);
  EXPECT_EQ(b.ret, 5);
  AMX cleared;
  std::memset(&cleared, 0, sizeof cleared);
  EXPECT_EQ(amx_CoreCleanup(&cleared), AMX_ERR_NONE);
  EXPECT_EQ(a.call("Get"), AMX_ERR_NONE);
  EXPECT_EQ(a.ret, 0);
}

// While main sleeps, nothing may hand back the heap it holds: not the host
// between runs, nor a native of a callback that runs meanwhile.
cell AMX_NATIVE_CALL n_release_all(AMX *amx, const cell *) { return amx_Release(amx, 4); }

TEST(Push, SleepingMainKeepsItsHeap) {
  static const AMX_NATIVE_INFO natives[] = {{"drop", n_release_all}, {nullptr, nullptr}};
  Machine m(R"(
native drop
public Tick
.main main
    halt 0
main:
    proc
    heap 8
    const.pri 100
    zero.alt
    halt 12
    heap -8
    zero.pri
    retn
Tick:
    proc
    push.c 0
    sysreq.c drop
    stack 4
    retn
.data
v: cell 1
)", natives);
  ASSERT_EQ(m.init, AMX_ERR_NONE);
  const cell hea0 = m.amx.hea;
  // The script's halt 12 is the sleep code. It stops main after heap 8 and before heap -8, so two
  // cells stay allotted while it sleeps.
  ASSERT_EQ(m.run(), AMX_ERR_SLEEP);
  const cell hea_sleep = m.amx.hea;
  EXPECT_EQ(hea_sleep, hea0 + 8);
  // Address 4 lies right behind the single data cell, so a release to it would also take the cells
  // main still holds.
  EXPECT_EQ(amx_Release(&m.amx, 4), AMX_ERR_PARAMS);
  EXPECT_EQ(m.call("Tick"), AMX_ERR_NONE);
  // Tick returns what its native returned, so the refusal seen inside the callback reaches the
  // host here.
  EXPECT_EQ(m.ret, AMX_ERR_PARAMS);
  EXPECT_EQ(m.amx.hea, hea_sleep);
  // Main goes on after the halt and gives its 8 bytes back itself, which only works out if nobody
  // moved the heap top in between.
  EXPECT_EQ(m.run(AMX_EXEC_CONT), AMX_ERR_NONE);
  EXPECT_EQ(m.amx.hea, hea0);
}

}  // namespace
