/*
 * Answers query datagrams: it tells them from game traffic, checks them against rate limits, and
 * sends server info, rules, player lists, ping echoes or remote-console output.
 * HandleQueryDatagram is the entry point and dispatches on one opcode byte; information replies
 * are built in a Reply, while console output goes out line by line through SendRemoteConsoleReply.
 * Server state is read under the server lock, and three further mutexes guard the remote-console
 * target, the query limits and the bound on failed passwords. For the large replies the order
 * matters: AllowLarge first, then the send, then ChargeLarge with the bytes built. The
 * remote-console target is valid only while RemoteConsole runs, so a later answer needs a copy
 * taken by CaptureReplyLink.
 */
#include "query/query.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "shell/console.h"
#include "shell/links.h"
#include "shell/log.h"
#include "shell/login_guard.h"
#include "shell/process.h"
#include "shell/text.h"

namespace {

// Keeps a name's length within the single length byte that SendPlayerList writes.
constexpr std::size_t kMaxNameBytes = 24;
constexpr std::size_t kMaxReplyText = 511;

// A reply under construction. It starts with the request's own header bytes, so the caller must
// have at least kQueryHeaderBytes readable at `header`; the fields are then appended in wire
// order, numbers low byte first.
class Reply {
 public:
  explicit Reply(const std::uint8_t* header) : bytes_(header, header + kQueryHeaderBytes) {}
  void Put8(std::uint8_t v) { bytes_.push_back(v); }
  void Put16(std::uint16_t v) {
    Put8(static_cast<std::uint8_t>(v));
    Put8(static_cast<std::uint8_t>(v >> 8));
  }
  void Put32(std::uint32_t v) {
    // Low byte first: 0x01020304 goes out as 04 03 02 01. Signed values are cast by the caller, so
    // a score of -1 becomes FF FF FF FF.
    for (int shift = 0; shift < 32; shift += 8) Put8(static_cast<std::uint8_t>(v >> shift));
  }
  // `count` must not exceed text.size(), as the end iterator is computed from it unchecked.
  void PutBytes(const std::string& text, std::size_t count) {
    bytes_.insert(bytes_.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(count));
  }
  // Returns the size built, whatever sendto reports; for player lists this is the number charged
  // to the server-wide byte bound.
  std::size_t Send(int socket, const sockaddr_in& to) const {
    sendto(socket, bytes_.data(), bytes_.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return bytes_.size();
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Low byte first: 2C 01 reads as 300. The caller must have checked that both bytes lie inside the
// datagram.
std::uint16_t Read16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// Bytes up to the first zero, as a text.
std::string TextOf(const std::uint8_t* p, std::size_t n) {
  const auto* begin = reinterpret_cast<const char*>(p);
  return std::string(begin, strnlen(begin, n));
}

// Every reading of server state holds the server lock; a waiting pass of the
// main loop goes first.
std::unique_lock<std::recursive_mutex> LockForReply() {
  LetServerPassFirst();
  return std::unique_lock<std::recursive_mutex>(ServerMutex());
}

std::string StringSetting(Console* console, const char* name) {
  return console ? console->GetStringVariable(name) : std::string();
}

// A null link or an unset function counts as not connected. NameOf and ScoreOf rely on this: they
// use `core` unchecked and may be called only after this returned true.
bool Connected(const CoreLink* core, int id) {
  return core && core->IsPlayerConnected && core->IsPlayerConnected(static_cast<std::uint8_t>(id));
}

std::string NameOf(const CoreLink* core, int id) {
  std::string name = core->GetPlayerName ? core->GetPlayerName(static_cast<std::uint8_t>(id)) : std::string();
  if (name.size() > kMaxNameBytes) name.resize(kMaxNameBytes);
  return name;
}

std::int32_t ScoreOf(const CoreLink* core, int id) {
  return core->GetPlayerScore ? core->GetPlayerScore(static_cast<std::uint8_t>(id)) : 0;
}

std::size_t SendInfo(const std::uint8_t* header, int socket, const sockaddr_in& to) {
  unsigned players = 0;
  bool password = false;
  {
    const auto lock = LockForReply();
    const CoreLink* core = GetCoreLink();
    // Adds 1 for each connected id, since the bool converts to 0 or 1.
    for (int id = 0; id < kMaxPlayers; ++id) players += Connected(core, id);
    password = core && core->HasServerPassword && core->HasServerPassword();
  }
  // The console guards its own values; the send needs no lock either.
  Console* console = GetConsole();
  std::string host = StringSetting(console, "hostname");
  std::string mode = StringSetting(console, "gamemodetext");
  std::string map = StringSetting(console, "mapname");
  // The cuts bound the reply: 1 + 2 + 2 bytes of numbers, three 4-byte lengths and at most 50 + 30
  // + 30 bytes of text make 127 bytes after the header.
  host.resize(std::min<std::size_t>(host.size(), 50));
  mode.resize(std::min<std::size_t>(mode.size(), 30));
  map.resize(std::min<std::size_t>(map.size(), 30));

  Reply reply(header);
  reply.Put8(password ? 1 : 0);
  reply.Put16(static_cast<std::uint16_t>(players));
  reply.Put16(static_cast<std::uint16_t>(console ? console->GetIntVariable("maxplayers") : 0));
  for (const std::string* text : {&host, &mode, &map}) {
    // The length is that of the cut text, so it always matches the bytes that follow.
    reply.Put32(static_cast<std::uint32_t>(text->size()));
    reply.PutBytes(*text, text->size());
  }
  return reply.Send(socket, to);
}

// 'c' and 'd' share the walk. The entries are taken under the server lock,
// from one view of the pool; the reply is built and sent after it.
std::size_t SendPlayerList(const std::uint8_t* header, int socket, const sockaddr_in& to, bool detailed) {
  // Holds copies, so that nothing of the pool is touched once the lock is released.
  struct Entry {
    std::uint8_t id;
    std::string name;
    std::int32_t score;
    std::int32_t ping;
  };
  std::vector<Entry> entries;
  {
    const auto lock = LockForReply();
    const CoreLink* core = GetCoreLink();
    for (int id = 0; id < kMaxPlayers; ++id) {
      if (!Connected(core, id)) continue;
      // -1 stands for a ping that was not asked for or cannot be had; only the detailed list sends
      // the field.
      const int ping = detailed && core->GetPlayerPing ? core->GetPlayerPing(static_cast<std::uint8_t>(id)) : -1;
      entries.push_back({static_cast<std::uint8_t>(id), NameOf(core, id), ScoreOf(core, id), ping});
    }
  }
  Reply reply(header);
  // The count comes from the collected entries, not from a second walk, so it agrees with what
  // follows even if players join or leave meanwhile.
  reply.Put16(static_cast<std::uint16_t>(entries.size()));
  for (const Entry& e : entries) {
    // Per player, 'c' takes 1 + name + 4 bytes and 'd' adds an id byte and a 4-byte ping: with a
    // 24-byte name that is 29 against 34.
    if (detailed) reply.Put8(e.id);
    reply.Put8(static_cast<std::uint8_t>(e.name.size()));
    reply.PutBytes(e.name, e.name.size());
    reply.Put32(static_cast<std::uint32_t>(e.score));
    if (detailed) reply.Put32(static_cast<std::uint32_t>(e.ping));
  }
  return reply.Send(socket, to);
}

// What the log echo needs while a remote-console request is answered. Other
// threads' log lines read it too, so it changes only under its mutex.
struct RemoteConsoleState {
  std::mutex mutex;
  int socket = -1;
  std::uint8_t request[kQueryHeaderBytes] = {};
  std::size_t headerLength = 0;
  // Atomic because IsReplyingLink reads it without taking the mutex.
  std::atomic<bool> replying{false};
  sockaddr_in requester{};
};
RemoteConsoleState gRcon;

// Held for the check and for the charge, but not while the reply is built and sent between them.
std::mutex gLimitsMutex;
QueryLimits gLimits;
// Taken by the update thread and by the main loop's report.
std::mutex gBoundMutex;
RemoteConsoleBound gBound;

// Opens the echo for its lifetime. Scopes must not nest: the inner one's end would clear the flag
// for the outer one too.
class ReplyScope {
 public:
  ReplyScope() { gRcon.replying.store(true); }
  ~ReplyScope() { gRcon.replying.store(false); }
};

// Runs under the server lock taken by HandleQueryDatagram. It stores the reply target, checks the
// password and then executes the command; output reaches the requester through
// SendRemoteConsoleReply while a ReplyScope is open.
void RemoteConsole(std::uint32_t address, const std::uint8_t* data, std::size_t length, int socket,
                   const sockaddr_in& to) {
  // Checked before the password is even looked at: a blocked address learns
  // nothing and costs no log line.
  if (IsRemoteConsoleBlocked(address)) return;
  {
    std::lock_guard<std::mutex> lock(gRcon.mutex);
    gRcon.socket = socket;
    std::memcpy(gRcon.request, data, kQueryHeaderBytes);
    gRcon.headerLength = kQueryHeaderBytes;
    gRcon.requester = to;
  }
  // Clears the target on every return below. In the command path `replying` is declared later and
  // so destroyed first: the echo closes before the target goes.
  struct Reset {
    ~Reset() {
      std::lock_guard<std::mutex> lock(gRcon.mutex);
      gRcon.headerLength = 0;
      gRcon.socket = -1;
    }
  } reset;

  // The password length sits at bytes 11 and 12 and the password starts at 13. The command length
  // follows the password, then the command: with a 6-byte password they start at 19 and 21.
  if (length < 13) return;
  const std::size_t passwordLength = Read16(data + 11);
  if (length < 13 + passwordLength) return;
  {
    // Requests are handled one at a time (the server lock), so no other
    // attempt comes between this look and the failure that spends the token.
    std::lock_guard<std::mutex> lock(gBoundMutex);
    // Allow only looks for a token. A correct password therefore costs nothing, and Failed spends
    // the token after a wrong one.
    if (!gBound.Allow(GuardClockMs())) return;
  }
  const std::string password = TextOf(data + 13, passwordLength);
  Console* console = GetConsole();
  const std::string expected = StringSetting(console, "rcon_password");
  // An unset password opens nothing.
  if (expected.empty() || password != expected) {
    {
      std::lock_guard<std::mutex> lock(gBoundMutex);
      gBound.Failed();
    }
    char from[INET_ADDRSTRLEN] = "";
    in_addr in{};
    in.s_addr = address;
    inet_ntop(AF_INET, &in, from, sizeof from);
    // Logged before the ReplyScope opens, so this line is not echoed to the requester, who gets
    // only the refusal below.
    LogMessage("BAD RCON ATTEMPT BY: %s", from);
    {
      ReplyScope replying;
      SendRemoteConsoleReply("Invalid RCON password.");
    }
    // Its own count: a forged source must not lock that address out of the game.
    RecordFailedRemoteConsole(address);
    return;
  }
  // Tested only after the password, so a wrong password counts as a failure even when the command
  // part is missing or cut short.
  if (length < 15 + passwordLength) return;
  const std::size_t commandLength = Read16(data + 13 + passwordLength);
  if (length < 15 + passwordLength + commandLength) return;
  std::string command = TextOf(data + 15 + passwordLength, commandLength);
  // Control characters would reach the log through whatever the line logs
  // (`echo`, the unknown-command line) and could forge lines there.
  BlankControlCharacters(command.data());
  if (!console) return;
  ReplyScope replying;
  console->Execute(command.c_str());
}

// Sends the header, a 16-bit length and the text, with no terminating zero. Text beyond 511 bytes
// is cut; a length of 300 goes out as 2C 01.
void SendReplyDatagram(int socket, const std::uint8_t* header, const sockaddr_in& to, const char* text) {
  const std::size_t n = strnlen(text, kMaxReplyText);
  std::vector<std::uint8_t> datagram(header, header + kQueryHeaderBytes);
  datagram.push_back(static_cast<std::uint8_t>(n));
  datagram.push_back(static_cast<std::uint8_t>(n >> 8));
  datagram.insert(datagram.end(), text, text + n);
  sendto(socket, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

bool IsReplyingLink() { return gRcon.replying.load(); }
void SendReplyLink(const char* line) { SendRemoteConsoleReply(line); }

// Copies the current target so that a line can still be sent after the request has ended;
// SendReplyToLink works from the copy alone and never consults gRcon. Returns false, leaving `to`
// untouched, when no request is being answered.
bool CaptureReplyLink(RemoteReplyTo* to) {
  std::lock_guard<std::mutex> lock(gRcon.mutex);
  if (!gRcon.replying.load() || gRcon.headerLength == 0 || gRcon.socket < 0) return false;
  to->socket = gRcon.socket;
  std::memcpy(to->header, gRcon.request, kQueryHeaderBytes);
  to->address = gRcon.requester.sin_addr.s_addr;
  // The port is kept in host order here and turned back in SendReplyToLink, while the address
  // stays in network order throughout.
  to->port = ntohs(gRcon.requester.sin_port);
  return true;
}

void SendReplyToLink(const RemoteReplyTo& to, const char* line) {
  if (!line || to.socket < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(to.port);
  address.sin_addr.s_addr = to.address;
  SendReplyDatagram(to.socket, to.header, address, line);
}

const RemoteConsoleLink kRemoteConsoleLink{IsReplyingLink, SendReplyLink, CaptureReplyLink, SendReplyToLink};

}  // namespace

int HandleQueryDatagram(std::uint32_t address, std::uint16_t port, const std::uint8_t* data, int length,
                        int socket) {
  if (!data || length <= 4 || std::memcmp(data, "VURK", 4) != 0) return 0;
  // It carries the mark but ends before the opcode at byte 10, so it is consumed without an
  // answer.
  if (length <= 10) return 1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = address;
  const auto size = static_cast<std::size_t>(length);
  const std::uint8_t opcode = data[10];
  const bool large = opcode == QUERY_OP_RULES || opcode == QUERY_OP_CLIENTS || opcode == QUERY_OP_PLAYERS;
  // A ping of any size but 15 is neither charged nor answered; the case below tests the same size.
  const bool small = opcode == QUERY_OP_INFO || (opcode == QUERY_OP_PING && size == 15);
  if (large || small) {
    const std::uint32_t now = GuardClockMs();
    std::lock_guard<std::mutex> lock(gLimitsMutex);
    // A refused request still counts as consumed, so it is not handed on to the kit.
    if (!(large ? gLimits.AllowLarge(address, now) : gLimits.AllowSmall(address, now))) return 1;
  }
  std::size_t sent = 0;

  switch (opcode) {
    case QUERY_OP_INFO:
      SendInfo(data, socket, to);
      break;
    case QUERY_OP_RULES: {
      const auto lock = LockForReply();
      if (Console* console = GetConsole()) sent = console->SendRules(socket, data, kQueryHeaderBytes, to);
      break;
    }
    case QUERY_OP_CLIENTS:
    case QUERY_OP_PLAYERS:
      sent = SendPlayerList(data, socket, to, opcode == QUERY_OP_PLAYERS);
      break;
    case QUERY_OP_PING:
      // The answer to a ping is the request itself, byte for byte, so it can never be larger than
      // what was received.
      if (size == 15) sendto(socket, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      break;
    case QUERY_OP_RCON: {
      const auto lock = LockForReply();
      RemoteConsole(address, data, size, socket, to);
      break;
    }
    default:
      break;
  }
  if (large) {
    std::lock_guard<std::mutex> lock(gLimitsMutex);
    // With no console `sent` stays 0 and no bytes are charged, though the source has already paid
    // its kLargeCost tokens.
    gLimits.ChargeLarge(sent);
  }
  return 1;
}

// Holds the mutex through the send so that the target cannot be cleared halfway. The mutex is not
// recursive, so no caller may already hold it; RemoteConsole releases it before it replies or
// executes anything.
void SendRemoteConsoleReply(const char* text) {
  if (!text) return;
  std::lock_guard<std::mutex> lock(gRcon.mutex);
  if (!gRcon.replying.load() || gRcon.headerLength == 0 || gRcon.socket < 0) return;
  SendReplyDatagram(gRcon.socket, gRcon.request, gRcon.requester, text);
}

// Hands over the address of a constant with static lifetime, so the pointer stays valid until it
// is replaced.
void InstallRemoteConsole() { SetRemoteConsoleLink(&kRemoteConsoleLink); }
void RemoveRemoteConsole() { SetRemoteConsoleLink(nullptr); }

void ReportRemoteConsoleDrops() {
  std::uint32_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(gBoundMutex);
    // The clock is read under the lock, as in RemoteConsole, so the times the bound sees from the
    // two threads do not run backwards. An earlier `now` would wrap to a huge elapsed time.
    dropped = gBound.TakeDropped(GuardClockMs());
  }
  // Logged outside the lock: the line may go to a remote-console requester.
  if (dropped) LogMessage("RCON: %u attempts dropped in the last second: too many bad passwords.", dropped);
}

void ResetRemoteConsoleBound() {
  std::lock_guard<std::mutex> lock(gBoundMutex);
  gBound = RemoteConsoleBound();
}

void ResetQueryLimits() {
  std::lock_guard<std::mutex> lock(gLimitsMutex);
  gLimits = QueryLimits();
}

// Joins two 32-bit draws into the 64-bit key.
QueryLimits::QueryLimits() : QueryLimits([] {
  std::random_device rd;
  return (std::uint64_t(rd()) << 32) | rd();
}()) {}

// The lowest bit is set to keep the multiplier odd: an even one would lose address bits in the
// product, and zero would put every address in one bucket. Each bucket starts full, so its first
// refill, counted from time 0, changes nothing.
QueryLimits::QueryLimits(std::uint64_t key) : key_(key | 1), sources_(new Bucket[kSlots]) {
  for (std::size_t i = 0; i < kSlots; ++i) sources_[i] = Bucket{static_cast<float>(kSourceBurst), 0};
}

// Finds the address's bucket and brings it up to `now`, spending nothing; both Allow methods go
// through it.
QueryLimits::Bucket& QueryLimits::SourceBucket(std::uint32_t address, std::uint32_t now) {
  // The top 16 bits of the 64-bit product choose the slot, 0 to 65535, which matches kSlots.
  Bucket& b = sources_[static_cast<std::size_t>(((address ^ (key_ >> 32)) * key_) >> 48) % kSlots];
  // The unsigned difference stays right when the clock wraps. At 500 tokens a second, 100 ms bring
  // 50, and the cap keeps a long silence from saving up more than the burst.
  const double refill = double(now - b.last) * kSourceRate / 1000.0;
  b.tokens = static_cast<float>(std::min(kSourceBurst, double(b.tokens) + refill));
  b.last = now;
  return b;
}

bool QueryLimits::AllowSmall(std::uint32_t address, std::uint32_t now) {
  Bucket& b = SourceBucket(address, now);
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

// Both bounds must pass before anything is spent, so a refusal by the server-wide one costs the
// source no tokens.
bool QueryLimits::AllowLarge(std::uint32_t address, std::uint32_t now) {
  if (!largeStarted_) largeLast_ = now, largeStarted_ = true;
  largeBytes_ = std::min(kLargeBytesBurst, largeBytes_ + double(now - largeLast_) * kLargeBytesRate / 1000.0);
  largeLast_ = now;
  Bucket& b = SourceBucket(address, now);
  // The server-wide bound may run into debt by one reply: its size is known only once built.
  if (b.tokens < kLargeCost || largeBytes_ <= 0) return false;
  b.tokens -= static_cast<float>(kLargeCost);
  return true;
}

void QueryLimits::ChargeLarge(std::size_t bytes) { largeBytes_ -= double(bytes); }
// Refills and tests, but spends nothing. After 20 failures at once the next attempt is dropped,
// and 50 ms later one token is back (50 * 20 / 1000).
bool RemoteConsoleBound::Allow(std::uint32_t now) {
  if (!started_) last_ = now, started_ = true;
  tokens_ = std::min(kBurst, tokens_ + double(now - last_) * kRate / 1000.0);
  last_ = now;
  if (tokens_ >= 1) return true;
  // Only the first drop since the last report sets the start, so further drops cannot keep pushing
  // the report back.
  if (dropped_++ == 0) droppedSince_ = now;
  return false;
}

// Must follow an Allow that returned true, with no other attempt between them; that keeps the
// count from going below zero.
void RemoteConsoleBound::Failed() { tokens_ -= 1; }

std::uint32_t RemoteConsoleBound::TakeDropped(std::uint32_t now) {
  // With a first drop at 5000, calls before 6000 return 0 and keep the count. The first call from
  // then on returns the whole count and clears it, so the next drop starts a new second.
  if (dropped_ == 0 || now - droppedSince_ < kReportMs) return 0;
  return std::exchange(dropped_, 0);
}
