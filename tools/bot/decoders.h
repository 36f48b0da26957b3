// The table of RPC decoders. A decoder reads the payload of one server RPC
// into named fields; it returns false when the payload does not fit its
// layout (the event then keeps its raw bytes, undecoded).
//
// To add the decoders of another area: write RegisterXxxDecoders() in a file
// of its own and call it from RegisterAllDecoders() in decoders.cpp.
#pragma once

#include "tools/bot/bot.h"

namespace vurk::bot {

using RpcDecoder = bool (*)(BitStream& bs, Event& ev);

void RegisterRpcDecoder(const char* id, RpcDecoder decoder);
RpcDecoder FindRpcDecoder(const std::string& id);  // null when unknown

// Plain messages (synchronisation relays and the like), by identifier; the
// stream starts after the identifier byte (and after a time stamp).
using MessageDecoder = bool (*)(BitStream& bs, Event& ev);
void RegisterMessageDecoder(std::uint8_t id, MessageDecoder decoder);
MessageDecoder FindMessageDecoder(std::uint8_t id);

void RegisterAllDecoders();  // once; Bot does it
void RegisterCoreDecoders();
void RegisterSyncDecoders();
void RegisterPlayerDecoders();  // player_rpcs.cpp

// While a message decoder runs: whether the decoding bot's server sends tyre
// bits in driver records (RPC_InitGame), which their layout depends on.
extern thread_local bool tDecodingTirePopping;

// Field readers for decoders; each false when the payload ends first.
bool ReadU8(BitStream& bs, Event& ev, const char* name);
bool ReadU16(BitStream& bs, Event& ev, const char* name);
bool ReadI32(BitStream& bs, Event& ev, const char* name);
bool ReadU32(BitStream& bs, Event& ev, const char* name);
bool ReadFloat(BitStream& bs, Event& ev, const char* name);
bool ReadBit(BitStream& bs, Event& ev, const char* name);
bool ReadBytes(BitStream& bs, Event& ev, const char* name, std::size_t count);
// A text of `length` bytes whose length was read before as `lengthField`.
bool ReadCountedText(BitStream& bs, Event& ev, const char* lengthField, const char* name, int lengthBits);

}  // namespace vurk::bot
