/*
 * Drives the gang zone pool, and in the last test the text draw pool beside it, against a rig of
 * connected bots and compares what each bot received. Pool calls send RPCs, then the rig is
 * synced, and only then are a bot's messages taken and checked by id, order and, in places, exact
 * bytes. The tests cover the wire layout, how slots run out and are reused, and which connections
 * are told.
 */
#include "game/gangzonepool.h"
#include "game/textdrawpool.h"

#include <gtest/gtest.h>

#include <string>

#include "game/messages.h"
#include "tests/screen/wire.h"
#include "tools/bot/screen_rpcs.h"

using namespace screentest;

namespace {

TEST(GangZonePool, PayloadsAndColourBytes) {
  Rig rig(1);
  GangZonePool pool(rig.peer(), rig.joined());
  // Uses up ids 0 to 299, so the zone under test gets 300 (0x012C), whose two bytes are both
  // nonzero and differ; an id cut to one byte would show.
  for (int i = 0; i < 300; ++i) pool.New(0, 0, 1, 1);
  // Kept as given, min above max included.
  const std::uint16_t id = pool.New(500.5f, -20.0f, -100.25f, 30.0f);
  ASSERT_EQ(id, 300);
  const std::uint8_t p = rig.id(0);
  pool.ShowForPlayer(p, id, 0x11223344u);
  pool.FlashForPlayer(p, id, 0x11223344u);
  pool.StopFlashForPlayer(p, id);
  pool.HideForPlayer(p, id);
  pool.ShowForAll(id, 0xFF0000AAu);
  pool.FlashForAll(id, 0x00FF0080u);
  pool.StopFlashForAll(id);
  pool.HideForAll(id);
  rig.Sync();
  const auto got = rig.Take(0);
  ASSERT_EQ(Ids(got),
            (std::vector<std::string>{RPC_ShowGangZone, RPC_FlashGangZone, RPC_StopFlashGangZone, RPC_HideGangZone,
                                      RPC_ShowGangZone, RPC_FlashGangZone, RPC_StopFlashGangZone, RPC_HideGangZone}));
  // Expected show payload: the id, the four coordinates in the order New took them, then the
  // colour with its most significant byte first, so 0x11223344 travels as 11 22 33 44.
  auto show = [&](std::initializer_list<std::uint8_t> colour) {
    Bytes b;
    b.u16(300).f32(500.5f).f32(-20.0f).f32(-100.25f).f32(30.0f).raw(colour);
    return b;
  };
  ExpectPayload(got[0], RPC_ShowGangZone, show({0x11, 0x22, 0x33, 0x44}));
  // 2 bytes of id, 16 of coordinates and 4 of colour, with no padding bits.
  EXPECT_EQ(got[0].bits, 22u * 8);
  ExpectPayload(got[1], RPC_FlashGangZone, Bytes().u16(300).raw({0x11, 0x22, 0x33, 0x44}));
  ExpectPayload(got[2], RPC_StopFlashGangZone, Bytes().u16(300));
  ExpectPayload(got[3], RPC_HideGangZone, Bytes().u16(300));
  ExpectPayload(got[4], RPC_ShowGangZone, show({0xFF, 0x00, 0x00, 0xAA}));
  ExpectPayload(got[5], RPC_FlashGangZone, Bytes().u16(300).raw({0x00, 0xFF, 0x00, 0x80}));

  vurk::bot::GangZoneRpc zone;
  ASSERT_TRUE(vurk::bot::DecodeGangZone(got[4].bytes.data(), got[4].bits, zone));
  EXPECT_EQ(zone.color, 0xFF0000AAu);
  EXPECT_EQ(zone.minX, 500.5f);
  EXPECT_EQ(zone.maxX, -100.25f);
}

TEST(GangZonePool, SlotsAndWhoIsTold) {
  Rig rig(2);
  {
    GangZonePool pool(rig.peer(), rig.joined());
    for (int want = 0; want < 1024; ++want) ASSERT_EQ(pool.New(0, 0, 1, 1), want);
    // All 1024 slots are taken, so New returns the invalid id instead of reusing a live zone.
    EXPECT_EQ(pool.New(0, 0, 1, 1), kInvalidGangZone);
    EXPECT_EQ(pool.GetSlotState(1024), 0);
    EXPECT_EQ(pool.GetSlotState(0xFFFF), 0);
    EXPECT_EQ(pool.GetSlotState(1023), 1);

    pool.FlashForAll(7, 0x01020304u);
    // Zone 7 was only flashed, never shown, yet both players still get the hide.
    pool.Delete(7);  // hides from everybody; no stop-flash of its own
    EXPECT_EQ(pool.GetSlotState(7), 0);
    EXPECT_EQ(pool.GetRect(7), nullptr);
    // Slot 7 is the only free one, so it must be handed out again.
    EXPECT_EQ(pool.New(1, 2, 3, 4), 7);
    pool.ShowForPlayer(rig.id(1), 9, 0x10203040u);
    rig.Sync();
    EXPECT_EQ(Ids(rig.Take(0)), (std::vector<std::string>{RPC_FlashGangZone, RPC_HideGangZone}));
    const auto second = rig.Take(1);
    ASSERT_EQ(Ids(second), (std::vector<std::string>{RPC_FlashGangZone, RPC_HideGangZone, RPC_ShowGangZone}));
    ExpectPayload(second[1], RPC_HideGangZone, Bytes().u16(7));
  }
  rig.Sync();  // the pool's end told nobody
  EXPECT_TRUE(rig.Take(0).empty());
  EXPECT_TRUE(rig.Take(1).empty());
}

// What goes to all reaches the joined players only: a connection that has not
// joined (here: one whose player left) hears nothing of it.
TEST(ScreenPools, WhatGoesToAllReachesOnlyJoinedPlayers) {
  Rig rig(2);
  // Removes only the player entry; the rig's second connection is still read below to prove it
  // received nothing.
  rig.players.Delete(rig.id(1), 1);
  GangZonePool zones(rig.peer(), rig.joined());
  TextDrawPool draws(rig.peer(), rig.joined());
  const std::uint16_t zone = zones.New(0, 0, 1, 1);
  const std::uint8_t draw = draws.New(0, 0, "all");
  zones.ShowForAll(zone, 1);
  zones.FlashForAll(zone, 2);
  zones.StopFlashForAll(zone);
  zones.HideForAll(zone);
  draws.ShowForAll(draw);
  draws.HideForAll(draw);
  rig.Sync();
  EXPECT_EQ(Ids(rig.Take(0)), (std::vector<std::string>{RPC_ShowGangZone, RPC_FlashGangZone, RPC_StopFlashGangZone,
                                                        RPC_HideGangZone, RPC_ShowTextDraw, RPC_HideTextDraw}));
  EXPECT_TRUE(rig.Take(1).empty());
  // Without a player pool nobody counts as joined.
  GangZonePool alone(rig.peer(), nullptr);
  alone.ShowForAll(alone.New(0, 0, 1, 1), 1);
  rig.Sync();
  EXPECT_TRUE(rig.Take(0).empty());
}

}  // namespace
