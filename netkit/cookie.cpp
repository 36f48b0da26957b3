#include "netkit/cookie.h"

#include <random>

#include "netkit/wire.h"

namespace netkit {

namespace {

constexpr std::uint64_t Rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-2-4 of two 64-bit words: a keyed function whose outputs tell a sender
// nothing about the cookies of other addresses.
std::uint64_t SipHash(std::uint64_t k0, std::uint64_t k1, std::uint64_t m0, std::uint64_t m1) {
  std::uint64_t v0 = 0x736f6d6570736575ull ^ k0, v1 = 0x646f72616e646f6dull ^ k1;
  std::uint64_t v2 = 0x6c7967656e657261ull ^ k0, v3 = 0x7465646279746573ull ^ k1;
  auto round = [&] {
    v0 += v1; v1 = Rotl(v1, 13); v1 ^= v0; v0 = Rotl(v0, 32);
    v2 += v3; v3 = Rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = Rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = Rotl(v1, 17); v1 ^= v2; v2 = Rotl(v2, 32);
  };
  for (std::uint64_t m : {m0, m1, std::uint64_t{16} << 56}) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
  v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace

CookieJar::CookieJar() {
  std::random_device rd;
  k0_ = (std::uint64_t(rd()) << 32) | rd();
  k1_ = (std::uint64_t(rd()) << 32) | rd();
}

std::uint32_t CookieJar::ForEpoch(std::uint32_t address, std::uint16_t port, std::uint64_t epoch) const {
  const std::uint64_t h = SipHash(k0_, k1_, std::uint64_t(address) << 16 | port, epoch);
  return static_cast<std::uint32_t>(h) | wire::kCookieBit;
}

bool CookieJar::Valid(std::uint32_t cookie, std::uint32_t address, std::uint16_t port, std::uint64_t nowMs) const {
  const std::uint64_t epoch = nowMs / kEpochMs;
  return cookie == ForEpoch(address, port, epoch) || (epoch > 0 && cookie == ForEpoch(address, port, epoch - 1));
}

std::uint32_t CookieJar::Answer(std::uint32_t address, std::uint16_t port, std::uint32_t connectId,
                                std::uint64_t nowMs) {
  const std::uint64_t epoch = nowMs / kEpochMs;
  const std::uint64_t key = std::uint64_t(address) << 16 | port;
  // Keyed like the cookie, so that a sender cannot aim at another's entry.
  Answered& a = answered_[SipHash(k1_, k0_, key, connectId) % kAnswered];
  if (a.key != key || a.connectId != connectId || a.epoch + 1 < epoch) a = Answered{key, connectId, epoch};
  return ForEpoch(address, port, a.epoch);
}

}  // namespace netkit
