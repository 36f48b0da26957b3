// Server peer. Only the update thread touches the ENet host; other threads hand it
// commands through a queue and read the connection table under `mu`. The update thread
// never holds a kit lock while it calls the datagram hook, and RPC handlers run inside
// Receive with no kit lock held, so both may call back into the kit.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "netkit/ban_table.h"
#include "netkit/cookie.h"
#include "netkit/netkit.h"
#include "netkit/send_pool.h"
#include "netkit/wire.h"

using namespace netkit::wire;

namespace {

constexpr unsigned kMaxConnections = 1024;
// Connections that have not completed their hello (at the ENet level, up to the hello, or
// refused and waiting to acknowledge it) live in a pool of ENet peers beyond the index
// range, so they never take a player's place. When the pool is full, the oldest makes
// room for a newcomer: a real client says hello within a round trip or two.
constexpr unsigned kHandshakePool = 256;
constexpr std::uint64_t kHandshakeMs = 5000;
// Handshakes from one IP address that may be in the pool at once. Completed connections do
// not count: many players share an address.
constexpr unsigned kHalfOpenPerAddress = 16;
// While the pool is full, the handshakes one address may start by dropping an older one:
// a burst of kHalfOpenPerAddress, then this many a second. Without it, handshakes renewed
// as soon as they are dropped would push each other out as fast as the server can take
// them.
constexpr double kHandshakesPerSecond = 8.0;
constexpr std::uint64_t kKickFlushMs = 1000;  // queued data gets this long to leave before a kick
constexpr std::uint64_t kPingIntervalMs = 5000;
constexpr std::uint64_t kModifiedReportMs = 1000;
constexpr std::size_t kHookBytes = 1500;
constexpr std::size_t kSocketReceiveBytes = 4 << 20;
// Small messages for one connection, ENet channel and flag set are packed into batch
// frames of at most ENet's default MTU (or the connection's, when smaller) less ENet's
// fragment header; a message that does not fit an empty batch goes alone. Blocks no larger
// than that keep one pass's batches in cache until the socket copies them.
constexpr std::size_t kBatchBlockBytes = ENET_HOST_DEFAULT_MTU - kEnetFragmentOverhead;
constexpr std::size_t kBatchEntryHeader = 2;
// Callers queue a tick's relays in a burst. The update thread closes its batches once the
// queue has stopped growing for kQuietUs, after kMaxHoldUs at the latest, so that one
// burst fills whole batches instead of being cut into small datagrams.
constexpr std::uint64_t kQuietUs = 150;
constexpr std::uint64_t kMaxHoldUs = 2500;
// Meanwhile the queue is applied in chunks of this many commands, and the batches those
// fill leave at once; only the last, partly filled ones wait for the burst to end.
constexpr std::uint32_t kApplyChunk = 2048;
// Without incoming datagrams ENet is serviced this often, for its own timers.
constexpr std::uint64_t kServiceIdleUs = 1000;
// Threads that send datagrams beside the update thread, at most.
constexpr unsigned kSendHelpers = 3;
// Per-connection receive queue: unreliable frames are dropped beyond the soft bound; a
// peer that overruns the hard bound with reliable frames is disconnected, since dropping
// them would break the reliable stream.
constexpr std::uint32_t kSoftQueueItems = 1024;
constexpr std::uint32_t kSoftQueueBytes = 256 * 1024;
constexpr std::uint32_t kHardQueueItems = 8192;
constexpr std::uint32_t kHardQueueBytes = 2 * 1024 * 1024;

using Counter = std::atomic<std::uint32_t>;

void Bump(Counter& c, std::uint32_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }
// For counters only ever written under the table lock: no locked instruction needed.
void BumpLocked(Counter& c, std::uint32_t n = 1) {
  c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

std::uint64_t Key(PlayerID id) { return (std::uint64_t(id.binaryAddress) << 16) | id.port; }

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

// Address -> connection index, looked up once per send: open addressing with linear
// probing in a table kept at most a quarter full, so a lookup is one or two probes.
class AddressIndex {
 public:
  void Reset(unsigned maxEntries) {
    std::size_t n = 16;
    while (n < 4 * std::size_t(maxEntries)) n *= 2;
    keys_.assign(n, kEmpty);
    values_.assign(n, -1);
    size_ = 0;
  }
  void Clear() {
    std::fill(keys_.begin(), keys_.end(), kEmpty);
    size_ = 0;
  }
  std::size_t size() const { return size_; }
  int Find(std::uint64_t key) const {
    if (keys_.empty()) return -1;
    for (std::size_t i = Home(key);; i = Next(i)) {
      if (keys_[i] == key) return values_[i];
      if (keys_[i] == kEmpty) return -1;
    }
  }
  void Set(std::uint64_t key, int value) {
    std::size_t i = Home(key);
    while (keys_[i] != kEmpty && keys_[i] != key) i = Next(i);
    if (keys_[i] == kEmpty) ++size_;
    keys_[i] = key;
    values_[i] = value;
  }
  void Erase(std::uint64_t key) {
    if (keys_.empty()) return;
    std::size_t i = Home(key);
    while (keys_[i] != key) {
      if (keys_[i] == kEmpty) return;
      i = Next(i);
    }
    // Shift later members of the probe run back, so that no lookup stops short.
    for (std::size_t j = Next(i);; j = Next(j)) {
      if (keys_[j] == kEmpty) break;
      const std::size_t home = Home(keys_[j]);
      const bool movable = (j > i) ? (home <= i || home > j) : (home <= i && home > j);
      if (movable) {
        keys_[i] = keys_[j];
        values_[i] = values_[j];
        i = j;
      }
    }
    keys_[i] = kEmpty;
    --size_;
  }

 private:
  // Keys are 48 bits (address and port), so this value never occurs.
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  std::size_t Home(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & (keys_.size() - 1);
  }
  std::size_t Next(std::size_t i) const { return (i + 1) & (keys_.size() - 1); }
  std::vector<std::uint64_t> keys_;
  std::vector<int> values_;
  std::size_t size_ = 0;
};

struct BatchBlock {
  struct BatchPool* pool;
  BatchBlock* next;
  std::uint8_t bytes[kBatchBlockBytes];
};

// Batch buffers are handed to ENet without a copy and come back when ENet frees the packet
// (update thread, or the thread destroying the host once the update thread has stopped).
struct BatchPool {
  BatchBlock* free = nullptr;
  ~BatchPool() {
    while (BatchBlock* b = free) {
      free = b->next;
      delete b;
    }
  }
  BatchBlock* Take() {
    BatchBlock* b = free;
    if (b == nullptr) return new BatchBlock{this, nullptr, {}};
    free = b->next;
    return b;
  }
  void Give(BatchBlock* b) {
    b->next = free;
    free = b;
  }
  static void ENET_CALLBACK Release(ENetPacket* packet) {
    auto* b = static_cast<BatchBlock*>(packet->userData);
    b->pool->Give(b);
  }
};

struct OpenBatch {
  BatchBlock* block;
  std::uint32_t flags;
  std::uint16_t used;
  std::uint16_t entries;
  std::uint8_t channel;
};

enum class SlotState { Free, Active, Kicked, Closed };

struct Slot {
  // Guarded by mu.
  SlotState state = SlotState::Free;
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
  enum Kind : std::uint8_t { Message, Event, Rpc } kind = Message;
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
  enum Op : std::uint8_t { Send, Kick } op;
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

}  // namespace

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

  std::thread thread;
  std::mutex stopMu;  // one Stop at a time: a second caller waits, then finds it stopped
  std::atomic<bool> stopRequested{false};
  alignas(64) std::atomic<bool> wakePending{false};
  std::atomic<bool> pingEnabled{false};
  std::atomic<unsigned> timeoutMs{10000};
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
    bool inPool = false;
    bool awaitingHello = false;
    std::uint32_t connectId = 0;  // as ENet keeps it
    std::uint32_t address = 0;
    std::uint64_t seq = 0;          // place in the pool's arrival order
    std::uint64_t since = 0;        // ms: entered the pool, or was refused
    std::uint64_t helloDeadline = 0;
  };
  std::vector<Handshake> handshakes;
  std::deque<std::pair<std::uint64_t, std::size_t>> poolOrder;  // (seq, peer), oldest first; stale ones skipped
  std::uint64_t nextPoolSeq = 1;
  unsigned poolCount = 0;
  struct Source {
    unsigned halfOpen = 0;
    double tokens = kHalfOpenPerAddress;
    std::uint64_t lastMs = 0;
  };
  std::unordered_map<std::uint32_t, Source> sources;  // addresses with proven handshakes
  std::uint64_t nextSourceSweepAt = 0;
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
    const bool known = s.state == SlotState::Active || (s.state == SlotState::Closed && !s.kicked);
    published[slot].store(known ? (std::uint64_t{1} << 48) | Key(s.id) : 0, std::memory_order_release);
  }
  void Push(Item&& item) {  // mu held
    item.seq = nextSeq++;
    inbox.push_back(std::move(item));
  }
  void PushEvent(int slot, std::uint8_t id, bool closes) {  // mu held
    Item it;
    it.kind = Item::Event;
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
  int OnConnectAttempt(const ENetProtocolConnect& c);
  void AnswerConnect(const ENetProtocolConnect& c, std::uint32_t value);
  void EnterPool(std::size_t index, std::uint32_t address, std::uint64_t now);
  void LeavePool(std::size_t index);
  void SettlePrediction();
  bool EvictOldest();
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
  int OnRawDatagram();
  int Screen();
  bool Bound(const ENetPeer* peer) const;
  void CloseTooLarge();
  static int InterceptThunk(ENetHost* host, ENetEvent* event);
};

namespace {
thread_local RakServerInterface::Impl* tlsServer = nullptr;
}

int RakServerInterface::Impl::InterceptThunk(ENetHost*, ENetEvent*) {
  return tlsServer ? tlsServer->OnRawDatagram() : 0;
}

bool RakServerInterface::Impl::Start(std::uint16_t allowed, int sleep, std::uint16_t port,
                                     const char* bind) {
  EnsureEnet();
  std::lock_guard lock(mu);
  if (started || allowed > kMaxConnections) return false;
  ENetAddress address{};
  address.host = ENET_HOST_ANY;
  address.port = port;
  if (bind != nullptr && *bind != '\0' && enet_address_set_host_ip(&address, bind) != 0) return false;
  ENetHost* h = enet_host_create(&address, allowed + kHandshakePool, kEnetChannels, 0, 0);
  if (h == nullptr) return false;
  // Floods come in bursts; a deeper queue keeps players' datagrams from being dropped with
  // them before the update thread wakes (the system may cap it lower).
  enet_socket_set_option(h->socket, ENET_SOCKOPT_RCVBUF, int(kSocketReceiveBytes));
  h->maximumPacketSize = 2 + kMaxRpcIdLength + 4 + kMaxPayloadBytes;
  h->maximumWaitingData = kHardQueueBytes;
  h->intercept = &Impl::InterceptThunk;
  ENetAddress bound{};
  enet_socket_get_address(h->socket, &bound);
  wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd < 0) {
    enet_host_destroy(h);
    return false;
  }
  host = h;
  // Helpers only where there are cores to spare for them.
  const unsigned cores = std::thread::hardware_concurrency();
  sendPool = std::make_unique<netkit::SendPool>(h->socket, cores > 3 ? std::min(cores - 2, kSendHelpers) : 0);
  localPort = bound.port;
  maxPlayers = allowed;
  slots = std::make_unique<Slot[]>(std::max<unsigned>(allowed, 1));
  handshakes.assign(h->peerCount, Handshake{});
  poolOrder.clear();
  poolCount = 0;
  sources.clear();
  predicted = SIZE_MAX;
  tooLarge.clear();
  publishedCount.store(allowed, std::memory_order_release);
  active.Reset(allowed);
  sleepMs = std::clamp(sleep, 1, 100);
  startedAtMs = NowMs();
  stopRequested = false;
  wakePending = false;
  started = true;
  thread = std::thread([this] { Run(); });
  return true;
}

void RakServerInterface::Impl::Stop(unsigned blockMs) {
  if (tlsServer == this) return;  // the update thread cannot join itself
  std::lock_guard stopping(stopMu);
  {
    std::lock_guard lock(mu);
    if (!started) return;
    shutdownDeadline = NowMs() + std::min(blockMs, 10000u);
  }
  stopRequested = true;
  Wake();
  thread.join();
  std::deque<Item> leftovers;
  {
    std::lock_guard lock(mu);
    sendPool.reset();
    enet_host_destroy(host);
    host = nullptr;
    ::close(wakeFd);
    wakeFd = -1;
    localPort = 0;
    leftovers.swap(inbox);
    commands.clear();
    recipients.clear();
    sendsQueued = 0;
    queuedCommands = 0;
    arena.clear();
    active.Clear();
    for (unsigned i = 0; i < std::max<unsigned>(maxPlayers, 1); ++i) {
      slots[i].state = SlotState::Free;
      Publish(int(i));
      DropBatches(slots[i]);
      slots[i].peer = nullptr;
    }
    started = false;
    publishedCount.store(0, std::memory_order_release);
  }
  for (Item& it : leftovers) FreePacket(it.packet);
}

void RakServerInterface::Impl::Run() {
  tlsServer = this;
  sendPool->Attach();
  bool holding = false;  // a burst is being queued or batched
  std::uint32_t seen = 0;  // queue length at the last look, and since when
  std::uint64_t seenAt = 0, holdSince = 0;
  bool readable = true;
  std::uint64_t lastServiceUs = 0;
  while (!stopRequested) {
    const std::uint32_t queued = queuedCommands.load(std::memory_order_relaxed);
    if (queued != 0 || !batchedSlots.empty()) {
      const std::uint64_t now = NowUs();
      if (!holding) {
        holding = true;
        holdSince = seenAt = now;
        seen = queued;
      } else if (queued != seen) {
        seen = queued;
        seenAt = now;
      }
      if (now - seenAt >= kQuietUs || now - holdSince >= kMaxHoldUs) {
        ApplyCommands(true);
        holding = false;
      } else if (queued >= kApplyChunk) {
        ApplyCommands(false);
        seen = 0;
        seenAt = now;
      }
    }
    // Every ENet service call walks all peers twice; it is needed when datagrams have
    // come in, and otherwise only often enough for ENet's own timers.
    const std::uint64_t nowUs = NowUs();
    bool flush = false;
    if (readable || servicePending || nowUs - lastServiceUs >= kServiceIdleUs) {
      flush = Service();
      lastServiceUs = nowUs;
    }
    if (Timers(NowMs()) || flush) enet_host_flush(host);
    sendPool->Dispatch();
    pollfd fds[2] = {{host->socket, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const std::uint64_t waitUs = holding || servicePending ? kQuietUs : std::uint64_t(sleepMs) * 1000;
    const timespec ts{0, static_cast<long>(waitUs * 1000)};
    readable = false;
    if (::ppoll(fds, 2, &ts, nullptr) > 0) {
      readable = (fds[0].revents & POLLIN) != 0;
      if (fds[1].revents & POLLIN) {
        std::uint64_t v;
        [[maybe_unused]] ssize_t r = ::read(wakeFd, &v, sizeof v);
      }
    }
  }
  // Shutdown: what was queued goes out first, then every client is told.
  ApplyCommands(true);
  sendPool->Detach();
  sendPool->Drain();
  for (std::size_t i = 0; i < host->peerCount; ++i) {
    ENetPeer* p = &host->peers[i];
    if (p->state != ENET_PEER_STATE_DISCONNECTED) enet_peer_disconnect_later(p, kCodeShutdown);
  }
  enet_host_flush(host);
  auto closing = [this] {
    for (std::size_t i = 0; i < host->peerCount; ++i)
      if (host->peers[i].state != ENET_PEER_STATE_DISCONNECTED && host->peers[i].state != ENET_PEER_STATE_ZOMBIE)
        return true;
    return false;
  };
  ENetEvent ev;
  while (closing() && NowMs() < shutdownDeadline) {
    while (enet_host_service(host, &ev, 0) > 0)
      if (ev.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(ev.packet);
    pollfd fd{host->socket, POLLIN, 0};
    ::poll(&fd, 1, 2);
  }
  // Whoever has not answered by now already has the notice, or gets this last one.
  for (std::size_t i = 0; i < host->peerCount; ++i) {
    ENetPeer* p = &host->peers[i];
    if (p->state != ENET_PEER_STATE_DISCONNECTED) enet_peer_disconnect_now(p, kCodeShutdown);
  }
  enet_host_flush(host);
  tlsServer = nullptr;
}

// final: also send the batches that are not full yet.
void RakServerInterface::Impl::ApplyCommands(bool final) {
  {
    std::lock_guard lock(mu);
    wakePending = false;
    if (commands.empty() && !final) return;
    applying.swap(commands);
    applyingRecipients.swap(recipients);
    applyingArena.swap(arena);
    sendsQueued = 0;
    queuedCommands.store(0, std::memory_order_relaxed);
  }
  ENetPacket* packet = nullptr;  // a message too large to batch, shared by its recipients
  std::size_t packetOffset = 0;
  auto release = [&] {
    if (packet != nullptr && packet->referenceCount == 0) enet_packet_destroy(packet);
    packet = nullptr;
  };
  auto deliver = [&](int slot, const Command& c) {
    Slot& s = slots[slot];
    const std::uint8_t* data = applyingArena.data() + c.offset;
    if (c.length + kBatchEntryHeader <= BatchCapacity(s) - 1) return Append(slot, c.channel, c.flags, data, c.length);
    // Whatever is batched on this channel goes first, so the order holds.
    for (std::size_t k = 0; k < s.batches.size(); ++k)
      if (s.batches[k].channel == c.channel && s.batches[k].flags == c.flags) {
        Emit(s, s.batches[k]);
        s.batches.erase(s.batches.begin() + std::ptrdiff_t(k));
        break;
      }
    if (packet == nullptr || packetOffset != c.offset) {
      release();
      packet = enet_packet_create(data, c.length, c.flags);
      packetOffset = c.offset;
      if (packet == nullptr) return;
    }
    enet_peer_send(s.peer, c.channel, packet);
  };
  for (const Command& c : applying) {
    if (c.op == Command::Kick) {
      Slot& s = slots[c.slot];
      if (s.peer != nullptr && s.ugen == c.gen && !s.kickApplied) {
        EmitAll(s);  // data queued before the kick leaves ahead of the close
        s.kickApplied = true;
        s.kickDeadline = NowMs() + kKickFlushMs;
        enet_peer_disconnect_later(s.peer, kCodeKicked);
      }
      continue;
    }
    if (c.slot == kListed) {
      for (std::uint32_t k = c.first; k < c.first + c.count; ++k) {
        const Recipient r = applyingRecipients[k];
        Slot& s = slots[r.slot];
        if (s.peer != nullptr && s.ugen == r.gen && !s.kickApplied) deliver(int(r.slot), c);
      }
    } else {
      for (unsigned i = 0; i < maxPlayers; ++i) {
        Slot& s = slots[i];
        if (s.peer == nullptr || s.kickApplied) continue;
        if (int(i) == c.exclude && s.ugen == c.excludeGen) continue;
        deliver(int(i), c);
      }
    }
  }
  release();
  if (final) {
    for (int slot : batchedSlots) EmitAll(slots[slot]);
    batchedSlots.clear();
  }
  applying.clear();
  applyingRecipients.clear();
  applyingArena.clear();
  enet_host_flush(host);
  sendPool->Dispatch();
}

void RakServerInterface::Impl::Append(int slot, std::uint8_t channel, std::uint32_t flags, const std::uint8_t* data,
                                      std::size_t len) {
  Slot& s = slots[slot];
  OpenBatch* b = nullptr;
  for (OpenBatch& o : s.batches)
    if (o.channel == channel && o.flags == flags) b = &o;
  if (b != nullptr && b->used + kBatchEntryHeader + len > BatchCapacity(s)) {
    Emit(s, *b);
    b->block = batchPool.Take();
    b->used = 1;
    b->entries = 0;
  }
  if (b == nullptr) {
    if (s.batches.empty()) batchedSlots.push_back(slot);
    s.batches.push_back(OpenBatch{batchPool.Take(), flags, 1, 0, channel});
    b = &s.batches.back();
  }
  std::uint8_t* at = b->block->bytes + b->used;
  at[0] = static_cast<std::uint8_t>(len);
  at[1] = static_cast<std::uint8_t>(len >> 8);
  std::memcpy(at + kBatchEntryHeader, data, len);
  b->used = static_cast<std::uint16_t>(b->used + kBatchEntryHeader + len);
  b->entries++;
}

// Hands one batch to ENet and gives up its block; a batch of one goes as the bare frame.
void RakServerInterface::Impl::Emit(Slot& s, OpenBatch& b) {
  std::uint8_t* bytes = b.block->bytes;
  std::size_t len = b.used;
  if (b.entries == 1) {
    bytes += 1 + kBatchEntryHeader;
    len -= 1 + kBatchEntryHeader;
  } else {
    bytes[0] = kBatch;
  }
  ENetPacket* p = enet_packet_create(bytes, len, b.flags | ENET_PACKET_FLAG_NO_ALLOCATE);
  if (p == nullptr) {
    batchPool.Give(b.block);
  } else {
    p->userData = b.block;
    p->freeCallback = &BatchPool::Release;
    if (enet_peer_send(s.peer, b.channel, p) != 0) enet_packet_destroy(p);
  }
  b.block = nullptr;
}

void RakServerInterface::Impl::EmitAll(Slot& s) {
  for (OpenBatch& b : s.batches) Emit(s, b);
  s.batches.clear();
}

// Before a slot loses its ENet peer: what it had batched is never sent.
void RakServerInterface::Impl::DropBatches(Slot& s) {
  for (OpenBatch& b : s.batches) batchPool.Give(b.block);
  s.batches.clear();
}

// Receives what has come in (up to ENet's 256 datagrams per call) and handles the events.
// True when there was something to handle, so that replies go out.
bool RakServerInterface::Impl::Service() {
  ENetEvent ev;
  int r = enet_host_service(host, &ev, 0);
  if (!tooLarge.empty()) CloseTooLarge();
  bool any = false;
  int n = 0;
  // Bounded so that timers and queued commands keep their turn under a flood.
  for (; r > 0 && n < 4096; ++n) {  // r < 0: a datagram ENet could not read (e.g. truncated); go on later
    any = true;
    switch (ev.type) {
      case ENET_EVENT_TYPE_CONNECT: OnConnect(ev.peer, ev.data); break;
      case ENET_EVENT_TYPE_DISCONNECT: OnDisconnect(ev.peer, ev.data); break;
      case ENET_EVENT_TYPE_RECEIVE:
        OnReceive(ev.peer, ev.packet, ev.channelID);
        enet_packet_destroy(ev.packet);
        break;
      default: break;
    }
    r = enet_host_check_events(host, &ev);
  }
  SettlePrediction();
  servicePending = n == 4096;
  if (!staged.empty()) LockInbox();
  host_counters.datagramsSent.store(host->totalSentPackets, std::memory_order_relaxed);
  host_counters.datagramsReceived.store(host->totalReceivedPackets, std::memory_order_relaxed);
  host_counters.wireBytesSent.store(host->totalSentData, std::memory_order_relaxed);
  host_counters.wireBytesReceived.store(host->totalReceivedData, std::memory_order_relaxed);
  return any;
}

int RakServerInterface::Impl::OnRawDatagram() {
  const std::size_t len = std::min(host->receivedDataLength, kHookBytes);
  if (len == 0) return 0;
  std::shared_ptr<const DatagramHook> h;
  {
    std::lock_guard lock(hookMu);
    h = hook;
  }
  if (h && *h) {
    Bump(host_counters.datagramsOffered);
    const int r = (*h)(host->receivedAddress.host, host->receivedAddress.port, host->receivedData,
                       static_cast<int>(len), host->socket);
    if (r != 0) {
      Bump(host_counters.datagramsConsumed);
      return 1;
    }
  }
  return Screen();
}

// Looks into the ENet datagram before ENet does, for the two things ENet handles badly:
// a connect from an address that already has its share of unfinished handshakes (dropped,
// so that one sender cannot take every peer), and a reliable fragment of a packet larger
// than the server accepts (ENet would drop it unacknowledged, so the sender's reliable
// stream would stall until the time-out; the sender is closed instead).
int RakServerInterface::Impl::Screen() {
  SettlePrediction();
  const std::uint8_t* d = host->receivedData;
  const std::size_t n = host->receivedDataLength;
  if (n < 2) return 0;
  const unsigned word = unsigned(d[0]) << 8 | d[1];
  if (word & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED) return 0;  // ENet drops these itself
  const unsigned peerId = word & ~unsigned(ENET_PROTOCOL_HEADER_FLAG_MASK | ENET_PROTOCOL_HEADER_SESSION_MASK);
  std::size_t at = (word & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) ? 4 : 2;
  if (peerId == ENET_PROTOCOL_MAXIMUM_PEER_ID) {
    // Only a connect may come without a peer; ENet would ignore anything else.
    if (n < at + sizeof(ENetProtocolConnect) || (d[at] & ENET_PROTOCOL_COMMAND_MASK) != ENET_PROTOCOL_COMMAND_CONNECT)
      return 1;
    ENetProtocolConnect c;
    std::memcpy(&c, d + at, sizeof c);
    return OnConnectAttempt(c);
  }
  if (peerId >= host->peerCount) return 0;
  // Only what ENet itself would take as this peer's: address, port and session must match.
  ENetPeer* peer = &host->peers[peerId];
  const unsigned session = (word & ENET_PROTOCOL_HEADER_SESSION_MASK) >> ENET_PROTOCOL_HEADER_SESSION_SHIFT;
  if (peer->state != ENET_PEER_STATE_CONNECTED || peer->address.host != host->receivedAddress.host ||
      peer->address.port != host->receivedAddress.port || session != peer->incomingSessionID)
    return 0;
  while (at + sizeof(ENetProtocolCommandHeader) <= n) {
    const std::uint8_t command = d[at] & ENET_PROTOCOL_COMMAND_MASK;
    const std::size_t size = enet_protocol_command_size(command);
    if (size == 0 || at + size > n) return 0;
    ENetProtocol c;
    std::memcpy(&c, d + at, size);
    std::size_t data = 0;
    switch (command) {
      case ENET_PROTOCOL_COMMAND_SEND_FRAGMENT:
        if (ENET_NET_TO_HOST_32(c.sendFragment.totalLength) > host->maximumPacketSize) {
          if (std::find(tooLarge.begin(), tooLarge.end(), peer) == tooLarge.end()) tooLarge.push_back(peer);
          return 1;
        }
        [[fallthrough]];
      case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT: data = ENET_NET_TO_HOST_16(c.sendFragment.dataLength); break;
      case ENET_PROTOCOL_COMMAND_SEND_RELIABLE: data = ENET_NET_TO_HOST_16(c.sendReliable.dataLength); break;
      case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE: data = ENET_NET_TO_HOST_16(c.sendUnreliable.dataLength); break;
      case ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED: data = ENET_NET_TO_HOST_16(c.sendUnsequenced.dataLength); break;
      default: break;
    }
    at += size + data;
  }
  return 0;
}

bool RakServerInterface::Impl::Bound(const ENetPeer* peer) const {
  const auto* tag = static_cast<const Slot*>(peer->data);
  return tag >= slots.get() && tag < slots.get() + std::max<unsigned>(maxPlayers, 1);
}

// Every connect is answered without keeping anything, until it carries the cookie of its
// address and port: only then may it cost a peer. All of it is a few hash operations and at
// most one datagram no larger than the connect; none of it walks the peers or the bans.
int RakServerInterface::Impl::OnConnectAttempt(const ENetProtocolConnect& c) {
  const std::uint32_t data = ENET_NET_TO_HOST_32(c.data);
  const std::uint32_t address = host->receivedAddress.host;
  const std::uint16_t port = host->receivedAddress.port;
  const std::uint64_t now = NowMs();
  if (data == kConnectRequest) {
    // A client with fewer channels would never see what the server sends on the others.
    if (ENET_NET_TO_HOST_32(c.channelCount) < kEnetChannels) {
      Bump(host_counters.refusedVersion);
      AnswerConnect(c, kCodeVersion);
    } else if (Banned(address)) {
      Bump(host_counters.refusedBanned);
      AnswerConnect(c, kCodeBanned);
    } else {
      Bump(host_counters.cookiesSent);
      AnswerConnect(c, cookies.Make(address, port, now));
    }
    return 1;
  }
  if ((data & kCookieBit) == 0) {  // an older kit, or no kit at all
    Bump(host_counters.refusedVersion);
    AnswerConnect(c, kCodeVersion);
    return 1;
  }
  if (!cookies.Valid(data, address, port, now)) {  // stale, or made up: a fresh one
    Bump(host_counters.cookiesSent);
    AnswerConnect(c, cookies.Make(address, port, now));
    return 1;
  }
  Source& src = sources[address];
  src.tokens = std::min<double>(kHalfOpenPerAddress, src.tokens + double(now - src.lastMs) * kHandshakesPerSecond / 1000);
  src.lastMs = now;
  // Over its share the connect goes unanswered; the client's ENet tries again later.
  if (src.halfOpen >= kHalfOpenPerAddress) return 1;
  if (poolCount >= kHandshakePool) {
    if (src.tokens < 1 || !EvictOldest()) return 1;
    src.tokens -= 1;
  }
  // ENet takes the first free peer, as long as this is not a repeat of a connect it has.
  std::size_t free = 0;
  while (free < host->peerCount && host->peers[free].state != ENET_PEER_STATE_DISCONNECTED) ++free;
  if (free == host->peerCount) return 1;
  EnterPool(free, address, now);
  handshakes[free].connectId = c.connectID;
  predicted = free;
  return 0;
}

namespace {

// An ENet disconnect as enet_peer_disconnect_now sends it: unsequenced, unacknowledged,
// 10 bytes. headerPeerId: the client's peer, with session bits where it has a session.
void SendDisconnect(ENetSocket socket, const ENetAddress& to, std::uint16_t headerPeerId, std::uint32_t data) {
  std::uint8_t out[sizeof(std::uint16_t) + sizeof(ENetProtocolDisconnect)];
  const std::uint16_t peerId = ENET_HOST_TO_NET_16(headerPeerId);
  ENetProtocolDisconnect cmd{};
  cmd.header.command = unsigned(ENET_PROTOCOL_COMMAND_DISCONNECT) | unsigned(ENET_PROTOCOL_COMMAND_FLAG_UNSEQUENCED);
  cmd.header.channelID = 0xFF;
  cmd.data = ENET_HOST_TO_NET_32(data);
  std::memcpy(out, &peerId, sizeof peerId);
  std::memcpy(out + sizeof peerId, &cmd, sizeof cmd);
  ENetBuffer buffer{out, sizeof out};
  enet_socket_send(socket, &to, &buffer, 1);
}

}  // namespace

// The stateless answer to a connect: a refusal code or a cookie, where a connect is at
// least 50 bytes.
void RakServerInterface::Impl::AnswerConnect(const ENetProtocolConnect& c, std::uint32_t value) {
  SendDisconnect(host->socket, host->receivedAddress,
                 std::uint16_t(ENET_NET_TO_HOST_16(c.outgoingPeerID) & ENET_PROTOCOL_MAXIMUM_PEER_ID), value);
}

// The same to a peer that ENet has: the client learns at once that it was dropped.
void RakServerInterface::Impl::SendNotice(const ENetPeer* peer, std::uint32_t code) {
  if (peer->state == ENET_PEER_STATE_DISCONNECTED || peer->state == ENET_PEER_STATE_ZOMBIE) return;
  unsigned id = peer->outgoingPeerID;
  if (id < ENET_PROTOCOL_MAXIMUM_PEER_ID) id |= unsigned(peer->outgoingSessionID) << ENET_PROTOCOL_HEADER_SESSION_SHIFT;
  SendDisconnect(host->socket, peer->address, std::uint16_t(id), code);
}

void RakServerInterface::Impl::EnterPool(std::size_t index, std::uint32_t address, std::uint64_t now) {
  Handshake& h = handshakes[index];
  if (h.inPool) LeavePool(index);
  h = Handshake{true, false, host->peers[index].connectID, address, nextPoolSeq++, now, 0};
  poolOrder.emplace_back(h.seq, index);
  ++poolCount;
  sources[address].halfOpen++;
  // Stale entries pile up behind a long-lived one; keep the queue near the pool's size.
  if (poolOrder.size() > 4 * std::size_t(kHandshakePool)) {
    std::erase_if(poolOrder, [&](const auto& e) { return !handshakes[e.second].inPool || handshakes[e.second].seq != e.first; });
  }
}

void RakServerInterface::Impl::LeavePool(std::size_t index) {
  Handshake& h = handshakes[index];
  if (h.inPool) {
    --poolCount;
    auto it = sources.find(h.address);
    if (it != sources.end() && it->second.halfOpen > 0) it->second.halfOpen--;
  }
  h.inPool = false;
  h.awaitingHello = false;
}

// After ENet has seen the connect the last call passed on: when it took no peer for it (a
// repeat of one it has), the place in the pool is given back.
void RakServerInterface::Impl::SettlePrediction() {
  if (predicted == SIZE_MAX) return;
  const ENetPeer& p = host->peers[predicted];
  if (p.state == ENET_PEER_STATE_DISCONNECTED || p.connectID != handshakes[predicted].connectId) LeavePool(predicted);
  predicted = SIZE_MAX;
}

bool RakServerInterface::Impl::EvictOldest() {
  while (!poolOrder.empty()) {
    const auto [seq, index] = poolOrder.front();
    poolOrder.pop_front();
    Handshake& h = handshakes[index];
    if (!h.inPool || h.seq != seq) continue;
    ENetPeer* p = &host->peers[index];
    SendNotice(p, kCodeHandshake);
    Bump(host_counters.handshakesDropped);
    LeavePool(index);
    p->data = nullptr;
    enet_peer_reset(p);
    return true;
  }
  return false;
}

// Closes the senders Screen found sending packets over the size limit.
void RakServerInterface::Impl::CloseTooLarge() {
  for (ENetPeer* peer : tooLarge) {
    if (peer->state == ENET_PEER_STATE_DISCONNECTED || peer->data == nullptr) continue;
    if (Bound(peer)) {
      Slot& s = *static_cast<Slot*>(peer->data);
      {
        std::lock_guard lock(mu);
        CommitStaged();  // what it sent before stays ahead of its close
        CloseSlot(int(&s - slots.get()), ID_CONNECTION_LOST);
      }
      DropBatches(s);
      s.peer = nullptr;
    }
    LeavePool(std::size_t(peer - host->peers));
    peer->data = nullptr;
    enet_peer_disconnect_now(peer, kCodeTooLarge);
  }
  tooLarge.clear();
}

void RakServerInterface::Impl::Refuse(ENetPeer* peer, std::uint32_t code, Counter& counter) {
  Bump(counter);
  // The refusal stays in the pool and gets the whole deadline to be acknowledged.
  Handshake& h = HandshakeOf(peer);
  if (!h.inPool) EnterPool(std::size_t(peer - host->peers), peer->address.host, NowMs());
  h.since = NowMs();
  h.awaitingHello = false;
  peer->data = nullptr;
  enet_peer_disconnect(peer, code);
}

void RakServerInterface::Impl::OnConnect(ENetPeer* peer, std::uint32_t data) {
  peer->data = nullptr;
  Handshake& h = HandshakeOf(peer);
  if (!h.inPool) EnterPool(std::size_t(peer - host->peers), peer->address.host, NowMs());
  if ((data & kCookieBit) == 0 || peer->channelCount < kEnetChannels)
    return Refuse(peer, kCodeVersion, host_counters.refusedVersion);
  if (Banned(peer->address.host)) return Refuse(peer, kCodeBanned, host_counters.refusedBanned);
  // The same bound for both: ENet otherwise gives up on a silent peer at the minimum.
  const unsigned t = timeoutMs;
  enet_peer_timeout(peer, 0, t, t);
  // No throttle: ENet would drop unreliable packets whenever a round-trip time rises, and
  // a busy pass raises it as surely as a congested link does.
  enet_peer_throttle_configure(peer, ENET_PEER_PACKET_THROTTLE_INTERVAL, ENET_PEER_PACKET_THROTTLE_SCALE, 0);
  h.awaitingHello = true;
  h.helloDeadline = NowMs() + kHandshakeMs;
}

void RakServerInterface::Impl::SendControl(ENetPeer* peer, const std::vector<std::uint8_t>& frame,
                                           std::uint32_t flags, std::uint8_t channel) {
  ENetPacket* p = enet_packet_create(frame.data(), frame.size(), flags);
  if (p && enet_peer_send(peer, channel, p) != 0) enet_packet_destroy(p);
}

void RakServerInterface::Impl::OnHello(ENetPeer* peer, const std::uint8_t* data, std::size_t len) {
  if (len < 5 || data[0] != kHello) return Refuse(peer, kCodeHandshake, host_counters.handshakeTimeouts);
  if (GetU16(data + 1) != kProtocolVersion) return Refuse(peer, kCodeVersion, host_counters.refusedVersion);
  const std::size_t pwLen = GetU16(data + 3);
  if (pwLen > kMaxPasswordBytes || len != 5 + pwLen)
    return Refuse(peer, kCodeHandshake, host_counters.handshakeTimeouts);
  {
    std::lock_guard lock(pwMu);
    if (!password.empty() &&
        (pwLen != password.size() || std::memcmp(password.data(), data + 5, pwLen) != 0))
      return Refuse(peer, kCodePassword, host_counters.refusedPassword);
  }
  // The ban list may have changed since the connect.
  if (Banned(peer->address.host)) return Refuse(peer, kCodeBanned, host_counters.refusedBanned);
  const PlayerID id{peer->address.host, peer->address.port};
  int slot = -1;
  int replaced = -1;
  {
    auto lock = LockInbox();
    for (unsigned i = 0; i < maxPlayers; ++i)
      if (slots[i].state == SlotState::Free) {
        slot = int(i);
        break;
      }
    if (slot >= 0) {
      // A new connection from an address that is still connected means the old one is
      // dead (only the owner of the address can complete the ENet handshake).
      replaced = ActiveSlot(id);
      if (replaced >= 0) CloseSlot(replaced, ID_CONNECTION_LOST);
      Slot& s = slots[slot];
      s.state = SlotState::Active;
      s.kicked = false;
      s.gen++;
      s.id = id;
      Publish(slot);
      s.queuedItems = s.queuedBytes = 0;
      s.connectedAtMs = NowMs();
      s.lastPing = -1;
      s.resends = 0;
      s.counters.Reset();
      active.Set(Key(id), slot);
      PushEvent(slot, ID_NEW_INCOMING_CONNECTION, false);
      s.ugen = s.gen;
    }
  }
  if (slot < 0) return Refuse(peer, kCodeFull, host_counters.refusedFull);
  if (replaced >= 0) {
    Slot& old = slots[replaced];
    if (old.peer) {
      old.peer->data = nullptr;
      enet_peer_disconnect_now(old.peer, kCodeQuit);
      DropBatches(old);
      old.peer = nullptr;
    }
  }
  LeavePool(std::size_t(peer - host->peers));
  Slot& s = slots[slot];
  s.peer = peer;
  s.batchCapacity = static_cast<std::uint32_t>(
      std::clamp<std::size_t>(peer->mtu, ENET_PROTOCOL_MINIMUM_MTU, ENET_HOST_DEFAULT_MTU) - kEnetFragmentOverhead);
  s.kickApplied = false;
  s.lastModifiedReport = 0;
  peer->data = &s;
  Bump(host_counters.connectionsAccepted);
  std::vector<std::uint8_t> accept{kAccept};
  PutU16(accept, static_cast<std::uint16_t>(slot));
  SendControl(peer, accept, ENET_PACKET_FLAG_RELIABLE, 0);
  if (pingEnabled) SendControl(peer, PingFrame(kPing, static_cast<std::uint32_t>(NowMs())), kPingFlags, kPingChannel);
}

// mu held. Marks the slot closed and queues its closing event; the index stays taken
// until Receive hands that event out.
void RakServerInterface::Impl::CloseSlot(int slot, std::uint8_t eventId) {
  Slot& s = slots[slot];
  if (s.state == SlotState::Active) active.Erase(Key(s.id));
  if (s.state == SlotState::Free || s.state == SlotState::Closed) return;
  s.state = SlotState::Closed;
  Publish(slot);
  if (s.kicked) eventId = ID_DISCONNECTION_NOTIFICATION;  // however it ended, the server closed it
  Bump(eventId == ID_CONNECTION_LOST ? host_counters.connectionsLost : host_counters.disconnections);
  PushEvent(slot, eventId, true);
}

void RakServerInterface::Impl::OnDisconnect(ENetPeer* peer, std::uint32_t data) {
  // What the peer sent before it left goes ahead of its close.
  auto lock = LockInbox();
  void* tag = peer->data;
  peer->data = nullptr;
  LeavePool(std::size_t(peer - host->peers));
  if (tag == nullptr) return;
  Slot* s = static_cast<Slot*>(tag);
  const int slot = int(s - slots.get());
  // ENet reports 0 for a time-out; a client that quits sends its own code.
  const std::uint8_t id =
      s->kickApplied || data != kCodeTimeout ? ID_DISCONNECTION_NOTIFICATION : ID_CONNECTION_LOST;
  DropBatches(*s);
  s->peer = nullptr;
  CloseSlot(slot, id);
}

void RakServerInterface::Impl::Malformed(int slot) {
  Bump(host_counters.droppedMalformed);
  if (slot < 0) return;
  Slot& s = slots[slot];
  Bump(s.counters.droppedMalformed);
  Bump(totals.droppedMalformed);
  const std::uint64_t now = NowMs();
  if (now - s.lastModifiedReport < kModifiedReportMs && s.lastModifiedReport != 0) return;
  s.lastModifiedReport = now;
  auto lock = LockInbox();
  if (s.state == SlotState::Active && s.gen == s.ugen) PushEvent(slot, ID_MODIFIED_PACKET, false);
}

void RakServerInterface::Impl::OnReceive(ENetPeer* peer, ENetPacket* packet, std::uint8_t) {
  if (HandshakeOf(peer).awaitingHello) return OnHello(peer, packet->data, packet->dataLength);
  void* tag = peer->data;
  if (tag == nullptr) return;  // refused, closing
  Slot* s = static_cast<Slot*>(tag);
  if (s->kickApplied) return;
  const int slot = int(s - slots.get());
  const std::uint8_t* data = packet->data;
  const std::size_t len = packet->dataLength;
  Bump(s->counters.bytesReceived, static_cast<std::uint32_t>(len));
  Bump(totals.bytesReceived, static_cast<std::uint32_t>(len));
  const bool reliable = (packet->flags & ENET_PACKET_FLAG_RELIABLE) != 0;
  if (len > 0 && data[0] == kBatch) {
    // All or nothing: a batch with one bad entry is dropped whole.
    if (!ForEachBatchEntry(data, len, [&](const std::uint8_t* e, std::size_t n) { OnFrame(slot, peer, e, n, reliable); }))
      Malformed(slot);
    return;
  }
  OnFrame(slot, peer, data, len, reliable);
}

void RakServerInterface::Impl::OnFrame(int slot, ENetPeer* peer, const std::uint8_t* data, std::size_t len,
                                       bool reliable) {
  Slot& s = slots[slot];
  Item item;
  if (IsPlainMessage(data, len)) {
    if (len > kMaxPayloadBytes) return Malformed(slot);
  } else if (len > 0 && data[0] == kRpc) {
    RpcView v;
    if (!ParseRpcFrame(data, len, v)) return Malformed(slot);
    if (!rpcs.Find(v.id)) {
      Bump(s.counters.droppedUnknownRpc);
      Bump(totals.droppedUnknownRpc);
      return;
    }
    item.kind = Item::Rpc;
    item.rpcId = std::move(v.id);
    item.bits = v.bits;
    if (v.payload) item.payload.assign(v.payload, v.payload + (v.bits + 7) / 8);
  } else if (IsPingFrame(data, len, kPing)) {
    return SendControl(peer, PingFrame(kPong, GetU32(data + 1)), kPingFlags, kPingChannel);
  } else if (IsPingFrame(data, len, kPong)) {
    if (const int rtt = RoundTripMs(data); rtt >= 0) s.lastPing = rtt;
    return;
  } else {
    return Malformed(slot);
  }

  item.bytes = static_cast<std::uint32_t>(len);
  if (item.kind == Item::Message) item.packet = MakePacket(static_cast<std::uint16_t>(slot), s.id, data, len);
  staged.push_back(Staged{slot, s.ugen, reliable, peer, std::move(item)});
}

// Takes the table lock and first moves the staged frames into the receive queue, so that
// they keep their place ahead of whatever the caller queues next.
std::unique_lock<std::mutex> RakServerInterface::Impl::LockInbox() {
  std::unique_lock lock(mu);
  CommitStaged();
  return lock;
}

void RakServerInterface::Impl::CommitStaged() {  // mu held, update thread
  for (Staged& st : staged) {
    Slot& s = slots[st.slot];
    Item& item = st.item;
    auto drop = [&] {
      Bump(s.counters.droppedQueueFull);
      Bump(totals.droppedQueueFull);
      FreePacket(item.packet);
    };
    if (s.state != SlotState::Active || s.gen != st.gen || s.peer != st.peer) {
      FreePacket(item.packet);
      continue;
    }
    const std::uint32_t items = s.queuedItems + 1;
    const std::uint32_t bytes = s.queuedBytes + item.bytes;
    if (items > kHardQueueItems || bytes > kHardQueueBytes) {
      drop();
      if (st.reliable) {
        // Dropping would break its reliable stream: the connection goes.
        CloseSlot(st.slot, ID_CONNECTION_LOST);
        st.peer->data = nullptr;
        enet_peer_disconnect_now(st.peer, kCodeOverflow);
        DropBatches(s);
        s.peer = nullptr;
      }
      continue;
    }
    if (!st.reliable && (items > kSoftQueueItems || bytes > kSoftQueueBytes)) {
      drop();
      continue;
    }
    s.queuedItems = items;
    s.queuedBytes = bytes;
    item.slot = st.slot;
    item.gen = s.gen;
    item.sender = s.id;
    if (item.kind == Item::Message) {
      Bump(s.counters.messagesReceived);
      Bump(totals.messagesReceived);
    } else {
      Bump(s.counters.rpcsReceived);
      Bump(totals.rpcsReceived);
    }
    Push(std::move(item));
  }
  staged.clear();
}

// True when it may have queued something (a close, a ping).
bool RakServerInterface::Impl::Timers(std::uint64_t now) {
  bool sent = false;
  const bool ping = pingEnabled && now >= nextPingAt;
  // Kick deadlines and resend counts need no finer grain than this; the update thread may
  // loop thousands of times a second under load.
  if (!ping && now < nextSlotScanAt) return sent;
  nextSlotScanAt = now + 10;
  if (ping) nextPingAt = now + kPingIntervalMs;
  sent = ExpireUnbound(now);
  const std::vector<std::uint8_t> frame = PingFrame(kPing, static_cast<std::uint32_t>(now));
  for (unsigned i = 0; i < maxPlayers; ++i) {
    Slot& s = slots[i];
    if (s.peer == nullptr) continue;
    s.resends.store(s.peer->packetsLost, std::memory_order_relaxed);
    if (s.kickApplied && now >= s.kickDeadline) {
      // The client did not take its data in time; close without waiting any longer.
      s.peer->data = nullptr;
      enet_peer_disconnect_now(s.peer, kCodeKicked);
      DropBatches(s);
      s.peer = nullptr;
      std::lock_guard lock(mu);
      CloseSlot(int(i), ID_DISCONNECTION_NOTIFICATION);
      continue;
    }
    if (ping && !s.kickApplied) SendControl(s.peer, frame, kPingFlags, kPingChannel);
  }
  return true;
}

// Handshakes that never finish give their ENet peer back: a connection waiting for its
// hello at its deadline, and any other in the pool (ENet would keep an unanswered one for
// its own time-out, up to 30 s, and a refused one until it acknowledges) 5 seconds after it
// came or was refused. Also notices the peers ENet has let go by itself. True when a
// close was queued.
bool RakServerInterface::Impl::ExpireUnbound(std::uint64_t now) {
  bool sent = false;
  for (std::size_t i = 0; i < host->peerCount; ++i) {
    Handshake& h = handshakes[i];
    if (!h.inPool || i == predicted) continue;
    ENetPeer* p = &host->peers[i];
    if (p->state == ENET_PEER_STATE_DISCONNECTED || p->connectID != h.connectId || Bound(p)) {
      LeavePool(i);
    } else if (h.awaitingHello ? now >= h.helloDeadline : now - h.since >= kHandshakeMs) {
      if (p->state != ENET_PEER_STATE_DISCONNECTING) Bump(host_counters.handshakeTimeouts);
      LeavePool(i);
      p->data = nullptr;
      if (p->state == ENET_PEER_STATE_CONNECTED) {
        enet_peer_disconnect_now(p, kCodeHandshake);
        sent = true;
      } else {
        enet_peer_reset(p);
      }
    }
  }
  if (now >= nextSourceSweepAt) {
    nextSourceSweepAt = now + 1000;
    std::erase_if(sources, [&](const auto& e) {
      return e.second.halfOpen == 0 && double(now - e.second.lastMs) * kHandshakesPerSecond >= 1000.0 * kHalfOpenPerAddress;
    });
  }
  return sent;
}

Packet* RakServerInterface::Impl::Receive(std::uint64_t mark) {
  for (;;) {
    Item it;
    bool runnable = false;
    {
      std::lock_guard lock(mu);
      if (!started || inbox.empty() || inbox.front().seq > mark) return nullptr;
      it = std::move(inbox.front());
      inbox.pop_front();
      Slot& s = slots[it.slot];
      if (it.kind != Item::Event) {
        s.queuedItems--;
        s.queuedBytes -= it.bytes;
      }
      if (it.closes && s.gen == it.gen) {
        s.state = SlotState::Free;
        Publish(it.slot);
      }
      // RPCs of a connection the server has kicked meanwhile are not run.
      runnable = s.gen == it.gen && !s.kicked && (s.state == SlotState::Active || s.state == SlotState::Closed);
    }
    if (it.kind != Item::Rpc) return it.packet;
    if (!runnable) continue;
    const std::shared_ptr<RpcHandler> handler = rpcs.Find(it.rpcId);
    if (!handler) continue;
    RpcParams params{it.payload.empty() ? nullptr : it.payload.data(), it.bits, it.sender};
    (*handler)(&params);
  }
}

std::size_t RakServerInterface::Impl::Enqueue(const std::uint8_t* frame, std::size_t len, PacketReliability rel,
                                              std::uint8_t channel, const PlayerID* targets, std::size_t n,
                                              bool broadcast, bool rpc) {
  if (channel >= kOrderingChannels || len == 0) return 0;
  Command c{Command::Send};
  c.channel = EnetChannel(rel, channel);
  c.flags = EnetFlags(rel);
  const bool reliable = IsReliable(rel);
  std::lock_guard lock(mu);
  if (!started) return 0;
  auto count = [&](Slot& s) {
    BumpLocked(rpc ? s.counters.rpcsSent : s.counters.messagesSent);
    BumpLocked(reliable ? s.counters.reliableSent : s.counters.unreliableSent);
    BumpLocked(s.counters.bytesSent, static_cast<std::uint32_t>(len));
    BumpLocked(rpc ? totals.rpcsSent : totals.messagesSent);
    BumpLocked(reliable ? totals.reliableSent : totals.unreliableSent);
    BumpLocked(totals.bytesSent, static_cast<std::uint32_t>(len));
  };
  const Command* prev = commands.empty() ? nullptr : &commands.back();
  const bool sameBytes = prev && prev->op == Command::Send && prev->length == len && prev->flags == c.flags &&
                         std::memcmp(arena.data() + prev->offset, frame, len) == 0;
  // Identical consecutive frames share their bytes, and a frame too large to batch shares
  // one ENet packet too.
  auto place = [&](Command& cmd) {
    if (sameBytes) {
      cmd.offset = prev->offset;
    } else {
      cmd.offset = arena.size();
      arena.insert(arena.end(), frame, frame + len);
    }
    cmd.length = len;
  };
  std::size_t queued = 0;
  if (broadcast) {
    const int slot = n == 0 || targets[0] == UNASSIGNED_PLAYER_ID ? -1 : ActiveSlot(targets[0]);
    c.slot = kEveryConnection;
    c.exclude = slot;
    if (slot >= 0) c.excludeGen = slots[slot].gen;
    for (unsigned i = 0; i < maxPlayers; ++i)
      if (slots[i].state == SlotState::Active && int(i) != slot) count(slots[i]);
    place(c);
    commands.push_back(c);
    queued = 1;
  } else {
    // Callers relay one stream to each recipient in turn: such a run is one command with
    // a list of recipients, also across calls.
    Command* run = nullptr;
    for (std::size_t k = 0; k < n; ++k) {
      const int slot = targets[k] == UNASSIGNED_PLAYER_ID ? -1 : ActiveSlot(targets[k]);
      if (slot < 0) {
        BumpLocked(host_counters.sendsToNobody);
        continue;
      }
      Slot& s = slots[slot];
      count(s);
      if (run == nullptr) {
        if (sameBytes && prev->slot == kListed && prev->channel == c.channel) {
          run = &commands.back();
        } else {
          c.slot = kListed;
          c.first = static_cast<std::uint32_t>(recipients.size());
          c.count = 0;
          place(c);
          commands.push_back(c);
          run = &commands.back();
        }
      }
      recipients.push_back(Recipient{std::uint32_t(slot), s.gen});
      run->count++;
      ++queued;
    }
    if (queued == 0) return 0;
  }
  sendsQueued += static_cast<std::uint32_t>(queued);
  queuedCommands.store(sendsQueued, std::memory_order_relaxed);
  Wake();
  return queued;
}

// ---------------------------------------------------------------------------

RakServerInterface::RakServerInterface() : impl_(std::make_unique<Impl>()) {}
RakServerInterface::~RakServerInterface() = default;

bool RakServerInterface::StartListening(std::uint16_t allowedPlayers, int, int threadSleepMs,
                                        std::uint16_t port, const char* bindAddress) {
  return impl_->Start(allowedPlayers, threadSleepMs, port, bindAddress);
}

void RakServerInterface::Disconnect(unsigned blockDurationMs, std::uint8_t) { impl_->Stop(blockDurationMs); }

bool RakServerInterface::IsActive() const {
  std::lock_guard lock(impl_->mu);
  return impl_->started;
}

std::uint16_t RakServerInterface::GetLocalPort() const { return impl_->localPort; }

Packet* RakServerInterface::Receive() { return impl_->Receive(UINT64_MAX); }
Packet* RakServerInterface::Receive(std::uint64_t mark) { return impl_->Receive(mark); }

std::uint64_t RakServerInterface::ReceiveMark() const {
  std::lock_guard lock(impl_->mu);
  return impl_->nextSeq - 1;
}

void RakServerInterface::DeallocatePacket(Packet* packet) { FreePacket(packet); }

bool RakServerInterface::SendStream(const BitStream& stream, PacketPriority, PacketReliability reliability,
                                    std::uint8_t orderingChannel, PlayerID target, bool broadcast) {
  const std::uint32_t len = stream.GetNumberOfBytesUsed();
  if (!IsPlainMessage(stream.GetData(), len) || len > kMaxPayloadBytes) return false;
  return impl_->Enqueue(stream.GetData(), len, reliability, orderingChannel, &target, 1, broadcast, false) > 0;
}

std::size_t RakServerInterface::SendStreamTo(const BitStream& stream, PacketPriority, PacketReliability reliability,
                                             std::uint8_t orderingChannel, const PlayerID* targets,
                                             std::size_t count) {
  const std::uint32_t len = stream.GetNumberOfBytesUsed();
  if (targets == nullptr || !IsPlainMessage(stream.GetData(), len) || len > kMaxPayloadBytes) return 0;
  return impl_->Enqueue(stream.GetData(), len, reliability, orderingChannel, targets, count, false, false);
}

bool RakServerInterface::SendRpc(const char* rpcId, const BitStream& stream, PacketPriority,
                                 PacketReliability reliability, std::uint8_t orderingChannel,
                                 PlayerID target, bool broadcast, bool) {
  thread_local std::vector<std::uint8_t> frame;
  frame.clear();
  if (!BuildRpcFrame(frame, rpcId, stream)) return false;
  return impl_->Enqueue(frame.data(), frame.size(), reliability, orderingChannel, &target, 1, broadcast, true) > 0;
}

std::size_t RakServerInterface::SendRpcTo(const char* rpcId, const BitStream& stream, PacketPriority,
                                          PacketReliability reliability, std::uint8_t orderingChannel,
                                          const PlayerID* targets, std::size_t count) {
  if (targets == nullptr) return 0;
  thread_local std::vector<std::uint8_t> frame;
  frame.clear();
  if (!BuildRpcFrame(frame, rpcId, stream)) return 0;
  return impl_->Enqueue(frame.data(), frame.size(), reliability, orderingChannel, targets, count, false, true);
}

void RakServerInterface::RegisterRpc(const char* rpcId, RpcHandler handler) {
  impl_->rpcs.Register(rpcId, std::move(handler));
}
void RakServerInterface::UnregisterRpc(const char* rpcId) { impl_->rpcs.Unregister(rpcId); }

void RakServerInterface::SetDatagramHook(DatagramHook hook) {
  auto h = hook ? std::make_shared<const DatagramHook>(std::move(hook)) : nullptr;
  std::lock_guard lock(impl_->hookMu);
  impl_->hook = std::move(h);
}

void RakServerInterface::KickPeer(PlayerID id) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->started) return;
  const int slot = impl_->ActiveSlot(id);
  if (slot < 0) return;
  Slot& s = impl_->slots[slot];
  s.state = SlotState::Kicked;
  s.kicked = true;
  impl_->Publish(slot);
  impl_->active.Erase(Key(id));
  Bump(impl_->host_counters.kicks);
  Command c{Command::Kick};
  c.slot = slot;
  c.gen = s.gen;
  impl_->commands.push_back(c);
  impl_->queuedCommands.store(++impl_->sendsQueued, std::memory_order_relaxed);
  impl_->Wake();
}

int RakServerInterface::GetLastPing(PlayerID id) const {
  std::lock_guard lock(impl_->mu);
  if (!impl_->started) return -1;
  const int slot = impl_->ActiveSlot(id);
  return slot < 0 ? -1 : impl_->slots[slot].lastPing.load();
}

void RakServerInterface::EnableOccasionalPing() { impl_->pingEnabled = true; }

// Lock-free: callers look up every recipient of every relay.
PlayerID RakServerInterface::GetPlayerIDFromIndex(int index) const {
  if (index < 0 || index >= impl_->publishedCount.load(std::memory_order_acquire)) return UNASSIGNED_PLAYER_ID;
  const std::uint64_t word = impl_->published[index].load(std::memory_order_acquire);
  if (word == 0) return UNASSIGNED_PLAYER_ID;
  return PlayerID{static_cast<std::uint32_t>(word >> 16), static_cast<std::uint16_t>(word)};
}

int RakServerInterface::GetIndexFromPlayerID(PlayerID id) const {
  std::lock_guard lock(impl_->mu);
  if (!impl_->started || id == UNASSIGNED_PLAYER_ID) return -1;
  const int slot = impl_->ActiveSlot(id);
  if (slot >= 0) return slot;
  // A connection that closed by itself keeps its index until its event is handed out,
  // so that the RPCs it sent before closing still find their sender.
  for (unsigned i = 0; i < impl_->maxPlayers; ++i) {
    const Slot& s = impl_->slots[i];
    if (s.state == SlotState::Closed && !s.kicked && s.id == id) return int(i);
  }
  return -1;
}

unsigned RakServerInterface::CountConnectedPeers() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<unsigned>(impl_->active.size());
}

void RakServerInterface::SetServerPassword(const char* password) {
  std::lock_guard lock(impl_->pwMu);
  impl_->password = password ? password : "";
}

void RakServerInterface::AddToBanList(const char* mask) {
  if (mask == nullptr) return;
  const std::string text = mask;
  std::lock_guard lock(impl_->banMu);
  impl_->bans.Add(text);
}

void RakServerInterface::RemoveFromBanList(const char* mask) {
  if (mask == nullptr) return;
  const std::string text = mask;
  std::lock_guard lock(impl_->banMu);
  impl_->bans.Remove(text);
}

void RakServerInterface::ClearBanList() {
  netkit::BanTable old;
  std::lock_guard lock(impl_->banMu);
  std::swap(old, impl_->bans);
}

void RakServerInterface::ReplaceBanList(const std::vector<std::string>& masks) {
  // Built, and the old list freed, outside the lock: connects are tested meanwhile.
  netkit::BanTable fresh;
  for (const std::string& m : masks) fresh.Add(m);
  std::lock_guard lock(impl_->banMu);
  std::swap(fresh, impl_->bans);
}

bool RakServerInterface::IsBanned(std::uint32_t binaryAddress) const { return impl_->Banned(binaryAddress); }

ConnectionStatistics RakServerInterface::GetConnectionStatistics(PlayerID id) const {
  ConnectionStatistics s{};
  Impl& m = *impl_;
  std::lock_guard lock(m.mu);
  if (id == UNASSIGNED_PLAYER_ID) {
    m.totals.Fill(s);
    const auto& h = m.host_counters;
    s.droppedMalformed = h.droppedMalformed;
    s.sendsToNobody = h.sendsToNobody;
    s.datagramsSent = h.datagramsSent;
    s.datagramsReceived = h.datagramsReceived;
    s.wireBytesSent = h.wireBytesSent;
    s.wireBytesReceived = h.wireBytesReceived;
    s.datagramsOffered = h.datagramsOffered;
    s.datagramsConsumed = h.datagramsConsumed;
    s.connectionsAccepted = h.connectionsAccepted;
    s.refusedPassword = h.refusedPassword;
    s.refusedBanned = h.refusedBanned;
    s.refusedFull = h.refusedFull;
    s.refusedVersion = h.refusedVersion;
    s.handshakeTimeouts = h.handshakeTimeouts;
    s.disconnections = h.disconnections;
    s.connectionsLost = h.connectionsLost;
    s.kicks = h.kicks;
    s.cookiesSent = h.cookiesSent;
    s.handshakesDropped = h.handshakesDropped;
    s.connectedPeers = static_cast<std::uint32_t>(m.active.size());
    s.lastPingMs = 0xFFFFFFFFu;
    s.secondsConnected = m.started ? static_cast<std::uint32_t>((NowMs() - m.startedAtMs) / 1000) : 0;
    std::uint32_t resends = 0;
    for (unsigned i = 0; m.started && i < m.maxPlayers; ++i) resends += m.slots[i].resends;
    s.reliableResends = resends;
    return s;
  }
  if (!m.started) return s;
  const int slot = m.ActiveSlot(id);
  if (slot < 0) return s;
  const Slot& c = m.slots[slot];
  c.counters.Fill(s);
  const int ping = c.lastPing;
  s.lastPingMs = ping < 0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(ping);
  s.secondsConnected = static_cast<std::uint32_t>((NowMs() - c.connectedAtMs) / 1000);
  s.reliableResends = c.resends;
  return s;
}

void RakServerInterface::SetTimeoutMs(unsigned ms) { impl_->timeoutMs = std::clamp(ms, 500u, 60000u); }

RakServerInterface* CreateServerPeer() { return new RakServerInterface(); }
void DestroyServerPeer(RakServerInterface* peer) { delete peer; }
