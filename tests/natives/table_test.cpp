// The native table as a whole: its entries, every fixed count refused with its
// message, the natives without a count check safe with no arguments, the
// variadic ranges, and the maths natives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "natives/convention.h"
#include "natives/handlers.h"
#include "natives/native_list.h"
#include "natives/natives.h"
#include "script/calls.h"
#include "script/loader.h"
#include "shell/log.h"
#include "tools/amxasm/amxasm.h"

namespace {

// Lines caught by Sink. The log callback is a plain function, so they are kept in a global, which
// SetUp empties and the loops below empty again before each call.
std::vector<std::string> g_log;
void Sink(void*, const char* line) { g_log.push_back(line); }

struct Row {
  const char* name;
  AMX_NATIVE handler;
  // The exact number of arguments the handler insists on; a negative value marks a native without
  // a fixed count, which the refusal test skips.
  int count;
};
// Makes the name and the handler from one token, so asin gives "asin" and n_asin, and the two
// cannot drift apart.
#define VURK_ROW(name, count) {#name, n_##name, count},
const Row kRows[] = {VURK_NATIVE_LIST(VURK_ROW)};
#undef VURK_ROW

class NativeTable : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log.clear();
    SetLogSink(Sink, nullptr);
  }
  // Removes the sink so that tests outside this fixture do not write into g_log.
  void TearDown() override { SetLogSink(nullptr, nullptr); }
  // Calls with `count` zero arguments.
  static cell CallWith(AMX_NATIVE handler, int count) {
    // Cell 0 holds the size of the arguments in bytes and the arguments follow: a count of 3 gives
    // 4 cells, the first one 12. The AMX is zeroed and has no script loaded.
    std::vector<cell> params(static_cast<std::size_t>(count) + 1, 0);
    params[0] = count * 4;
    AMX amx{};
    return handler(&amx, params.data());
  }
};

TEST_F(NativeTable, EntriesAndTheThreeNamesThatStandTwice) {
  int entries = 0;
  std::map<std::string, AMX_NATIVE> seen;
  std::vector<std::string> twice;
  // The table ends at an entry with a null name, which is not counted.
  for (const AMX_NATIVE_INFO* e = ScriptNatives; e->name; ++e, ++entries) {
    ASSERT_NE(e->func, nullptr) << e->name;
    // emplace keeps the first entry of a name, so a repeat is compared with the handler registered
    // first.
    auto [it, fresh] = seen.emplace(e->name, e->func);
    if (!fresh) {
      EXPECT_EQ(it->second, e->func) << e->name;
      twice.push_back(e->name);
    }
  }
  EXPECT_EQ(entries, kScriptNativeCount);
  EXPECT_EQ(ScriptNatives[kScriptNativeCount].func, nullptr);
  // 209 distinct names and the three repeats add up to 212 entries.
  EXPECT_EQ(seen.size(), 209u);
  EXPECT_EQ(twice, (std::vector<std::string>{"SetPlayerColor", "GetPlayerColor", "GetPlayerVehicleID"}));
  // Pins the positions of both entries, since a lookup by name would not notice a moved one.
  EXPECT_STREQ(ScriptNatives[71].name, "SetPlayerColor");
  EXPECT_STREQ(ScriptNatives[79].name, "SetPlayerColor");
  EXPECT_EQ(sizeof kRows / sizeof kRows[0], 209u);
}

TEST_F(NativeTable, EveryFixedCountRefusesAnotherCount) {
  for (const Row& r : kRows) {
    if (r.count < 0) continue;
    SCOPED_TRACE(r.name);
    // Tries one argument too many and one too few: a count of 4 gets 5 and 3. A count of 0 has
    // nothing below it, so it gets 1 and 2.
    for (int passed : {r.count + 1, r.count == 0 ? 2 : r.count - 1}) {
      g_log.clear();
      EXPECT_EQ(CallWith(r.handler, passed), 0);
      // Asserted because g_log[0] is read next.
      ASSERT_EQ(g_log.size(), 1u);
      EXPECT_EQ(g_log[0], "SCRIPT: Bad parameter count (Count is " + std::to_string(passed) + ", Should be " +
                              std::to_string(r.count) + "): ");
    }
  }
}

TEST_F(NativeTable, NativesWithoutACountCheckReadMissingArgumentsAsZero) {
  const std::set<std::string> unchecked = {"SetTeamCount", "SendClientMessageToAll", "SetPlayerSpecialAction",
                                           "GetPlayerSpecialAction", "printf", "format", "LimitGlobalChatRadius",
                                           "UsePlayerPedAnims", "EnableTirePopping", "GetGravity",
                                           "SetDisabledWeapons"};
  std::size_t found = 0;
  for (const Row& r : kRows) {
    if (!unchecked.count(r.name)) continue;
    ++found;
    SCOPED_TRACE(r.name);
    g_log.clear();
    // The parameter array holds just the zero byte count here, so a handler must consult that
    // count before it reads an argument. Results are not compared; what matters is that the call
    // returns and logs no count message.
    CallWith(r.handler, 0);
    for (const auto& line : g_log) EXPECT_EQ(line.find("Bad parameter count"), std::string::npos) << line;
  }
  // Catches a name in the set that matches no row, which would otherwise go untested without
  // notice.
  EXPECT_EQ(found, unchecked.size());
}

TEST_F(NativeTable, VariadicRanges) {
  struct Case {
    AMX_NATIVE handler;
    int passed;
    const char* line;
  };
  // Each case lies one step outside a limit: SetTimerEx takes 4 to 260 arguments, so 3 and 261 are
  // refused.
  const Case cases[] = {
      {n_SetTimerEx, 3, "SCRIPT: Bad parameter count (3 < 4): "},
      {n_SetTimerEx, 261, "SCRIPT: Bad parameter count (261 > 260): "},
      {n_CallLocalFunction, 1, "SCRIPT: Bad parameter count (1 < 2): "},
      {n_CallRemoteFunction, 259, "SCRIPT: Bad parameter count (259 > 258): "},
  };
  for (const Case& c : cases) {
    g_log.clear();
    EXPECT_EQ(CallWith(c.handler, c.passed), 0);
    ASSERT_EQ(g_log.size(), 1u);
    EXPECT_EQ(g_log[0], c.line);
  }
}

// A public that calls itself through CallLocalFunction nests on the host's
// stack; with a large script stack it would overflow it. The nesting stops.
TEST_F(NativeTable, EndlessCallLocalFunctionStops) {
  // R calls itself and adds 1 to what the call returns, so the outermost result is the number of
  // levels that ran: the refused call at the bottom gives 0, the innermost R returns 1, the next 2
  // and so on. The large script stack makes the nesting limit end the recursion before the script
  // runs out of stack.
  const std::string source =
      "native CallLocalFunction\npublic R\n.stack 4000000\n    halt 0\n"
      "R:\n    proc\n    push.c fmt\n    push.c nm\n    push.c 8\n    sysreq.c CallLocalFunction\n"
      "    stack 12\n    add.c 1\n    retn\n"
      ".data\nnm: string \"R\"\nfmt: string \"\"\n";
  auto image = vurk::amxasm::assemble(source);
  ASSERT_TRUE(image.ok) << image.message();
  AMX amx{};
  ASSERT_EQ(LoadScriptImage(&amx, image.image.data()), AMX_ERR_NONE);
  // Must come before the call, or the script's native would not be bound to its handler.
  RegisterScriptNatives(&amx);
  cell levels = 0;
  EXPECT_TRUE(CallScriptPublic(&amx, "R", nullptr, 0, &levels));
  EXPECT_EQ(levels, kMaxScriptCallNesting);
  // Every level has to give back its depth; a leftover would shorten the nesting allowed to later
  // calls.
  EXPECT_EQ(ScriptCallDepth(&amx), 0);
  FreeScript(&amx);
}

TEST_F(NativeTable, AnglesInDegrees) {
  auto call = [](AMX_NATIVE handler, float v) {
    // One argument of 4 bytes, holding the float's bits in a cell.
    cell params[2] = {4, natives::FloatToCell(v)};
    AMX amx{};
    return natives::CellToFloat(handler(&amx, params));
  };
  EXPECT_EQ(call(n_asin, 1.0f), 90.0f);
  EXPECT_EQ(call(n_acos, 1.0f), 0.0f);
  EXPECT_FLOAT_EQ(call(n_atan, 1.0f), 45.0f);
  EXPECT_FLOAT_EQ(call(n_asin, -0.5f), -30.0f);
  // 2 lies outside the domain of acos, and the NaN must survive the trip through a cell.
  EXPECT_TRUE(std::isnan(call(n_acos, 2.0f)));
}

TEST_F(NativeTable, SaturatingConversion) {
  EXPECT_EQ(natives::SaturatingInt(std::nan("")), 0);
  EXPECT_EQ(natives::SaturatingInt(1e30), 2147483647);
  // Written as a subtraction because the literal 2147483648 does not fit an int.
  EXPECT_EQ(natives::SaturatingInt(-1e30), -2147483647 - 1);
  // Truncates toward zero; rounding down would give -3.
  EXPECT_EQ(natives::SaturatingInt(-2.9), -2);
  EXPECT_EQ(natives::SaturatingInt(INFINITY), 2147483647);
}

}  // namespace
