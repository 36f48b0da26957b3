// Menus, text draws and gang zones. Each native checks its arguments and
// calls one pool operation; the pools build and send every client message and
// address a player by the 8-bit id. A pool exists only while a game mode
// runs: a native whose pool is absent answers what it answers for a bad id.
#include "game/gangzonepool.h"
#include "game/menupool.h"
#include "game/netgame.h"
#include "game/textdrawpool.h"
#include "natives/convention.h"
#include "natives/handlers.h"

using namespace natives;

namespace {

// The pool is fetched through Core() at each call and not kept, because it comes and goes with the
// game mode. Callers have a single null test to make, whether the NetGame or only its pool is
// absent.
MenuPool* Menus() {
  NetGame* core = Core();
  return core ? core->GetMenuPool() : nullptr;
}

TextDrawPool* TextDraws() {
  NetGame* core = Core();
  return core ? core->GetTextDrawPool() : nullptr;
}

GangZonePool* GangZones() {
  NetGame* core = Core();
  return core ? core->GetGangZonePool() : nullptr;
}

// The menu check: null unless the low 8 bits name a menu.
Menu* MenuAt(cell id) {
  MenuPool* pool = Menus();
  // The id is narrowed before the lookup, so the upper bits of the cell play no part: 257 (0x101)
  // finds menu 1.
  return pool ? pool->GetAt(MenuId(id)) : nullptr;
}

// The text draw check: the pool when the low 8 bits name a text draw.
TextDrawPool* TextDrawOk(cell id) {
  TextDrawPool* pool = TextDraws();
  // The caller gets the pool, not the text draw, since the pool's operations take an id. It must
  // narrow the same cell with TextDrawId again, so that the slot it changes is the slot tested
  // here.
  return pool && pool->GetSlotState(TextDrawId(id)) ? pool : nullptr;
}

// The gang zone check: the pool when the low 16 bits name a zone.
GangZonePool* GangZoneOk(cell id) {
  GangZonePool* pool = GangZones();
  // Zone ids keep 16 bits, not 8: 257 stays zone 257, while 65537 (0x10001) names zone 1.
  return pool && pool->GetSlotState(GangZoneId(id)) ? pool : nullptr;
}

// Drops the upper bits without a range check: 256 becomes 0 and -1 becomes 255.
std::uint8_t Low8(cell c) { return static_cast<std::uint8_t>(c); }
// Cells are signed, so a colour with its top bit set arrives negative. The cast keeps the bit
// pattern: -1 becomes 0xFFFFFFFF.
std::uint32_t Colour(cell c) { return static_cast<std::uint32_t>(c); }

// The style setters share their shape: check, set, 1.
template <class Set>
cell StyleTextDraw(const cell* params, Set set) {
  // Each native that comes through here must have the text draw id in cell 1. The setter runs
  // before this function returns, which is why the callers' lambdas may capture params by
  // reference.
  TextDrawPool* pool = TextDrawOk(params[1]);
  if (!pool) return 0;
  set(*pool, TextDrawId(params[1]));
  return 1;
}

}  // namespace

// ---- menus ------------------------------------------------------------------

NATIVE(CreateMenu) {
  CHECK_PARAMS(6);
  MenuPool* pool = Menus();
  if (!pool) return -1;
  const std::string title = ArgString(amx, params, 1);
  // The pool's argument order differs from the script's: cells 3 and 4 go ahead of cell 2. The
  // title sits in a named string, so the pointer from c_str() stays valid for the whole call.
  const std::uint8_t id = pool->New(title.c_str(), ArgFloat(params, 3), ArgFloat(params, 4), Low8(params[2]),
                                    ArgFloat(params, 5), ArgFloat(params, 6));
  // Both branches are widened to int, so a refusal reaches the script as -1 and not as the 8-bit
  // invalid id.
  return id == kInvalidMenuId ? -1 : id;
}

NATIVE(DestroyMenu) {
  CHECK_PARAMS(1);
  MenuPool* pool = Menus();
  // The script gets Delete's own answer, whereas TextDrawDestroy and GangZoneDestroy test the slot
  // themselves and then answer 1.
  return pool ? pool->Delete(MenuId(params[1])) : 0;
}

NATIVE(AddMenuItem) {
  CHECK_PARAMS(3);
  Menu* menu = MenuAt(params[1]);
  if (!menu) return 0;
  const std::uint8_t row = menu->AddItem(Low8(params[2]), ArgString(amx, params, 3).c_str());
  // Two failures stay apart: 0 means that no such menu exists, -1 that the menu gave no row (255
  // from AddItem).
  return row == 255 ? -1 : row;
}

NATIVE(SetMenuColumnHeader) {
  CHECK_PARAMS(3);
  Menu* menu = MenuAt(params[1]);
  if (!menu) return 0;
  menu->SetColumnHeader(Low8(params[2]), ArgString(amx, params, 3).c_str());
  return 1;
}

// Player and menu must both pass before anything is shown. The menu is then recorded for the
// player in the pool, and that record is what GetPlayerMenu reads; without it a script would still
// be told the previous value.
NATIVE(ShowMenuForPlayer) {
  CHECK_PARAMS(2);
  if (!PlayerOk(params[2])) return 0;
  Menu* menu = MenuAt(params[1]);
  if (!menu) return 0;
  menu->ShowForPlayer(PlayerId(params[2]));
  // Menus() is not null here, because MenuAt has just found a menu through the same pool. The
  // record takes the menu's own id, not the script's cell with its possible upper bits.
  Menus()->SetPlayerMenu(PlayerId(params[2]), menu->GetId());
  return 1;
}

NATIVE(HideMenuForPlayer) {
  CHECK_PARAMS(2);
  if (!PlayerOk(params[2])) return 0;
  Menu* menu = MenuAt(params[1]);
  if (!menu) return 0;
  menu->HideForPlayer(PlayerId(params[2]));
  // Puts the player's record back to the no-menu value, so that GetPlayerMenu stops naming a menu
  // once it is hidden.
  Menus()->SetPlayerMenu(PlayerId(params[2]), kInvalidMenuId);
  return 1;
}

NATIVE(IsValidMenu) {
  CHECK_PARAMS(1);
  MenuPool* pool = Menus();
  return pool ? pool->GetSlotState(MenuId(params[1])) : 0;
}

NATIVE(DisableMenu) {
  CHECK_PARAMS(1);
  Menu* menu = MenuAt(params[1]);
  if (!menu) return 0;
  menu->Disable();
  return 1;
}

NATIVE(DisableMenuRow) {
  CHECK_PARAMS(2);
  Menu* menu = MenuAt(params[1]);
  // A row outside 0..11 changes nothing and is refused like a bad menu.
  if (!menu || static_cast<ucell>(params[2]) >= kMaxMenuItems) return 0;
  // The cast to ucell in the test above turns a negative row into a very large number, so one
  // comparison refuses -1 as well as 12. What remains is 0 to 11 and fits 8 bits without loss.
  menu->DisableRow(static_cast<std::uint8_t>(params[2]));
  return 1;
}

NATIVE(GetPlayerMenu) {
  CHECK_PARAMS(1);
  MenuPool* pool = Menus();
  // No menu is reported as kInvalidMenuId here, not as the -1 that CreateMenu gives.
  return pool ? pool->GetPlayerMenu(PlayerId(params[1])) : kInvalidMenuId;
}

// ---- text draws ---------------------------------------------------------------

NATIVE(TextDrawCreate) {
  CHECK_PARAMS(3);
  TextDrawPool* pool = TextDraws();
  if (!pool) return kInvalidTextDraw;
  // New's result goes back untranslated, so a script compares it with kInvalidTextDraw and not
  // with -1 as for menus and zones.
  return pool->New(ArgFloat(params, 1), ArgFloat(params, 2), ArgString(amx, params, 3).c_str());
}

NATIVE(TextDrawLetterSize) {
  CHECK_PARAMS(3);
  // The floats are read inside the lambda, so this happens only once the text draw check has
  // passed.
  return StyleTextDraw(params, [&](TextDrawPool& p, std::uint8_t t) {
    p.SetLetterSize(t, ArgFloat(params, 2), ArgFloat(params, 3));
  });
}

NATIVE(TextDrawTextSize) {
  CHECK_PARAMS(3);
  return StyleTextDraw(params, [&](TextDrawPool& p, std::uint8_t t) {
    p.SetTextSize(t, ArgFloat(params, 2), ArgFloat(params, 3));
  });
}

NATIVE(TextDrawAlignment) {
  CHECK_PARAMS(2);
  return StyleTextDraw(params, [&](TextDrawPool& p, std::uint8_t t) { p.SetAlignment(t, Low8(params[2])); });
}

NATIVE(TextDrawColor) {
  CHECK_PARAMS(2);
  // The colour keeps all 32 bits of its cell; the alignment, font and similar setters pass only
  // the low 8.
  return StyleTextDraw(params, [&](TextDrawPool& p, std::uint8_t t) { p.SetColor(t, Colour(params[2])); });
}

NATIVE(TextDrawUseBox) {
  CHECK_PARAMS(2);
  return StyleTextDraw(params, [&](TextDrawPool& p, std::uint8_t t) { p.SetUseBox(t, Low8(params[2])); });
}

NATIVE(TextDrawBoxColor) {
  CHECK_PARAMS(2);
  return StyleTextDraw(params, [&](TextDrawPool& p, std::uint8_t t) { p.SetBoxColor(t, Colour(params[2])); });
}

NATIVE(TextDrawSetShadow) {
  CHECK_PARAMS(2);
  return StyleTextDraw(params, [&](TextDrawPool& p, std::uint8_t t) { p.SetShadow(t, Low8(params[2])); });
}

NATIVE(TextDrawSetOutline) {
  CHECK_PARAMS(2);
  return StyleTextDraw(params, [&](TextDrawPool& p, std::uint8_t t) { p.SetOutline(t, Low8(params[2])); });
}

NATIVE(TextDrawBackgroundColor) {
  CHECK_PARAMS(2);
  return StyleTextDraw(params,
                       [&](TextDrawPool& p, std::uint8_t t) { p.SetBackgroundColor(t, Colour(params[2])); });
}

NATIVE(TextDrawFont) {
  CHECK_PARAMS(2);
  return StyleTextDraw(params, [&](TextDrawPool& p, std::uint8_t t) { p.SetFont(t, Low8(params[2])); });
}

NATIVE(TextDrawSetProportional) {
  CHECK_PARAMS(2);
  return StyleTextDraw(params, [&](TextDrawPool& p, std::uint8_t t) { p.SetProportional(t, Low8(params[2])); });
}

// The player is in cell 1 and the text draw in cell 2, so StyleTextDraw, which expects the id in
// cell 1, cannot serve here.
NATIVE(TextDrawShowForPlayer) {
  CHECK_PARAMS(2);
  TextDrawPool* pool = TextDrawOk(params[2]);
  if (!PlayerOk(params[1]) || !pool) return 0;
  pool->ShowForPlayer(PlayerId(params[1]), TextDrawId(params[2]));
  return 1;
}

NATIVE(TextDrawHideForPlayer) {
  CHECK_PARAMS(2);
  TextDrawPool* pool = TextDrawOk(params[2]);
  if (!PlayerOk(params[1]) || !pool) return 0;
  pool->HideForPlayer(PlayerId(params[1]), TextDrawId(params[2]));
  return 1;
}

// With no player argument the text draw id moves to cell 1, and the pool picks the receivers.
NATIVE(TextDrawShowForAll) {
  CHECK_PARAMS(1);
  TextDrawPool* pool = TextDrawOk(params[1]);
  if (!pool) return 0;
  pool->ShowForAll(TextDrawId(params[1]));
  return 1;
}

NATIVE(TextDrawHideForAll) {
  CHECK_PARAMS(1);
  TextDrawPool* pool = TextDrawOk(params[1]);
  if (!pool) return 0;
  pool->HideForAll(TextDrawId(params[1]));
  return 1;
}

NATIVE(TextDrawDestroy) {
  CHECK_PARAMS(1);
  TextDrawPool* pool = TextDrawOk(params[1]);
  // A slot that is not in use answers 0 and never reaches Delete.
  if (!pool) return 0;
  pool->Delete(TextDrawId(params[1]));
  return 1;
}

// ---- gang zones -----------------------------------------------------------------

NATIVE(GangZoneCreate) {
  CHECK_PARAMS(4);
  GangZonePool* pool = GangZones();
  if (!pool) return -1;
  // The four values go to the pool in script order, with no swap or range test on this side.
  const std::uint16_t id =
      pool->New(ArgFloat(params, 1), ArgFloat(params, 2), ArgFloat(params, 3), ArgFloat(params, 4));
  // The 16-bit invalid id is turned into -1; a valid id is widened and stays non-negative.
  return id == kInvalidGangZone ? -1 : id;
}

NATIVE(GangZoneDestroy) {
  CHECK_PARAMS(1);
  GangZonePool* pool = GangZoneOk(params[1]);
  if (!pool) return 0;
  pool->Delete(GangZoneId(params[1]));
  return 1;
}

// Cell order is player, zone, colour. In the ForAll form the player drops out and the other two
// move down by one.
NATIVE(GangZoneShowForPlayer) {
  CHECK_PARAMS(3);
  GangZonePool* pool = GangZoneOk(params[2]);
  if (!PlayerOk(params[1]) || !pool) return 0;
  pool->ShowForPlayer(PlayerId(params[1]), GangZoneId(params[2]), Colour(params[3]));
  return 1;
}

NATIVE(GangZoneShowForAll) {
  CHECK_PARAMS(2);
  GangZonePool* pool = GangZoneOk(params[1]);
  if (!pool) return 0;
  pool->ShowForAll(GangZoneId(params[1]), Colour(params[2]));
  return 1;
}

NATIVE(GangZoneHideForPlayer) {
  CHECK_PARAMS(2);
  GangZonePool* pool = GangZoneOk(params[2]);
  if (!PlayerOk(params[1]) || !pool) return 0;
  pool->HideForPlayer(PlayerId(params[1]), GangZoneId(params[2]));
  return 1;
}

NATIVE(GangZoneHideForAll) {
  CHECK_PARAMS(1);
  GangZonePool* pool = GangZoneOk(params[1]);
  if (!pool) return 0;
  pool->HideForAll(GangZoneId(params[1]));
  return 1;
}

NATIVE(GangZoneFlashForPlayer) {
  CHECK_PARAMS(3);
  GangZonePool* pool = GangZoneOk(params[2]);
  if (!PlayerOk(params[1]) || !pool) return 0;
  pool->FlashForPlayer(PlayerId(params[1]), GangZoneId(params[2]), Colour(params[3]));
  return 1;
}

NATIVE(GangZoneFlashForAll) {
  CHECK_PARAMS(2);
  GangZonePool* pool = GangZoneOk(params[1]);
  if (!pool) return 0;
  pool->FlashForAll(GangZoneId(params[1]), Colour(params[2]));
  return 1;
}

// Takes no colour, unlike the call that starts the flashing; player and zone are enough.
NATIVE(GangZoneStopFlashForPlayer) {
  CHECK_PARAMS(2);
  GangZonePool* pool = GangZoneOk(params[2]);
  if (!PlayerOk(params[1]) || !pool) return 0;
  pool->StopFlashForPlayer(PlayerId(params[1]), GangZoneId(params[2]));
  return 1;
}

NATIVE(GangZoneStopFlashForAll) {
  CHECK_PARAMS(1);
  GangZonePool* pool = GangZoneOk(params[1]);
  if (!pool) return 0;
  pool->StopFlashForAll(GangZoneId(params[1]));
  return 1;
}
