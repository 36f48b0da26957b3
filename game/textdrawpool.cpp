/*
 * Text draws live in three parallel arrays (used, info, text) under one id. New fills the lowest
 * free slot with a default style, the setters change only the stored record, and the show
 * operations send that record and its text whole through WriteShow. The setters send nothing, so a
 * changed style goes out only with the next show. Showing and styling test GetSlotState first
 * because info and text are null in a free slot; hiding needs nothing but the id.
 */
#include "game/textdrawpool.h"

#include <cstring>
#include <new>

#include "game/messages.h"
#include "game/playerpool.h"

namespace {

// 0xFF8000C0 becomes 0xC00080FF, which is stored and sent as the bytes FF 80 00 C0.
std::uint32_t Reversed(std::uint32_t color) { return __builtin_bswap32(color); }

}  // namespace

TextDrawPool::TextDrawPool(RakServerInterface* peer, const PlayerPool* players) : peer_(peer), players_(players) {}

TextDrawPool::~TextDrawPool() {
  // Free slots hold null in both arrays, so deleting them does nothing and used need not be
  // consulted.
  for (int id = 0; id < MAX_TEXT_DRAW_SLOTS; ++id) {
    delete info[id];
    delete[] text[id];
  }
}

std::uint8_t TextDrawPool::New(float x, float y, const char* str) {
  int id = 0;
  while (id < MAX_TEXT_DRAW_SLOTS && used[id]) ++id;
  // Valid ids run from 0 to 95, so 255 cannot be mistaken for one.
  if (id == MAX_TEXT_DRAW_SLOTS) return kInvalidTextDraw;
  TextDrawInfo* record = new (std::nothrow) TextDrawInfo;
  // The trailing () zeroes the buffer. With a null str nothing else fills it, and all 256 bytes
  // are later sent to clients.
  char* buffer = new (std::nothrow) char[kMaxTextDrawText]();
  // Either allocation may have failed alone; deleting the null one is harmless, and the slot is
  // still marked free because the arrays are filled only at the end.
  if (record == nullptr || buffer == nullptr) {
    delete record;
    delete[] buffer;
    return kInvalidTextDraw;
  }
  if (str != nullptr) std::strncpy(buffer, str, kMaxTextDrawText);
  // strncpy writes no terminator when str has 256 characters or more; this cuts such a text to
  // 255.
  buffer[kMaxTextDrawText - 1] = '\0';
  record->letterWidth = 0.48f;
  record->letterHeight = 1.12f;
  // The default colours are written already reversed, so they do not pass through Reversed: this
  // one goes out as E1 E1 E1 FF.
  record->letterColor = 0xFFE1E1E1u;
  record->textSizeX = 1280.0f;
  record->textSizeY = 1280.0f;
  record->boxColor = 0x80808080u;
  record->flags = kTextDrawProportional;
  record->shadow = 2;
  record->outline = 0;
  record->backgroundColor = 0xFF000000u;
  record->font = 1;
  record->x = x;
  record->y = y;
  info[id] = record;
  text[id] = buffer;
  used[id] = true;
  return static_cast<std::uint8_t>(id);
}

void TextDrawPool::Delete(std::uint8_t id) {
  if (id >= MAX_TEXT_DRAW_SLOTS) return;
  delete info[id];
  delete[] text[id];
  info[id] = nullptr;
  text[id] = nullptr;
  used[id] = false;
  // The hide message carries only the id, so it can follow the release of the record.
  HideForAll(id);
}

void TextDrawPool::WriteShow(std::uint8_t id, BitStream& bs) const {
  // Dereferences the slot unchecked: callers must have made sure that it is used.
  const TextDrawInfo& r = *info[id];
  bs.PutInt8(id);
  // Field by field, which is the record's own little-endian layout.
  bs.PutFloat(r.letterWidth);
  bs.PutFloat(r.letterHeight);
  bs.PutInt32(r.letterColor);
  bs.PutFloat(r.textSizeX);
  bs.PutFloat(r.textSizeY);
  bs.PutInt32(r.boxColor);
  bs.PutInt8(r.flags);
  bs.PutInt8(r.shadow);
  bs.PutInt8(r.outline);
  bs.PutInt32(r.backgroundColor);
  bs.PutInt8(r.font);
  bs.PutFloat(r.x);
  bs.PutFloat(r.y);
  // The whole buffer goes out however short the text is, which keeps the payload at a fixed size.
  bs.PutBytes(text[id], kMaxTextDrawText);
}

void TextDrawPool::SendToPlayer(const char* rpcId, const BitStream& bs, std::uint8_t playerId) const {
  if (peer_ == nullptr) return;
  peer_->SendRpc(rpcId, bs, HIGH_PRIORITY, RELIABLE, 0, peer_->GetPlayerIDFromIndex(playerId), false);
}

void TextDrawPool::SendToAll(const char* rpcId, const BitStream& bs) const {
  if (players_ != nullptr) players_->SendRpcToJoined(peer_, rpcId, bs);
}

void TextDrawPool::ShowForPlayer(std::uint8_t playerId, std::uint8_t id) {
  if (!GetSlotState(id)) return;
  BitStream bs;
  WriteShow(id, bs);
  SendToPlayer(RPC_ShowTextDraw, bs, playerId);
}

void TextDrawPool::ShowForAll(std::uint8_t id) {
  if (!GetSlotState(id)) return;
  BitStream bs;
  WriteShow(id, bs);
  SendToAll(RPC_ShowTextDraw, bs);
}

void TextDrawPool::HideForPlayer(std::uint8_t playerId, std::uint8_t id) {
  BitStream bs;
  bs.PutInt8(id);
  SendToPlayer(RPC_HideTextDraw, bs, playerId);
}

// There is no slot check here, since Delete calls this when the slot is already free.
void TextDrawPool::HideForAll(std::uint8_t id) {
  BitStream bs;
  bs.PutInt8(id);
  SendToAll(RPC_HideTextDraw, bs);
}

void TextDrawPool::SetLetterSize(std::uint8_t id, float width, float height) {
  if (!GetSlotState(id)) return;
  info[id]->letterWidth = width;
  info[id]->letterHeight = height;
}

void TextDrawPool::SetTextSize(std::uint8_t id, float x, float y) {
  if (!GetSlotState(id)) return;
  info[id]->textSizeX = x;
  info[id]->textSizeY = y;
}

void TextDrawPool::SetAlignment(std::uint8_t id, std::uint8_t alignment) {
  if (!GetSlotState(id)) return;
  std::uint8_t& flags = info[id]->flags;
  // All three alignment bits are cleared first, so at most one is set afterwards. Flags 0x12
  // (left, proportional) with alignment 2 become 0x10, then 0x18; a value outside 1 to 3 leaves
  // none set.
  flags &= static_cast<std::uint8_t>(~(kTextDrawLeft | kTextDrawRight | kTextDrawCenter));
  if (alignment == 1) flags |= kTextDrawLeft;
  else if (alignment == 2) flags |= kTextDrawCenter;
  else if (alignment == 3) flags |= kTextDrawRight;
}

void TextDrawPool::SetColor(std::uint8_t id, std::uint32_t color) {
  if (GetSlotState(id)) info[id]->letterColor = Reversed(color);
}

void TextDrawPool::SetBoxColor(std::uint8_t id, std::uint32_t color) {
  if (GetSlotState(id)) info[id]->boxColor = Reversed(color);
}

void TextDrawPool::SetBackgroundColor(std::uint8_t id, std::uint32_t color) {
  if (GetSlotState(id)) info[id]->backgroundColor = Reversed(color);
}

// Touches only the bits in flag: clearing 0x10 in 0x19 leaves 0x09.
void TextDrawPool::SetFlag(std::uint8_t id, std::uint8_t flag, bool on) {
  if (!GetSlotState(id)) return;
  if (on) info[id]->flags |= flag;
  else info[id]->flags &= static_cast<std::uint8_t>(~flag);
}

void TextDrawPool::SetUseBox(std::uint8_t id, std::uint8_t use) { SetFlag(id, kTextDrawBox, use != 0); }

void TextDrawPool::SetProportional(std::uint8_t id, std::uint8_t set) {
  SetFlag(id, kTextDrawProportional, set != 0);
}

void TextDrawPool::SetShadow(std::uint8_t id, std::uint8_t size) {
  if (GetSlotState(id)) info[id]->shadow = size;
}

void TextDrawPool::SetOutline(std::uint8_t id, std::uint8_t size) {
  if (GetSlotState(id)) info[id]->outline = size;
}

void TextDrawPool::SetFont(std::uint8_t id, std::uint8_t font) {
  if (GetSlotState(id)) info[id]->font = font;
}
