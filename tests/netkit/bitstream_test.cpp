#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "netkit/netkit.h"

namespace {

std::vector<std::uint8_t> Bytes(const BitStream& bs) {
  return {bs.GetData(), bs.GetData() + bs.GetNumberOfBytesUsed()};
}

TEST(BitStream, ValuesAreLittleEndianBytes) {
  BitStream bs;
  bs.PutInt8(0xAB);
  bs.PutInt16(0x1234);
  bs.PutInt32(0xDEADBEEF);
  bs.PutFloat(1.0f);
  bs.PutBytes("xy", 2);
  EXPECT_EQ(Bytes(bs), (std::vector<std::uint8_t>{0xAB, 0x34, 0x12, 0xEF, 0xBE, 0xAD, 0xDE, 0x00, 0x00,
                                                   0x80, 0x3F, 'x', 'y'}));
  EXPECT_EQ(bs.GetNumberOfBitsUsed(), 13u * 8);
}

TEST(BitStream, FlagsAreMsbFirstAndFieldsUnaligned) {
  // A flag, then a byte and a 16-bit value that straddle byte boundaries: the layout
  // the relayed synchronisation records depend on.
  BitStream bs;
  bs.PutBit(true);
  bs.PutInt8(0xFF);
  bs.PutBit(false);
  bs.PutInt16(0x8001);  // low byte 0x01 then high byte 0x80, each MSB first
  bs.PutBit(true);
  ASSERT_EQ(bs.GetNumberOfBitsUsed(), 27u);
  // 1 11111111 0 00000001 10000000 1 + five zero padding bits
  EXPECT_EQ(Bytes(bs), (std::vector<std::uint8_t>{0xFF, 0x80, 0x60, 0x20}));

  BitStream in(bs.GetData(), bs.GetNumberOfBitsUsed());
  bool a = false, b = true, c = false;
  std::uint8_t v8 = 0;
  std::uint16_t v16 = 0;
  ASSERT_TRUE(in.GetBit(a) && in.GetInt8(v8) && in.GetBit(b) && in.GetInt16(v16) && in.GetBit(c));
  EXPECT_TRUE(a);
  EXPECT_EQ(v8, 0xFF);
  EXPECT_FALSE(b);
  EXPECT_EQ(v16, 0x8001);
  EXPECT_TRUE(c);
  EXPECT_EQ(in.GetNumberOfUnreadBits(), 0u);
}

TEST(BitStream, RoundTripsAtEveryBitOffset) {
  const std::uint8_t raw[9] = {1, 2, 3, 4, 5, 6, 7, 8, 0xF0};
  for (int offset = 0; offset < 8; ++offset) {
    BitStream bs;
    for (int i = 0; i < offset; ++i) bs.PutBit(i % 2 == 0);
    bs.PutInt32(0x89ABCDEF);
    bs.PutFloat(-3.25f);
    bs.PutBytes(raw, sizeof raw);
    bs.PutBits(raw, 12);
    bs.PutInt16(0xFFFF);

    BitStream in(bs.GetData(), bs.GetNumberOfBitsUsed());
    for (int i = 0; i < offset; ++i) {
      bool bit;
      ASSERT_TRUE(in.GetBit(bit));
      EXPECT_EQ(bit, i % 2 == 0);
    }
    std::int32_t i32 = 0;
    float f = 0;
    std::uint8_t back[9] = {};
    std::uint8_t bits12[2] = {};
    std::int16_t i16 = 0;
    ASSERT_TRUE(in.GetInt32(i32) && in.GetFloat(f) && in.GetBytes(back, sizeof back) && in.GetBits(bits12, 12) &&
                in.GetInt16(i16))
        << "offset " << offset;
    EXPECT_EQ(static_cast<std::uint32_t>(i32), 0x89ABCDEFu);
    EXPECT_EQ(f, -3.25f);
    EXPECT_EQ(std::memcmp(back, raw, sizeof raw), 0);
    EXPECT_EQ(bits12[0], 1);
    EXPECT_EQ(bits12[1], 0x00);  // the low four bits beyond the 12 are cleared
    EXPECT_EQ(i16, -1);
  }
}

TEST(BitStream, ShortReadFailsWithoutTouchingTheDestination) {
  // Three bytes and one bit: a 32-bit read cannot be satisfied.
  const std::uint8_t raw[4] = {0x11, 0x22, 0x33, 0x80};
  BitStream in(raw, 25);
  std::uint32_t v = 0xCAFEF00D;
  EXPECT_FALSE(in.GetInt32(v));
  EXPECT_EQ(v, 0xCAFEF00Du);
  EXPECT_TRUE(in.ReadFailed());
  // Once short, the stream reads nothing further, even what would still fit.
  std::uint8_t b = 7;
  EXPECT_FALSE(in.GetInt8(b));
  EXPECT_EQ(b, 7);
  in.ResetReadPointer();
  ASSERT_TRUE(in.GetInt8(b));
  EXPECT_EQ(b, 0x11);

  // Reads over a null input of zero bits (an RPC without payload) all fail.
  BitStream empty(nullptr, 0);
  float f = 2.0f;
  EXPECT_FALSE(empty.GetFloat(f));
  EXPECT_EQ(f, 2.0f);
  // A huge byte count is refused, not multiplied into a small one.
  BitStream small(raw, 32);
  std::uint8_t out[4];
  EXPECT_FALSE(small.GetBytes(out, std::size_t(1) << 61));
}

TEST(BitStream, WritesAfterReceivedBitsIgnoreWhatLiesPastTheCount) {
  // A received payload may carry set bits past its count; appending must not see them.
  const std::uint8_t raw[2] = {0xFF, 0xFF};
  BitStream bs(raw, 11);
  EXPECT_EQ(Bytes(bs), (std::vector<std::uint8_t>{0xFF, 0xE0}));
  bs.PutBit(false);
  bs.PutInt8(0x01);
  EXPECT_EQ(Bytes(bs), (std::vector<std::uint8_t>{0xFF, 0xE0, 0x10}));
}

TEST(BitStream, ResetClearsForReuse) {
  BitStream bs;
  bs.PutInt32(5);
  bs.Reset();
  bs.PutBit(true);
  EXPECT_EQ(bs.GetNumberOfBitsUsed(), 1u);
  EXPECT_EQ(Bytes(bs), (std::vector<std::uint8_t>{0x80}));
}

}  // namespace
