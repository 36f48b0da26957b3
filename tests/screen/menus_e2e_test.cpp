// Menus as scripts and players meet them: a generated game mode builds menus
// and shows them to bots, which decode what they receive.
#include <gtest/gtest.h>

#include "game/messages.h"
#include "tests/screen/e2e.h"

using namespace screentest;
using vurk::bot::DecodeMenu;
using vurk::bot::MenuRpc;

namespace {

// A zero cell for positions and widths that the test does not look at.
Arg NoFloat() { return F(0.0f); }

// Both checks only report, so a packet of the wrong kind is still decoded and the caller goes on
// with whatever m holds.
MenuRpc Menu(const vurk::bot::Event& ev) {
  MenuRpc m;
  EXPECT_EQ(ev.rpc, RPC_InitMenu);
  EXPECT_TRUE(DecodeMenu(ev.raw.data(), ev.bitCount, m)) << "du does not have the menu layout";
  return m;
}

// Reads the bare id that show and hide packets carry.
std::uint8_t MenuIdOf(const vurk::bot::Event& ev) {
  std::uint8_t id = 0;
  EXPECT_TRUE(vurk::bot::DecodeMenuId(ev.raw.data(), ev.bitCount, id)) << ev.rpc;
  return id;
}

TEST(MenuNatives, BuildShowHideAndDestroy) {
  // The 40 letters are there to be cut to 31. The odd text holds a percent sign, a byte above 127
  // and a control byte, and it must reach the client unchanged.
  const std::string longText(40, 'L');
  const std::string odd = "~r~100% \xE9\x01!";
  // Menu ids and column numbers are cut to a byte, so 257 acts as 1 and 256 + 2 as 2. For
  // AddMenuItem, 0 may be the first row or a refusal such as an unknown menu, while -1 means a
  // full or missing column. The repeated step adds 12 rows and logs the last, 11. A header for
  // column 2 returns 1 though it is ignored.
  const std::vector<Expect> init = {
      {"@m1", "CreateMenu", {S("Weapons"), I(1), F(100), F(200), F(150), F(99)}, 1},
      {"@m2", "CreateMenu", {S("Two columns"), I(2), F(30), F(40), F(120), F(80)}, 2},
      {"@m3", "CreateMenu", {S(std::string(40, 'T')), I(258), NoFloat(), NoFloat(), F(10), F(20)}, 3},
      {"@count", "CreateMenu", {S("short"), I(1), NoFloat(), NoFloat(), NoFloat()}, 0},
      {"@m4", "CreateMenu", {I(-4), I(1), NoFloat(), NoFloat(), NoFloat(), NoFloat()}, 4},  // no string there
      {"@rbadtext", "AddMenuItem", {R("@m4"), I(0), I(0x7FFFFFF0)}, 0},
      {"@r", "AddMenuItem", {R("@m1"), I(0), S("row")}, 11, 12},
      {"@r13", "AddMenuItem", {R("@m1"), I(0), S("13th")}, -1},
      {"@rcol2", "AddMenuItem", {R("@m1"), I(2), S("x")}, -1},
      {"@rcol1", "AddMenuItem", {R("@m1"), I(257), S("kept, not sent")}, 0},
      {"@rlong", "AddMenuItem", {R("@m2"), I(0), S(longText)}, 0},
      {"@rodd", "AddMenuItem", {R("@m2"), I(0), S(odd)}, 1},
      {"@r2c1", "AddMenuItem", {R("@m2"), I(1), S("$500")}, 0},
      {"@rempty", "AddMenuItem", {R("@m2"), I(1), S("")}, 1},
      {"@rwide", "AddMenuItem", {I(256 + 2), I(1), S("via 258")}, 2},
      {"@rbad0", "AddMenuItem", {I(0), I(0), S("x")}, 0},
      {"@rbad128", "AddMenuItem", {I(128), I(0), S("x")}, 0},
      {"@rfree", "AddMenuItem", {I(50), I(0), S("x")}, 0},
      {"@h1", "SetMenuColumnHeader", {R("@m2"), I(0), S("Item")}, 1},
      {"@h2", "SetMenuColumnHeader", {R("@m2"), I(1), S("Price")}, 1},
      {"@h3", "SetMenuColumnHeader", {R("@m2"), I(2), S("ignored")}, 1},
      {"@hbad", "SetMenuColumnHeader", {I(99), I(0), S("x")}, 0},
      {"@valid", "IsValidMenu", {R("@m1")}, 1},
      {"@valid0", "IsValidMenu", {I(0)}, 0},
      {"@valid128", "IsValidMenu", {I(128)}, 0},
      {"@validfree", "IsValidMenu", {I(99)}, 0},
      {"@valid257", "IsValidMenu", {I(257)}, 1},
      {"@rowoff", "DisableMenuRow", {R("@m2"), I(1)}, 1},
      {"@row12", "DisableMenuRow", {R("@m2"), I(12)}, 0},
      {"@rowneg", "DisableMenuRow", {R("@m2"), I(-1)}, 0},
      {"@rowbad", "DisableMenuRow", {I(0), I(1)}, 0},
      {"@dis", "DisableMenu", {R("@m3")}, 1},
      {"@disbad", "DisableMenu", {I(128)}, 0},
      {"@pm0", "GetPlayerMenu", {I(0)}, 255},
      {"@pm200", "GetPlayerMenu", {I(200)}, 255},
  };
  // From player 0, with player 1 present.
  const std::vector<Expect> show = {
      {"@show1", "ShowMenuForPlayer", {R("@m1"), P(0)}, 1},
      {"@cur1", "GetPlayerMenu", {P(0)}, 1},
      {"@show1b", "ShowMenuForPlayer", {R("@m1"), P(0)}, 1},
      {"@show2", "ShowMenuForPlayer", {R("@m2"), I(256)}, 1},
      {"@cur2", "GetPlayerMenu", {I(0)}, 2},
      {"@show3", "ShowMenuForPlayer", {R("@m3"), I(1)}, 1},
      {"@shownobody", "ShowMenuForPlayer", {R("@m1"), I(150)}, 0},
      {"@show200", "ShowMenuForPlayer", {R("@m1"), I(200)}, 0},
      {"@showbad", "ShowMenuForPlayer", {I(0), P(0)}, 0},
      {"@showcount", "ShowMenuForPlayer", {R("@m1")}, 0},
      {"@hide", "HideMenuForPlayer", {R("@m2"), P(0)}, 1},
      {"@cur3", "GetPlayerMenu", {P(0)}, 255},
      {"@hidebad", "HideMenuForPlayer", {I(128), P(0)}, 0},
      {"@hidenobody", "HideMenuForPlayer", {R("@m2"), I(150)}, 0},
  };
  // Menu 1 already has a row in column 1, so the added one is row 1. Destroying that menu clears
  // it as player 0's current menu and leaves player 1 on menu 3. Menus 2, 3 and 4 remain, so 124
  // creates fill the 127 ids and the next one gets -1.
  const std::vector<Expect> change = {
      {"@add", "AddMenuItem", {R("@m1"), I(1), S("col 2")}, 1},
      {"@show1c", "ShowMenuForPlayer", {R("@m1"), P(0)}, 1},
      {"@show3b", "ShowMenuForPlayer", {R("@m3"), I(1)}, 1},
      {"@destroy", "DestroyMenu", {R("@m1")}, 1},
      {"@cur4", "GetPlayerMenu", {P(0)}, 255},
      {"@cur5", "GetPlayerMenu", {I(1)}, 3},
      {"@destroy2", "DestroyMenu", {R("@m1")}, 0},
      {"@destroy0", "DestroyMenu", {I(0)}, 0},
      {"@validgone", "IsValidMenu", {R("@m1")}, 0},
      {"@addgone", "AddMenuItem", {R("@m1"), I(0), S("x")}, 0},
      {"@showgone", "ShowMenuForPlayer", {R("@m1"), P(0)}, 0},
      {"@fill", "CreateMenu", {S("f"), I(1), NoFloat(), NoFloat(), NoFloat(), NoFloat()}, 127, 124},
      {"@full", "CreateMenu", {S("f"), I(1), NoFloat(), NoFloat(), NoFloat(), NoFloat()}, -1},
      {"@show2c", "ShowMenuForPlayer", {R("@m2"), P(0)}, 1},
  };
  // Runs after player 0 has left. The slot still holds menu 2, the last one shown to that player,
  // and is not cleared by the leaving itself.
  const std::vector<Expect> leftBehind = {{"@curleft", "GetPlayerMenu", {I(0)}, 2}};
  // Here P(0) is the player who took over slot 0, and the value left there must be gone.
  const std::vector<Expect> newcomer = {
      {"@curnew", "GetPlayerMenu", {P(0)}, 255},
      {"@shownew", "ShowMenuForPlayer", {R("@m2"), P(0)}, 1},
  };

  ScriptBuilder gm;
  // The steps are split over several commands so that the test can collect packets, or change who
  // is connected, between them.
  gm.Init(Steps(init)).Command('a', Steps(show)).Command('b', Steps(change));
  gm.Command('c', Steps(leftBehind)).Command('d', Steps(newcomer));
  ScreenServer s;
  ASSERT_TRUE(s.Start(gm));
  // The last init step, so menus 1 to 4 are complete before anyone joins.
  ASSERT_TRUE(s.WaitTag("@pm200"));
  vurk::bot::Bot& first = s.Join("First");
  vurk::bot::Bot& second = s.Join("Second");
  // The steps name these ids outright: 0 and 256 both mean the first player, and 1 means the
  // second.
  ASSERT_EQ(first.PlayerId(), 0);
  ASSERT_EQ(second.PlayerId(), 1);

  s.Run(first, 'a', "@hidenobody");
  {
    // Menu 1 goes out whole once and is then just shown again, menu 2 goes out whole, and the hide
    // ends the list. Menu 3 went to the other player, and the refused calls sent nothing.
    const auto got = ScreenRpcs(first, 6);
    ASSERT_EQ(RpcIds(got), (std::vector<std::string>{RPC_InitMenu, RPC_ShowMenu, RPC_ShowMenu, RPC_InitMenu,
                                                     RPC_ShowMenu, RPC_HideMenu}));
    EXPECT_EQ(MenuIdOf(got[1]), 1);
    EXPECT_EQ(MenuIdOf(got[4]), 2);
    EXPECT_EQ(MenuIdOf(got[5]), 2);

    const MenuRpc one = Menu(got[0]);
    EXPECT_EQ(one.id, 1);
    EXPECT_FALSE(one.twoColumns);
    EXPECT_EQ(one.title, "Weapons");
    EXPECT_EQ(one.x, 100.0f);
    EXPECT_EQ(one.y, 200.0f);
    EXPECT_EQ(one.width[0], 150.0f);
    // The twelve rows come from the repeated step. The 13th was refused.
    EXPECT_EQ(one.items[0], std::vector<std::string>(12, "row"));
    EXPECT_TRUE(one.items[1].empty());  // a one-column menu carries no second column
    EXPECT_EQ(got[0].Text("item1_11"), "row");  // as the bot's event fields name it
    EXPECT_FALSE(got[0].Has("header2"));

    const MenuRpc two = Menu(got[3]);
    EXPECT_TRUE(two.twoColumns);
    EXPECT_EQ(two.width[1], 80.0f);
    EXPECT_EQ(two.header[0], "Item");
    EXPECT_EQ(two.header[1], "Price");
    // The long row arrives as 31 characters.
    EXPECT_EQ(two.items[0], (std::vector<std::string>{std::string(31, 'L'), odd}));
    // The empty row keeps its place between the others, and the last row was added through the
    // menu id 258.
    EXPECT_EQ(two.items[1], (std::vector<std::string>{"$500", "", "via 258"}));
    EXPECT_EQ(two.enabled, 1u);
    // Only row 1 was switched off. The calls for rows 12 and -1 were refused and must not have
    // touched another flag.
    for (int row = 0; row < 12; ++row) EXPECT_EQ(two.rowEnabled[row], row == 1 ? 0u : 1u) << row;
  }
  {
    const auto got = ScreenRpcs(second, 2);
    ASSERT_EQ(RpcIds(got), (std::vector<std::string>{RPC_InitMenu, RPC_ShowMenu}));
    // The column count 258 was cut to 2. The menu was disabled before its first show, so the whole
    // menu already carries the flag as 0.
    const MenuRpc three = Menu(got[0]);
    EXPECT_EQ(three.title, std::string(31, 'T'));
    EXPECT_TRUE(three.twoColumns);
    EXPECT_EQ(three.enabled, 0u);
  }

  s.Run(first, 'b', "@show2c");
  {
    // Menu 1 is sent whole again because a row was added, even though that row is in a column this
    // menu does not send. Destroying the menu sends no packet.
    const auto got = ScreenRpcs(first, 3);
    ASSERT_EQ(RpcIds(got), (std::vector<std::string>{RPC_InitMenu, RPC_ShowMenu, RPC_ShowMenu}));
    EXPECT_EQ(Menu(got[0]).items[0].size(), 12u);  // the change made it unsent
    EXPECT_EQ(MenuIdOf(got[2]), 2);                // hiding kept it sent
    // Menu 3 did not change, so the second player gets a show packet alone.
    EXPECT_EQ(RpcIds(ScreenRpcs(second, 1)), (std::vector<std::string>{RPC_ShowMenu}));
  }

  // The slot's next holder gets whole menus and no current menu of the last one.
  first.Disconnect();
  // The server must have let the first player go before the next one joins, or slot 0 would still
  // be taken.
  ASSERT_TRUE(s.server.WaitForLog("[part] First"));
  // The second player sends the command, as nobody is in slot 0 to do it.
  s.Run(second, 'c', "@curleft");
  vurk::bot::Bot& third = s.Join("Third");
  ASSERT_EQ(third.PlayerId(), 0);
  s.Run(third, 'd', "@shownew");
  // The last holder of the slot already had menu 2. A sent flag carried over would leave the new
  // client without the menu's content.
  EXPECT_EQ(RpcIds(ScreenRpcs(third, 2)), (std::vector<std::string>{RPC_InitMenu, RPC_ShowMenu}));

  s.Check(init);
  s.Check(show);
  s.Check(change);
  s.Check(leftBehind);
  s.Check(newcomer);
  // These lines come from the create with five arguments and from the show that was given a menu
  // but no player.
  EXPECT_TRUE(s.server.WaitForLog("SCRIPT: Bad parameter count (Count is 5, Should be 6): "));
  EXPECT_TRUE(s.server.WaitForLog("SCRIPT: Bad parameter count (Count is 1, Should be 2): "));
}

}  // namespace
