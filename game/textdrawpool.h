// Text draws: styled text that clients draw on the screen. The server keeps
// each one's style and text and sends the whole of it at every showing;
// nothing records who currently sees what.
#pragma once

#include <cstdint>

#include "netkit/netkit.h"

class PlayerPool;

inline constexpr int MAX_TEXT_DRAW_SLOTS = 96;
inline constexpr std::uint8_t kInvalidTextDraw = 255;
inline constexpr int kMaxTextDrawText = 256;  // buffer bytes; byte 255 is always 0

enum TextDrawFlags : std::uint8_t {
  kTextDrawBox = 0x01,
  kTextDrawLeft = 0x02,
  kTextDrawRight = 0x04,
  kTextDrawCenter = 0x08,
  kTextDrawProportional = 0x10,
};

#pragma pack(push, 1)
// Goes to clients byte for byte inside RPC_ShowTextDraw. Colours are kept byte-reversed
// from the script's 0xRRGGBBAA, so the little-endian wire carries R, G, B, A.
struct TextDrawInfo {
  float letterWidth;
  float letterHeight;
  std::uint32_t letterColor;
  float textSizeX;
  float textSizeY;
  std::uint32_t boxColor;
  std::uint8_t flags;
  std::uint8_t shadow;
  std::uint8_t outline;
  std::uint32_t backgroundColor;
  std::uint8_t font;
  float x;
  float y;
};
#pragma pack(pop)
static_assert(sizeof(TextDrawInfo) == 40, "TextDrawInfo is a packed 40-byte record");

// Every operation but New and GetSlotState expects a used slot (the natives
// check first); the player operations also expect a connected player.
class TextDrawPool {
 public:
  // `peer` may be null: the pool then sends nothing. What goes to all goes to
  // the joined players of `players` (none when it is null).
  TextDrawPool(RakServerInterface* peer, const PlayerPool* players);
  ~TextDrawPool();  // sends nothing
  TextDrawPool(const TextDrawPool&) = delete;
  TextDrawPool& operator=(const TextDrawPool&) = delete;

  // The new id, or 255 when the pool is full or out of memory.
  std::uint8_t New(float x, float y, const char* text);
  void Delete(std::uint8_t id);  // and hides it from everybody

  void ShowForPlayer(std::uint8_t playerId, std::uint8_t id);
  void ShowForAll(std::uint8_t id);
  void HideForPlayer(std::uint8_t playerId, std::uint8_t id);
  void HideForAll(std::uint8_t id);

  int GetSlotState(std::uint8_t id) const { return id < MAX_TEXT_DRAW_SLOTS ? used[id] : 0; }

  void SetLetterSize(std::uint8_t id, float width, float height);
  void SetTextSize(std::uint8_t id, float x, float y);
  void SetAlignment(std::uint8_t id, std::uint8_t alignment);
  void SetColor(std::uint8_t id, std::uint32_t color);
  void SetUseBox(std::uint8_t id, std::uint8_t use);
  void SetBoxColor(std::uint8_t id, std::uint32_t color);
  void SetShadow(std::uint8_t id, std::uint8_t size);
  void SetOutline(std::uint8_t id, std::uint8_t size);
  void SetBackgroundColor(std::uint8_t id, std::uint32_t color);
  void SetFont(std::uint8_t id, std::uint8_t font);
  void SetProportional(std::uint8_t id, std::uint8_t set);

  const TextDrawInfo* GetInfo(std::uint8_t id) const { return GetSlotState(id) ? info[id] : nullptr; }
  const char* GetText(std::uint8_t id) const { return GetSlotState(id) ? text[id] : nullptr; }

  // The payload of RPC_ShowTextDraw: id, record, text buffer (297 bytes).
  void WriteShow(std::uint8_t id, BitStream& bs) const;

 private:
  void SetFlag(std::uint8_t id, std::uint8_t flag, bool on);
  void SendToPlayer(const char* rpcId, const BitStream& bs, std::uint8_t playerId) const;
  void SendToAll(const char* rpcId, const BitStream& bs) const;

  RakServerInterface* peer_;
  const PlayerPool* players_;
  bool used[MAX_TEXT_DRAW_SLOTS] = {};
  TextDrawInfo* info[MAX_TEXT_DRAW_SLOTS] = {};
  char* text[MAX_TEXT_DRAW_SLOTS] = {};
};
