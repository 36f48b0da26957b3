/*
 * Drives a text draw pool and checks both what it stores and what it sends. The networked tests
 * create text draws, show or hide them through a loopback server, and call Sync so that the
 * clients have received everything before Take hands over one client's RPCs for comparison. Take
 * also empties that client's list, so each call sees only what came since the last one. The flag
 * test stays off the network and reads the stored record through GetInfo.
 */
#include "game/textdrawpool.h"

#include <gtest/gtest.h>

#include <string>

#include "game/messages.h"
#include "tests/screen/wire.h"
#include "tools/bot/screen_rpcs.h"

using namespace screentest;

namespace {

// RPC_ShowTextDraw of a text draw with the creation style at (x, y).
Bytes DefaultShow(std::uint8_t id, float x, float y, const std::string& text) {
  // The fields add up to 297 bytes: 41 for id, style and position, then the 256-byte text field.
  // Their order matters, because ExpectPayload compares raw bytes.
  Bytes want;
  want.u8(id)
      .u32(0x3EF5C28F)  // 0.48
      .u32(0x3F8F5C29)  // 1.12
      .raw({0xE1, 0xE1, 0xE1, 0xFF})
      .f32(1280.0f)
      .f32(1280.0f)
      .raw({0x80, 0x80, 0x80, 0x80})
      .u8(0x10)
      .u8(2)
      .u8(0)
      .raw({0x00, 0x00, 0x00, 0xFF})
      .u8(1)
      .f32(x)
      .f32(y)
      .text(text, 256);
  return want;
}

TEST(TextDrawPool, ShowCarriesTheCreationStyleAndTheTextBuffer) {
  // Holds a tab, percent directives and bytes above 0x7F, so formatting or character filtering on
  // the way would change it.
  const std::string odd = "~r~Tab\there %s %n \xE9\xFF ~n~";
  struct Case {
    const char* name;
    const char* given;
    std::string sent;
  } cases[] = {
      {"plain", "Hello", "Hello"},
      {"absent text", nullptr, ""},
      {"empty text is 256 zero bytes", "", ""},
      {"odd bytes go through unchanged", odd.c_str(), odd},
      {"255 characters fit", nullptr, std::string(255, 'a')},
      {"300 characters are cut to 255", nullptr, std::string(255, 'b')},
  };
  // Rows 4 and 5 get their input here because it needs named strings: given is a bare pointer, so
  // these must live until the loop ends. The indexes are fixed; a row inserted earlier in the
  // table shifts them.
  const std::string fits(255, 'a'), tooLong(300, 'b');
  cases[4].given = fits.c_str();
  cases[5].given = tooLong.c_str();

  Rig rig(1);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh pool for each case makes the first id 0 every time.
    TextDrawPool pool(rig.peer(), rig.joined());
    const std::uint8_t id = pool.New(320.5f, -12.0f, k.given);
    ASSERT_EQ(id, 0);
    pool.ShowForPlayer(rig.id(0), id);
    rig.Sync();
    const auto got = rig.Take(0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bits, 297u * 8);
    ExpectPayload(got[0], RPC_ShowTextDraw, DefaultShow(0, 320.5f, -12.0f, k.sent));
    vurk::bot::TextDrawRpc td;
    // Reads the same bytes through the bot's decoder, which must agree with the hand-built
    // payload: E1 E1 E1 FF on the wire becomes 0xE1E1E1FF.
    ASSERT_TRUE(vurk::bot::DecodeTextDraw(got[0].bytes.data(), got[0].bits, td));
    EXPECT_EQ(td.text, k.sent);
    EXPECT_EQ(td.letterColor, 0xE1E1E1FFu);
    EXPECT_EQ(td.backgroundColor, 0x000000FFu);
  }
}

TEST(TextDrawPool, SettersChangeOnlyTheStoredRecord) {
  Rig rig(1);
  TextDrawPool pool(rig.peer(), rig.joined());
  const std::uint8_t id = pool.New(1.0f, 2.0f, "styled");
  pool.SetLetterSize(id, 0.25f, 2.5f);
  pool.SetTextSize(id, 640.0f, -1.0f);
  pool.SetColor(id, 0x11223344u);
  pool.SetBoxColor(id, 0xA0B0C0D0u);
  pool.SetBackgroundColor(id, 0x01020304u);
  pool.SetUseBox(id, 1);
  pool.SetAlignment(id, 3);
  pool.SetProportional(id, 0);
  pool.SetShadow(id, 7);
  pool.SetOutline(id, 0xFE);
  pool.SetFont(id, 3);
  // The marker goes out after the setters, so anything they had sent would have arrived by now.
  rig.Sync();
  EXPECT_TRUE(rig.Take(0).empty());  // setters send nothing

  pool.ShowForAll(id);
  rig.Sync();
  const auto got = rig.Take(0);
  ASSERT_EQ(got.size(), 1u);
  Bytes want;
  want.u8(id).f32(0.25f).f32(2.5f).raw({0x11, 0x22, 0x33, 0x44}).f32(640.0f).f32(-1.0f);
  // Flags 0x05 are the box bit 0x01 plus right alignment 0x04; SetProportional(0) has cleared the
  // default 0x10.
  want.raw({0xA0, 0xB0, 0xC0, 0xD0}).u8(0x05).u8(7).u8(0xFE).raw({0x01, 0x02, 0x03, 0x04}).u8(3);
  want.f32(1.0f).f32(2.0f).text("styled", 256);
  ExpectPayload(got[0], RPC_ShowTextDraw, want);
  // Stored byte-reversed, so the little-endian wire reads r, g, b, a.
  EXPECT_EQ(pool.GetInfo(id)->letterColor, 0x44332211u);
}

TEST(TextDrawPool, FlagBits) {
  // The expected bytes combine box 0x01, left 0x02, right 0x04, centred 0x08 and proportional
  // 0x10, the last being set on creation. Setting an alignment replaces the previous one: centred
  // then left with the box on gives 0x10 + 0x02 + 0x01 = 0x13.
  struct Case {
    const char* name;
    void (*apply)(TextDrawPool&, std::uint8_t);
    std::uint8_t flags;
  } cases[] = {
      {"align 1 left", [](TextDrawPool& p, std::uint8_t t) { p.SetAlignment(t, 1); }, 0x12},
      {"align 2 centred", [](TextDrawPool& p, std::uint8_t t) { p.SetAlignment(t, 2); }, 0x18},
      {"align 3 right", [](TextDrawPool& p, std::uint8_t t) { p.SetAlignment(t, 3); }, 0x14},
      {"align 0 clears", [](TextDrawPool& p, std::uint8_t t) { p.SetAlignment(t, 2), p.SetAlignment(t, 0); }, 0x10},
      {"align 4 clears", [](TextDrawPool& p, std::uint8_t t) { p.SetAlignment(t, 3), p.SetAlignment(t, 4); }, 0x10},
      {"align 257 is 1", [](TextDrawPool& p, std::uint8_t t) { p.SetAlignment(t, static_cast<std::uint8_t>(257)); }, 0x12},
      {"box on", [](TextDrawPool& p, std::uint8_t t) { p.SetUseBox(t, 9); }, 0x11},
      {"box 256 off", [](TextDrawPool& p, std::uint8_t t) { p.SetUseBox(t, 1), p.SetUseBox(t, static_cast<std::uint8_t>(256)); }, 0x10},
      {"proportional 256 off", [](TextDrawPool& p, std::uint8_t t) { p.SetProportional(t, static_cast<std::uint8_t>(256)); }, 0x00},
      {"proportional back on", [](TextDrawPool& p, std::uint8_t t) { p.SetProportional(t, 0), p.SetProportional(t, 2); }, 0x10},
      {"box and alignment apart", [](TextDrawPool& p, std::uint8_t t) { p.SetUseBox(t, 1), p.SetAlignment(t, 2), p.SetAlignment(t, 1); }, 0x13},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TextDrawPool pool(nullptr, nullptr);
    const std::uint8_t id = pool.New(0, 0, "");
    k.apply(pool, id);
    EXPECT_EQ(pool.GetInfo(id)->flags, k.flags);
  }
}

TEST(TextDrawPool, SlotsAndWhoIsTold) {
  Rig rig(2);
  // Held by pointer so that the pool can be destroyed while the clients are still connected and
  // listening.
  auto pool = std::make_unique<TextDrawPool>(rig.peer(), rig.joined());
  for (int want = 0; want < 96; ++want) ASSERT_EQ(pool->New(0, 0, "t"), want);
  EXPECT_EQ(pool->New(0, 0, "t"), kInvalidTextDraw);
  EXPECT_EQ(pool->GetSlotState(96), 0);
  EXPECT_EQ(pool->GetSlotState(255), 0);

  pool->Delete(5);  // tells everybody, though nobody was shown it
  EXPECT_EQ(pool->GetSlotState(5), 0);
  EXPECT_EQ(pool->GetInfo(5), nullptr);
  // Slot 5 is the only free one in a full table, so the new text draw must reuse it.
  EXPECT_EQ(pool->New(0, 0, "again"), 5);
  rig.Sync();
  for (int c : {0, 1}) {
    const auto got = rig.Take(c);
    ASSERT_EQ(got.size(), 1u);
    ExpectPayload(got[0], RPC_HideTextDraw, Bytes().u8(5));
  }

  using V = std::vector<std::string>;
  // Ids 7 and 8 tell the two routes apart: 7 goes to the second client alone, 8 to both.
  pool->ShowForPlayer(rig.id(1), 7);
  pool->HideForPlayer(rig.id(1), 7);
  pool->ShowForAll(8);
  pool->HideForAll(8);
  rig.Sync();
  EXPECT_EQ(Ids(rig.Take(0)), (V{RPC_ShowTextDraw, RPC_HideTextDraw}));
  const auto second = rig.Take(1);
  ASSERT_EQ(Ids(second), (V{RPC_ShowTextDraw, RPC_HideTextDraw, RPC_ShowTextDraw, RPC_HideTextDraw}));
  EXPECT_EQ(second[0].bytes[0], 7);
  ExpectPayload(second[1], RPC_HideTextDraw, Bytes().u8(7));
  EXPECT_EQ(second[2].bytes[0], 8);

  pool.reset();  // frees every text draw, tells nobody
  rig.Sync();
  EXPECT_TRUE(rig.Take(0).empty());
  EXPECT_TRUE(rig.Take(1).empty());
}

}  // namespace
