// The query protocol and the remote console: datagrams on the game port that
// begin with "VURK", answered on the network kit's update thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

inline constexpr std::size_t kQueryHeaderBytes = 11;

enum QueryOpcode : std::uint8_t {
  QUERY_OP_INFO = 'i',
  QUERY_OP_RULES = 'r',
  QUERY_OP_CLIENTS = 'c',
  QUERY_OP_PLAYERS = 'd',
  QUERY_OP_PING = 'p',
  QUERY_OP_RCON = 'x',
};

// The kit's datagram hook. `address` as received (network byte order), `port`
// in host order. 0: not a query, the kit handles it; 1: consumed.
int HandleQueryDatagram(std::uint32_t address, std::uint16_t port, const std::uint8_t* data, int length,
                        int socket);

// Fills the shell's remote-console table, so that log lines written while a
// remote-console command runs go back to its sender. Call once at start-up.
void InstallRemoteConsole();
void RemoveRemoteConsole();

// One reply datagram carrying the text, while a remote-console command or its
// refusal is being answered; otherwise nothing.
void SendRemoteConsoleReply(const char* text);

// Password guessing on the remote console: an address with kFailures bad
// passwords within kWindowMs is ignored for kBlockMs. Times are milliseconds
// of a wrapping 32-bit clock.
class RemoteConsoleGuard {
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
  void RecordSuccess(std::uint32_t address);
  std::size_t Tracked() const { return entries_.size(); }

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

  std::unordered_map<std::uint32_t, Entry> entries_;
};

// Test hook: the clock the remote console's guard reads (nullptr restores the
// process clock), and a fresh guard.
void SetRemoteConsoleClock(std::uint32_t (*now)());
void ResetRemoteConsoleGuard();
