// Accepted connections that have not joined yet. Each holds a player slot
// from the kit's accept on, so one that never sends a join request (or whose
// request was refused and that stays) is closed at a deadline, and one address
// may keep only a few that have waited long; a real client asks to join within
// a round trip, so a crowd behind one address never meets either.
#pragma once

#include <cstdint>

#include "game/types.h"

inline constexpr std::int64_t kJoinDeadlineMs = 10000;  // from the accept: time to spare on the slowest link
inline constexpr std::int64_t kJoinLingerMs = 2000;     // many round trips: a client still silent is not about to join
inline constexpr int kJoinLingerersPerAddress = 16;     // what the kit's handshake pool lets one address hold
inline constexpr std::int64_t kJoinCheckEveryMs = 100;  // deadlines of seconds need no finer grain

class JoinGate {
 public:
  // The kit accepted a connection on this index (message 18).
  void Accepted(int index, std::uint32_t address, std::int64_t nowMs);
  // It joined, or closed (20, 21): it no longer waits.
  void Forget(int index);
  bool Waiting(int index) const { return index >= 0 && index < kMaxPlayers && entries_[index].waiting; }
  bool AnyWaiting() const { return waiting_ > 0; }

  // The indexes to close now, at most every kJoinCheckEveryMs: past the
  // deadline, or the longest-waiting beyond an address's bound. They are
  // forgotten; the caller closes them.
  int Due(std::int64_t nowMs, std::uint8_t (&out)[kMaxPlayers]);

 private:
  struct Entry {
    bool waiting = false;
    std::uint32_t address = 0;
    std::int64_t since = 0;
  };
  Entry entries_[kMaxPlayers] = {};
  int waiting_ = 0;
  std::int64_t nextCheckMs_ = 0;
};
