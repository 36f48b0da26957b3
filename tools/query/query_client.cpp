/*
 * Builds query requests as byte vectors, exchanges them over a connected UDP socket and decodes
 * the replies into structs. A caller makes a request through a Client, which fills in the address
 * its constructor resolved, sends it, and passes that same request to a Decode function with each
 * reply. The request is needed again because a reply counts only if it echoes the request's
 * header. The decoders share Reader, which remembers a failure, so they can read straight through
 * and judge the outcome at the end.
 */
#include "tools/query/query_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace vurk::query {

namespace {

// Four letters, four address bytes, two port bytes and the opcode: 4 + 4 + 2 + 1.
constexpr std::size_t kHeader = 11;

// Reads little-endian fields and texts; any read past the end fails the rest.
class Reader {
 public:
  // The position must not lie past the end, or the subtraction in Take would wrap round; the
  // decoders ensure this by calling HeaderMatches first.
  Reader(const Bytes& bytes, std::size_t pos) : bytes_(bytes), pos_(pos) {}
  bool Take(std::size_t n) {
    if (!ok_ || bytes_.size() - pos_ < n) return ok_ = false;
    return true;
  }
  // Accepts widths up to 4. The bytes 34 12 read with width 2 give 0x1234. A failed read gives 0,
  // so a length taken from it asks for no text.
  std::uint32_t Int(std::size_t width) {
    if (!Take(width)) return 0;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint32_t>(bytes_[pos_ + i]) << (8 * i);
    pos_ += width;
    return v;
  }
  std::string Text(std::size_t n) {
    if (!Take(n)) return std::string();
    std::string s(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_),
                  bytes_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return s;
  }
  // Also demands that nothing is left over, so a reply with trailing bytes is refused.
  bool Done() const { return ok_ && pos_ == bytes_.size(); }
  bool ok() const { return ok_; }

 private:
  const Bytes& bytes_;
  std::size_t pos_;
  bool ok_ = true;
};

bool HeaderMatches(const Bytes& request, const Bytes& reply) {
  return request.size() >= kHeader && reply.size() >= kHeader &&
         std::memcmp(request.data(), reply.data(), kHeader) == 0;
}

void Put16(Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

}  // namespace

Bytes MakeRequest(std::uint32_t address, std::uint16_t port, char opcode, const Bytes& payload) {
  Bytes out{'V', 'U', 'R', 'K'};
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(address >> shift));
  out.push_back(static_cast<std::uint8_t>(port));
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(opcode));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes RemoteConsolePayload(const std::string& password, const std::string& command) {
  Bytes out;
  Put16(out, password.size());
  out.insert(out.end(), password.begin(), password.end());
  Put16(out, command.size());
  out.insert(out.end(), command.begin(), command.end());
  return out;
}

std::optional<Info> DecodeInfo(const Bytes& request, const Bytes& reply) {
  if (!HeaderMatches(request, reply)) return std::nullopt;
  Reader r(reply, kHeader);
  Info info;
  info.password = r.Int(1) != 0;
  info.players = static_cast<std::uint16_t>(r.Int(2));
  info.maxPlayers = static_cast<std::uint16_t>(r.Int(2));
  // The texts are read in the order listed here, each behind its own 32-bit length.
  for (std::string* text : {&info.hostname, &info.gameModeText, &info.mapName}) {
    const std::uint32_t n = r.Int(4);
    *text = r.Text(n);
  }
  if (!r.Done()) return std::nullopt;
  return info;
}

std::optional<Rules> DecodeRules(const Bytes& request, const Bytes& reply) {
  if (!HeaderMatches(request, reply)) return std::nullopt;
  Reader r(reply, kHeader);
  Rules rules;
  const std::uint32_t count = r.Int(2);
  // Testing ok() ends the loop at the first short entry, so a large count in a tiny reply does not
  // add thousands of empty ones. A count below the real number leaves bytes over and fails in
  // Done().
  for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
    std::string name = r.Text(r.Int(1));
    std::string value = r.Text(r.Int(1));
    rules.emplace_back(std::move(name), std::move(value));
  }
  if (!r.Done()) return std::nullopt;
  return rules;
}

std::optional<std::vector<ClientEntry>> DecodeClients(const Bytes& request, const Bytes& reply) {
  if (!HeaderMatches(request, reply)) return std::nullopt;
  Reader r(reply, kHeader);
  std::vector<ClientEntry> list;
  const std::uint32_t count = r.Int(2);
  for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
    ClientEntry e;
    e.name = r.Text(r.Int(1));
    // The cast restores the sign: FF FF FF FF reads as -1.
    e.score = static_cast<std::int32_t>(r.Int(4));
    list.push_back(std::move(e));
  }
  if (!r.Done()) return std::nullopt;
  return list;
}

std::optional<std::vector<PlayerEntry>> DecodePlayers(const Bytes& request, const Bytes& reply) {
  if (!HeaderMatches(request, reply)) return std::nullopt;
  Reader r(reply, kHeader);
  std::vector<PlayerEntry> list;
  const std::uint32_t count = r.Int(2);
  for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
    PlayerEntry e;
    e.id = static_cast<std::uint8_t>(r.Int(1));
    e.name = r.Text(r.Int(1));
    e.score = static_cast<std::int32_t>(r.Int(4));
    e.ping = static_cast<std::int32_t>(r.Int(4));
    list.push_back(std::move(e));
  }
  if (!r.Done()) return std::nullopt;
  return list;
}

std::optional<std::string> DecodeRemoteConsoleLine(const Bytes& request, const Bytes& reply) {
  if (!HeaderMatches(request, reply)) return std::nullopt;
  Reader r(reply, kHeader);
  // A length of 0 yields an empty line, which is distinct from the nullopt of a malformed reply.
  std::string line = r.Text(r.Int(2));
  if (!r.Done()) return std::nullopt;
  return line;
}

// Each failure returns with fd_ at -1, which is what ok() reports, so callers must test it after
// construction.
Client::Client(const std::string& host, std::uint16_t port, const char* localAddress) : port_(port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return;
  sockaddr_in to = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  freeaddrinfo(found);
  to.sin_port = htons(port);
  // Kept in host order because MakeRequest shifts the bytes out itself.
  address_ = ntohl(to.sin_addr.s_addr);
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd_ < 0) return;
  // The port stays 0, so bind fixes only the local address and the system picks the port.
  sockaddr_in from{};
  from.sin_family = AF_INET;
  if (localAddress && (inet_pton(AF_INET, localAddress, &from.sin_addr) != 1 ||
                       bind(fd_, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0)) {
    close(fd_);
    fd_ = -1;
    return;
  }
  // Connecting a UDP socket sends nothing; it fixes the peer, so send needs no address and
  // datagrams from other senders are filtered out.
  if (connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

Client::~Client() {
  if (fd_ >= 0) close(fd_);
}

bool Client::Send(const Bytes& datagram) {
  return fd_ >= 0 && send(fd_, datagram.data(), datagram.size(), 0) == static_cast<ssize_t>(datagram.size());
}

std::optional<Bytes> Client::Receive(unsigned timeoutMs) {
  if (fd_ < 0) return std::nullopt;
  // A fixed deadline keeps interrupted waits from extending the total time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast rounds toward zero, so a timeout of 0 normally still polls once without waiting.
    if (left.count() < 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready <= 0) {
      if (ready < 0 && errno == EINTR) continue;
      return std::nullopt;
    }
    // Larger than the biggest UDP payload over IPv4 (65507 bytes), so a datagram is not cut short.
    Bytes buffer(65536);
    const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;  // e.g. the port refused the datagram
    }
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }
}

// Returns the first datagram to arrive; matching it to the request is left to the decoders.
std::optional<Bytes> Client::Ask(const Bytes& request, unsigned timeoutMs) {
  if (!Send(request)) return std::nullopt;
  return Receive(timeoutMs);
}

// The quiet time restarts with each reply: with 500 ms, replies at 0, 400 and 800 ms are collected
// and the call ends near 1300 ms. A failed send gives an empty list, just like silence.
std::vector<Bytes> Client::AskMany(const Bytes& request, unsigned quietMs) {
  std::vector<Bytes> replies;
  if (!Send(request)) return replies;
  while (auto reply = Receive(quietMs)) replies.push_back(std::move(*reply));
  return replies;
}

}  // namespace vurk::query
