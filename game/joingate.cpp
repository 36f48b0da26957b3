/*
 * Tracks which player indexes are connected but not yet joined, and picks those to close. Accepted
 * starts an index's clock, Forget stops it, and Due collects the overdue ones. waiting_ always
 * equals the number of set flags, which lets Due return early.
 */
#include "game/joingate.h"

#include <algorithm>

void JoinGate::Accepted(int index, std::uint32_t address, std::int64_t nowMs) {
  if (index < 0 || index >= kMaxPlayers) return;
  Entry& e = entries_[index];
  // A second accept on a waiting index restarts its clock without counting it twice.
  if (!e.waiting) ++waiting_;
  e = {true, address, nowMs};
}

void JoinGate::Forget(int index) {
  if (!Waiting(index)) return;
  entries_[index].waiting = false;
  --waiting_;
}

int JoinGate::Due(std::int64_t nowMs, std::uint8_t (&out)[kMaxPlayers]) {
  if (waiting_ == 0 || nowMs < nextCheckMs_) return 0;
  nextCheckMs_ = nowMs + kJoinCheckEveryMs;
  int n = 0;
  std::uint8_t lingering[kMaxPlayers];
  int lingerers = 0;
  for (int i = 0; i < kMaxPlayers; ++i) {
    const Entry& e = entries_[i];
    if (!e.waiting) continue;
    const std::int64_t waited = nowMs - e.since;
    if (waited >= kJoinDeadlineMs) {
      out[n++] = static_cast<std::uint8_t>(i);
    } else if (waited > kJoinLingerMs) {
      lingering[lingerers++] = static_cast<std::uint8_t>(i);
    }
  }
  // No address can be over its bound while all of them together are not.
  if (lingerers > kJoinLingerersPerAddress) {
    std::sort(lingering, lingering + lingerers, [this](std::uint8_t a, std::uint8_t b) {
      const Entry& x = entries_[a];
      const Entry& y = entries_[b];
      if (x.address != y.address) return x.address < y.address;
      return x.since != y.since ? x.since < y.since : a < b;
    });
    for (int run = 0; run < lingerers;) {
      int end = run;
      while (end < lingerers && entries_[lingering[end]].address == entries_[lingering[run]].address) ++end;
      // The longest-waiting go first.
      for (int i = run; i < end - kJoinLingerersPerAddress; ++i) out[n++] = lingering[i];
      run = end;
    }
  }
  for (int i = 0; i < n; ++i) Forget(out[i]);
  return n;
}
