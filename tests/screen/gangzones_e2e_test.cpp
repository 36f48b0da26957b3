// Gang zones as scripts and players meet them.
#include <gtest/gtest.h>

#include "game/messages.h"
#include "tests/screen/e2e.h"

using namespace screentest;

namespace {

// One zone packet reduced to what the tests compare, used for both the received and the expected
// side. Packets without a colour keep color at 0, so an expected hide or stop entry spells out 0.
struct Seen {
  std::string rpc;
  int zone;
  std::uint32_t color;  // ef and eh only
};

// Picks the decoder by the packet's name. Whatever is neither a show nor a flash is read as a bare
// zone id, which covers hide and stop flash. A failed decode is reported but does not stop the
// test, and the returned value is compared all the same.
Seen Decode(const vurk::bot::Event& ev) {
  Seen out{ev.rpc, -1, 0};
  if (ev.rpc == RPC_ShowGangZone) {
    vurk::bot::GangZoneRpc z;
    EXPECT_TRUE(vurk::bot::DecodeGangZone(ev.raw.data(), ev.bitCount, z));
    out.zone = z.id;
    out.color = z.color;
  } else if (ev.rpc == RPC_FlashGangZone) {
    vurk::bot::GangZoneFlashRpc z;
    EXPECT_TRUE(vurk::bot::DecodeGangZoneFlash(ev.raw.data(), ev.bitCount, z));
    out.zone = z.id;
    out.color = z.color;
  } else {
    std::uint16_t id = 0;
    EXPECT_TRUE(vurk::bot::DecodeGangZoneId(ev.raw.data(), ev.bitCount, id)) << ev.rpc;
    out.zone = id;
  }
  return out;
}

// Compares in order, so the sequence of packets counts as well as their content. The size is
// asserted first because the loop indexes got by the length of want.
void ExpectSeen(const std::vector<vurk::bot::Event>& got, const std::vector<Seen>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Seen s = Decode(got[i]);
    EXPECT_EQ(s.rpc, want[i].rpc) << i;
    EXPECT_EQ(s.zone, want[i].zone) << i;
    EXPECT_EQ(s.color, want[i].color) << i;
  }
}

// The id checks of every zone native: a bad player, a zone past the table, a
// free zone, the none value and a wrong count.
std::vector<Expect> Refusals() {
  // The two flags decide the argument list, which is the player if perPlayer, then the zone, then
  // a colour if colour is set.
  struct Native {
    const char* name;
    bool perPlayer;
    bool colour;
  } natives[] = {
      {"GangZoneShowForPlayer", true, true},  {"GangZoneHideForPlayer", true, false},
      {"GangZoneFlashForPlayer", true, true}, {"GangZoneStopFlashForPlayer", true, false},
      {"GangZoneShowForAll", false, true},    {"GangZoneHideForAll", false, false},
      {"GangZoneFlashForAll", false, true},   {"GangZoneStopFlashForAll", false, false},
      {"GangZoneDestroy", false, false},
  };
  std::vector<Expect> out;
  for (const Native& n : natives) {
    // The player is dropped for natives that take none. With "z1024", GangZoneShowForPlayer gets
    // 0, 1024 and a colour, while GangZoneDestroy gets 1024 alone. The result wanted is 0 in both
    // cases.
    auto call = [&](const std::string& suffix, std::int64_t player, std::int64_t zone) {
      std::vector<Arg> args;
      if (n.perPlayer) args.push_back(I(player));
      args.push_back(I(zone));
      if (n.colour) args.push_back(I(0x01020304));
      out.push_back({std::string("@") + n.name + "_" + suffix, n.name, args, 0});
    };
    // Zone 0 exists by then, so only the player can be the reason for the 0. Id 150 is inside the
    // player range but nobody holds it, and 200 is the first id past the range.
    if (n.perPlayer) {
      call("nobody", 150, 0);
      call("p200", 200, 0);
    }
    // Id 2 is free only while zones 0 and 1 are the ones in use, so these steps have to run before
    // the step that fills the table.
    call("z1024", 0, 1024);
    call("free", 0, 2);
    call("none", 0, 0xFFFF);
    // Four arguments are too many for all of these natives, since the longest list is player, zone
    // and colour.
    out.push_back({std::string("@") + n.name + "_count", n.name, {I(0), I(0), I(0), I(0)}, 0});
  }
  return out;
}

TEST(GangZoneNatives, ShowHideFlashForOneAndAll) {
  // The three-argument create must give 0. Zones 0 and 1 are taken at that point, so a create that
  // went through could not return 0 as its id.
  const std::vector<Expect> init = {
      {"@z0", "GangZoneCreate", {F(-100), F(-200), F(100), F(200)}, 0},
      {"@z1", "GangZoneCreate", {F(500), F(10), F(-500), F(-10)}, 1},
      {"@zcount", "GangZoneCreate", {F(0), F(0), F(0)}, 0},
  };
  const std::vector<Expect> refusals = Refusals();
  // From player 0, with player 1 present.
  const std::vector<Expect> play = {
      {"@sp", "GangZoneShowForPlayer", {P(0), R("@z0"), I(0xFF0000AA)}, 1},
      {"@sa", "GangZoneShowForAll", {R("@z1"), I(0x00FF00FF)}, 1},
      {"@fp", "GangZoneFlashForPlayer", {P(0), R("@z0"), I(0x0000FF80)}, 1},
      {"@fa", "GangZoneFlashForAll", {R("@z1"), I(0x12345678)}, 1},
      {"@sfp", "GangZoneStopFlashForPlayer", {P(0), R("@z0")}, 1},
      {"@sfa", "GangZoneStopFlashForAll", {R("@z1")}, 1},
      {"@hp", "GangZoneHideForPlayer", {P(0), R("@z0")}, 1},
      {"@ha", "GangZoneHideForAll", {R("@z1")}, 1},
      {"@wide", "GangZoneShowForAll", {I(65536 + 1), I(0x01020304)}, 1},
      {"@p257", "GangZoneShowForPlayer", {I(257), R("@z0"), I(0xABCDEF01)}, 1},
      {"@d", "GangZoneDestroy", {R("@z0")}, 1},
      {"@d2", "GangZoneDestroy", {R("@z0")}, 0},
      {"@hagone", "GangZoneHideForAll", {R("@z0")}, 0},
      {"@fill", "GangZoneCreate", {F(0), F(0), F(1), F(1)}, 1023, 1023},
      {"@full", "GangZoneCreate", {F(0), F(0), F(1), F(1)}, -1},
  };

  ScriptBuilder gm;
  // The refusals run before the play steps, which destroy zone 0 and then take up all 1024 ids.
  // After the destroy only zone 1 is left, so 1023 creates fit, the last one returns 1023 and the
  // next gets -1.
  gm.Init(Steps(init)).Command('r', Steps(refusals)).Command('a', Steps(play));
  ScreenServer s;
  ASSERT_TRUE(s.Start(gm));
  // This is the last init step, so its log line shows that both zones have been made.
  ASSERT_TRUE(s.WaitTag("@zcount"));
  vurk::bot::Bot& first = s.Join("First");
  vurk::bot::Bot& second = s.Join("Second");
  // The expected lists depend on these ids. The play steps reach the second player as 257, which
  // is cut to 8 bits and gives 1.
  ASSERT_EQ(first.PlayerId(), 0);
  ASSERT_EQ(second.PlayerId(), 1);
  s.Run(first, 'r', refusals.back().tag);
  s.Run(first, 'a', "@full");

  // Zone 65537 is cut to 16 bits and arrives as zone 1. The last entry comes from the destroy,
  // which sends a hide even though this player had zone 0 hidden already. The second destroy and
  // the hide of the destroyed zone add nothing.
  ExpectSeen(ScreenRpcs(first, 10), {{RPC_ShowGangZone, 0, 0xFF0000AA},
                                     {RPC_ShowGangZone, 1, 0x00FF00FF},
                                     {RPC_FlashGangZone, 0, 0x0000FF80},
                                     {RPC_FlashGangZone, 1, 0x12345678},
                                     {RPC_StopFlashGangZone, 0, 0},
                                     {RPC_StopFlashGangZone, 1, 0},
                                     {RPC_HideGangZone, 0, 0},
                                     {RPC_HideGangZone, 1, 0},
                                     {RPC_ShowGangZone, 1, 0x01020304},
                                     {RPC_HideGangZone, 0, 0}});
  // The second player sees the calls made for all, the one show addressed to 257 and the hide from
  // the destroy. The list is kept because its first packet is decoded again below for the
  // rectangle.
  const auto b = ScreenRpcs(second, 7);
  ExpectSeen(b, {{RPC_ShowGangZone, 1, 0x00FF00FF},
                 {RPC_FlashGangZone, 1, 0x12345678},
                 {RPC_StopFlashGangZone, 1, 0},
                 {RPC_HideGangZone, 1, 0},
                 {RPC_ShowGangZone, 1, 0x01020304},
                 {RPC_ShowGangZone, 0, 0xABCDEF01},
                 {RPC_HideGangZone, 0, 0}});
  // The rectangle as the script gave it, min above max included.
  vurk::bot::GangZoneRpc z;
  ASSERT_TRUE(vurk::bot::DecodeGangZone(b[0].raw.data(), b[0].bitCount, z));
  EXPECT_EQ(z.minX, 500.0f);
  EXPECT_EQ(z.minY, 10.0f);
  EXPECT_EQ(z.maxX, -500.0f);
  EXPECT_EQ(z.maxY, -10.0f);

  s.Check(init);
  s.Check(refusals);
  s.Check(play);
}

}  // namespace
