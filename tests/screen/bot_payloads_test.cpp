// The bot is test tooling, but a server under test may send anything: no
// payload, however short or odd, may crash it or make reading its fields
// undefined.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "game/messages.h"
#include "tools/bot/bot.h"
#include "tools/bot/decoders.h"

using vurk::bot::Event;

namespace {

// Reads each field as integer, float and text whatever type the decoder stored, so the mismatched
// conversions run too. The results are dropped, as only a crash or undefined behaviour matters
// here.
void ReadEveryField(const Event& ev) {
  (void)ev.ToString();
  for (const vurk::bot::Field& f : ev.fields) {
    (void)ev.Int(f.name);
    (void)ev.Float(f.name);
    (void)ev.Text(f.name);
  }
}

// The fixed seed gives the same noise on every run, so a failure can be repeated. Whether a decode
// succeeds is not checked, and fields left by a failed one are read as well.
TEST(BotPayloads, EveryDecoderSurvivesShortAndHostilePayloads) {
  vurk::bot::RegisterAllDecoders();
  std::mt19937 rng(7);
  std::vector<std::uint8_t> noise(340);
  for (std::uint8_t& b : noise) b = static_cast<std::uint8_t>(rng());
  const std::vector<std::uint8_t> patterns[] = {std::vector<std::uint8_t>(340, 0x00),
                                                std::vector<std::uint8_t>(340, 0xFF), noise};
  int decoders = 0;
  for (char a = 'a'; a <= 'z'; ++a) {
    for (char b = 'a'; b <= 'z'; ++b) {
      const std::string id{a, b};
      const vurk::bot::RpcDecoder decode = vurk::bot::FindRpcDecoder(id);
      if (!decode) continue;
      ++decoders;
      SCOPED_TRACE(id);
      for (const auto& bytes : patterns) {
        // Lengths are in bits: each one up to 64, then steps of 7, which is coprime to 8, so
        // payloads also end at every position within a byte.
        for (std::uint32_t bits = 0; bits <= bytes.size() * 8; bits += (bits < 64 ? 1 : 7)) {
          BitStream bs(bytes.data(), bits);
          Event ev;
          ev.decoded = decode(bs, ev);
          ReadEveryField(ev);
        }
      }
    }
  }
  // Without this the test would pass having tried nothing if no two-letter id had a decoder.
  EXPECT_GT(decoders, 0);
}

TEST(BotPayloads, FloatFieldsReadAsIntegersStayDefined) {
  const float inf = std::numeric_limits<float>::infinity();
  // Converting NaN or an out-of-range float to an integer is undefined in C++. NaN must give the
  // caller's default, here -5, values beyond the range the nearest limit, and -2.75 truncates
  // towards zero.
  const struct {
    float value;
    std::int64_t want;
  } cases[] = {
      {std::nanf(""), -5},
      {inf, std::numeric_limits<std::int64_t>::max()},
      {1e30f, std::numeric_limits<std::int64_t>::max()},
      {-inf, std::numeric_limits<std::int64_t>::min()},
      {-1e30f, std::numeric_limits<std::int64_t>::min()},
      {-2.75f, -2},
  };
  vurk::bot::RegisterAllDecoders();
  const vurk::bot::RpcDecoder gravity = vurk::bot::FindRpcDecoder(RPC_SetGravity);
  ASSERT_NE(gravity, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::uint8_t wire[4];
    std::memcpy(wire, &c.value, 4);  // the little-endian host's bytes are the wire's
    BitStream bs(wire, 32);
    Event ev;
    ASSERT_TRUE(gravity(bs, ev));
    EXPECT_EQ(ev.Int("gravity", -5), c.want);
  }
}

}  // namespace
