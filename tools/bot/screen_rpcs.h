// Bot side of the menu, text draw and gang zone RPCs: strict decoders that
// refuse a payload of the wrong size, so a layout slip shows up in tests.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vurk::bot {

// A colour as the script wrote it (0xRRGGBBAA), rebuilt from the four wire
// bytes red, green, blue, alpha.
std::uint32_t ScriptColorFromWire(const std::uint8_t bytes[4]);

struct MenuRpc {  // RPC_InitMenu
  std::uint8_t id = 0;
  bool twoColumns = false;
  std::string title;
  float x = 0, y = 0;
  float width[2] = {0, 0};  // width[1] only with two columns
  std::uint32_t enabled = 0;
  std::uint32_t rowEnabled[12] = {};
  std::string header[2];
  std::vector<std::string> items[2];
};

struct TextDrawRpc {  // RPC_ShowTextDraw
  std::uint8_t id = 0;
  float letterWidth = 0, letterHeight = 0;
  std::uint32_t letterColor = 0;  // script form
  float textSizeX = 0, textSizeY = 0;
  std::uint32_t boxColor = 0;
  std::uint8_t flags = 0, shadow = 0, outline = 0;
  std::uint32_t backgroundColor = 0;
  std::uint8_t font = 0;
  float x = 0, y = 0;
  std::string text;                      // up to the first zero byte
  std::array<std::uint8_t, 256> buffer{};  // as sent
};

struct GangZoneRpc {  // RPC_ShowGangZone
  std::uint16_t id = 0;
  float minX = 0, minY = 0, maxX = 0, maxY = 0;
  std::uint32_t color = 0;  // script form
};

struct GangZoneFlashRpc {  // RPC_FlashGangZone
  std::uint16_t id = 0;
  std::uint32_t color = 0;  // script form
};

bool DecodeMenu(const std::uint8_t* data, std::uint32_t bits, MenuRpc& out);
bool DecodeMenuId(const std::uint8_t* data, std::uint32_t bits, std::uint8_t& id);  // RPC_ShowMenu, RPC_HideMenu
bool DecodeTextDraw(const std::uint8_t* data, std::uint32_t bits, TextDrawRpc& out);
bool DecodeTextDrawId(const std::uint8_t* data, std::uint32_t bits, std::uint8_t& id);  // RPC_HideTextDraw
bool DecodeGangZone(const std::uint8_t* data, std::uint32_t bits, GangZoneRpc& out);
bool DecodeGangZoneFlash(const std::uint8_t* data, std::uint32_t bits, GangZoneFlashRpc& out);
// RPC_HideGangZone, RPC_StopFlashGangZone
bool DecodeGangZoneId(const std::uint8_t* data, std::uint32_t bits, std::uint16_t& id);

// Adds the decoders above to the bot's table, as named event fields.
void RegisterScreenDecoders();

}  // namespace vurk::bot
