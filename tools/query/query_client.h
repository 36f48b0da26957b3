// Client side of the query protocol and the remote console, for the
// `vurk-query` tool and the tests: builds requests, sends them over UDP and
// decodes the replies strictly (a reply with a wrong header, a short field or
// bytes left over decodes as nothing).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vurk::query {

using Bytes = std::vector<std::uint8_t>;

// "VURK", the server's IPv4 address and port (as browsers fill the six
// unchecked bytes), the opcode, then the payload.
Bytes MakeRequest(std::uint32_t hostOrderAddress, std::uint16_t port, char opcode, const Bytes& payload = {});
// The remote-console payload: 16-bit password length, password, 16-bit
// command length, command.
Bytes RemoteConsolePayload(const std::string& password, const std::string& command);

struct Info {
  bool password = false;
  std::uint16_t players = 0;
  std::uint16_t maxPlayers = 0;
  std::string hostname;
  std::string gameModeText;
  std::string mapName;
};
struct ClientEntry {
  std::string name;
  std::int32_t score = 0;
  friend bool operator==(const ClientEntry&, const ClientEntry&) = default;
};
struct PlayerEntry {
  std::uint8_t id = 0;
  std::string name;
  std::int32_t score = 0;
  std::int32_t ping = 0;
  friend bool operator==(const PlayerEntry&, const PlayerEntry&) = default;
};
using Rules = std::vector<std::pair<std::string, std::string>>;

// Each checks that the reply starts with the request's 11 header bytes.
std::optional<Info> DecodeInfo(const Bytes& request, const Bytes& reply);
std::optional<Rules> DecodeRules(const Bytes& request, const Bytes& reply);
std::optional<std::vector<ClientEntry>> DecodeClients(const Bytes& request, const Bytes& reply);
std::optional<std::vector<PlayerEntry>> DecodePlayers(const Bytes& request, const Bytes& reply);
std::optional<std::string> DecodeRemoteConsoleLine(const Bytes& request, const Bytes& reply);

// A connected UDP socket on an ephemeral local port, of the given local address
// when one is named (any loopback address 127.x.y.z, say).
class Client {
 public:
  Client(const std::string& host, std::uint16_t port, const char* localAddress = nullptr);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ok() const { return fd_ >= 0; }
  std::uint32_t address() const { return address_; }  // host order
  std::uint16_t port() const { return port_; }

  bool Send(const Bytes& datagram);
  // One datagram, or nothing within the time.
  std::optional<Bytes> Receive(unsigned timeoutMs);
  // Sends and waits for one reply.
  std::optional<Bytes> Ask(const Bytes& request, unsigned timeoutMs = 2000);
  // Sends and collects replies until none arrives for quietMs.
  std::vector<Bytes> AskMany(const Bytes& request, unsigned quietMs = 500);

  Bytes Request(char opcode, const Bytes& payload = {}) const { return MakeRequest(address_, port_, opcode, payload); }

 private:
  int fd_ = -1;
  std::uint32_t address_ = 0;
  std::uint16_t port_ = 0;
};

}  // namespace vurk::query
