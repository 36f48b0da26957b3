// Connect cookies: a value the server derives from a secret, the source address and
// port and a coarse clock, so that it can check one it handed out without keeping
// anything for it. A cookie is good for the epoch it was made in and the next one.
#pragma once

#include <cstdint>

namespace netkit {

class CookieJar {
 public:
  static constexpr std::uint64_t kEpochMs = 10000;

  CookieJar();  // a fresh random secret
  CookieJar(std::uint64_t k0, std::uint64_t k1) : k0_(k0), k1_(k1) {}

  // Always has the top bit set, so that it never reads as a disconnect code or as
  // the kit's connect request.
  std::uint32_t Make(std::uint32_t address, std::uint16_t port, std::uint64_t nowMs) const;
  bool Valid(std::uint32_t cookie, std::uint32_t address, std::uint16_t port, std::uint64_t nowMs) const;

 private:
  std::uint32_t ForEpoch(std::uint32_t address, std::uint16_t port, std::uint64_t epoch) const;
  std::uint64_t k0_, k1_;
};

}  // namespace netkit
