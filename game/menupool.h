// Menus: lists of one or two columns of up to twelve rows that scripts build
// and show to players. The whole menu goes to a player once; after that a
// showing costs only the show message, until the menu changes.
#pragma once

#include <cstdint>

#include "game/types.h"
#include "netkit/netkit.h"

inline constexpr int kMaxMenus = 128;  // ids 1..127; slot 0 is never used
inline constexpr std::uint8_t kInvalidMenuId = 255;
inline constexpr int kMaxMenuItems = 12;
inline constexpr int kMaxMenuColumns = 2;
inline constexpr int kMaxMenuText = 32;  // bytes per text field, terminator included

class Menu {
 public:
  // `peer` may be null: the menu then sends nothing.
  Menu(RakServerInterface* peer, const char* title, float x, float y, std::uint8_t columns,
       float column1Width, float column2Width);

  // The row the text went to, or 255 for a column above 1 or a full column.
  std::uint8_t AddItem(std::uint8_t column, const char* text);
  void SetColumnHeader(std::uint8_t column, const char* text);

  void ResetForAll();
  void ResetForPlayer(std::uint8_t playerId);

  void InitForPlayer(std::uint8_t playerId);
  void ShowForPlayer(std::uint8_t playerId);
  void HideForPlayer(std::uint8_t playerId);

  // Players who already hold the menu see these only after a change that
  // clears their sent flags.
  void Disable() { enabled = 0; }
  void DisableRow(std::uint8_t row) {
    if (row < kMaxMenuItems) rowEnabled[row] = 0;
  }

  // The payload of RPC_InitMenu, the whole menu.
  void WriteMenu(BitStream& bs) const;

  std::uint8_t GetId() const { return id; }
  void SetId(std::uint8_t menuId) { id = menuId; }
  std::uint8_t GetColumns() const { return columns; }
  std::uint8_t GetItemCount(std::uint8_t column) const { return column < kMaxMenuColumns ? itemCount[column] : 0; }
  const char* GetTitle() const { return title; }
  const char* GetItem(std::uint8_t column, std::uint8_t row) const;
  const char* GetHeader(std::uint8_t column) const { return column < kMaxMenuColumns ? header[column] : nullptr; }
  bool IsSentToPlayer(std::uint8_t playerId) const { return playerId < kMaxPlayers && sentToPlayer[playerId]; }
  bool IsEnabled() const { return enabled != 0; }
  bool IsRowEnabled(std::uint8_t row) const { return row < kMaxMenuItems && rowEnabled[row] != 0; }

 private:
  void Send(std::uint8_t playerId, const char* rpcId, const BitStream& bs) const;

  RakServerInterface* peer_;
  std::uint8_t id = kInvalidMenuId;
  char title[kMaxMenuText];
  char item[kMaxMenuItems][kMaxMenuColumns][kMaxMenuText];
  char header[kMaxMenuColumns][kMaxMenuText];
  bool sentToPlayer[kMaxPlayers];
  std::int32_t enabled;
  std::int32_t rowEnabled[kMaxMenuItems];
  float x, y;
  float columnWidth[kMaxMenuColumns];
  std::uint8_t columns;
  std::uint8_t itemCount[kMaxMenuColumns];
};

class MenuPool {
 public:
  explicit MenuPool(RakServerInterface* peer);
  ~MenuPool();  // sends nothing
  MenuPool(const MenuPool&) = delete;
  MenuPool& operator=(const MenuPool&) = delete;

  // The new id 1..127, or 255 when all are in use.
  std::uint8_t New(const char* title, float x, float y, std::uint8_t columns, float column1Width,
                   float column2Width);
  // 1 when a menu was destroyed; players showing it are left with none.
  int Delete(std::uint8_t menuId);
  void ResetForPlayer(std::uint8_t playerId);

  Menu* GetAt(std::uint8_t menuId) const { return menuId < kMaxMenus ? menu[menuId] : nullptr; }
  int GetSlotState(std::uint8_t menuId) const { return menuId < kMaxMenus ? used[menuId] : 0; }
  std::uint8_t GetPlayerMenu(std::uint8_t playerId) const {
    return playerId < kMaxPlayers ? currentMenu[playerId] : kInvalidMenuId;
  }
  void SetPlayerMenu(std::uint8_t playerId, std::uint8_t menuId) {
    if (playerId < kMaxPlayers && (menuId < kMaxMenus || menuId == kInvalidMenuId)) currentMenu[playerId] = menuId;
  }

 private:
  RakServerInterface* peer_;
  Menu* menu[kMaxMenus] = {};
  bool used[kMaxMenus] = {};
  std::uint8_t currentMenu[kMaxPlayers];
};
