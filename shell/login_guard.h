// Password guessing, counted per IPv4 address. The join password and the in-game
// RCON login share one count, so that neither lends its allowance to the other:
// both come over a kit connection, whose cookie handshake proves the source. The
// remote console is plain UDP, so its source can be forged: its failures have a
// count of their own, which never refuses a join or an in-game login.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

// An address with kFailures failures within kWindowMs is blocked for kBlockMs
// from the failure that started it: its attempts are refused without being
// compared. A success forgets nothing, or a known join password would clear
// the way for more RCON guesses. Addresses as received (network byte order);
// times are milliseconds of a wrapping 32-bit clock. Safe from any thread.
class LoginGuard {
 public:
  static constexpr unsigned kFailures = 5;
  static constexpr std::uint32_t kWindowMs = 60000;
  static constexpr std::uint32_t kBlockMs = 60000;
  // Forged source addresses must not grow the table without end.
  static constexpr std::size_t kMaxTracked = 65536;
  // Entries dropped at once when the table is full.
  static constexpr std::size_t kEvictBatch = kMaxTracked / 16;

  bool IsBlocked(std::uint32_t address, std::uint32_t now);
  // True when this failure starts a block.
  bool RecordFailure(std::uint32_t address, std::uint32_t now);
  std::size_t Tracked() const;
  void Clear();

 private:
  struct Entry {
    std::uint32_t failures[kFailures];  // ring of the latest failure times
    unsigned count;                     // failures in the ring, up to kFailures
    unsigned next;                      // ring slot the next failure takes
    bool blocked;
    std::uint32_t blockedSince;
    std::uint32_t lastSeen;
  };
  Entry& Make(std::uint32_t address, std::uint32_t now);

  mutable std::mutex mutex_;
  std::unordered_map<std::uint32_t, Entry> entries_;
};

// The process-wide guard of the kit's logins, on the guard clock. True while the
// address is blocked: the caller refuses its attempt as if the password were
// wrong, without comparing.
bool IsLoginBlocked(std::uint32_t address);
// A password compared and found wrong; the failure that starts a block logs it.
void RecordFailedLogin(std::uint32_t address);

// The remote console's guard. True while either guard blocks the address: its
// attempt is dropped without comparing.
bool IsRemoteConsoleBlocked(std::uint32_t address);
// Counts in the remote console's guard only.
void RecordFailedRemoteConsole(std::uint32_t address);

// The clock the guards read: this one, the query limits and the remote console's
// bound. Test hooks: another clock (nullptr restores TickCountMs), fresh guards.
std::uint32_t GuardClockMs();
void SetGuardClock(std::uint32_t (*now)());
void ResetLoginGuard();
void ResetRemoteConsoleGuard();
