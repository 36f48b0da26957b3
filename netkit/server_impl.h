// The server peer's state, shared by its pieces; included by those files only. Only the
// update thread touches the ENet host; other threads hand it commands through a queue and
// read the connection table under `mu`. The update thread never holds a kit lock while it
// calls the datagram hook, and RPC handlers run inside Receive with no kit lock held, so
// both may call back into the kit.
//
// The pieces: server.cpp (the interface the core calls), server_host.cpp (the update
// thread), server_screen.cpp (datagrams before ENet sees them: connect cookies and the
// handshake pool), server_peer.cpp (connections opening and closing), server_inbox.cpp
// (the receive queue), server_batching.cpp (the send queue and its batches) and
// server_bans.cpp (the ban list).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netkit/address_index.h"
#include "netkit/ban_table.h"
#include "netkit/batch_pool.h"
#include "netkit/cookie.h"
#include "netkit/handshake_pool.h"
#include "netkit/netkit.h"
#include "netkit/send_pool.h"
#include "netkit/wire.h"

namespace netkit::server {

constexpr unsigned kMaxConnections = 1024;
// Connections that have not completed their hello (at the ENet level, up to the hello, or
// refused and waiting to acknowledge it) live in a pool of ENet peers beyond the index
// range, so they never take a player's place. When it is full, a newcomer may push out an
// entry of an address that holds more than it would (handshake_pool.h): a flood must come
// from more addresses than the pool has places to crowd one out. Every ENet service walks
// all peers, so the pool costs the server's pass as it grows.
constexpr unsigned kHandshakePool = 2048;
constexpr std::uint64_t kHandshakeMs = 5000;
// Handshakes from one IP address that may be in the pool at once. Completed connections do
// not count: many players share an address.
constexpr unsigned kHalfOpenPerAddress = 16;
// ENet numbers peers in 12 bits.
static_assert(kMaxConnections + kHandshakePool <= ENET_PROTOCOL_MAXIMUM_PEER_ID);
// Per-connection receive queue: unreliable frames are dropped beyond the soft bound; a
// peer that overruns the hard bound with reliable frames is disconnected, since dropping
// them would break the reliable stream.
constexpr std::uint32_t kSoftQueueItems = 1024;
constexpr std::uint32_t kSoftQueueBytes = 256 * 1024;
constexpr std::uint32_t kHardQueueItems = 8192;
constexpr std::uint32_t kHardQueueBytes = 2 * 1024 * 1024;

using Counter = std::atomic<std::uint32_t>;

inline void Bump(Counter& c, std::uint32_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }
// For counters only ever written under the table lock: no locked instruction needed.
inline void BumpLocked(Counter& c, std::uint32_t n = 1) {
  c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

inline std::uint64_t Key(PlayerID id) { return (std::uint64_t(id.binaryAddress) << 16) | id.port; }

struct PeerCounters {
  Counter messagesSent{0}, messagesReceived{0}, rpcsSent{0}, rpcsReceived{0};
  Counter bytesSent{0}, bytesReceived{0}, reliableSent{0}, unreliableSent{0};
  Counter droppedQueueFull{0}, droppedMalformed{0}, droppedUnknownRpc{0};

  void Reset() {
    for (Counter* c : {&messagesSent, &messagesReceived, &rpcsSent, &rpcsReceived, &bytesSent,
                       &bytesReceived, &reliableSent, &unreliableSent, &droppedQueueFull,
                       &droppedMalformed, &droppedUnknownRpc})
      c->store(0, std::memory_order_relaxed);
  }
  void Fill(ConnectionStatistics& s) const {
    s.messagesSent = messagesSent;
    s.messagesReceived = messagesReceived;
    s.rpcsSent = rpcsSent;
    s.rpcsReceived = rpcsReceived;
    s.bytesSent = bytesSent;
    s.bytesReceived = bytesReceived;
    s.reliableSent = reliableSent;
    s.unreliableSent = unreliableSent;
    s.droppedQueueFull = droppedQueueFull;
    s.droppedMalformed = droppedMalformed;
    s.droppedUnknownRpc = droppedUnknownRpc;
  }
};

enum class SlotState { kFree, kActive, kKicked, kClosed };

struct Slot {
  // Guarded by mu.
  SlotState state = SlotState::kFree;
  // Stays set once the server kicked this connection, also after it closed, so that what
  // it sent before the kick is not run or looked up as a live player's.
  bool kicked = false;
  std::uint32_t gen = 0;
  PlayerID id = UNASSIGNED_PLAYER_ID;
  std::uint32_t queuedItems = 0;
  std::uint32_t queuedBytes = 0;
  std::uint64_t connectedAtMs = 0;
  // Update thread only; kept off the lines that senders read.
  alignas(64) ENetPeer* peer = nullptr;
  std::uint32_t ugen = 0;
  std::uint32_t batchCapacity = 0;  // from the peer's MTU, fixed at connect
  bool kickApplied = false;
  std::uint64_t kickDeadline = 0;
  std::uint64_t lastModifiedReport = 0;
  std::vector<OpenBatch> batches;  // open batches, emitted at the end of each apply
  // Any thread.
  alignas(64) std::atomic<int> lastPing{-1};
  std::atomic<std::uint32_t> resends{0};
  PeerCounters counters;
};

struct Item {
  enum Kind : std::uint8_t { kMessage, kEvent, kRpc } kind = kMessage;
  bool closes = false;
  int slot = 0;
  std::uint32_t gen = 0;
  std::uint32_t bytes = 0;
  std::uint64_t seq = 0;
  Packet* packet = nullptr;
  std::string rpcId;
  std::vector<std::uint8_t> payload;
  std::uint32_t bits = 0;
  PlayerID sender = UNASSIGNED_PLAYER_ID;
};

// A frame read by the update thread, waiting to enter the receive queue.
struct Staged {
  int slot;
  std::uint32_t gen;
  bool reliable;
  ENetPeer* peer;
  Item item;
};

// One connection a Send goes to, with the generation it had when the send was queued.
struct Recipient {
  std::uint32_t slot;
  std::uint32_t gen;
};

constexpr int kEveryConnection = -1;
constexpr int kListed = -2;

struct Command {
  enum Op : std::uint8_t { kSend, kKick } op;
  std::uint8_t channel = 0;
  std::uint32_t flags = 0;
  int slot = kEveryConnection;  // a connection (Kick), every connection, or the listed ones
  std::uint32_t gen = 0;
  int exclude = -1;
  std::uint32_t excludeGen = 0;
  std::size_t offset = 0;
  std::size_t length = 0;
  // kListed: recipients [first, first + count).
  std::uint32_t first = 0, count = 0;
};

}  // namespace netkit::server

using namespace netkit::wire;
using namespace netkit::server;

struct RakServerInterface::Impl {
  // Connection table, receive queue and command queue.
  mutable std::mutex mu;
  bool started = false;
  std::uint16_t maxPlayers = 0;
  std::unique_ptr<Slot[]> slots;
  AddressIndex active;
  std::deque<Item> inbox;
  std::uint64_t nextSeq = 1;
  std::vector<Command> commands;
  std::vector<Recipient> recipients;
  std::uint32_t sendsQueued = 0;  // deliveries and kicks in the queue
  alignas(64) std::atomic<std::uint32_t> queuedCommands{0};  // sendsQueued, read by the update thread
  std::vector<std::uint8_t> arena;
  std::uint64_t startedAtMs = 0;

  mutable std::mutex banMu;
  netkit::BanTable bans;

  mutable std::mutex pwMu;
  std::string password;

  RpcRegistry rpcs;

  mutable std::mutex hookMu;
  std::shared_ptr<const DatagramHook> hook;
  std::shared_ptr<const PasswordGate> gate;

  std::thread thread;
  std::mutex stopMu;  // one Stop at a time: a second caller waits, then finds it stopped
  std::atomic<bool> stopRequested{false};
  alignas(64) std::atomic<bool> wakePending{false};
  std::atomic<bool> pingEnabled{false};
  std::atomic<unsigned> timeoutMs{10000};
  std::atomic<std::uint64_t> cookieShiftMs{0};
  std::uint64_t shutdownDeadline = 0;
  int wakeFd = -1;
  int sleepMs = 5;
  ENetHost* host = nullptr;
  std::unique_ptr<netkit::SendPool> sendPool;
  std::atomic<std::uint16_t> localPort{0};

  // Update thread only.
  std::vector<ENetPeer*> tooLarge;  // found by Screen, closed after the service call
  netkit::CookieJar cookies;
  // Per ENet peer, for those in the handshake pool.
  struct Handshake {
    bool awaitingHello = false;
    std::uint32_t connectId = 0;  // as ENet keeps it
    std::uint64_t since = 0;      // ms: entered the pool, or was refused
    std::uint64_t helloDeadline = 0;
  };
  std::vector<Handshake> handshakes;
  HandshakePool pool;
  // A connect passed to ENet, which takes the first free peer for it, unless it is a
  // repeat; checked before the next datagram.
  std::size_t predicted = SIZE_MAX;
  std::vector<Staged> staged;  // frames of one Service pass, queued under one lock
  std::vector<Command> applying;
  std::vector<Recipient> applyingRecipients;
  std::vector<std::uint8_t> applyingArena;
  BatchPool batchPool;
  std::vector<int> batchedSlots;  // slots with open batches
  bool servicePending = false;    // the last Service stopped at its bound
  std::uint64_t nextPingAt = 0;
  std::uint64_t nextSlotScanAt = 0;

  struct HostCounters {
    Counter sendsToNobody{0}, datagramsSent{0}, datagramsReceived{0}, wireBytesSent{0},
        wireBytesReceived{0}, datagramsOffered{0}, datagramsConsumed{0}, connectionsAccepted{0},
        refusedPassword{0}, refusedBanned{0}, refusedFull{0}, refusedVersion{0},
        handshakeTimeouts{0}, disconnections{0}, connectionsLost{0}, kicks{0},
        droppedMalformed{0}, cookiesSent{0}, handshakesDropped{0};
  } host_counters;
  PeerCounters totals;  // server-wide sums of the per-connection counters

  ~Impl() { Stop(0); }

  // ---- called from any thread ----

  bool Start(std::uint16_t allowed, int sleep, std::uint16_t port, const char* bind);
  void Stop(unsigned blockMs);
  Packet* Receive(std::uint64_t mark);
  // Queues the frame for each target (broadcast: for every connection but targets[0]);
  // returns how many deliveries were queued (a broadcast counts once).
  std::size_t Enqueue(const std::uint8_t* frame, std::size_t len, PacketReliability rel, std::uint8_t channel,
                      const PlayerID* targets, std::size_t n, bool broadcast, bool rpc);
  void Wake() {
    // Senders call this for every message: read first, so that the line stays shared.
    if (!wakePending.load(std::memory_order_relaxed) && !wakePending.exchange(true) && wakeFd >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t r = ::write(wakeFd, &one, sizeof one);
    }
  }
  int ActiveSlot(PlayerID id) const {  // mu held
    return active.Find(Key(id));
  }
  // The address GetPlayerIDFromIndex gives for a slot: known while the connection is open,
  // and after it closed by itself until its close is handed out; never once kicked.
  std::atomic<int> publishedCount{0};
  std::unique_ptr<std::atomic<std::uint64_t>[]> published{new std::atomic<std::uint64_t>[kMaxConnections]{}};
  void Publish(int slot) {  // mu held
    const Slot& s = slots[slot];
    const bool known = s.state == SlotState::kActive || (s.state == SlotState::kClosed && !s.kicked);
    published[slot].store(known ? (std::uint64_t{1} << 48) | Key(s.id) : 0, std::memory_order_release);
  }
  void Push(Item&& item) {  // mu held
    item.seq = nextSeq++;
    inbox.push_back(std::move(item));
  }
  void PushEvent(int slot, std::uint8_t id, bool closes) {  // mu held
    Item it;
    it.kind = Item::kEvent;
    it.slot = slot;
    it.gen = slots[slot].gen;
    it.closes = closes;
    it.packet = MakePacket(static_cast<std::uint16_t>(slot), slots[slot].id, &id, 1);
    Push(std::move(it));
  }
  bool Banned(std::uint32_t address) const {
    std::lock_guard lock(banMu);
    return bans.Matches(address);
  }

  // ---- update thread ----

  void Run();
  void ApplyCommands(bool final);
  void DropBatches(Slot& s);
  std::size_t BatchCapacity(const Slot& s) const { return s.batchCapacity; }
  void Append(int slot, std::uint8_t channel, std::uint32_t flags, const std::uint8_t* data, std::size_t len);
  void Emit(Slot& s, OpenBatch& b);
  void EmitAll(Slot& s);
  bool Service();
  bool Timers(std::uint64_t now);
  bool ExpireUnbound(std::uint64_t now);
  bool OnConnectAttempt(const ENetProtocolConnect& c);
  void AnswerConnect(const ENetProtocolConnect& c, std::uint32_t value);
  void EnterPool(std::size_t index, std::uint32_t address, std::uint64_t now);
  void LeavePool(std::size_t index) { pool.Remove(index); handshakes[index].awaitingHello = false; }
  bool InPool(const ENetPeer* peer) const { return pool.Contains(std::size_t(peer - host->peers)); }
  void SettlePrediction();
  void Displace(std::size_t index);
  void SendNotice(const ENetPeer* peer, std::uint32_t code);
  Handshake& HandshakeOf(const ENetPeer* peer) { return handshakes[std::size_t(peer - host->peers)]; }
  void OnConnect(ENetPeer* peer, std::uint32_t data);
  void OnDisconnect(ENetPeer* peer, std::uint32_t data);
  void OnReceive(ENetPeer* peer, ENetPacket* packet, std::uint8_t channel);
  void OnHello(ENetPeer* peer, const std::uint8_t* data, std::size_t len);
  void OnFrame(int slot, ENetPeer* peer, const std::uint8_t* data, std::size_t len, bool reliable);
  std::unique_lock<std::mutex> LockInbox();
  void CommitStaged();
  void Malformed(int slot);
  void CloseSlot(int slot, std::uint8_t eventId);
  void Refuse(ENetPeer* peer, std::uint32_t code, Counter& counter);
  void SendControl(ENetPeer* peer, const std::vector<std::uint8_t>& frame, std::uint32_t flags,
                   std::uint8_t channel);
  // These two and OnConnectAttempt: true when the datagram is consumed, and ENet never sees it.
  bool OnRawDatagram();
  bool Screen();
  bool Bound(const ENetPeer* peer) const;
  void CloseTooLarge();
  static int InterceptThunk(ENetHost* host, ENetEvent* event);
};
