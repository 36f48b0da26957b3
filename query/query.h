// The query protocol and the remote console: datagrams on the game port that
// begin with "VURK", answered on the network kit's update thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "shell/links.h"

inline constexpr std::size_t kQueryHeaderBytes = kRemoteReplyHeaderBytes;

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

// Failed remote-console passwords for the whole server: forged source addresses
// each stay under the remote console's per-address guard (shell/login_guard.h),
// so together they are held to this. A token bucket: a compare needs a token and
// a failure spends one; an attempt that finds none is dropped without compare,
// reply or log line, and the dropped ones are counted for one line a second.
// Times are milliseconds of a wrapping 32-bit clock.
class RemoteConsoleBound {
 public:
  static constexpr double kBurst = 20;  // failures at once: far more than an administrator's typos
  // Failures a second: all that guessers from any number of addresses get together,
  // and a log line each (about 1 KB/s of log at most).
  static constexpr double kRate = 20;
  static constexpr std::uint32_t kReportMs = 1000;  // dropped attempts are summed up once a second

  // True when a password may be compared now; otherwise the attempt is dropped.
  bool Allow(std::uint32_t now);
  void Failed();  // a compared password was wrong
  // Attempts dropped in the second that began with the first of them, once that
  // second is over (the count starts again); 0 otherwise.
  std::uint32_t TakeDropped(std::uint32_t now);

 private:
  double tokens_ = kBurst;
  std::uint32_t last_ = 0;
  bool started_ = false;
  std::uint32_t dropped_ = 0;
  std::uint32_t droppedSince_ = 0;
};

// Logs how many remote-console attempts the bound dropped, once their second is
// over; the main loop calls it every pass.
void ReportRemoteConsoleDrops();

// What the query answers, so that it cannot be made to amplify traffic: per source
// address a token bucket counted in small replies ('i', 'p' cost 1; the large 'c',
// 'd' and 'r' cost kLargeCost), and for the whole server a bound on the bytes a second
// of large replies. A refused request gets no reply. The remote console is not
// counted here: it has its own guard and bound.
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

// Test hooks: fresh limits and a fresh bound; both read the guard clock
// (SetGuardClock in shell/login_guard.h).
void ResetQueryLimits();
void ResetRemoteConsoleBound();
