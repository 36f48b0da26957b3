/*
 * Calls the clock, date and timer natives on freshly loaded scripts and reads their reference
 * results back from heap cells. A refused call shows twice, as a 0 result and as AMX_ERR_NATIVE in
 * the script's error field.
 */
#include <gtest/gtest.h>

#include <climits>
#include <ctime>

#include "tests/amx/modules/script_fixture.h"

using amxtest::Script;

TEST(TimeNatives, SettersLeaveTheClockAlone) {
  Script s;
  const std::time_t before = std::time(nullptr);
  EXPECT_EQ(s.call("settime", {3, 4, 5}), 0);
  EXPECT_EQ(s.call("setdate", {1999, 12, 31}), 0);
  EXPECT_EQ(s.call("settime", {INT_MIN, INT_MIN, INT_MIN}), 0);
  const cell stamp = s.call("gettime", {});
  EXPECT_GE(stamp, static_cast<cell>(before));
  EXPECT_LE(stamp, static_cast<cell>(std::time(nullptr)));
}

TEST(TimeNatives, ReferencesAreChecked) {
  Script s;
  const cell h = s.array({-1}), m = s.array({-1}), sec = s.array({-1});
  EXPECT_GT(s.call("gettime", {h, m, sec}), 0);
  EXPECT_GE(*s.at(h), 0);
  EXPECT_LE(*s.at(m), 59);
  // heap_top() is the first address past the three allotted cells, so one bad reference among
  // valid ones is enough to refuse the call.
  EXPECT_EQ(s.call("gettime", {h, s.heap_top(), sec}), 0);
  EXPECT_EQ(s.error(), AMX_ERR_NATIVE);
  EXPECT_EQ(s.call("getdate", {-4}), 0);
  EXPECT_EQ(s.error(), AMX_ERR_NATIVE);
  const cell g = s.array({0});
  EXPECT_GE(s.call("tickcount", {g}), 0);
  EXPECT_EQ(*s.at(g), 1000);
}

TEST(TimeNatives, TimerSettingsArePerInstance) {
  Script a, b;
  const cell ms = a.array({-1}), once = a.array({-1});
  EXPECT_EQ(a.call("gettimer", {ms, once}), 0);
  EXPECT_EQ(a.call("settimer", {250, 1}), 0);
  EXPECT_EQ(a.call("gettimer", {ms, once}), 1);
  EXPECT_EQ(*a.at(ms), 250);  // each value in its own argument
  EXPECT_EQ(*a.at(once), 1);
  const cell bms = b.array({-1});
  // b has never set a timer, so it reports 0 although a holds 250 ms at this point.
  EXPECT_EQ(b.call("gettimer", {bms}), 0);
  amx_TimeCleanup(a.amx());
  EXPECT_EQ(a.call("gettimer", {ms, once}), 0);
  a.call("settimer", {100, 0});
  // An interval of 0 switches the timer off: the 100 set just before is gone and gettimer returns
  // 0.
  a.call("settimer", {0, 0});
  EXPECT_EQ(a.call("gettimer", {ms, once}), 0);
}

TEST(TimeNatives, DelayWaitsOnTheWallClock) {
  Script s;
  const cell t0 = s.call("tickcount", {});
  EXPECT_EQ(s.call("delay", {30}), 0);
  EXPECT_GE(s.call("tickcount", {}) - t0, 30);
  EXPECT_EQ(s.call("delay", {-5}), 0);
}
