/*
 * Tests the float functions a script can call, including results for NaN, infinity, out-of-range
 * values and malformed text. Float arguments and results travel as the bits of a cell, converted
 * with fbits and bitsf, while integers such as the rounding mode are passed as they are.
 */
#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <cmath>
#include <string>

#include "tests/amx/modules/script_fixture.h"

using amxtest::bitsf;
using amxtest::fbits;
using amxtest::Script;

/* Values outside the cell range and NaN give defined results. */
TEST(FloatNatives, FloatroundSaturates) {
  Script s;
  // 2147483520 is the largest float below 2^31, so it must come through unclamped. Halves go up,
  // as floor(v + 0.5) does: 2.5 gives 3, -2.5 gives -2 and -0.5 gives 0. Modes 4 and 99 round this
  // way too.
  struct Case {
    float v;
    cell mode, want;
  } cases[] = {
      {NAN, 0, 0},
      {-NAN, 1, 0},
      {INFINITY, 0, INT_MAX},
      {-INFINITY, 2, INT_MIN},
      {1e20f, 3, INT_MAX},
      {-1e20f, 0, INT_MIN},
      {2147483520.0f, 0, 2147483520},
      {-2147483648.0f, 1, INT_MIN},
      {2.5f, 4, 3},
      {-2.5f, 99, -2},
      {-0.5f, 0, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(s.call("floatround", {fbits(c.v), c.mode}), c.want) << c.v << " mode " << c.mode;
}

TEST(FloatNatives, DomainAndSpecialValues) {
  Script s;
  EXPECT_EQ(s.call("floatlog", {fbits(-1.0f), fbits(10.0f)}), 0);
  EXPECT_EQ(s.error(), AMX_ERR_DOMAIN);
  EXPECT_EQ(s.call("floatlog", {fbits(8.0f), fbits(0.0f)}), 0);
  EXPECT_EQ(s.error(), AMX_ERR_DOMAIN);
  EXPECT_FLOAT_EQ(bitsf(s.call("floatlog", {fbits(8.0f), fbits(2.0f)})), 3.0f);
  EXPECT_EQ(s.error(), AMX_ERR_NONE);
  EXPECT_FLOAT_EQ(bitsf(s.call("floatlog", {fbits(100.0f)})), 2.0f);  // base defaults to 10

  // Unlike floatlog, a negative argument here gives NaN and no error.
  EXPECT_TRUE(std::isnan(bitsf(s.call("floatsqroot", {fbits(-4.0f)}))));
  EXPECT_EQ(s.error(), AMX_ERR_NONE);
  // NaN on either side gives -1, so swapping the arguments does not flip the sign.
  EXPECT_EQ(s.call("floatcmp", {fbits(NAN), fbits(1.0f)}), -1);
  EXPECT_EQ(s.call("floatcmp", {fbits(1.0f), fbits(NAN)}), -1);
  // Comparing the cell with 0 also checks the sign bit, which -0.0 would have set.
  EXPECT_EQ(s.call("floatabs", {fbits(-0.0f)}), 0);
  // The fraction is measured from the floor: -1.25 - (-2) = 0.75.
  EXPECT_EQ(bitsf(s.call("floatfract", {fbits(-1.25f)})), 0.75f);
  EXPECT_EQ(s.call("float", {INT_MIN}), fbits(-2147483648.0f));
}

TEST(FloatNatives, StrfloatIgnoresTheHostLocale) {
  Script s;
  const cell text = s.text("  -1.5e2x");
  const char *old = std::setlocale(LC_NUMERIC, nullptr);
  // The text is copied because a later setlocale call may overwrite what the returned pointer
  // refers to.
  const std::string saved = old != nullptr ? old : "C";
  // Any installed locale with a decimal comma would do; stay with "C" if none is.
  for (const char *name : {"de_DE.UTF-8", "fr_FR.UTF-8", "C.UTF-8"})
    if (std::setlocale(LC_NUMERIC, name) != nullptr) break;
  // Leading blanks are skipped and parsing stops at the 'x'.
  EXPECT_EQ(s.call("strfloat", {text}), fbits(-150.0f));
  EXPECT_EQ(s.call("floatstr", {s.text("2.5", true)}), fbits(2.5f));
  std::setlocale(LC_NUMERIC, saved.c_str());

  // 59 characters are the longest text accepted here; one more gives 0.
  EXPECT_EQ(s.call("strfloat", {s.text(std::string(59, '1'))}) != 0, true);
  EXPECT_EQ(s.call("strfloat", {s.text(std::string(60, '1'))}), 0);
  EXPECT_EQ(s.call("strfloat", {s.text("1e999")}), fbits(INFINITY));
  EXPECT_EQ(s.call("strfloat", {s.heap_top()}), 0);
  EXPECT_EQ(s.error(), AMX_ERR_NATIVE);
}
