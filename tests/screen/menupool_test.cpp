/*
 * Checks menus and their pool by direct calls, without a script in between. Where packets matter,
 * a Rig supplies the peer: the test calls a Menu, lets the rig Sync, then takes what each client
 * received and compares names, raw bytes or decoded fields. Sync has to come before Take. The
 * tests of ids, text limits and current menus pass a null peer and look only at return values and
 * stored state. Much of the rest turns on a per-player sent flag, which decides whether a show
 * sends the whole menu first or just the show packet.
 */
#include "game/menupool.h"

#include <gtest/gtest.h>

#include <string>

#include "game/messages.h"
#include "tests/screen/wire.h"
#include "tools/bot/screen_rpcs.h"

using namespace screentest;

namespace {

// The column count is a byte, as the pool takes it, so 258 is already 2 when the case is built.
// rows1 may be above 0 for a one-column menu, to show that such rows are stored but not sent.
struct LayoutCase {
  const char* name;
  std::uint8_t columns;
  int rows0, rows1;  // rows added to column 0 and column 1
};

// The whole menu, built field by field as a client expects it.
Bytes ExpectedMenu(std::uint8_t id, const LayoutCase& k, const std::string& title, float x, float y, float w0,
                   float w1) {
  // Only the value 2 gives a second column, so 3 is laid out like 1.
  const bool two = k.columns == 2;
  Bytes want;
  want.u8(id).u32(two ? 1 : 0).text(title, 32).f32(x).f32(y).f32(w0);
  // A one-column menu leaves the second width out altogether instead of sending 0, which moves
  // every later field forward.
  if (two) want.f32(w1);
  // The menu's enabled flag comes first, then one flag for each of the 12 possible rows, however
  // many rows are filled.
  want.u32(1);
  for (int row = 0; row < 12; ++row) want.u32(1);
  // The row count stands before the rows because only the filled ones are sent. An empty column
  // still sends its header and a count of 0.
  want.text("head0", 32).u8(static_cast<std::uint8_t>(k.rows0));
  for (int row = 0; row < k.rows0; ++row) want.text("c0 row " + std::to_string(row), 32);
  if (two) {
    want.text("head1", 32).u8(static_cast<std::uint8_t>(k.rows1));
    for (int row = 0; row < k.rows1; ++row) want.text("c1 row " + std::to_string(row), 32);
  }
  return want;
}

TEST(MenuPool, WholeMenuLayoutForOneAndTwoColumns) {
  const LayoutCase cases[] = {
      {"one column, three rows", 1, 3, 0},
      {"one column keeps a filled second column off the wire", 1, 2, 4},
      {"two columns, twelve and one rows", 2, 12, 1},
      {"two columns, both empty", 2, 0, 0},
      {"columns 258 counts as two", static_cast<std::uint8_t>(258), 1, 1},
      {"columns 3 counts as one", 3, 1, 0},
  };
  Rig rig(1);
  for (const LayoutCase& k : cases) {
    SCOPED_TRACE(k.name);
    // A new pool for each case makes the id 1 every time, which the expected bytes rely on.
    MenuPool pool(rig.peer());
    const std::uint8_t id = pool.New("Shop", 120.5f, -3.25f, k.columns, 200.0f, 75.0f);
    ASSERT_EQ(id, 1);
    Menu* m = pool.GetAt(id);
    m->SetColumnHeader(0, "head0");
    // Both headers are set whatever the column count, so a one-column case also shows that the
    // second header stays off the wire.
    m->SetColumnHeader(1, "head1");
    // AddItem returns the row it filled, counted separately for each column and starting at 0.
    for (int row = 0; row < k.rows0; ++row) EXPECT_EQ(m->AddItem(0, ("c0 row " + std::to_string(row)).c_str()), row);
    for (int row = 0; row < k.rows1; ++row) EXPECT_EQ(m->AddItem(1, ("c1 row " + std::to_string(row)).c_str()), row);
    m->ShowForPlayer(rig.id(0));
    rig.Sync();
    const auto got = rig.Take(0);
    ASSERT_EQ(Ids(got), (std::vector<std::string>{RPC_InitMenu, RPC_ShowMenu}));
    // The count is brought to what the client should see, 2 or else 1. The rows of column 1 stay
    // in the case, and ExpectedMenu skips them when there is one column.
    const LayoutCase wire{k.name, static_cast<std::uint8_t>(k.columns == 2 ? 2 : 1), k.rows0, k.rows1};
    ExpectPayload(got[0], RPC_InitMenu, ExpectedMenu(1, wire, "Shop", 120.5f, -3.25f, 200.0f, 75.0f));
    ExpectPayload(got[1], RPC_ShowMenu, Bytes().u8(1));

    // Reading the same packet with the bot's decoder ties it to the byte layout checked above.
    vurk::bot::MenuRpc decoded;
    ASSERT_TRUE(vurk::bot::DecodeMenu(got[0].bytes.data(), got[0].bits, decoded));
    EXPECT_EQ(decoded.title, "Shop");
    EXPECT_EQ(decoded.items[0].size(), static_cast<std::size_t>(k.rows0));
  }
}

// All steps work on one menu, so its rows, headers and flags add up from one part of the test to
// the next.
TEST(MenuPool, WholeMenuGoesOncePerPlayerUntilItChanges) {
  Rig rig(2);
  MenuPool pool(rig.peer());
  const std::uint8_t id = pool.New("M", 0, 0, 1, 10, 10);
  Menu* m = pool.GetAt(id);
  const std::uint8_t a = rig.id(0), b = rig.id(1);
  using V = std::vector<std::string>;

  m->ShowForPlayer(a);
  // Nothing changed since the first show, so this one adds a show packet but no second whole menu.
  m->ShowForPlayer(a);
  rig.Sync();
  EXPECT_EQ(Ids(rig.Take(0)), (V{RPC_InitMenu, RPC_ShowMenu, RPC_ShowMenu}));
  EXPECT_TRUE(rig.Take(1).empty());

  m->HideForPlayer(a);  // keeps the sent flag
  m->ShowForPlayer(a);
  rig.Sync();
  EXPECT_EQ(Ids(rig.Take(0)), (V{RPC_HideMenu, RPC_ShowMenu}));

  struct Change {
    const char* name;
    void (*apply)(Menu*);
    bool resends;
  };
  // A change that takes effect on rows or headers clears the sent flag, and a refused one leaves
  // it alone. Disabling changes the stored flags without a resend, so players keep the old state
  // until the next whole menu. The added row and the two disabled flags are read back after the
  // loop.
  const Change changes[] = {
      {"added row", [](Menu* x) { x->AddItem(0, "new"); }, true},
      {"header", [](Menu* x) { x->SetColumnHeader(1, "h"); }, true},
      {"refused row (column 2)", [](Menu* x) { x->AddItem(2, "no"); }, false},
      {"refused header (column 2)", [](Menu* x) { x->SetColumnHeader(2, "no"); }, false},
      {"disable keeps what players hold", [](Menu* x) { x->Disable(); }, false},
      {"disabled row likewise", [](Menu* x) { x->DisableRow(3); }, false},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    // This show brings the player up to date after the case before, and its packets are thrown
    // away. What follows the change is then due to that change alone.
    m->ShowForPlayer(a);
    rig.Sync();
    rig.Take(0);
    c.apply(m);
    m->ShowForPlayer(a);
    rig.Sync();
    EXPECT_EQ(Ids(rig.Take(0)), (c.resends ? V{RPC_InitMenu, RPC_ShowMenu} : V{RPC_ShowMenu}));
  }

  // The next whole menu carries the disabled flags; a new player in the slot gets it in full.
  m->ShowForPlayer(b);
  // Player a holds the menu by now and would get only a show packet without this reset. Player b
  // has not been shown the menu yet and needs no reset.
  pool.ResetForPlayer(a);
  m->ShowForPlayer(a);
  rig.Sync();
  for (int client : {0, 1}) {
    const auto got = rig.Take(client);
    ASSERT_EQ(Ids(got), (V{RPC_InitMenu, RPC_ShowMenu}));
    vurk::bot::MenuRpc menu;
    ASSERT_TRUE(vurk::bot::DecodeMenu(got[0].bytes.data(), got[0].bits, menu));
    EXPECT_EQ(menu.enabled, 0u);
    for (int row = 0; row < 12; ++row) EXPECT_EQ(menu.rowEnabled[row], row == 3 ? 0u : 1u) << row;
    EXPECT_EQ(menu.items[0], (std::vector<std::string>{"new"}));
  }

  // Player ids past the table do nothing at all.
  m->ShowForPlayer(200);
  m->HideForPlayer(255);
  m->InitForPlayer(200);
  m->ResetForPlayer(250);
  pool.ResetForPlayer(200);
  rig.Sync();
  EXPECT_TRUE(rig.Take(0).empty());
  EXPECT_TRUE(rig.Take(1).empty());
}

TEST(MenuPool, IdsRowsAndTextLimits) {
  // No menu is shown or hidden in this test, so no peer is needed.
  MenuPool pool(nullptr);
  // Ids run from 1 to 127. 0 is not handed out, and the 128th request fails.
  for (int want = 1; want <= 127; ++want) ASSERT_EQ(pool.New("t", 0, 0, 1, 0, 0), want);
  EXPECT_EQ(pool.New("t", 0, 0, 1, 0, 0), kInvalidMenuId);
  EXPECT_EQ(pool.Delete(40), 1);
  EXPECT_EQ(pool.Delete(40), 0);
  EXPECT_EQ(pool.GetSlotState(40), 0);
  EXPECT_EQ(pool.GetAt(40), nullptr);
  // The pool was full before the delete, so 40 is the one free id.
  EXPECT_EQ(pool.New("t", 0, 0, 1, 0, 0), 40);
  for (int bad : {0, 128, 200, 255}) {
    EXPECT_EQ(pool.Delete(static_cast<std::uint8_t>(bad)), 0) << bad;
    EXPECT_EQ(pool.GetAt(static_cast<std::uint8_t>(bad)), nullptr) << bad;
    EXPECT_EQ(pool.GetSlotState(static_cast<std::uint8_t>(bad)), 0) << bad;
  }

  // Texts are cut to 31 characters, for rows, headers and titles alike.
  const std::string forty(40, 'x');
  Menu* m = pool.GetAt(1);
  for (int row = 0; row < 12; ++row) EXPECT_EQ(m->AddItem(0, forty.c_str()), row);
  // A full column and a column that does not exist both give 255, which cannot be mistaken for a
  // row from 0 to 11.
  EXPECT_EQ(m->AddItem(0, "13th"), 255);
  EXPECT_EQ(m->GetItemCount(0), 12);
  EXPECT_EQ(m->AddItem(2, "bad column"), 255);
  // An empty text still takes up a row.
  EXPECT_EQ(m->AddItem(1, ""), 0);
  EXPECT_EQ(std::string(m->GetItem(0, 11)), std::string(31, 'x'));
  EXPECT_EQ(std::string(m->GetItem(1, 0)), "");
  m->SetColumnHeader(0, forty.c_str());
  EXPECT_EQ(std::string(m->GetHeader(0)), std::string(31, 'x'));

  // The pool is full again since id 40 was reused, so a slot has to be freed to test the title.
  pool.Delete(2);
  EXPECT_EQ(pool.New(forty.c_str(), 0, 0, 2, 0, 0), 2);
  EXPECT_EQ(std::string(pool.GetAt(2)->GetTitle()), std::string(31, 'x'));
  EXPECT_EQ(pool.New(nullptr, 0, 0, 1, 0, 0), kInvalidMenuId);  // full again
}

TEST(MenuPool, CurrentMenuOfEachPlayer) {
  MenuPool pool(nullptr);
  // 255 stands for no current menu, and it is also the answer for a player past the table.
  for (int p : {0, 2, 7, 199}) EXPECT_EQ(pool.GetPlayerMenu(static_cast<std::uint8_t>(p)), 255);
  EXPECT_EQ(pool.GetPlayerMenu(200), 255);
  const std::uint8_t m = pool.New("a", 0, 0, 1, 0, 0);
  const std::uint8_t other = pool.New("b", 0, 0, 1, 0, 0);
  pool.SetPlayerMenu(2, m);
  pool.SetPlayerMenu(7, m);
  pool.SetPlayerMenu(3, other);
  pool.SetPlayerMenu(200, m);  // ignored
  EXPECT_EQ(pool.GetPlayerMenu(200), 255);
  pool.SetPlayerMenu(4, 128);  // not a menu value: ignored
  pool.SetPlayerMenu(4, 0);    // stored, as any 0..127
  EXPECT_EQ(pool.GetPlayerMenu(4), 0);
  // Deleting a menu clears it as the current menu of players 2 and 7, while player 3 keeps the
  // other one.
  EXPECT_EQ(pool.Delete(m), 1);
  EXPECT_EQ(pool.GetPlayerMenu(2), 255);
  EXPECT_EQ(pool.GetPlayerMenu(7), 255);
  EXPECT_EQ(pool.GetPlayerMenu(3), other);
}

TEST(MenuPool, DestroyingThePoolSendsNothing) {
  Rig rig(1);
  {
    // The inner scope ends the pool's life before the Sync, so packets sent by its destructor
    // would be seen.
    MenuPool pool(rig.peer());
    for (int i = 0; i < 5; ++i) pool.New("x", 0, 0, 2, 0, 0);
    pool.Delete(3);  // nothing is sent for a single menu either
  }
  rig.Sync();
  EXPECT_TRUE(rig.Take(0).empty());
}

}  // namespace
