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

std::uint64_t RandomWord() {
  std::random_device rd;
  return (std::uint64_t(rd()) << 32) | rd();
}

}  // namespace

CookieJar::CookieJar() : CookieJar(RandomWord(), RandomWord()) {}

CookieJar::CookieJar(std::uint64_t k0, std::uint64_t k1) : k0_(k0), k1_(k1), answered_(kAnswered) {
  holders_.Reset(kAnswered, kAnswered, kAnsweredPerAddress);
  free_.reserve(kAnswered);
  for (std::size_t i = kAnswered; i-- > 0;) free_.push_back(i);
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
  // An answer is kept for one epoch, so the cookie it gives again is still good.
  while (oldest_ != kNone && answered_[oldest_].atMs + kEpochMs <= nowMs) {
    free_.push_back(oldest_);
    Forget(oldest_);
  }
  // Keyed, so that a sender cannot pick whom it shares a count with, nor crowd the lookup.
  const std::uint64_t holder = SipHash(k1_, k0_, address, 0);
  const std::size_t known = holders_.FindOf(holder, [&](std::size_t i) {
    const Answered& a = answered_[i];
    return a.port == port && a.connectId == connectId && a.address == address;
  });
  if (known != kNone) return ForEpoch(address, port, answered_[known].epoch);
  const std::uint64_t epoch = nowMs / kEpochMs;
  if (const std::size_t i = PlaceFor(holder); i != kNone) {
    holders_.Add(i, holder);
    answered_[i] = Answered{address, port, connectId, epoch, nowMs, newest_, kNone};
    if (newest_ != kNone) answered_[newest_].newer = i;
    else oldest_ = i;
    newest_ = i;
  }
  return ForEpoch(address, port, epoch);
}

// A free place, else the one the fair share lets this address take; kNone when every place
// is held, one each, by other addresses.
std::size_t CookieJar::PlaceFor(std::uint64_t holder) {
  std::size_t i = kNone;
  if (!holders_.AtAddressBound(holder)) {
    if (!free_.empty()) {
      i = free_.back();
      free_.pop_back();
      return i;
    }
    i = holders_.Victim(holder);
  }
  if (i == kNone) i = holders_.FindOf(holder, [](std::size_t) { return true; });  // its own oldest
  if (i != kNone) Forget(i);
  return i;
}

void CookieJar::Forget(std::size_t i) {
  Answered& a = answered_[i];
  if (a.older != kNone) answered_[a.older].newer = a.newer;
  else oldest_ = a.newer;
  if (a.newer != kNone) answered_[a.newer].older = a.older;
  else newest_ = a.older;
  a = Answered{};
  holders_.Remove(i);
}

}  // namespace netkit
