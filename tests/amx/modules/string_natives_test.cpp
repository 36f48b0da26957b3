#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "tests/amx/modules/script_fixture.h"

using amxtest::fbits;
using amxtest::Script;

TEST(StringNatives, StrcmpRules) {
  struct Case {
    const char *a;
    bool a_packed;
    const char *b;
    bool b_packed;
    cell fold, length, want;
  } cases[] = {
      {"", false, "abc", false, 0, INT_MAX, 0},  // empty compares equal: kept for old scripts
      {"abc", true, "", false, 0, INT_MAX, 0},
      {"abc", false, "abcde", false, 0, INT_MAX, -2},
      {"abcde", true, "abc", false, 0, INT_MAX, 2},
      {"abd", false, "abc", true, 0, INT_MAX, 1},
      {"ABC", true, "abc", false, 1, INT_MAX, 0},
      {"\xC4", false, "\xE4", false, 1, INT_MAX, -1},  // only ASCII letters fold
      {"abcX", false, "abcY", false, 0, 3, 0},
      {"ab", false, "abc", false, 0, 5, -1},
      {"abc", false, "abd", false, 0, 0, 0},
      {"abc", false, "abd", false, 0, -4, 0},
  };
  for (const Case &c : cases) {
    Script s;
    EXPECT_EQ(
        s.call("strcmp", {s.text(c.a, c.a_packed), s.text(c.b, c.b_packed), c.fold, c.length}),
        c.want)
        << '"' << c.a << "\" vs \"" << c.b << "\" length " << c.length;
  }
}

TEST(StringNatives, StrinsEnforcesMaxlengthAndIndex) {
  Script s;
  const cell buf = s.text("Hello", false, 8);
  s.at(buf)[7] = 0x5A5A;  // a cell just past maxlength 7 must stay untouched
  EXPECT_EQ(s.call("strins", {buf, s.text(" World"), 5, 7}), 1);
  EXPECT_EQ(s.str(buf), "Hello ");
  EXPECT_EQ(s.at(buf)[7], 0x5A5A);

  const cell packed = s.text("abef", true, 2);  // 7 characters at most
  EXPECT_EQ(s.call("strins", {packed, s.text("cdXYZ"), 2, 2}), 1);
  EXPECT_TRUE(s.packed(packed));
  EXPECT_EQ(s.str(packed), "abcdXYZ");

  EXPECT_EQ(s.call("strins", {buf, s.text("x"), 7, 8}), 0);
  EXPECT_EQ(s.error(), AMX_ERR_NATIVE);
  EXPECT_EQ(s.call("strins", {buf, s.text("x"), -1, 8}), 0);
  EXPECT_EQ(s.error(), AMX_ERR_NATIVE);
}

TEST(StringNatives, StrvalStartsAtTheCharacterIndex) {
  Script s;
  EXPECT_EQ(s.call("strval", {s.text("abcdef-123"), 6}), -123);
  EXPECT_EQ(s.call("strval", {s.text("abcdef-123", true), 6}), -123);
  EXPECT_EQ(s.call("strval", {s.text("12"), 99}), 2);      // index clamped to the last character
  EXPECT_EQ(s.call("strval", {s.text("4294967297")}), 1);  // wraps like 32-bit arithmetic
  // Long texts are read, not refused.
  EXPECT_EQ(s.call("strval", {s.text(std::string(80, ' ') + "42")}), 42);
  EXPECT_EQ(s.error(), AMX_ERR_NONE);
}

TEST(StringNatives, ValstrCoversTheWholeCellRange) {
  Script s;
  const cell d = s.array({}, 12);
  EXPECT_EQ(s.call("valstr", {d, INT_MIN, 0}), 11);
  EXPECT_EQ(s.str(d), "-2147483648");
  EXPECT_EQ(s.call("valstr", {d, INT_MAX, 1}), 10);
  EXPECT_TRUE(s.packed(d));
  EXPECT_EQ(s.str(d), "2147483647");
}

TEST(StringNatives, UuencodeRoundTrips) {
  Script s;
  const cell src = s.text("Hello, world!!", true);  // 14 bytes in memory order below
  const cell line = s.array({}, 20);
  const cell len = s.call("uuencode", {line, src, 14, 20});
  EXPECT_EQ(len, 1 + 20 + 1);
  EXPECT_TRUE(s.packed(line));
  const std::string text = s.str(line);
  EXPECT_EQ(text.front(), ' ' + 14);
  EXPECT_EQ(text.back(), '\n');
  const cell back = s.array({}, 4);
  EXPECT_EQ(s.call("uudecode", {back, line, 4}), 14);
  EXPECT_EQ(std::memcmp(s.at(back), s.at(src), 14), 0);

  // A zero byte becomes a back-quote, never a blank that editors strip.
  const cell zeros = s.array({0, 0});
  s.call("uuencode", {line, zeros, 6, 20});
  EXPECT_EQ(s.str(line), "&````````\n");

  // A destination too small for the whole line gets nothing.
  EXPECT_EQ(s.call("uuencode", {line, src, 14, 5}), 0);
  EXPECT_EQ(s.str(line), "");
  EXPECT_EQ(s.call("uuencode", {line, src, 100, 20}), 1 + 60 + 1);  // at most 45 bytes
}

TEST(StringNatives, StrformatConversionsAndBounds) {
  Script s;
  struct Case {
    const char *format;
    std::vector<cell> values;  // each passed by reference
    const char *want;
  } cases[] = {
      {"%d|%5d|%-4d|%05d|%+d", {-7, 42, 3, -42, 9}, "-7|   42|3   |-0042|+9"},
      {"%x %x %c%%", {255, -1, 'Z'}, "FF FFFFFFFF Z%"},
      {"%f %.2f %,1f", {fbits(1.5f), fbits(-2.345f), fbits(3.3f)}, "1.50000 -2.35 3,3"},
      {"%f %f %.2f",
       {fbits(NAN), fbits(-INFINITY), fbits(1e30f)},
       "nan -inf 1000000015047466219876688855040.00"},
      {"%q", {12345}, "12.345"},
      {"%b", {}, "%b"},
  };
  for (const Case &c : cases) {
    std::vector<cell> args;
    for (cell v : c.values) args.push_back(s.array({v}));
    const cell d = s.array({}, 64);
    std::vector<cell> all = {d, 64, 0, s.text(c.format)};
    all.insert(all.end(), args.begin(), args.end());
    cell params[16] = {static_cast<cell>(all.size() * 4)};
    std::copy(all.begin(), all.end(), params + 1);
    s.amx()->error = 0;
    EXPECT_EQ(Script::find("strformat")(s.amx(), params), 1) << c.format;
    EXPECT_EQ(s.str(d), c.want) << c.format;
  }

  // %s with precision, a wide field cut to the destination, packed output.
  const cell d = s.array({}, 4);
  EXPECT_EQ(s.call("strformat", {d, 4, 1, s.text("<%.3s>"), s.text("abcdef")}), 1);
  EXPECT_TRUE(s.packed(d));
  EXPECT_EQ(s.str(d), "<abc>");
  s.at(d)[3] = 77;
  EXPECT_EQ(s.call("strformat", {d, 3, 0, s.text("%999999d"), s.array({1})}), 1);
  EXPECT_EQ(s.str(d), "  ");
  EXPECT_EQ(s.at(d)[3], 77);

  // A conversion without its argument is a script error; nothing is written.
  s.at(d)[0] = 'q';
  EXPECT_EQ(s.call("strformat", {d, 4, 0, s.text("%d %d"), s.array({1})}), 0);
  EXPECT_EQ(s.error(), AMX_ERR_NATIVE);
  EXPECT_EQ(s.at(d)[0], 'q');
}

/* Addresses and sizes from the script are never followed outside its memory. */
TEST(StringNatives, BadAddressesAndRangesAreRefused) {
  Script s;
  const cell good = s.text("abc");
  const cell top = s.heap_top();
  const cell bad_addresses[] = {-4, 2, top, top + 400, 0x7FFFFFFC, INT_MIN};
  for (cell bad : bad_addresses) {
    EXPECT_EQ(s.call("strlen", {bad}), 0) << bad;
    EXPECT_EQ(s.call("strcmp", {good, bad, 0, INT_MAX}), 0);
    EXPECT_EQ(s.error(), AMX_ERR_NATIVE) << bad;
    EXPECT_EQ(s.call("strcat", {bad, good, 8}), 0);
    EXPECT_EQ(s.error(), AMX_ERR_NATIVE) << bad;
    EXPECT_EQ(s.call("ispacked", {bad}), 0);
  }

  // A string whose terminator would lie beyond the heap top.
  Script t;
  const cell unterminated = t.array({'a', 'b', 'c'});
  EXPECT_EQ(t.call("strlen", {unterminated}), 0);
  Script u;
  const cell last = u.array({'x', 'y'});
  EXPECT_EQ(u.call("strval", {last, 0}), 0);
  EXPECT_EQ(u.error(), AMX_ERR_NATIVE);

  // A destination that runs past the heap top is refused and left untouched.
  Script v;
  const cell dest = v.array({'k', 0});
  const cell src = dest;  // itself, so nothing else is allotted after it
  EXPECT_EQ(v.call("strcat", {dest, src, 3}), 0);
  EXPECT_EQ(v.error(), AMX_ERR_NATIVE);
  EXPECT_EQ(v.str(dest), "k");
  EXPECT_EQ(v.call("strcat", {dest, src, 2}), 0);  // fits, but no room for more
  EXPECT_EQ(v.error(), AMX_ERR_NONE);
  EXPECT_EQ(v.call("valstr", {dest, 123, 0}), 0);  // needs 4 cells, has 2
  EXPECT_EQ(v.error(), AMX_ERR_NATIVE);
  EXPECT_EQ(v.call("strpack", {dest, dest, INT_MAX}), 0);
  EXPECT_EQ(v.error(), AMX_ERR_NATIVE);

  // memcpy: a valid size but a source or destination beyond memory.
  Script w;
  const cell a = w.array({1, 2});
  EXPECT_EQ(w.call("memcpy", {a, a, 4, 8, 1000}), 0);
  EXPECT_EQ(w.error(), AMX_ERR_NATIVE);
  EXPECT_EQ(w.call("memcpy", {a, a, 0, INT_MAX, INT_MAX}), 0);
  EXPECT_EQ(w.call("memcpy", {a, a, 2, 4, 2}), 1);  // inside both cells: fine

  // Both ends valid, but the range crosses the free gap into the stack.
  Script y;
  const cell last_heap = y.array({7});
  for (int i = 0; i < 4; ++i) ASSERT_EQ(amx_Push(y.amx(), 0), AMX_ERR_NONE);
  const cell span = y.amx()->stk - last_heap + 4;
  EXPECT_EQ(y.call("memcpy", {last_heap, last_heap, 0, span, span}), 0);
  EXPECT_EQ(y.error(), AMX_ERR_NATIVE);
  EXPECT_EQ(y.call("strlen", {y.amx()->stk}), 0);  // a valid empty string on the stack
  EXPECT_EQ(y.error(), AMX_ERR_NONE);

  // uudecode of 45 bytes into two cells at the heap top.
  Script x;
  const cell line = x.text("M" + std::string(60, '!'));
  const cell small = x.array({}, 2);
  EXPECT_EQ(x.call("uudecode", {small, line, 100}), 0);
  EXPECT_EQ(x.error(), AMX_ERR_NATIVE);
  EXPECT_EQ(x.call("uudecode", {small, line, 2}), 45);  // keeps the 8 bytes that fit
  EXPECT_EQ(x.error(), AMX_ERR_NONE);
}

TEST(StringNatives, MissingArgumentsReadAsZero) {
  Script s;
  const cell d = s.text("abc", false, 8);
  // strcat without maxlength: no room, nothing written, no stray read.
  EXPECT_EQ(s.call("strcat", {d, s.text("x")}), 0);
  EXPECT_EQ(s.str(d), "abc");
}
