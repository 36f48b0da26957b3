// Connect cookies: a value the server derives from a secret, the source address and
// port and a coarse clock, so that it can check one it handed out without keeping
// anything for it. A cookie is good for the epoch it was made in and the next one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "netkit/handshake_pool.h"

namespace netkit {

class CookieJar {
 public:
  static constexpr std::uint64_t kEpochMs = 10000;
  // The memory of answers: places, and how many one address may hold.
  static constexpr unsigned kAnswered = 4096;
  static constexpr unsigned kAnsweredPerAddress = 32;

  CookieJar();  // a fresh random secret
  CookieJar(std::uint64_t k0, std::uint64_t k1);

  bool Valid(std::uint32_t cookie, std::uint32_t address, std::uint16_t port, std::uint64_t nowMs) const;
  // The cookie for a connect: it always has the top bit set, so that it never reads as a
  // disconnect code or as the kit's connect request. A client's ENet resends its connect
  // when the answer is slow to come (after 500 ms); a resend (same address, port and
  // connect id) within an epoch of the first answer gets the same cookie, across the turn
  // of an epoch too, so that the client can tell the late answer from a new one.
  //
  // The answers are remembered in kAnswered places shared out by address as the handshake
  // pool is: an address that would hold k may only take the place of the oldest answer of
  // an address that holds more than k, else it gives up its own oldest. So the latest
  // answer to an address is never forgotten for another's, however fast they ask, and it
  // is always remembered unless every place is held, one each, by other addresses; a flood
  // from fewer addresses than there are places cannot keep a newcomer out.
  std::uint32_t Answer(std::uint32_t address, std::uint16_t port, std::uint32_t connectId, std::uint64_t nowMs);
  std::size_t Remembered() const { return holders_.Size(); }  // answers held now

 private:
  static constexpr std::size_t kNone = server::HandshakePool::kNone;
  struct Answered {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    std::uint32_t connectId = 0;
    std::uint64_t epoch = 0;  // the cookie's
    std::uint64_t atMs = 0;
    std::size_t older = kNone, newer = kNone;  // every answer held, by age
  };

  std::uint32_t ForEpoch(std::uint32_t address, std::uint16_t port, std::uint64_t epoch) const;
  std::size_t PlaceFor(std::uint64_t holder);
  void Forget(std::size_t i);

  std::uint64_t k0_, k1_;
  std::vector<Answered> answered_;
  server::HandshakePool holders_;  // by a keyed hash of the address
  std::vector<std::size_t> free_;
  std::size_t oldest_ = kNone, newest_ = kNone;
};

}  // namespace netkit
