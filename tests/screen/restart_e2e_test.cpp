// Menus, text draws and gang zones live as long as one game mode: between two
// game modes every native fails, and the next game mode starts from empty pools.
#include <gtest/gtest.h>

#include "game/messages.h"
#include "tests/screen/e2e.h"

using namespace screentest;

namespace {

TEST(ScreenPools, GoWithTheGameModeAndComeBackEmpty) {
  const Arg none = F(0);
  // The first game mode leaves menus 1 and 2, text draws 0 and 1 and zones 0
  // and 1 behind, then ends at once.
  const std::vector<Expect> first = {
      {"@gm1_menu", "CreateMenu", {S("m"), I(1), none, none, none, none}, 2, 2},
      {"@gm1_td", "TextDrawCreate", {none, none, S("t")}, 1, 2},
      {"@gm1_zone", "GangZoneCreate", {none, none, F(1), F(1)}, 1, 2},
      {"@gm1_exit", "GameModeExit", {}, 0},
  };
  // A filter script hears the join of a player who arrives in the pause; the
  // ids it acts on are those the first game mode had made.
  const std::vector<Expect> pause = {
      {"@p_destroy", "DestroyMenu", {I(2)}, 0},
      {"@p_item", "AddMenuItem", {I(2), I(0), S("x")}, 0},
      {"@p_header", "SetMenuColumnHeader", {I(2), I(0), S("x")}, 0},
      {"@p_show", "ShowMenuForPlayer", {I(2), P(0)}, 0},
      {"@p_hide", "HideMenuForPlayer", {I(2), P(0)}, 0},
      {"@p_valid", "IsValidMenu", {I(2)}, 0},
      {"@p_disable", "DisableMenu", {I(2)}, 0},
      {"@p_row", "DisableMenuRow", {I(2), I(0)}, 0},
      {"@p_current", "GetPlayerMenu", {P(0)}, 255},
      {"@p_tdcolor", "TextDrawColor", {I(1), I(1)}, 0},
      {"@p_tdfont", "TextDrawFont", {I(1), I(1)}, 0},
      {"@p_tdshow", "TextDrawShowForPlayer", {P(0), I(1)}, 0},
      {"@p_tdall", "TextDrawShowForAll", {I(1)}, 0},
      {"@p_tdhide", "TextDrawHideForAll", {I(1)}, 0},
      {"@p_tddestroy", "TextDrawDestroy", {I(1)}, 0},
      {"@p_zshow", "GangZoneShowForPlayer", {P(0), I(1), I(1)}, 0},
      {"@p_zall", "GangZoneShowForAll", {I(1), I(1)}, 0},
      {"@p_zflash", "GangZoneFlashForAll", {I(1), I(1)}, 0},
      {"@p_zstop", "GangZoneStopFlashForPlayer", {P(0), I(1)}, 0},
      {"@p_zhide", "GangZoneHideForAll", {I(1)}, 0},
      {"@p_zdestroy", "GangZoneDestroy", {I(1)}, 0},
      {"@p_menu", "CreateMenu", {S("m"), I(1), none, none, none, none}, -1},
      {"@p_td", "TextDrawCreate", {none, none, S("t")}, 255},
      {"@p_zone", "GangZoneCreate", {none, none, F(1), F(1)}, -1},
  };
  // The next game mode starts from empty pools.
  const std::vector<Expect> next = {
      {"@gm2_menu", "CreateMenu", {S("again"), I(1), none, none, none, none}, 1},
      {"@gm2_td", "TextDrawCreate", {none, none, S("t")}, 0},
      {"@gm2_zone", "GangZoneCreate", {none, none, F(1), F(1)}, 0},
  };
  const std::vector<Expect> rejoin = {
      {"@gm2_current", "GetPlayerMenu", {P(0)}, 255},
      {"@gm2_show", "ShowMenuForPlayer", {I(1), P(0)}, 1},
  };

  ScriptBuilder gm1, gm2, fs(true);
  gm1.Init(Steps(first));
  gm2.Init(Steps(next)).Connect(Steps(rejoin));
  fs.Connect(Steps(pause));
  ScreenServer s;
  std::string error;
  s.server.WriteFile("gamemodes/screen2.amx", gm2.Image(&error));
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_TRUE(s.Start(gm1, &fs, "gamemode0 screen 1\ngamemode1 screen2\n"));
  ASSERT_TRUE(s.WaitTag("@gm1_exit"));

  vurk::bot::Bot& bot = s.Join("Pause");
  ASSERT_TRUE(bot.WaitRpc(RPC_GameModeRestart, 5000)) << "the join did not fall into the pause";
  ASSERT_TRUE(s.WaitTag("@p_zone"));
  s.Check(pause);
  EXPECT_TRUE(bot.NothingWithin(IsScreenRpc, 100));

  ASSERT_TRUE(s.WaitLog("@gm2_show=", 1, std::chrono::seconds(30))) << s.server.Log();
  s.Check(next);
  s.Check(rejoin);
  const auto got = ScreenRpcs(bot, 2);
  ASSERT_EQ(RpcIds(got), (std::vector<std::string>{RPC_InitMenu, RPC_ShowMenu}));
  vurk::bot::MenuRpc menu;
  ASSERT_TRUE(vurk::bot::DecodeMenu(got[0].raw.data(), got[0].bitCount, menu));
  EXPECT_EQ(menu.title, "again");
}

}  // namespace
