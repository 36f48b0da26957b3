// Frame layout shared by the server and client peers (see PROTOCOL.md).
#pragma once

#include <enet/enet.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "netkit/netkit.h"

namespace netkit::wire {

// ENet connect data: version 2 asks for a cookie; the connect that follows carries the
// cookie itself, a value with the top bit set (see PROTOCOL.md).
inline constexpr std::uint32_t kConnectRequest = 0x564B0002;
inline constexpr std::uint32_t kCookieBit = 0x80000000u;
inline constexpr std::uint16_t kProtocolVersion = 2;
// Cookie answers a client takes before it gives up.
inline constexpr unsigned kMaxCookieAnswers = 3;
inline constexpr std::size_t kEnetChannels = 2 * kOrderingChannels;
inline constexpr std::size_t kMaxPasswordBytes = 512;

// Kit frame types: the first byte of an ENet packet below ID_FIRST_USER_MESSAGE.
enum FrameType : std::uint8_t {
  kHello = 1,   // client -> server: u16 version, u16 password length, password
  kAccept = 2,  // server -> client: u16 connection index
  kRpc = 3,     // u8 id length, id, u32 bit count, payload bytes
  kPing = 4,    // u32 sender's clock in ms
  kPong = 5,    // u32 the ping's value, echoed
  kBatch = 6,   // entries of u16 length and a whole message or RPC frame
};

// ENet disconnect data values.
enum DisconnectCode : std::uint32_t {
  kCodeTimeout = 0,  // what ENet reports for a time-out
  kCodeQuit = 1,
  kCodeKicked = 2,
  kCodeShutdown = 3,
  kCodePassword = 4,
  kCodeBanned = 5,
  kCodeFull = 6,
  kCodeVersion = 7,
  kCodeHandshake = 8,
  kCodeOverflow = 9,
  kCodeTooLarge = 10,
};

inline std::uint8_t EnetChannel(PacketReliability r, std::uint8_t orderingChannel) {
  const bool reliable = r == RELIABLE || r == RELIABLE_ORDERED || r == RELIABLE_SEQUENCED;
  return static_cast<std::uint8_t>(2 * orderingChannel + (reliable ? 0 : 1));
}

inline std::uint32_t EnetFlags(PacketReliability r) {
  switch (r) {
    case UNRELIABLE: return ENET_PACKET_FLAG_UNSEQUENCED;
    case UNRELIABLE_SEQUENCED: return 0;
    default: return ENET_PACKET_FLAG_RELIABLE;
  }
}

inline bool IsReliable(PacketReliability r) { return EnetFlags(r) == ENET_PACKET_FLAG_RELIABLE; }

inline void PutU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline std::uint16_t GetU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t GetU32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

// Appends an RPC frame; false when the identifier or payload is out of bounds.
inline bool BuildRpcFrame(std::vector<std::uint8_t>& out, const char* id, const BitStream& payload) {
  if (id == nullptr) return false;
  const std::size_t idLen = std::strlen(id);
  if (idLen == 0 || idLen > kMaxRpcIdLength) return false;
  if (payload.GetNumberOfBytesUsed() > kMaxPayloadBytes) return false;
  out.push_back(kRpc);
  out.push_back(static_cast<std::uint8_t>(idLen));
  out.insert(out.end(), id, id + idLen);
  PutU32(out, payload.GetNumberOfBitsUsed());
  out.insert(out.end(), payload.GetData(), payload.GetData() + payload.GetNumberOfBytesUsed());
  return true;
}

struct RpcView {
  std::string id;
  const std::uint8_t* payload;
  std::uint32_t bits;
};

// Parses a whole RPC frame; false for any frame that is not exactly well formed.
inline bool ParseRpcFrame(const std::uint8_t* data, std::size_t len, RpcView& out) {
  if (len < 2 || data[0] != kRpc) return false;
  const std::size_t idLen = data[1];
  if (idLen == 0 || idLen > kMaxRpcIdLength || len < 2 + idLen + 4) return false;
  const std::uint32_t bits = GetU32(data + 2 + idLen);
  if (bits > kMaxPayloadBytes * 8) return false;
  const std::size_t bytes = (std::size_t(bits) + 7) / 8;
  if (len != 2 + idLen + 4 + bytes) return false;
  out.id.assign(reinterpret_cast<const char*>(data + 2), idLen);
  out.payload = bytes ? data + 2 + idLen + 4 : nullptr;
  out.bits = bits;
  return true;
}

// A plain message must start with an application identifier, directly or after a stamp.
inline bool IsPlainMessage(const std::uint8_t* data, std::size_t len) {
  if (len == 0) return false;
  if (data[0] >= ID_FIRST_USER_MESSAGE) return true;
  return data[0] == ID_TIMESTAMP && len >= 6 && data[5] >= ID_FIRST_USER_MESSAGE;
}

// A frame that may travel inside a batch: a plain message within the size limit or a
// well-formed RPC.
inline bool IsBatchEntry(const std::uint8_t* data, std::size_t len) {
  if (IsPlainMessage(data, len)) return len <= kMaxPayloadBytes;
  RpcView v;
  return len > 0 && data[0] == kRpc && ParseRpcFrame(data, len, v);
}

// Calls f(entry, length) for every entry of a batch frame, but only once the whole batch
// has been found well formed; false (and no call) for an empty, cut or malformed batch.
template <class F>
bool ForEachBatchEntry(const std::uint8_t* data, std::size_t len, F&& f) {
  if (len < 1 || data[0] != kBatch) return false;
  std::size_t entries = 0;
  for (std::size_t at = 1; at < len;) {
    if (len - at < 2) return false;
    const std::size_t n = GetU16(data + at);
    if (n == 0 || n > len - at - 2 || !IsBatchEntry(data + at + 2, n)) return false;
    at += 2 + n;
    ++entries;
  }
  if (entries == 0) return false;
  for (std::size_t at = 1; at < len; at += 2 + GetU16(data + at)) f(data + at + 2, std::size_t(GetU16(data + at)));
  return true;
}

// Header bytes ENet puts before a fragment's data; a packet within the MTU less this is
// never fragmented, so an unreliable batch stays unreliable.
inline constexpr std::size_t kEnetFragmentOverhead = 4 + 24;

inline std::uint64_t NowUs() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

inline std::uint64_t NowMs() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Ping and pong: frame type and a u32 stamp, unsequenced on ENet channel 1.
inline constexpr std::uint8_t kPingChannel = 1;
inline constexpr std::uint32_t kPingFlags = ENET_PACKET_FLAG_UNSEQUENCED;
inline bool IsPingFrame(const std::uint8_t* data, std::size_t len, FrameType type) {
  return len == 5 && data[0] == type;
}
inline std::vector<std::uint8_t> PingFrame(FrameType type, std::uint32_t stamp) {
  std::vector<std::uint8_t> frame{type};
  PutU32(frame, stamp);
  return frame;
}
// The round trip a pong reports, -1 when its stamp is not one of ours from the last minute.
inline int RoundTripMs(const std::uint8_t* pong) {
  const std::uint32_t rtt = static_cast<std::uint32_t>(NowMs()) - GetU32(pong + 1);
  return rtt < 60000 ? static_cast<int>(rtt) : -1;
}

// RPC handlers by identifier. A handler is copied out under the lock and called without
// it, so that it may register and unregister handlers itself.
class RpcRegistry {
 public:
  void Register(const char* id, RpcHandler handler) {
    if (id == nullptr || *id == '\0' || std::strlen(id) > kMaxRpcIdLength) return;
    auto h = std::make_shared<RpcHandler>(std::move(handler));
    std::lock_guard lock(mu_);
    handlers_[id] = std::move(h);
  }
  void Unregister(const char* id) {
    if (id == nullptr) return;
    std::lock_guard lock(mu_);
    handlers_.erase(id);
  }
  // Null when nothing (or an empty function) is registered for the identifier.
  std::shared_ptr<RpcHandler> Find(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = handlers_.find(id);
    return it != handlers_.end() && *it->second ? it->second : nullptr;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<RpcHandler>> handlers_;
};

void EnsureEnet();
Packet* MakePacket(std::uint16_t index, PlayerID id, const std::uint8_t* data, std::size_t len);
void FreePacket(Packet* packet);

}  // namespace netkit::wire
