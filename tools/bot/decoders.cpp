#include "tools/bot/decoders.h"
#include "tools/bot/screen_rpcs.h"
#include "tools/bot/world_rpcs.h"

#include <map>
#include <mutex>

#include "tools/bot/kvx.h"

namespace vurk::bot {

namespace {

std::map<std::string, RpcDecoder>& Table() {
  static std::map<std::string, RpcDecoder> table;
  return table;
}

MessageDecoder gMessageDecoders[256] = {};

}  // namespace

thread_local bool tDecodingTirePopping = true;

void RegisterMessageDecoder(std::uint8_t id, MessageDecoder decoder) { gMessageDecoders[id] = decoder; }
MessageDecoder FindMessageDecoder(std::uint8_t id) { return gMessageDecoders[id]; }

void RegisterRpcDecoder(const char* id, RpcDecoder decoder) { Table()[id] = decoder; }

RpcDecoder FindRpcDecoder(const std::string& id) {
  const auto it = Table().find(id);
  return it == Table().end() ? nullptr : it->second;
}

void RegisterAllDecoders() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterCoreDecoders();
    RegisterKvxDecoders();
    RegisterScreenDecoders();
    RegisterSyncDecoders();
    RegisterWorldDecoders();
    RegisterPlayerDecoders();
    // Further areas register theirs here.
  });
}

bool ReadU8(BitStream& bs, Event& ev, const char* name) {
  std::uint8_t v = 0;
  if (!bs.GetInt8(v)) return false;
  ev.AddInt(name, v);
  return true;
}

bool ReadU16(BitStream& bs, Event& ev, const char* name) {
  std::uint16_t v = 0;
  if (!bs.GetInt16(v)) return false;
  ev.AddInt(name, v);
  return true;
}

bool ReadI32(BitStream& bs, Event& ev, const char* name) {
  std::int32_t v = 0;
  if (!bs.GetInt32(v)) return false;
  ev.AddInt(name, v);
  return true;
}

bool ReadU32(BitStream& bs, Event& ev, const char* name) {
  std::uint32_t v = 0;
  if (!bs.GetInt32(v)) return false;
  ev.AddInt(name, v);
  return true;
}

bool ReadFloat(BitStream& bs, Event& ev, const char* name) {
  float v = 0;
  if (!bs.GetFloat(v)) return false;
  ev.AddFloat(name, v);
  return true;
}

bool ReadBit(BitStream& bs, Event& ev, const char* name) {
  bool v = false;
  if (!bs.GetBit(v)) return false;
  ev.AddInt(name, v ? 1 : 0);
  return true;
}

bool ReadBytes(BitStream& bs, Event& ev, const char* name, std::size_t count) {
  std::string v(count, '\0');
  if (count && !bs.GetBytes(v.data(), count)) return false;
  ev.AddText(name, std::move(v));
  return true;
}

bool ReadCountedText(BitStream& bs, Event& ev, const char* lengthField, const char* name, int lengthBits) {
  std::uint32_t n = 0;
  if (lengthBits == 8) {
    std::uint8_t v = 0;
    if (!bs.GetInt8(v)) return false;
    n = v;
  } else {
    if (!bs.GetInt32(n)) return false;
  }
  ev.AddInt(lengthField, n);
  if (n > kMaxPayloadBytes) return false;
  return ReadBytes(bs, ev, name, n);
}

}  // namespace vurk::bot
