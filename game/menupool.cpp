/*
 * Builds script menus on the server and sends them to players, the full content first and short
 * show or hide messages after that. Each Menu holds one sent flag per player: InitForPlayer sets
 * it, and adding an item or a header clears it for everybody, so the next ShowForPlayer sends the
 * content again. Editing a menu sends nothing by itself. MenuPool owns the Menu objects and
 * records which menu each player has.
 */
#include "game/menupool.h"

#include <cstring>
#include <new>

#include "game/messages.h"

namespace {

// Copies at most 31 characters and zero-fills the rest of the field, so the
// bytes after the terminator never carry stale text onto the wire.
void CopyText(char (&field)[kMaxMenuText], const char* text) {
  std::memset(field, 0, sizeof field);
  if (text == nullptr) return;
  std::size_t n = 0;
  while (n < kMaxMenuText - 1 && text[n] != '\0') ++n;
  std::memcpy(field, text, n);
}

}  // namespace

// The id stays 255 until MenuPool::New calls SetId, which must happen before the menu is sent, as
// each message carries the id.
Menu::Menu(RakServerInterface* peer, const char* menuTitle, float menuX, float menuY, std::uint8_t columnCount,
           float column1Width, float column2Width)
    : peer_(peer) {
  std::memset(sentToPlayer, 0, sizeof sentToPlayer);
  std::memset(item, 0, sizeof item);
  std::memset(header, 0, sizeof header);
  for (std::int32_t& row : rowEnabled) row = 1;
  enabled = 1;
  CopyText(title, menuTitle);
  x = menuX;
  y = menuY;
  columnWidth[0] = column1Width;
  columnWidth[1] = column2Width;
  // Any count other than 2, such as 0 or 3, gives one column.
  columns = columnCount == 2 ? 2 : 1;
  itemCount[0] = 0;
  itemCount[1] = 0;
}

// A refused item returns before ResetForAll, so it does not cause the menu to be sent again.
std::uint8_t Menu::AddItem(std::uint8_t column, const char* text) {
  if (column >= kMaxMenuColumns) return 255;
  const std::uint8_t row = itemCount[column];
  if (row >= kMaxMenuItems) return 255;
  ResetForAll();
  CopyText(item[row][column], text);
  itemCount[column] = static_cast<std::uint8_t>(row + 1);
  return row;
}

void Menu::SetColumnHeader(std::uint8_t column, const char* text) {
  if (column >= kMaxMenuColumns) return;
  ResetForAll();
  CopyText(header[column], text);
}

const char* Menu::GetItem(std::uint8_t column, std::uint8_t row) const {
  if (column >= kMaxMenuColumns || row >= kMaxMenuItems) return nullptr;
  return item[row][column];
}

void Menu::ResetForAll() { std::memset(sentToPlayer, 0, sizeof sentToPlayer); }

void Menu::ResetForPlayer(std::uint8_t playerId) {
  if (playerId < kMaxPlayers) sentToPlayer[playerId] = false;
}

// The size follows the column count and the items: one column with 3 rows takes 101 bytes up to
// the row flags, 33 for header and count, and 96 for the rows, 230 in all. All 12 row flags are
// written however few rows exist.
void Menu::WriteMenu(BitStream& bs) const {
  const bool two = columns == 2;
  bs.PutInt8(id);
  bs.PutInt32(two ? 1 : 0);
  bs.PutBytes(title, kMaxMenuText);
  bs.PutFloat(x);
  bs.PutFloat(y);
  bs.PutFloat(columnWidth[0]);
  if (two) bs.PutFloat(columnWidth[1]);
  bs.PutInt32(static_cast<std::uint32_t>(enabled));
  for (std::int32_t row : rowEnabled) bs.PutInt32(static_cast<std::uint32_t>(row));
  for (int column = 0; column < (two ? 2 : 1); ++column) {
    bs.PutBytes(header[column], kMaxMenuText);
    bs.PutInt8(itemCount[column]);
    for (int row = 0; row < itemCount[column]; ++row) bs.PutBytes(item[row][column], kMaxMenuText);
  }
}

void Menu::Send(std::uint8_t playerId, const char* rpcId, const BitStream& bs) const {
  if (peer_ == nullptr) return;
  peer_->SendRpc(rpcId, bs, HIGH_PRIORITY, RELIABLE, 0, peer_->GetPlayerIDFromIndex(playerId), false);
}

void Menu::InitForPlayer(std::uint8_t playerId) {
  if (playerId >= kMaxPlayers) return;
  sentToPlayer[playerId] = true;
  BitStream bs;
  WriteMenu(bs);
  Send(playerId, RPC_InitMenu, bs);
}

void Menu::ShowForPlayer(std::uint8_t playerId) {
  if (playerId >= kMaxPlayers) return;
  if (!sentToPlayer[playerId]) InitForPlayer(playerId);
  BitStream bs;
  bs.PutInt8(id);
  Send(playerId, RPC_ShowMenu, bs);
}

void Menu::HideForPlayer(std::uint8_t playerId) {
  if (playerId >= kMaxPlayers) return;
  BitStream bs;
  bs.PutInt8(id);
  Send(playerId, RPC_HideMenu, bs);
}

MenuPool::MenuPool(RakServerInterface* peer) : peer_(peer) {
  // memset can store the id directly because each element is a single byte.
  std::memset(currentMenu, kInvalidMenuId, sizeof currentMenu);
}

MenuPool::~MenuPool() {
  for (Menu*& m : menu) {
    delete m;
    m = nullptr;
  }
}

std::uint8_t MenuPool::New(const char* title, float x, float y, std::uint8_t columns, float column1Width,
                           float column2Width) {
  for (int id = 1; id < kMaxMenus; ++id) {
    if (used[id]) continue;
    // A failed allocation returns null here instead of throwing, and the slot stays free because
    // used is set only afterwards.
    Menu* m = new (std::nothrow) Menu(peer_, title, x, y, columns, column1Width, column2Width);
    if (m == nullptr) return kInvalidMenuId;
    used[id] = true;
    m->SetId(static_cast<std::uint8_t>(id));
    menu[id] = m;
    return static_cast<std::uint8_t>(id);
  }
  return kInvalidMenuId;
}

int MenuPool::Delete(std::uint8_t menuId) {
  if (menuId == 0 || menuId >= kMaxMenus || !used[menuId] || menu[menuId] == nullptr) return 0;
  // Clears the id from every player before the slot is freed; otherwise a later New could reuse it
  // and those players would seem to have the new menu.
  for (std::uint8_t& current : currentMenu)
    if (current == menuId) current = kInvalidMenuId;
  used[menuId] = false;
  delete menu[menuId];
  menu[menuId] = nullptr;
  return 1;
}

// Makes the next showing of any existing menu to this player carry its full content; the player's
// current menu is left as it is.
void MenuPool::ResetForPlayer(std::uint8_t playerId) {
  for (Menu* m : menu)
    if (m != nullptr) m->ResetForPlayer(playerId);
}
