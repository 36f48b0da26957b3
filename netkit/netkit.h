// Network kit: reliable UDP with string-named RPCs, layered over ENet.
// The wire format is described in netkit/PROTOCOL.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// First byte of every message handed out by Receive. The kit owns 0..39; a plain
// message sent through the kit must start with ID_FIRST_USER_MESSAGE or higher, or with
// ID_TIMESTAMP followed by a 32-bit time and such an identifier.
enum : std::uint8_t {
  ID_CONNECTION_ACCEPTED = 16,         // client: the server admitted us (bytes 1-2: our index)
  ID_CONNECTION_FAILED = 17,           // client: no answer, or the handshake broke off
  ID_NEW_INCOMING_CONNECTION = 18,     // server: a client passed the handshake
  ID_REFUSED_PASSWORD = 19,            // client: wrong or missing password
  ID_DISCONNECTION_NOTIFICATION = 20,  // closed cleanly (quit, kick, shutdown)
  ID_CONNECTION_LOST = 21,             // closed by time-out
  ID_REFUSED_BANNED = 22,              // client: our address is banned
  ID_REFUSED_FULL = 23,                // client: no free connection index
  ID_REFUSED_VERSION = 24,             // client: protocol version not accepted
  ID_MODIFIED_PACKET = 25,             // server: a connected peer sent a malformed frame
  ID_TIMESTAMP = 26,                   // marker: a 32-bit time follows, then the identifier
  ID_FIRST_USER_MESSAGE = 40,
};

// IPv4 address as received from the socket (network byte order) and port in host order.
struct PlayerID {
  std::uint32_t binaryAddress;
  std::uint16_t port;
  friend bool operator==(const PlayerID&, const PlayerID&) = default;
};
inline constexpr PlayerID UNASSIGNED_PLAYER_ID{0xFFFFFFFFu, 0xFFFF};

struct Packet {
  std::uint16_t playerIndex;  // connection index of the sender (0 .. max players - 1)
  PlayerID playerId;
  std::uint32_t length;       // bytes in data, never 0
  std::uint8_t* data;         // valid until DeallocatePacket
};

// Priorities are accepted for the callers' sake; the kit sends everything in queue order.
enum PacketPriority { SYSTEM_PRIORITY, HIGH_PRIORITY, MEDIUM_PRIORITY, LOW_PRIORITY };
enum PacketReliability { UNRELIABLE, UNRELIABLE_SEQUENCED, RELIABLE, RELIABLE_ORDERED, RELIABLE_SEQUENCED };

inline constexpr unsigned kOrderingChannels = 8;       // ordering channels 0..7
inline constexpr std::size_t kMaxPayloadBytes = 65536; // message or RPC payload
inline constexpr std::size_t kMaxRpcIdLength = 32;

struct RpcParams {
  const std::uint8_t* input;  // payload; null when the RPC carries no bits
  std::uint32_t bitCount;     // exact number of payload bits
  PlayerID sender;
};
using RpcHandler = std::function<void(RpcParams*)>;

// Offered every datagram before the kit looks at it; non-zero consumes it. Runs on the
// kit's update thread with no kit lock held. Replies go out with sendto on `socket`.
using DatagramHook = std::function<int(std::uint32_t address, std::uint16_t port,
                                       const std::uint8_t* data, int length, int socket)>;

// Lets the application refuse a hello's password without the kit comparing it (a guard
// against guessing). Consulted only while the server has a password: `refuse` first,
// true refusing the hello as a wrong password; then `failed` for a password compared and
// found wrong. Both run on the update thread with no kit lock held; `address` as received.
struct PasswordGate {
  std::function<bool(std::uint32_t address)> refuse;
  std::function<void(std::uint32_t address)> failed;
};

// Bit-packed buffer: values as their little-endian bytes, flags as single bits, no
// alignment between fields, most significant bit first within each byte. A read that
// needs more bits than remain returns false, leaves its destination unchanged and makes
// every later read fail too, until ResetReadPointer.
class BitStream {
 public:
  BitStream() = default;
  BitStream(const std::uint8_t* data, std::uint32_t bitCount);  // copies the bits

  void Reset();  // drop everything written and rewind
  void ResetReadPointer();

  void PutBit(bool value);
  void PutInt8(std::uint8_t value);
  void PutInt16(std::uint16_t value);
  void PutInt32(std::uint32_t value);
  void PutFloat(float value);
  void PutBytes(const void* data, std::size_t count);
  void PutBits(const std::uint8_t* data, std::uint32_t bitCount);  // MSB first, like the stream

  bool GetBit(bool& value);
  bool GetInt8(std::uint8_t& value);
  bool GetInt8(std::int8_t& value);
  bool GetInt16(std::uint16_t& value);
  bool GetInt16(std::int16_t& value);
  bool GetInt32(std::uint32_t& value);
  bool GetInt32(std::int32_t& value);
  bool GetFloat(float& value);
  bool GetBytes(void* out, std::size_t count);
  bool GetBits(std::uint8_t* out, std::uint32_t bitCount);

  const std::uint8_t* GetData() const { return bytes_.data(); }
  std::uint32_t GetNumberOfBitsUsed() const { return bits_; }
  std::uint32_t GetNumberOfBytesUsed() const { return (bits_ + 7) / 8; }
  std::uint32_t GetReadOffset() const { return read_; }
  std::uint32_t GetNumberOfUnreadBits() const { return bits_ - read_; }
  bool ReadFailed() const { return failed_; }

 private:
  bool Take(std::uint32_t bitCount);
  void CopyOut(std::uint8_t* out, std::uint32_t bitCount);
  std::vector<std::uint8_t> bytes_;
  std::uint32_t bits_ = 0;
  std::uint32_t read_ = 0;
  bool failed_ = false;
};

// Counters, 49 little-endian 32-bit words (196 bytes), wrapping. The server-wide record
// (UNASSIGNED_PLAYER_ID) fills every field; a per-connection record fills those marked C
// and leaves the rest 0; an unknown address gets all zeros.
struct ConnectionStatistics {
  std::uint32_t messagesSent;          // C plain messages queued for sending, per recipient
  std::uint32_t messagesReceived;      // C plain messages queued for Receive
  std::uint32_t rpcsSent;              // C RPCs queued for sending, per recipient
  std::uint32_t rpcsReceived;          // C RPCs queued for a handler
  std::uint32_t bytesSent;             // C frame bytes queued for sending
  std::uint32_t bytesReceived;         // C frame bytes received
  std::uint32_t reliableSent;          // C reliable frames queued
  std::uint32_t unreliableSent;        // C unreliable frames queued
  std::uint32_t droppedQueueFull;      // C incoming frames dropped: the receive queue was full
  std::uint32_t droppedMalformed;      // C incoming frames dropped as malformed
  std::uint32_t droppedUnknownRpc;     // C incoming RPCs without a registered handler
  std::uint32_t sendsToNobody;         //   sends whose target is not connected
  std::uint32_t datagramsSent;         //   UDP datagrams sent by the socket
  std::uint32_t datagramsReceived;     //   UDP datagrams read by the socket
  std::uint32_t wireBytesSent;         //   UDP payload bytes sent
  std::uint32_t wireBytesReceived;     //   UDP payload bytes read
  std::uint32_t datagramsOffered;      //   datagrams offered to the datagram hook
  std::uint32_t datagramsConsumed;     //   datagrams the hook consumed
  std::uint32_t connectionsAccepted;   //   handshakes completed
  std::uint32_t refusedPassword;
  std::uint32_t refusedBanned;
  std::uint32_t refusedFull;
  std::uint32_t refusedVersion;
  std::uint32_t handshakeTimeouts;     //   connections that never completed the handshake
  std::uint32_t disconnections;        //   closes reported as ID_DISCONNECTION_NOTIFICATION
  std::uint32_t connectionsLost;       //   closes reported as ID_CONNECTION_LOST
  std::uint32_t kicks;                 //   KickPeer calls that named a connection
  std::uint32_t connectedPeers;        //   connections now open (see CountConnectedPeers)
  std::uint32_t lastPingMs;            // C last measured round trip, 0xFFFFFFFF when none
  std::uint32_t secondsConnected;      // C seconds since the handshake (server: since start)
  std::uint32_t reliableResends;       // C datagrams ENet had to send again
  std::uint32_t cookiesSent;           //   connect attempts answered with a cookie
  std::uint32_t handshakesDropped;     //   unfinished handshakes dropped to make room for newer ones
  std::uint32_t reserved[16];
};
static_assert(sizeof(ConnectionStatistics) == 196, "the statistics record is 196 bytes");

namespace netkit {
class BanTable;
}

// A ban list built away from the peer and then swapped in whole (SwapBanList): building
// a long list holds up no connect test, and the builder can still apply the bans and
// unbans made meanwhile before the swap. Masks as AddToBanList takes them.
class BanListDraft {
 public:
  BanListDraft();
  ~BanListDraft();
  BanListDraft(BanListDraft&&) noexcept;
  BanListDraft& operator=(BanListDraft&&) noexcept;
  void Add(const std::string& mask);
  void Remove(const std::string& mask);

 private:
  friend class RakServerInterface;
  std::unique_ptr<netkit::BanTable> table_;
};

class RakServerInterface {
 public:
  RakServerInterface();
  ~RakServerInterface();
  RakServerInterface(const RakServerInterface&) = delete;
  RakServerInterface& operator=(const RakServerInterface&) = delete;

  // `unused` has no meaning. bindAddress: dotted IPv4 text, or null/empty for all
  // interfaces. False when the socket cannot be bound or the arguments are invalid.
  bool StartListening(std::uint16_t allowedPlayers, int unused, int threadSleepMs,
                      std::uint16_t port, const char* bindAddress = nullptr);
  // Tells every client, waits at most blockDurationMs for that to go out, stops the
  // update thread. Must not be called from the datagram hook or an RPC handler.
  void Disconnect(unsigned blockDurationMs = 100, std::uint8_t orderingChannel = 0);
  bool IsActive() const;
  std::uint16_t GetLocalPort() const;  // the bound port, 0 when not listening

  // Runs every RPC handler queued ahead of the next plain message or event, on this
  // thread, then returns that message; null when nothing is left. The overload with a
  // mark stops at items queued after ReceiveMark() returned it, so that one pass of the
  // caller drains at most what was queued when it began.
  Packet* Receive();
  Packet* Receive(std::uint64_t mark);
  std::uint64_t ReceiveMark() const;
  void DeallocatePacket(Packet* packet);

  bool SendStream(const BitStream& stream, PacketPriority priority, PacketReliability reliability,
                  std::uint8_t orderingChannel, PlayerID target, bool broadcast);
  // The same message to each of `count` connections, in that order, as that many
  // SendStream calls would queue it but under one lock. Returns how many were connected.
  std::size_t SendStreamTo(const BitStream& stream, PacketPriority priority, PacketReliability reliability,
                           std::uint8_t orderingChannel, const PlayerID* targets, std::size_t count);
  // shiftTimestamp is accepted and ignored: the kit never rewrites payloads.
  bool SendRpc(const char* rpcId, const BitStream& stream, PacketPriority priority,
               PacketReliability reliability, std::uint8_t orderingChannel, PlayerID target,
               bool broadcast, bool shiftTimestamp = false);
  // The same RPC to each of `count` connections, in that order, as that many SendRpc
  // calls would queue it but under one lock. Returns how many were connected.
  std::size_t SendRpcTo(const char* rpcId, const BitStream& stream, PacketPriority priority,
                        PacketReliability reliability, std::uint8_t orderingChannel, const PlayerID* targets,
                        std::size_t count);

  void RegisterRpc(const char* rpcId, RpcHandler handler);
  void UnregisterRpc(const char* rpcId);
  void SetDatagramHook(DatagramHook hook);  // empty function removes it

  void KickPeer(PlayerID id);
  int GetLastPing(PlayerID id) const;  // ms, -1 when none
  void EnableOccasionalPing();         // then every connection is pinged every 5 s
  PlayerID GetPlayerIDFromIndex(int index) const;
  int GetIndexFromPlayerID(PlayerID id) const;  // -1 for an unknown address
  unsigned CountConnectedPeers() const;

  void SetServerPassword(const char* password);  // null or "" clears it
  bool HasServerPassword() const;                // a join password is in force
  void SetPasswordGate(PasswordGate gate);        // empty functions: the kit compares alone

  // Masks: dotted text of at most 15 characters, four parts, each a decimal octet or "*".
  // A banned address is refused in the handshake. Longer masks are ignored; masks that do
  // not parse are kept (so they can be removed) but match nothing.
  void AddToBanList(const char* mask);
  void RemoveFromBanList(const char* mask);
  void ClearBanList();
  void ReplaceBanList(const std::vector<std::string>& masks);  // one step, no gap
  // One step too; the draft then holds the old list, for the caller to free.
  void SwapBanList(BanListDraft& draft);
  bool IsBanned(std::uint32_t binaryAddress) const;

  ConnectionStatistics GetConnectionStatistics(PlayerID id) const;
  // Connection time-out; ms between 500 and 60000, default 10000. Applies to new connections.
  void SetTimeoutMs(unsigned ms);
  // Test hook: the connect cookies' clock runs `ms` ahead of the kit's (0 by default), so
  // that a test can meet a turn of the cookie epoch without waiting for one.
  void ShiftCookieClock(std::uint64_t ms);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

RakServerInterface* CreateServerPeer();
void DestroyServerPeer(RakServerInterface* peer);

// Client side of the kit, for tests and bots. Owns no thread: every call to Receive
// services the network, so the owner calls it regularly.
class ClientPeer {
 public:
  ClientPeer();
  ~ClientPeer();
  ClientPeer(const ClientPeer&) = delete;
  ClientPeer& operator=(const ClientPeer&) = delete;

  // Starts connecting to an IPv4 host; the outcome arrives through Receive as
  // ID_CONNECTION_ACCEPTED or one of the refusals, ID_CONNECTION_FAILED on no answer.
  // localAddress: dotted IPv4 text to send from (any 127.x.y.z on loopback, say),
  // or null for the system's choice.
  bool Connect(const char* host, std::uint16_t port, const char* password = nullptr,
               unsigned timeoutMs = 5000, const char* localAddress = nullptr);
  void Disconnect(unsigned blockDurationMs = 100);  // tells the server, then closes
  void Drop();  // closes without telling the server (it later sees a time-out)
  bool IsConnected() const;
  int GetPlayerIndex() const;  // -1 until accepted

  bool SendStream(const BitStream& stream, PacketPriority priority, PacketReliability reliability,
                  std::uint8_t orderingChannel = 0);
  bool SendRpc(const char* rpcId, const BitStream& stream, PacketPriority priority,
               PacketReliability reliability, std::uint8_t orderingChannel = 0,
               bool shiftTimestamp = false);
  void RegisterRpc(const char* rpcId, RpcHandler handler);
  void UnregisterRpc(const char* rpcId);

  Packet* Receive();
  // Services the network until a message arrives or timeoutMs passes.
  Packet* ReceiveWithin(unsigned timeoutMs);
  void DeallocatePacket(Packet* packet);

  void Ping();
  int GetLastPing() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};
