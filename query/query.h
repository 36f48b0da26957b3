// The query protocol and the remote console: datagrams on the game port that
// begin with "VURK", answered on the network kit's update thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

// What the query answers, so that it cannot be made to amplify traffic: per source
// address a token bucket counted in small replies ('i', 'p' cost 1; the large 'c',
// 'd' and 'r' cost kLargeCost), and for the whole server a bound on the bytes a second
// of large replies. A refused request gets no reply. The remote console is not
// counted here: it has its own guard.
class QueryLimits {
 public:
  static constexpr double kSourceBurst = 1000;  // small replies
  static constexpr double kSourceRate = 500;    // small replies a second
  static constexpr double kLargeCost = 10;      // so 100 large at once, then 50 a second
  static constexpr double kLargeBytesBurst = 1000000;
  static constexpr double kLargeBytesRate = 1000000;  // bytes a second, server-wide
  // Sources share a bucket when their addresses meet in this table (under a secret hash).
  static constexpr std::size_t kSlots = 65536;

  QueryLimits();  // a random secret for the table
  explicit QueryLimits(std::uint64_t key);
  bool AllowSmall(std::uint32_t address, std::uint32_t now);
  // The large reply, once sent, is paid for with ChargeLarge.
  bool AllowLarge(std::uint32_t address, std::uint32_t now);
  void ChargeLarge(std::size_t bytes);

 private:
  struct Bucket {
    float tokens;
    std::uint32_t last;
  };
  Bucket& SourceBucket(std::uint32_t address, std::uint32_t now);
  std::uint64_t key_;
  std::unique_ptr<Bucket[]> sources_;
  double largeBytes_ = kLargeBytesBurst;
  std::uint32_t largeLast_ = 0;
  bool largeStarted_ = false;
};

// Test hook: the clock the remote console's guard and the query limits read (nullptr
// restores the process clock), a fresh guard, and fresh limits.
void SetRemoteConsoleClock(std::uint32_t (*now)());
void ResetRemoteConsoleGuard();
void ResetQueryLimits();
