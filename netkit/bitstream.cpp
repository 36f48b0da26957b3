/*
 * Packs values into a run of bits, highest bit of each byte first, with no padding between fields.
 * Writes go through PutBits, which appends; reads go through GetBits, which checks the remaining
 * length and then copies and advances. Nothing marks type or width, so a reader must ask for
 * fields in the order and sizes written. A read that fails makes later ones fail too, until the
 * read state is reset. The packet helpers at the end place a packet and its bytes in a single
 * allocation.
 */
#include <bit>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include "netkit/netkit.h"
#include "netkit/wire.h"

namespace {
// Keeps the bit counter far from wrapping; nothing the kit sends comes close.
constexpr std::uint32_t kMaxStreamBits = 64u * 1024 * 1024 * 8;

// Clears the bits of a stream's last byte that lie past bitCount, when it ends mid-byte.
void ClearTail(std::uint8_t& last, std::uint32_t bitCount) {
  // For 3 bits, 0xFF00 >> 3 has the low byte 0xE0, which keeps the top three.
  if (bitCount % 8) last &= static_cast<std::uint8_t>(0xFF00 >> (bitCount % 8));
}
}  // namespace

BitStream::BitStream(const std::uint8_t* data, std::uint32_t bitCount) {
  // Null data or an oversized count gives an empty stream, not a shortened one.
  if (data == nullptr || bitCount > kMaxStreamBits) bitCount = 0;
  bytes_.assign(data, data + (bitCount + 7) / 8);
  // Bits past the count are whatever the sender left there; later writes OR into them.
  if (bitCount) ClearTail(bytes_.back(), bitCount);
  bits_ = bitCount;
}

void BitStream::Reset() {
  bytes_.clear();
  bits_ = 0;
  read_ = 0;
  failed_ = false;
}

void BitStream::ResetReadPointer() {
  read_ = 0;
  failed_ = false;
}

void BitStream::PutBits(const std::uint8_t* data, std::uint32_t bitCount) {
  // Subtracting from the limit cannot wrap, as bits_ stays within it. A write that does not fit is
  // dropped whole, with no sign to the caller.
  if (bitCount == 0 || bitCount > kMaxStreamBits - bits_) return;
  // New bytes must start as zero, because the unaligned path below only sets bits and does not
  // clear them.
  bytes_.resize((bits_ + bitCount + 7) / 8, 0);
  const std::uint32_t shift = bits_ % 8;
  if (shift == 0) {
    // The copy takes whole bytes, so source bits past bitCount come along and have to be cleared.
    std::memcpy(bytes_.data() + bits_ / 8, data, (bitCount + 7) / 8);
    ClearTail(bytes_.back(), bitCount);
  } else {
    // With 3 bits already held, source bit 0 lands on 0x10 of the current byte and source bit 5 on
    // 0x80 of the next.
    for (std::uint32_t i = 0; i < bitCount; ++i) {
      if (data[i / 8] & (0x80 >> (i % 8))) {
        const std::uint32_t at = bits_ + i;
        bytes_[at / 8] |= static_cast<std::uint8_t>(0x80 >> (at % 8));
      }
    }
  }
  bits_ += bitCount;
}

void BitStream::PutBit(bool value) {
  const std::uint8_t b = value ? 0x80 : 0;
  PutBits(&b, 1);
}
void BitStream::PutInt8(std::uint8_t value) { PutBits(&value, 8); }
void BitStream::PutInt16(std::uint16_t value) {
  // Low byte first whatever the host's order: 0x1234 is stored as 34 12.
  const std::uint8_t b[2] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
  PutBits(b, 16);
}
void BitStream::PutInt32(std::uint32_t value) {
  std::uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(value >> (8 * i));
  PutBits(b, 32);
}
void BitStream::PutFloat(float value) { PutInt32(std::bit_cast<std::uint32_t>(value)); }
void BitStream::PutBytes(const void* data, std::size_t count) {
  // Checked in bytes before multiplying by 8, so the bit count fits in 32 bits.
  if (count == 0 || count > kMaxStreamBits / 8) return;
  PutBits(static_cast<const std::uint8_t*>(data), static_cast<std::uint32_t>(count * 8));
}

bool BitStream::Take(std::uint32_t bitCount) {
  // The failure sticks, so a caller may make several reads and test only the last. Asking for 8
  // bits with 5 left fails and leaves read_ where it was.
  if (failed_ || bitCount > bits_ - read_) {
    failed_ = true;
    return false;
  }
  return true;
}

void BitStream::CopyOut(std::uint8_t* out, std::uint32_t bitCount) {
  std::memset(out, 0, (bitCount + 7) / 8);
  if (read_ % 8 == 0) {
    // Whole bytes again: the last one may hold the start of the next field, which must not reach
    // the caller.
    std::memcpy(out, bytes_.data() + read_ / 8, (bitCount + 7) / 8);
    ClearTail(out[(bitCount - 1) / 8], bitCount);
  } else {
    for (std::uint32_t i = 0; i < bitCount; ++i) {
      const std::uint32_t at = read_ + i;
      if (bytes_[at / 8] & (0x80 >> (at % 8))) out[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
    }
  }
  read_ += bitCount;
}

bool BitStream::GetBits(std::uint8_t* out, std::uint32_t bitCount) {
  if (!Take(bitCount)) return false;
  // CopyOut finds its last byte from bitCount - 1, which would wrap at zero.
  if (bitCount) CopyOut(out, bitCount);
  return true;
}

bool BitStream::GetBit(bool& value) {
  std::uint8_t b;
  if (!GetBits(&b, 1)) return false;
  value = (b & 0x80) != 0;
  return true;
}

bool BitStream::GetInt8(std::uint8_t& value) { return GetBits(&value, 8); }
bool BitStream::GetInt8(std::int8_t& value) {
  std::uint8_t v;
  if (!GetInt8(v)) return false;
  // Keeps the bit pattern, so 0xFF reads as -1.
  value = static_cast<std::int8_t>(v);
  return true;
}
bool BitStream::GetInt16(std::uint16_t& value) {
  std::uint8_t b[2];
  if (!GetBits(b, 16)) return false;
  value = static_cast<std::uint16_t>(b[0] | (b[1] << 8));
  return true;
}
bool BitStream::GetInt16(std::int16_t& value) {
  std::uint16_t v;
  if (!GetInt16(v)) return false;
  value = static_cast<std::int16_t>(v);
  return true;
}
bool BitStream::GetInt32(std::uint32_t& value) {
  std::uint8_t b[4];
  if (!GetBits(b, 32)) return false;
  value = netkit::wire::GetU32(b);
  return true;
}
bool BitStream::GetInt32(std::int32_t& value) {
  std::uint32_t v;
  if (!GetInt32(v)) return false;
  value = static_cast<std::int32_t>(v);
  return true;
}
bool BitStream::GetFloat(float& value) {
  std::uint32_t v;
  if (!GetInt32(v)) return false;
  value = std::bit_cast<float>(v);
  return true;
}
bool BitStream::GetBytes(void* out, std::size_t count) {
  // Without this limit the product could be cut to 32 bits and a huge request pass as a small one.
  // GetBits is not reached here, so the failure is recorded by hand.
  if (count > std::numeric_limits<std::uint32_t>::max() / 8) {
    failed_ = true;
    return false;
  }
  return GetBits(static_cast<std::uint8_t*>(out), static_cast<std::uint32_t>(count * 8));
}

namespace netkit::wire {

Packet* MakePacket(std::uint16_t index, PlayerID id, const std::uint8_t* data, std::size_t len) {
  // The bytes follow the Packet in the same block and are copied, so the caller keeps its own
  // buffer. Release the result with FreePacket, which frees both at once.
  void* raw = ::operator new(sizeof(Packet) + len);
  auto* bytes = static_cast<std::uint8_t*>(raw) + sizeof(Packet);
  std::memcpy(bytes, data, len);
  return new (raw) Packet{index, id, static_cast<std::uint32_t>(len), bytes};
}

void FreePacket(Packet* packet) {
  if (packet == nullptr) return;
  // Placement new built the object in raw storage, so it is destroyed by hand before the block is
  // released.
  packet->~Packet();
  ::operator delete(static_cast<void*>(packet));
}

}  // namespace netkit::wire
