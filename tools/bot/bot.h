// A scripted game client on the network kit's client side: joins a server,
// decodes what the server sends into events, and sends what a player's client
// would (chat, commands, class and spawn requests, deaths, synchronisation).
//
// Events are generic records: the RPC identifier (or the plain message's
// identifier), the decoded fields by name, and the raw bytes. Decoders are
// looked up by RPC identifier in one table; each area of the protocol adds
// its own from a file of its own (see decoders.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "game/sync.h"
#include "netkit/netkit.h"

namespace vurk::bot {

inline constexpr std::int32_t kClientVersion = 5522;

struct Field {
  enum Kind { kInt, kFloat, kText };
  std::string name;
  Kind kind = kInt;
  std::int64_t i = 0;
  double f = 0.0;
  std::string s;  // texts and byte fields
};

struct Event {
  enum class Kind { kRpc, kMessage, kConnection };
  Kind kind = Kind::kRpc;
  std::string rpc;            // kRpc: the identifier
  std::uint8_t messageId = 0; // kMessage: the identifier (behind a time stamp); kConnection: the kit's event
  std::vector<Field> fields;  // decoded, in payload order
  std::vector<std::uint8_t> raw;
  std::uint32_t bitCount = 0;
  bool decoded = false;       // a decoder knew it and the payload fitted
  std::chrono::steady_clock::time_point when;

  const Field* Get(const std::string& name) const;
  std::int64_t Int(const std::string& name, std::int64_t fallback = 0) const;
  double Float(const std::string& name, double fallback = 0.0) const;
  std::string Text(const std::string& name) const;
  bool Has(const std::string& name) const { return Get(name) != nullptr; }
  // One line: "rpc av colour=0xFFFFFFFF text=\"...\"".
  std::string ToString() const;

  // Helpers for decoders.
  void AddInt(const std::string& name, std::int64_t v);
  void AddFloat(const std::string& name, double v);
  void AddText(const std::string& name, std::string v);
};

using Predicate = std::function<bool(const Event&)>;

class Bot {
 public:
  Bot();
  ~Bot();
  Bot(const Bot&) = delete;
  Bot& operator=(const Bot&) = delete;

  // Connects and waits for the kit's accept (or a refusal, recorded as a
  // connection event). True when accepted. localAddress: the address to send
  // from, as ClientPeer::Connect takes it.
  bool Connect(const std::string& host, std::uint16_t port, const char* password = nullptr,
               unsigned timeoutMs = 5000, const char* localAddress = nullptr);
  void Disconnect();  // says goodbye
  void Drop();        // goes silent: the server sees a time-out
  bool IsConnected() const;
  int KitIndex() const;

  // The join request; JoinAndWait also waits for RPC_InitGame (admitted) or RPC_JoinRefused
  // (refused) and returns that event.
  void Join(const std::string& name, std::int32_t version = kClientVersion, std::uint8_t worldKind = 1);
  std::optional<Event> JoinAndWait(const std::string& name, std::int32_t version = kClientVersion,
                                   std::uint8_t worldKind = 1, unsigned timeoutMs = 5000);
  // Our player id as RPC_InitGame gave it, -1 before.
  int PlayerId() const { return playerId_; }

  // Services the network for about `ms` milliseconds (0: what is there now),
  // sending the periodic synchronisation record when due.
  void Poll(unsigned ms = 0);

  // Waits until an unconsumed event matches, removes it from the queue and
  // returns it; nullopt at the time-out.
  std::optional<Event> WaitFor(const Predicate& match, unsigned timeoutMs);
  std::optional<Event> WaitRpc(const std::string& rpc, unsigned timeoutMs, const Predicate& also = nullptr);
  std::optional<Event> WaitMessage(std::uint8_t id, unsigned timeoutMs);
  // A client message (RPC_ClientMessage) whose text equals `text`.
  std::optional<Event> WaitClientMessage(const std::string& text, unsigned timeoutMs);
  // True when no matching event arrives within the time (it stays queued).
  bool NothingWithin(const Predicate& match, unsigned timeoutMs);
  bool NoRpcWithin(const std::string& rpc, unsigned timeoutMs);

  // Every event received so far and not consumed, oldest first.
  const std::deque<Event>& Pending() const { return events_; }
  void ClearEvents() { events_.clear(); }
  // Called for every event as it arrives (the CLI prints them).
  void SetListener(std::function<void(const Event&)> listener) { listener_ = std::move(listener); }

  // What a client sends.
  void SendChat(const std::string& text);
  void SendPrivateMessage(std::uint8_t to, const std::string& text);
  void SendTeamMessage(const std::string& text);
  void SendCommand(const std::string& text);
  void RequestClass(std::int32_t classIndex);
  void RequestSpawn();
  void Spawn();
  void Death(std::uint8_t reason, std::uint8_t killer = 255);
  void RequestScores();
  void RequestNetworkStats();
  void SendRcon(const std::string& text);  // PACKET_RCON_COMMAND
  void SendRpc(const char* rpc, const BitStream& bs);
  void SendMessage(const BitStream& bs, PacketReliability reliability = UNRELIABLE);

  // Synchronisation: one record now, or one every 1/rate seconds from Poll.
  enum class SyncKind { kNone, kOnFoot, kDriver, kPassenger };
  void SendOnFootSync(const OnFootSync& record);
  void SendDriverSync(const DriverSync& record);
  void SendPassengerSync(const PassengerSync& record);
  // The other records (sync_bot.cpp).
  void SendAimSync(const AimSync& record);
  void SendTrailerSync(const TrailerSync& record);
  void SendSpectatorSync(const SpectatorSync& record);
  void SendStats(std::int32_t money, std::uint16_t ammo);
  struct WeaponEntry {
    std::uint8_t slot, weapon;
    std::uint16_t ammo;
  };
  void SendWeapons(const std::vector<WeaponEntry>& entries);
  // Any bytes as one plain message (hostile tests).
  void SendRaw(const std::vector<std::uint8_t>& bytes, PacketReliability reliability = RELIABLE);
  // Whether relayed driver records carry tyre bits, as RPC_InitGame said.
  bool TirePopping() const { return tirePopping_; }
  void StartSync(SyncKind kind, double rateHz);
  void StopSync() { syncKind_ = SyncKind::kNone; }
  OnFootSync onFoot{};
  DriverSync driver{};
  PassengerSync passenger{};

 private:
  void OnRpc(const std::string& id, RpcParams* params);
  void Push(Event ev);
  void SendDueSync();

  std::unique_ptr<ClientPeer> peer_;
  std::deque<Event> events_;
  std::function<void(const Event&)> listener_;
  int playerId_ = -1;
  bool tirePopping_ = true;
  SyncKind syncKind_ = SyncKind::kNone;
  std::chrono::steady_clock::duration syncPeriod_{};
  std::chrono::steady_clock::time_point nextSync_{};
};

// Name of a kit connection event (ID_CONNECTION_ACCEPTED ...), "" otherwise.
const char* ConnectionEventName(std::uint8_t id);

}  // namespace vurk::bot
