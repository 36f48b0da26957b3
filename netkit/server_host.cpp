// The update thread: starting and stopping the host, its loop, the ENet service call and
// the timers.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "netkit/server_impl.h"

namespace {

constexpr std::uint64_t kPingIntervalMs = 5000;
constexpr std::size_t kSocketReceiveBytes = 4 << 20;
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

thread_local RakServerInterface::Impl* tlsServer = nullptr;

}  // namespace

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
  pool.Reset(h->peerCount, kHandshakePool, kHalfOpenPerAddress);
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
      slots[i].state = SlotState::kFree;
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
