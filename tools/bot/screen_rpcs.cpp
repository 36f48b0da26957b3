#include "tools/bot/screen_rpcs.h"

#include <cstring>

#include "game/messages.h"
#include "netkit/netkit.h"
#include "tools/bot/decoders.h"

namespace vurk::bot {

namespace {

// Reads fixed fields in order; everything must fit and nothing may be left.
struct Reader {
  Reader(const std::uint8_t* data, std::uint32_t bits) : bs(data, bits) {}
  BitStream bs;
  bool Done() { return !bs.ReadFailed() && bs.GetNumberOfUnreadBits() == 0; }
  std::string Text(std::size_t bytes) {
    std::vector<char> raw(bytes, 0);
    bs.GetBytes(raw.data(), bytes);
    return std::string(raw.data(), strnlen(raw.data(), bytes));
  }
  std::uint32_t Color() {
    std::uint8_t b[4] = {};
    bs.GetBytes(b, 4);
    return ScriptColorFromWire(b);
  }
};

}  // namespace

std::uint32_t ScriptColorFromWire(const std::uint8_t bytes[4]) {
  return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
         static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
}

bool DecodeMenu(const std::uint8_t* data, std::uint32_t bits, MenuRpc& out) {
  Reader r(data, bits);
  std::uint32_t two = 0;
  r.bs.GetInt8(out.id);
  r.bs.GetInt32(two);
  if (two > 1) return false;
  out.twoColumns = two == 1;
  out.title = r.Text(32);
  r.bs.GetFloat(out.x);
  r.bs.GetFloat(out.y);
  r.bs.GetFloat(out.width[0]);
  if (out.twoColumns) r.bs.GetFloat(out.width[1]);
  r.bs.GetInt32(out.enabled);
  for (std::uint32_t& row : out.rowEnabled) r.bs.GetInt32(row);
  for (int column = 0; column < (out.twoColumns ? 2 : 1); ++column) {
    out.header[column] = r.Text(32);
    std::uint8_t count = 0;
    if (!r.bs.GetInt8(count) || count > 12) return false;
    out.items[column].clear();
    for (int i = 0; i < count; ++i) out.items[column].push_back(r.Text(32));
  }
  return r.Done();
}

bool DecodeMenuId(const std::uint8_t* data, std::uint32_t bits, std::uint8_t& id) {
  Reader r(data, bits);
  r.bs.GetInt8(id);
  return r.Done();
}

bool DecodeTextDraw(const std::uint8_t* data, std::uint32_t bits, TextDrawRpc& out) {
  Reader r(data, bits);
  r.bs.GetInt8(out.id);
  r.bs.GetFloat(out.letterWidth);
  r.bs.GetFloat(out.letterHeight);
  out.letterColor = r.Color();
  r.bs.GetFloat(out.textSizeX);
  r.bs.GetFloat(out.textSizeY);
  out.boxColor = r.Color();
  r.bs.GetInt8(out.flags);
  r.bs.GetInt8(out.shadow);
  r.bs.GetInt8(out.outline);
  out.backgroundColor = r.Color();
  r.bs.GetInt8(out.font);
  r.bs.GetFloat(out.x);
  r.bs.GetFloat(out.y);
  r.bs.GetBytes(out.buffer.data(), out.buffer.size());
  const char* chars = reinterpret_cast<const char*>(out.buffer.data());
  out.text.assign(chars, strnlen(chars, out.buffer.size()));
  return r.Done();
}

bool DecodeTextDrawId(const std::uint8_t* data, std::uint32_t bits, std::uint8_t& id) {
  Reader r(data, bits);
  r.bs.GetInt8(id);
  return r.Done();
}

bool DecodeGangZone(const std::uint8_t* data, std::uint32_t bits, GangZoneRpc& out) {
  Reader r(data, bits);
  r.bs.GetInt16(out.id);
  r.bs.GetFloat(out.minX);
  r.bs.GetFloat(out.minY);
  r.bs.GetFloat(out.maxX);
  r.bs.GetFloat(out.maxY);
  out.color = r.Color();
  return r.Done();
}

bool DecodeGangZoneFlash(const std::uint8_t* data, std::uint32_t bits, GangZoneFlashRpc& out) {
  Reader r(data, bits);
  r.bs.GetInt16(out.id);
  out.color = r.Color();
  return r.Done();
}

bool DecodeGangZoneId(const std::uint8_t* data, std::uint32_t bits, std::uint16_t& id) {
  Reader r(data, bits);
  r.bs.GetInt16(id);
  return r.Done();
}

namespace {

// The table hands decoders a stream; these read the whole payload from it.
template <class Record>
bool Whole(BitStream& bs, bool (*decode)(const std::uint8_t*, std::uint32_t, Record&), Record& out) {
  return bs.GetReadOffset() == 0 && decode(bs.GetData(), bs.GetNumberOfBitsUsed(), out);
}

// The RPCs that carry only an id.
template <class Id>
bool IdEvent(BitStream& bs, Event& ev, bool (*decode)(const std::uint8_t*, std::uint32_t, Id&), const char* name) {
  Id id = 0;
  if (!Whole(bs, decode, id)) return false;
  ev.AddInt(name, id);
  return true;
}

void AddColor(Event& ev, const char* name, std::uint32_t color) { ev.AddInt(name, color); }

bool MenuEvent(BitStream& bs, Event& ev) {
  MenuRpc m;
  if (!Whole(bs, DecodeMenu, m)) return false;
  ev.AddInt("menuId", m.id);
  ev.AddInt("twoColumns", m.twoColumns);
  ev.AddText("title", m.title);
  ev.AddFloat("x", m.x);
  ev.AddFloat("y", m.y);
  ev.AddFloat("width1", m.width[0]);
  if (m.twoColumns) ev.AddFloat("width2", m.width[1]);
  ev.AddInt("enabled", m.enabled);
  for (int row = 0; row < 12; ++row) ev.AddInt("rowEnabled" + std::to_string(row), m.rowEnabled[row]);
  for (int column = 0; column < (m.twoColumns ? 2 : 1); ++column) {
    const std::string c = std::to_string(column + 1);
    ev.AddText("header" + c, m.header[column]);
    ev.AddInt("rows" + c, static_cast<std::int64_t>(m.items[column].size()));
    for (std::size_t row = 0; row < m.items[column].size(); ++row)
      ev.AddText("item" + c + "_" + std::to_string(row), m.items[column][row]);
  }
  return true;
}

bool MenuIdEvent(BitStream& bs, Event& ev) { return IdEvent(bs, ev, DecodeMenuId, "menuId"); }

bool TextDrawEvent(BitStream& bs, Event& ev) {
  TextDrawRpc t;
  if (!Whole(bs, DecodeTextDraw, t)) return false;
  ev.AddInt("textDrawId", t.id);
  ev.AddFloat("letterWidth", t.letterWidth);
  ev.AddFloat("letterHeight", t.letterHeight);
  AddColor(ev, "letterColor", t.letterColor);
  ev.AddFloat("textSizeX", t.textSizeX);
  ev.AddFloat("textSizeY", t.textSizeY);
  AddColor(ev, "boxColor", t.boxColor);
  ev.AddInt("flags", t.flags);
  ev.AddInt("shadow", t.shadow);
  ev.AddInt("outline", t.outline);
  AddColor(ev, "backgroundColor", t.backgroundColor);
  ev.AddInt("font", t.font);
  ev.AddFloat("x", t.x);
  ev.AddFloat("y", t.y);
  ev.AddText("text", t.text);
  return true;
}

bool TextDrawIdEvent(BitStream& bs, Event& ev) { return IdEvent(bs, ev, DecodeTextDrawId, "textDrawId"); }

bool GangZoneEvent(BitStream& bs, Event& ev) {
  GangZoneRpc z;
  if (!Whole(bs, DecodeGangZone, z)) return false;
  ev.AddInt("zoneId", z.id);
  ev.AddFloat("minX", z.minX);
  ev.AddFloat("minY", z.minY);
  ev.AddFloat("maxX", z.maxX);
  ev.AddFloat("maxY", z.maxY);
  AddColor(ev, "color", z.color);
  return true;
}

bool GangZoneFlashEvent(BitStream& bs, Event& ev) {
  GangZoneFlashRpc z;
  if (!Whole(bs, DecodeGangZoneFlash, z)) return false;
  ev.AddInt("zoneId", z.id);
  AddColor(ev, "color", z.color);
  return true;
}

bool GangZoneIdEvent(BitStream& bs, Event& ev) { return IdEvent(bs, ev, DecodeGangZoneId, "zoneId"); }

}  // namespace

void RegisterScreenDecoders() {
  RegisterRpcDecoder(RPC_InitMenu, MenuEvent);
  RegisterRpcDecoder(RPC_ShowMenu, MenuIdEvent);
  RegisterRpcDecoder(RPC_HideMenu, MenuIdEvent);
  RegisterRpcDecoder(RPC_ShowTextDraw, TextDrawEvent);
  RegisterRpcDecoder(RPC_HideTextDraw, TextDrawIdEvent);
  RegisterRpcDecoder(RPC_ShowGangZone, GangZoneEvent);
  RegisterRpcDecoder(RPC_HideGangZone, GangZoneIdEvent);
  RegisterRpcDecoder(RPC_FlashGangZone, GangZoneFlashEvent);
  RegisterRpcDecoder(RPC_StopFlashGangZone, GangZoneIdEvent);
}

}  // namespace vurk::bot
