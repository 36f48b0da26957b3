// Client peer: one connection, serviced from whichever thread calls Receive.
#include <poll.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <random>

#include "netkit/netkit.h"
#include "netkit/wire.h"

using namespace netkit::wire;

namespace {

// The cookie an ENet datagram carries when it is the server's stateless answer to a
// connect (an ENet disconnect, 10 bytes, with the top bit of its data set); 0 otherwise.
std::uint32_t CookieIn(const std::uint8_t* d, std::size_t n) {
  constexpr std::size_t kAnswerBytes = 2 + sizeof(ENetProtocolDisconnect);
  if (n != kAnswerBytes || (d[0] & (ENET_PROTOCOL_HEADER_FLAG_SENT_TIME >> 8)) != 0 ||
      (d[2] & ENET_PROTOCOL_COMMAND_MASK) != ENET_PROTOCOL_COMMAND_DISCONNECT)
    return 0;
  const std::uint32_t data = std::uint32_t(d[6]) << 24 | std::uint32_t(d[7]) << 16 | std::uint32_t(d[8]) << 8 | d[9];
  return (data & kCookieBit) != 0 ? data : 0;
}

}  // namespace

struct ClientPeer::Impl {
  enum class State { kIdle, kConnecting, kHandshaking, kConnected };
  struct Item {
    Packet* packet = nullptr;
    bool rpc = false;
    std::string rpcId;
    std::vector<std::uint8_t> payload;
    std::uint32_t bits = 0;
  };

  mutable std::mutex mu;
  ENetHost* host = nullptr;
  ENetPeer* peer = nullptr;
  State state = State::kIdle;
  std::string password;
  ENetAddress serverAddress{};
  unsigned timeoutMs = 5000;
  unsigned cookieAnswers = 0;
  std::uint32_t cookie = 0;  // what the connect in progress carries, 0 for the request
  int index = -1;
  PlayerID server = UNASSIGNED_PLAYER_ID;
  std::atomic<int> lastPing{-1};
  std::deque<Item> inbox;

  RpcRegistry rpcs;

  ~Impl() {
    std::lock_guard lock(mu);
    Close(true);
    for (Item& it : inbox) FreePacket(it.packet);
  }

  void Push(const std::uint8_t* data, std::size_t len) {
    Item it;
    it.packet = MakePacket(0, server, data, len);
    inbox.push_back(std::move(it));
  }
  void PushEvent(std::uint8_t id) { Push(&id, 1); }

  void Close(bool tellServer) {  // mu held
    if (peer != nullptr && tellServer && state != State::kIdle) {
      enet_peer_disconnect_now(peer, kCodeQuit);
      enet_host_flush(host);
    }
    if (host != nullptr) enet_host_destroy(host);
    host = nullptr;
    peer = nullptr;
    state = State::kIdle;
    index = -1;
  }

  void Send(const std::vector<std::uint8_t>& frame, std::uint32_t flags, std::uint8_t channel) {
    ENetPacket* p = enet_packet_create(frame.data(), frame.size(), flags);
    if (p && enet_peer_send(peer, channel, p) != 0) enet_packet_destroy(p);
    enet_host_flush(host);
  }

  void OnFrame(const std::uint8_t* data, std::size_t len) {
    if (IsPlainMessage(data, len)) return Push(data, len);
    // Entries are handled as if each had come alone, plain messages even before the accept.
    if (len > 0 && data[0] == kBatch) {
      ForEachBatchEntry(data, len, [&](const std::uint8_t* entry, std::size_t n) { OnFrame(entry, n); });
      return;
    }
    if (len == 3 && data[0] == kAccept && state == State::kHandshaking) {
      state = State::kConnected;
      index = GetU16(data + 1);
      const std::uint8_t ev[3] = {ID_CONNECTION_ACCEPTED, data[1], data[2]};
      return Push(ev, 3);
    }
    if (state != State::kConnected) return;
    if (IsPingFrame(data, len, kPing)) return Send(PingFrame(kPong, GetU32(data + 1)), kPingFlags, kPingChannel);
    if (IsPingFrame(data, len, kPong)) {
      if (const int rtt = RoundTripMs(data); rtt >= 0) lastPing = rtt;
      return;
    }
    RpcView v;
    if (ParseRpcFrame(data, len, v)) {
      Item it;
      it.rpc = true;
      it.rpcId = std::move(v.id);
      it.bits = v.bits;
      if (v.payload) it.payload.assign(v.payload, v.payload + (v.bits + 7) / 8);
      inbox.push_back(std::move(it));
    }
  }

  void OnDisconnect(std::uint32_t code) {
    std::uint8_t id;
    switch (code) {
      case kCodePassword: id = ID_REFUSED_PASSWORD; break;
      case kCodeBanned: id = ID_REFUSED_BANNED; break;
      case kCodeFull: id = ID_REFUSED_FULL; break;
      case kCodeVersion: id = ID_REFUSED_VERSION; break;
      default:
        if (state != State::kConnected) id = ID_CONNECTION_FAILED;
        else id = code == kCodeTimeout ? ID_CONNECTION_LOST : ID_DISCONNECTION_NOTIFICATION;
    }
    peer = nullptr;
    state = State::kIdle;
    index = -1;
    PushEvent(id);
  }

  // A connect attempt carrying `data`: the kit's request, then the cookie it is answered with.
  bool ConnectWith(std::uint32_t data) {  // mu held
    cookie = data == kConnectRequest ? 0 : data;
    peer = enet_host_connect(host, &serverAddress, kEnetChannels, data);
    if (peer == nullptr) return false;
    enet_peer_timeout(peer, 0, timeoutMs, timeoutMs);
    enet_host_flush(host);
    return true;
  }

  // A late answer to a connect the client has moved past: its ENet resent the connect
  // while the first answer was on its way, and the server answered that too. ENet would
  // take it as the close of whatever connection its peer holds now, so it never sees it:
  // the same cookie again while the connect that carries it is under way, and any cookie
  // once ENet is connected.
  bool Stale(const std::uint8_t* d, std::size_t n) const {
    const std::uint32_t c = CookieIn(d, n);
    if (c == 0) return false;
    return state != State::kConnecting || c == cookie;
  }
  static int Intercept(ENetHost* h, ENetEvent*);

  int Service(ENetEvent* ev, unsigned waitMs);  // enet_host_service with the screen above

  void Pump() {  // mu held
    if (host == nullptr) return;
    ENetEvent ev;
    while (host != nullptr && Service(&ev, 0) > 0) {
      switch (ev.type) {
        case ENET_EVENT_TYPE_CONNECT: {
          state = State::kHandshaking;
          std::vector<std::uint8_t> hello{kHello};
          PutU16(hello, kProtocolVersion);
          PutU16(hello, static_cast<std::uint16_t>(password.size()));
          hello.insert(hello.end(), password.begin(), password.end());
          Send(hello, ENET_PACKET_FLAG_RELIABLE, 0);
          break;
        }
        case ENET_EVENT_TYPE_RECEIVE:
          OnFrame(ev.packet->data, ev.packet->dataLength);
          enet_packet_destroy(ev.packet);
          break;
        case ENET_EVENT_TYPE_DISCONNECT:
          if (state == State::kConnecting && (ev.data & kCookieBit) != 0 && ++cookieAnswers <= kMaxCookieAnswers) {
            // The server's cookie: connect again, carrying it.
            if (!ConnectWith(ev.data)) OnDisconnect(kCodeTimeout);
          } else {
            OnDisconnect(ev.data);
          }
          break;
        default: break;
      }
    }
  }
};

namespace {
thread_local const ClientPeer::Impl* tlsClient = nullptr;
}  // namespace

int ClientPeer::Impl::Intercept(ENetHost* h, ENetEvent*) {
  return tlsClient != nullptr && tlsClient->Stale(h->receivedData, h->receivedDataLength) ? 1 : 0;
}

int ClientPeer::Impl::Service(ENetEvent* ev, unsigned waitMs) {
  const Impl* outer = tlsClient;
  tlsClient = this;
  const int r = enet_host_service(host, ev, waitMs);
  tlsClient = outer;
  return r;
}

ClientPeer::ClientPeer() : impl_(std::make_unique<Impl>()) {}
ClientPeer::~ClientPeer() = default;

bool ClientPeer::Connect(const char* host, std::uint16_t port, const char* password, unsigned timeoutMs,
                         const char* localAddress) {
  EnsureEnet();
  Impl& m = *impl_;
  std::lock_guard lock(m.mu);
  m.Close(true);
  const std::string pw = password ? password : "";
  if (host == nullptr || pw.size() > kMaxPasswordBytes) return false;
  ENetAddress address{};
  if (enet_address_set_host(&address, host) != 0) return false;
  address.port = port;
  ENetAddress local{};
  if (localAddress != nullptr && enet_address_set_host_ip(&local, localAddress) != 0) return false;
  m.host = enet_host_create(localAddress != nullptr ? &local : nullptr, 1, kEnetChannels, 0, 0);
  if (m.host == nullptr) return false;
  m.host->intercept = &Impl::Intercept;
  // ENet draws connect ids from the host's place in memory and the time in seconds, so a
  // client that starts again at once would reuse its old ids; from the old connection's
  // address and port (a NAT that keeps the port), the server's ENet would then take the
  // new connect for a resend of the old one and ignore it.
  m.host->randomSeed = std::random_device{}();
  m.serverAddress = address;
  m.timeoutMs = timeoutMs;
  m.cookieAnswers = 0;
  if (!m.ConnectWith(kConnectRequest)) {
    m.Close(false);
    return false;
  }
  m.password = pw;
  m.server = PlayerID{address.host, address.port};
  m.state = Impl::State::kConnecting;
  m.lastPing = -1;
  return true;
}

void ClientPeer::Disconnect(unsigned blockDurationMs) {
  Impl& m = *impl_;
  std::lock_guard lock(m.mu);
  if (m.peer != nullptr && blockDurationMs > 0 && m.state != Impl::State::kIdle) {
    enet_peer_disconnect(m.peer, kCodeQuit);
    const std::uint64_t deadline = NowMs() + blockDurationMs;
    ENetEvent ev;
    bool done = false;
    while (!done && NowMs() < deadline) {
      if (m.Service(&ev, 1) > 0) {
        if (ev.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(ev.packet);
        if (ev.type == ENET_EVENT_TYPE_DISCONNECT) done = true;
      }
    }
    if (done) m.peer = nullptr;
  }
  m.Close(true);
}

void ClientPeer::Drop() {
  std::lock_guard lock(impl_->mu);
  impl_->Close(false);
}

bool ClientPeer::IsConnected() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state == Impl::State::kConnected;
}

int ClientPeer::GetPlayerIndex() const {
  std::lock_guard lock(impl_->mu);
  return impl_->index;
}

bool ClientPeer::SendStream(const BitStream& stream, PacketPriority, PacketReliability reliability,
                            std::uint8_t orderingChannel) {
  const std::uint32_t len = stream.GetNumberOfBytesUsed();
  if (orderingChannel >= kOrderingChannels || !IsPlainMessage(stream.GetData(), len) ||
      len > kMaxPayloadBytes)
    return false;
  Impl& m = *impl_;
  std::lock_guard lock(m.mu);
  if (m.state != Impl::State::kConnected) return false;
  std::vector<std::uint8_t> frame(stream.GetData(), stream.GetData() + len);
  m.Send(frame, EnetFlags(reliability), EnetChannel(reliability, orderingChannel));
  return true;
}

bool ClientPeer::SendRpc(const char* rpcId, const BitStream& stream, PacketPriority,
                         PacketReliability reliability, std::uint8_t orderingChannel, bool) {
  std::vector<std::uint8_t> frame;
  if (orderingChannel >= kOrderingChannels || !BuildRpcFrame(frame, rpcId, stream)) return false;
  Impl& m = *impl_;
  std::lock_guard lock(m.mu);
  if (m.state != Impl::State::kConnected) return false;
  m.Send(frame, EnetFlags(reliability), EnetChannel(reliability, orderingChannel));
  return true;
}

void ClientPeer::RegisterRpc(const char* rpcId, RpcHandler handler) {
  impl_->rpcs.Register(rpcId, std::move(handler));
}
void ClientPeer::UnregisterRpc(const char* rpcId) { impl_->rpcs.Unregister(rpcId); }

Packet* ClientPeer::Receive() {
  Impl& m = *impl_;
  std::unique_lock lock(m.mu);
  m.Pump();
  while (!m.inbox.empty()) {
    Impl::Item it = std::move(m.inbox.front());
    m.inbox.pop_front();
    if (!it.rpc) return it.packet;
    const std::shared_ptr<RpcHandler> handler = m.rpcs.Find(it.rpcId);
    if (!handler) continue;
    RpcParams params{it.payload.empty() ? nullptr : it.payload.data(), it.bits, m.server};
    lock.unlock();
    (*handler)(&params);
    lock.lock();
  }
  return nullptr;
}

Packet* ClientPeer::ReceiveWithin(unsigned timeoutMs) {
  const std::uint64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    if (Packet* p = Receive()) return p;
    if (NowMs() >= deadline) return nullptr;
    int fd = -1;
    {
      std::lock_guard lock(impl_->mu);
      if (impl_->host) fd = impl_->host->socket;
    }
    pollfd pfd{fd, POLLIN, 0};  // a negative fd just sleeps
    ::poll(&pfd, 1, 1);
  }
}

void ClientPeer::DeallocatePacket(Packet* packet) { FreePacket(packet); }

void ClientPeer::Ping() {
  Impl& m = *impl_;
  std::lock_guard lock(m.mu);
  if (m.state != Impl::State::kConnected) return;
  m.Send(PingFrame(kPing, static_cast<std::uint32_t>(NowMs())), kPingFlags, kPingChannel);
}

int ClientPeer::GetLastPing() const { return impl_->lastPing; }
