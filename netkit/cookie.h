// Connect cookies: a value the server derives from a secret, the source address and
// port and a coarse clock, so that it can check one it handed out without keeping
// anything for it. A cookie is good for the epoch it was made in and the next one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace netkit {

class CookieJar {
 public:
  static constexpr std::uint64_t kEpochMs = 10000;

  CookieJar();  // a fresh random secret
  CookieJar(std::uint64_t k0, std::uint64_t k1) : k0_(k0), k1_(k1) {}

  bool Valid(std::uint32_t cookie, std::uint32_t address, std::uint16_t port, std::uint64_t nowMs) const;
  // The cookie for a connect: it always has the top bit set, so that it never reads as a
  // disconnect code or as the kit's connect request. A client's ENet resends its connect
  // when the answer is slow to come (after 500 ms); a resend of one answered moments ago
  // (same address, port and connect id) gets the same cookie, across the turn of an epoch
  // too, so that the client can tell the late answer from a new one. The memory is a
  // small table that a flood may overwrite: then the answer is simply the current cookie.
  std::uint32_t Answer(std::uint32_t address, std::uint16_t port, std::uint32_t connectId, std::uint64_t nowMs);

 private:
  struct Answered {
    std::uint64_t key = ~std::uint64_t{0};  // address and port
    std::uint32_t connectId = 0;
    std::uint64_t epoch = 0;
  };
  static constexpr std::size_t kAnswered = 4096;

  std::uint32_t ForEpoch(std::uint32_t address, std::uint16_t port, std::uint64_t epoch) const;
  std::uint64_t k0_, k1_;
  std::unique_ptr<Answered[]> answered_{new Answered[kAnswered]};
};

}  // namespace netkit
