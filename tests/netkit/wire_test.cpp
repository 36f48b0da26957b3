// The wire as an outside client meets it: batch frames, refusals, limits, time-outs and
// handshake floods.
#include <arpa/inet.h>
#include <enet/enet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "netkit/cookie.h"
#include "tests/netkit/harness.h"
#include "tests/netkit/raw_client.h"
#include "tools/connectflood/connectflood.h"
#include "tools/udpproxy/udpproxy.h"

using namespace nktest;

namespace {

constexpr std::size_t kBatchLimit = 1400 - 28;  // ENet's default MTU less its fragment header

std::vector<std::uint8_t> Message(std::uint8_t id, std::size_t size, std::uint8_t fill) {
  std::vector<std::uint8_t> m(size, fill);
  m[0] = id;
  return m;
}

bool SendBytes(RakServerInterface& s, const std::vector<std::uint8_t>& m, PacketReliability rel, PlayerID to) {
  BitStream bs;
  bs.PutBytes(m.data(), m.size());
  return s.SendStream(bs, HIGH_PRIORITY, rel, 0, to, false);
}

// Pumps the raw client until `count` messages have come out of its frames.
bool WaitMessages(RawClient& raw, std::size_t count, unsigned ms = 3000) {
  return Until(ms, [&] {
    raw.Pump();
    return Unbatched(raw.frames).size() >= count;
  });
}

TEST(Batch, PackingAtItsLimits) {
  Server s;
  RawClient raw;
  ASSERT_TRUE(raw.Join(s.port));
  ASSERT_TRUE(s.log.WaitFor(ID_NEW_INCOMING_CONNECTION));
  const PlayerID to = s.peer->GetPlayerIDFromIndex(raw.index);

  // One message goes as the bare message, on the unreliable channel of ordering channel 0.
  const auto one = Message(90, 3, 1);
  ASSERT_TRUE(SendBytes(*s.peer, one, UNRELIABLE, to));
  ASSERT_TRUE(WaitMessages(raw, 1));
  ASSERT_EQ(raw.frames.size(), 1u);
  EXPECT_EQ(raw.frames[0].bytes, one);
  EXPECT_EQ(raw.frames[0].channel, 1);
  raw.frames.clear();

  // Many small ones are packed, in order, into frames within the limit.
  std::vector<std::vector<std::uint8_t>> many;
  for (int i = 0; i < 200; ++i) many.push_back(Message(91, 2 + i % 40, static_cast<std::uint8_t>(i)));
  for (const auto& m : many) ASSERT_TRUE(SendBytes(*s.peer, m, RELIABLE_ORDERED, to));
  ASSERT_TRUE(WaitMessages(raw, many.size()));
  EXPECT_EQ(Unbatched(raw.frames), many);
  EXPECT_LT(raw.frames.size(), many.size() / 4);
  for (const auto& f : raw.frames) {
    EXPECT_LE(f.bytes.size(), kBatchLimit);
    EXPECT_EQ(f.channel, 0);
  }
  raw.frames.clear();

  // A message too large for a batch goes alone, and keeps its place among the others.
  const std::vector<std::vector<std::uint8_t>> mixed = {Message(92, 10, 1), Message(92, kBatchLimit - 2, 2),
                                                        Message(92, 10, 3)};
  for (const auto& m : mixed) ASSERT_TRUE(SendBytes(*s.peer, m, RELIABLE_ORDERED, to));
  ASSERT_TRUE(WaitMessages(raw, mixed.size()));
  EXPECT_EQ(Unbatched(raw.frames), mixed);
  bool bare = false;
  for (const auto& f : raw.frames) bare = bare || f.bytes == mixed[1];
  EXPECT_TRUE(bare);
  raw.frames.clear();

  // Two messages that fill a batch exactly share one frame; one byte more and they cannot.
  // (The first case needs both sends in one burst; a preempted test thread may split it.)
  const std::size_t a = 600, b = kBatchLimit - 1 - 2 * 2 - a;
  bool exact = false;
  for (int attempt = 0; attempt < 5 && !exact; ++attempt) {
    ASSERT_TRUE(SendBytes(*s.peer, Message(93, a, 4), RELIABLE_ORDERED, to));
    ASSERT_TRUE(SendBytes(*s.peer, Message(93, b, 5), RELIABLE_ORDERED, to));
    ASSERT_TRUE(WaitMessages(raw, 2));
    exact = raw.frames.size() == 1 && raw.frames[0].bytes.size() == kBatchLimit && raw.frames[0].bytes[0] == 6;
    EXPECT_EQ(Unbatched(raw.frames), (std::vector{Message(93, a, 4), Message(93, b, 5)}));
    raw.frames.clear();
  }
  EXPECT_TRUE(exact);
  ASSERT_TRUE(SendBytes(*s.peer, Message(93, a, 4), RELIABLE_ORDERED, to));
  ASSERT_TRUE(SendBytes(*s.peer, Message(93, b + 1, 5), RELIABLE_ORDERED, to));
  ASSERT_TRUE(WaitMessages(raw, 2));
  EXPECT_EQ(raw.frames.size(), 2u);
  for (const auto& f : raw.frames) EXPECT_NE(f.bytes[0], 6);
  raw.frames.clear();

  // The largest message and the largest RPC still arrive whole, through the kit's client.
  {
    ClientPeer c;
    ClientLog clog{c};
    ASSERT_EQ(ConnectOutcome(c, s.port), ID_CONNECTION_ACCEPTED);
    ASSERT_TRUE(s.log.WaitFor(ID_NEW_INCOMING_CONNECTION, -1, 3000, 2));
    const PlayerID cid = s.peer->GetPlayerIDFromIndex(c.GetPlayerIndex());
    std::uint32_t rpcBits = 0;
    c.RegisterRpc("bg", [&](RpcParams* p) { rpcBits = p->bitCount; });
    const auto largest = Message(94, kMaxPayloadBytes, 7);
    ASSERT_TRUE(SendBytes(*s.peer, Message(95, 5, 1), RELIABLE_ORDERED, cid));
    ASSERT_TRUE(SendBytes(*s.peer, largest, RELIABLE_ORDERED, cid));
    BitStream big;
    big.PutBytes(largest.data(), largest.size());
    ASSERT_TRUE(s.peer->SendRpc("bg", big, HIGH_PRIORITY, RELIABLE_ORDERED, 0, cid, false));
    ASSERT_TRUE(Until(5000, [&] {
      clog.Pump();
      return clog.got.size() >= 2 && rpcBits != 0;
    }));
    EXPECT_EQ(clog.got[0], Message(95, 5, 1));
    EXPECT_EQ(clog.got[1], largest);
    EXPECT_EQ(rpcBits, kMaxPayloadBytes * 8);
  }
}

// Callers relay one frame to each recipient in turn; the kit queues such a run as one
// command, which must still give every recipient each copy it was sent, in its place.
TEST(Batch, ARunOfSendsKeepsEveryCopyInItsPlace) {
  Server s;
  RawClient a, b;
  ASSERT_TRUE(a.Join(s.port));
  ASSERT_TRUE(b.Join(s.port));
  ASSERT_TRUE(s.log.WaitFor(ID_NEW_INCOMING_CONNECTION, -1, 3000, 2));
  const PlayerID ida = s.peer->GetPlayerIDFromIndex(a.index), idb = s.peer->GetPlayerIDFromIndex(b.index);
  const auto m1 = Message(200, 20, 1), m2 = Message(200, 20, 2);
  const auto unreliable = Message(200, 20, 1);
  struct Step {
    const std::vector<std::uint8_t>& m;
    PacketReliability rel;
    PlayerID to;
  } steps[] = {{m1, RELIABLE_ORDERED, ida},   {m1, RELIABLE_ORDERED, idb}, {m1, RELIABLE_ORDERED, ida},
               {m1, RELIABLE_ORDERED, ida},   {m2, RELIABLE_ORDERED, idb}, {m1, RELIABLE_ORDERED, idb},
               {unreliable, UNRELIABLE, idb}, {m1, RELIABLE_ORDERED, idb}};
  for (const Step& st : steps) ASSERT_TRUE(SendBytes(*s.peer, st.m, st.rel, st.to));
  // The same through one call for many: an unknown address is skipped, a repeat kept.
  BitStream bs;
  bs.PutBytes(m2.data(), m2.size());
  const PlayerID many[] = {ida, PlayerID{0x0100007F, 1}, idb, ida};
  EXPECT_EQ(s.peer->SendStreamTo(bs, HIGH_PRIORITY, RELIABLE_ORDERED, 0, many, 4), 3u);
  ASSERT_TRUE(WaitMessages(a, 5));
  ASSERT_TRUE(WaitMessages(b, 6));
  EXPECT_EQ(Unbatched(a.frames), (std::vector<std::vector<std::uint8_t>>{m1, m1, m1, m2, m2}));
  // The unreliable copy travels on its own channel; the reliable ones keep their order.
  std::vector<std::vector<std::uint8_t>> reliable;
  int unreliableCopies = 0;
  for (const auto& f : b.frames) {
    RawClient::Frame one = f;
    for (const auto& m : Unbatched({one})) (f.channel == 0 ? reliable.push_back(m) : void(++unreliableCopies));
  }
  EXPECT_EQ(reliable, (std::vector<std::vector<std::uint8_t>>{m1, m2, m1, m1, m2}));
  EXPECT_EQ(unreliableCopies, 1);
}

TEST(Batch, OrderAndReliabilityThroughALossyLink) {
  Server s(8, 10000);
  udpproxy::Faults f;
  f.loss = 0.2;
  f.duplicate = 0.05;
  f.reorder = 0.15;
  f.jitterMs = 2;
  udpproxy::Proxy proxy(s.port, f, 23);
  ASSERT_TRUE(proxy.Start());
  ClientPeer c;
  ClientLog clog{c};
  std::vector<int> rpcs;
  c.RegisterRpc("sq", [&](RpcParams* p) {
    BitStream in(p->input, p->bitCount);
    std::uint16_t v = 0;
    in.GetInt16(v);
    rpcs.push_back(v);
  });
  ASSERT_EQ(ConnectOutcome(c, proxy.Port(), nullptr, 10000), ID_CONNECTION_ACCEPTED);
  ASSERT_TRUE(s.log.WaitFor(ID_NEW_INCOMING_CONNECTION));
  const PlayerID cid = s.peer->GetPlayerIDFromIndex(0);

  constexpr int kBursts = 20, kEach = 100;
  int n = 0;
  for (int burst = 0; burst < kBursts; ++burst) {
    for (int i = 0; i < kEach; ++i, ++n) {
      BitStream m;
      m.PutInt8(100);
      m.PutInt16(static_cast<std::uint16_t>(n));
      ASSERT_TRUE(s.peer->SendStream(m, HIGH_PRIORITY, RELIABLE_ORDERED, 0, cid, false));
      BitStream u;
      u.PutInt8(101);
      u.PutInt16(static_cast<std::uint16_t>(n));
      ASSERT_TRUE(s.peer->SendStream(u, HIGH_PRIORITY, UNRELIABLE, 0, cid, false));
      BitStream r;
      r.PutInt16(static_cast<std::uint16_t>(n));
      ASSERT_TRUE(s.peer->SendRpc("sq", r, HIGH_PRIORITY, RELIABLE_ORDERED, 0, cid, false));
    }
    clog.Pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto reliableCount = [&] {
    int k = 0;
    for (const auto& g : clog.got) k += g[0] == 100;
    return k;
  };
  ASSERT_TRUE(Until(60000, [&] {
    clog.Pump();
    return reliableCount() >= n && int(rpcs.size()) >= n;
  })) << reliableCount() << " messages, " << rpcs.size() << " RPCs";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  clog.Pump();

  int next = 0, unreliable = 0;
  std::set<int> seen;
  for (const auto& g : clog.got) {
    if (g.size() != 3) continue;
    const int v = g[1] | (g[2] << 8);
    if (g[0] == 100) {
      EXPECT_EQ(v, next++);
    }
    if (g[0] == 101) {
      ++unreliable;
      EXPECT_TRUE(seen.insert(v).second) << "unreliable " << v << " arrived twice";
    }
  }
  EXPECT_EQ(next, n);
  ASSERT_EQ(int(rpcs.size()), n);
  for (int i = 0; i < n; ++i) ASSERT_EQ(rpcs[i], i);
  // Lost batches take all their messages along, and ENet's throttle drops unreliable
  // packets on a lossy link, so only some arrive.
  EXPECT_GT(unreliable, 0);
  EXPECT_LT(unreliable, n);
  EXPECT_GT(proxy.GetCounts().dropped, 0u);
  // Packed: far fewer datagrams than messages, retransmissions included.
  EXPECT_LT(s.peer->GetConnectionStatistics(UNASSIGNED_PLAYER_ID).datagramsSent, std::uint32_t(n));
}

TEST(Batch, MalformedBatchesFromAClientAreDroppedWhole) {
  Server s(8, 10000);
  std::vector<std::string> order;
  s.peer->RegisterRpc("ok", [&](RpcParams* p) { order.push_back("ok" + std::to_string(p->input ? p->input[0] : -1)); });
  RawClient raw;
  ASSERT_TRUE(raw.Join(s.port));
  ASSERT_TRUE(s.log.WaitFor(ID_NEW_INCOMING_CONNECTION));

  const std::vector<std::vector<std::uint8_t>> bad = {
      {6},                                     // empty batch
      {6, 5, 0, 90, 1},                        // length past the end
      {6, 2, 0, 90, 1, 3},                     // a cut entry header after a good entry
      {6, 0, 0},                               // empty entry
      {6, 2, 0, 90, 1, 0, 0},                  // a good entry, then an empty one
      {6, 5, 0, 4, 1, 2, 3, 4},                // ping inside
      {6, 5, 0, 1, 1, 0, 0, 0},                // hello inside
      {6, 5, 0, 6, 2, 0, 90, 1},               // batch inside
      {6, 1, 0, 20},                           // kit identifier as a message
      {6, 2, 0, 90, 7, 4, 0, 3, 0, 0, 0},      // good message, then a malformed RPC
      {6, 2, 0, 90, 7, 9, 0, 3, 2, 'o', 'k', 9, 0, 0, 0, 1},  // RPC with 9 bits but one byte
  };
  for (const auto& b : bad)
    for (std::uint32_t flags : {std::uint32_t(ENET_PACKET_FLAG_RELIABLE), std::uint32_t(ENET_PACKET_FLAG_UNSEQUENCED)})
      raw.Send(b, flags, flags == ENET_PACKET_FLAG_RELIABLE ? 0 : 1);
  // A good batch: a message and an RPC, delivered in order.
  raw.Send({6, 2, 0, 90, 8, 9, 0, 3, 2, 'o', 'k', 8, 0, 0, 0, 42}, ENET_PACKET_FLAG_RELIABLE, 0);
  ASSERT_TRUE(Until(3000, [&] {
    raw.Pump();
    while (Packet* p = s.peer->Receive()) {
      if (p->data[0] == 90) order.push_back("m" + std::to_string(p->length > 1 ? p->data[1] : -1));
      if (p->data[0] == ID_MODIFIED_PACKET) order.push_back("25");
      s.peer->DeallocatePacket(p);
    }
    return std::find(order.begin(), order.end(), "ok42") != order.end();
  }));
  std::vector<std::string> delivered;
  for (const std::string& o : order)
    if (o != "25") delivered.push_back(o);
  EXPECT_EQ(delivered, (std::vector<std::string>{"m8", "ok42"}));
  EXPECT_NE(std::find(order.begin(), order.end(), "25"), order.end());
  EXPECT_EQ(s.peer->GetConnectionStatistics(UNASSIGNED_PLAYER_ID).droppedMalformed, 2 * bad.size());
  EXPECT_EQ(s.peer->CountConnectedPeers(), 1u);
}

TEST(Wire, ConnectRefusalsComeAtOnceWithTheirReason) {
  struct Case {
    std::size_t channels;
    std::uint32_t data;
    std::uint32_t refusal;  // 0xFFFFFFFF: accepted
  } cases[] = {
      {8, 0x564B0002, 7},            // fewer channels than the kit uses
      {16, 0x564B0001, 7},           // the kit's version 1, which knows no cookie
      {16, 0x12345678, 7},           // no kit at all
      {32, 0x564B0002, 0xFFFFFFFF},  // ENet grants the server's 16
  };
  Server s;
  for (const Case& k : cases) {
    RawClient raw(k.channels);
    raw.Connect(s.port, k.channels, k.data);
    ASSERT_TRUE(Until(3000, [&] {
      raw.Pump();
      return raw.closed || raw.index >= 0;
    })) << k.channels;
    EXPECT_EQ(raw.closed ? raw.closeData : 0xFFFFFFFF, k.refusal) << std::hex << k.data;
    EXPECT_EQ(raw.cookies, k.refusal == 0xFFFFFFFF ? 1 : 0);
  }
  s.log.Pump();
  EXPECT_EQ(s.log.Count(ID_NEW_INCOMING_CONNECTION), 1);
  // Refusals at the connect cost no handshake: nothing waited for a deadline.
  EXPECT_EQ(s.peer->GetConnectionStatistics(UNASSIGNED_PLAYER_ID).refusedVersion, 3u);
  EXPECT_EQ(s.peer->GetConnectionStatistics(UNASSIGNED_PLAYER_ID).handshakeTimeouts, 0u);
}

// A rising round-trip time must not make either side drop unreliable packets: the server
// configures its own side and hands the setting to the client.
TEST(Wire, TheServerTurnsOffThePacketThrottle) {
  Server s;
  RawClient raw;
  ASSERT_TRUE(raw.Join(s.port));
  ASSERT_NE(ENET_PEER_PACKET_THROTTLE_DECELERATION, 0);
  EXPECT_TRUE(Until(3000, [&] {
    raw.Pump();
    return raw.peer->packetThrottleDeceleration == 0;
  }));
}

TEST(Wire, AReliablePacketOverTheLimitClosesItsSenderAtOnce) {
  Server s(8, 10000);
  ClientPeer other;
  ClientLog olog{other};
  ASSERT_EQ(ConnectOutcome(other, s.port), ID_CONNECTION_ACCEPTED);
  RawClient raw;
  ASSERT_TRUE(raw.Join(s.port));
  ASSERT_TRUE(s.log.WaitFor(ID_NEW_INCOMING_CONNECTION, -1, 3000, 2));
  const std::vector<std::uint8_t> huge = Message(90, 70000, 1);

  // Unreliable, it is only dropped.
  raw.Send(huge, ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT, 1);
  Until(300, [&] {
    raw.Pump();
    return false;
  });
  EXPECT_FALSE(raw.closed);

  const auto start = std::chrono::steady_clock::now();
  raw.Send(huge, ENET_PACKET_FLAG_RELIABLE, 0);
  ASSERT_TRUE(Until(3000, [&] {
    raw.Pump();
    return raw.closed;
  }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(raw.closeData, 10u);
  EXPECT_TRUE(s.log.WaitFor(ID_CONNECTION_LOST, raw.index));
  EXPECT_EQ(s.log.Count(90), 0);

  // The other connection goes on.
  s.peer->RegisterRpc("ok", [&](RpcParams* p) { s.peer->SendRpc("ok", BitStream(), HIGH_PRIORITY, RELIABLE, 0, p->sender, false); });
  bool echoed = false;
  other.RegisterRpc("ok", [&](RpcParams*) { echoed = true; });
  ASSERT_TRUE(other.SendRpc("ok", BitStream(), HIGH_PRIORITY, RELIABLE));
  EXPECT_TRUE(Until(3000, [&] {
    olog.Pump();
    s.log.Pump();
    return echoed;
  }));
}

TEST(Wire, ASilentClientIsLostAfterTheWholeTimeout) {
  constexpr unsigned kTimeoutMs = 2000;
  Server s(8, kTimeoutMs);
  ClientPeer c;
  ASSERT_EQ(ConnectOutcome(c, s.port), ID_CONNECTION_ACCEPTED);
  ASSERT_TRUE(s.log.WaitFor(ID_NEW_INCOMING_CONNECTION));
  const auto start = std::chrono::steady_clock::now();
  c.Drop();
  ASSERT_TRUE(s.log.WaitFor(ID_CONNECTION_LOST, 0, 3 * kTimeoutMs));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(kTimeoutMs * 9 / 10));
  EXPECT_LE(took, std::chrono::milliseconds(kTimeoutMs * 2));
}

// An ENet connect command as a client's ENet sends it, with the given connect data.
std::vector<std::uint8_t> ConnectDatagram(std::uint32_t connectId, std::uint32_t data = connectflood::kRequest) {
  return connectflood::ConnectDatagram(connectId, data, 5);
}

// A UDP socket on a loopback address of its own, sending to the server.
struct Source {
  int fd = -1;
  sockaddr_in to{};
  Source(const char* ip, std::uint16_t serverPort) {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Room for a flood's answers while the test is busy sending: the default queue
    // holds a few hundred small datagrams on loopback.
    const int bytes = 4 << 20;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &from.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = kLoopback;
    to.sin_port = htons(serverPort);
  }
  ~Source() { ::close(fd); }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  void Send(const std::vector<std::uint8_t>& d) const {
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // The next datagram within ms, empty when none.
  std::vector<std::uint8_t> Next(int ms) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return {};
    std::uint8_t buf[2048];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::vector<std::uint8_t>(buf, buf + n) : std::vector<std::uint8_t>{};
  }
};

// The data of the server's stateless answer (an ENet disconnect for peer 5, 10 bytes), or
// nothing when the datagram is something else.
std::optional<std::uint32_t> AnswerData(const std::vector<std::uint8_t>& d) {
  if (d.size() != 10 || (d[0] << 8 | d[1]) != 5 || (d[2] & ENET_PROTOCOL_COMMAND_MASK) != ENET_PROTOCOL_COMMAND_DISCONNECT)
    return std::nullopt;
  return std::uint32_t(d[6]) << 24 | std::uint32_t(d[7]) << 16 | std::uint32_t(d[8]) << 8 | d[9];
}

TEST(Handshake, TheCookieIsSmallAndBelongsToOneAddressAndPort) {
  Server s(4);
  Source a("127.0.0.2", s.port), b("127.0.0.2", s.port);
  const std::vector<std::uint8_t> request = ConnectDatagram(1);
  a.Send(request);
  const std::vector<std::uint8_t> answer = a.Next(2000);
  ASSERT_LE(answer.size(), request.size());
  const std::optional<std::uint32_t> cookie = AnswerData(answer);
  ASSERT_TRUE(cookie);
  EXPECT_NE(*cookie & 0x80000000u, 0u);
  a.Send(ConnectDatagram(2));
  // The same again, unless the clock has just moved to the next epoch.
  const std::optional<std::uint32_t> again = AnswerData(a.Next(2000));
  ASSERT_TRUE(again);

  // From another port, the cookie is not good: a fresh one comes back and no peer is spent.
  b.Send(ConnectDatagram(3, *cookie));
  const std::optional<std::uint32_t> other = AnswerData(b.Next(2000));
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *cookie);
  EXPECT_NE(*other, *again);
  EXPECT_NE(*other & 0x80000000u, 0u);

  // From its own address and port it is taken: ENet answers with its verify.
  a.Send(ConnectDatagram(4, *cookie));
  const std::vector<std::uint8_t> verify = a.Next(2000);
  ASSERT_GE(verify.size(), 5u);
  EXPECT_FALSE(AnswerData(verify));
  EXPECT_EQ(verify[4] & ENET_PROTOCOL_COMMAND_MASK, ENET_PROTOCOL_COMMAND_VERIFY_CONNECT);
  EXPECT_EQ(s.peer->GetConnectionStatistics(UNASSIGNED_PLAYER_ID).cookiesSent, 3u);
}

// A source that cannot receive what is sent to its address never gets past the cookie: a
// flood of connects, asking or guessing, is answered statelessly, one small datagram each,
// and a newcomer joins meanwhile.
TEST(Handshake, AForgedSourceNeverCostsAPeer) {
  Server s(4, 10000);
  ClientPeer before;
  ASSERT_EQ(ConnectOutcome(before, s.port), ID_CONNECTION_ACCEPTED);
  Source forged("127.0.0.2", s.port);
  constexpr int kAttempts = 2000;
  int answers = 0;
  auto drain = [&](int firstMs) {
    for (std::vector<std::uint8_t> d = forged.Next(firstMs); !d.empty(); d = forged.Next(0)) {
      ASSERT_TRUE(AnswerData(d)) << "the forged source got more than a stateless answer";
      ++answers;
    }
  };
  for (std::uint32_t i = 1; i <= kAttempts; ++i) {
    forged.Send(ConnectDatagram(i * 2654435761u, i % 2 ? 0x564B0002 : 0x80000000u | (i * 40503u)));
    if (i % 50 == 0) drain(2);
  }
  ClientPeer newcomer;
  EXPECT_EQ(ConnectOutcome(newcomer, s.port), ID_CONNECTION_ACCEPTED);
  drain(200);
  EXPECT_GT(answers, kAttempts * 9 / 10);  // (a full socket buffer may have dropped a few)
  const ConnectionStatistics st = s.peer->GetConnectionStatistics(UNASSIGNED_PLAYER_ID);
  EXPECT_GE(st.cookiesSent, std::uint32_t(kAttempts));
  EXPECT_EQ(st.handshakeTimeouts, 0u);
  EXPECT_EQ(st.handshakesDropped, 0u);
  EXPECT_TRUE(before.IsConnected());
}

// ENet connections from one loopback address that complete the ENet handshake (cookie
// included) and then never say hello.
struct HalfOpen {
  ENetHost* host = nullptr;
  ENetAddress server{};
  int connected = 0;
  std::vector<std::uint32_t> closes;  // disconnect data of what the server dropped
  HalfOpen(const char* ip, std::uint16_t port, int peers) {
    ENetAddress a{};
    enet_address_set_host_ip(&a, ip);
    host = enet_host_create(&a, std::size_t(peers), 16, 0, 0);
    enet_address_set_host_ip(&server, "127.0.0.1");
    server.port = port;
  }
  ~HalfOpen() { enet_host_destroy(host); }
  HalfOpen(const HalfOpen&) = delete;
  HalfOpen& operator=(const HalfOpen&) = delete;
  void Open(int n) {
    for (int i = 0; i < n; ++i) enet_host_connect(host, &server, 16, 0x564B0002);
    enet_host_flush(host);
  }
  void Pump() {
    ENetEvent ev;
    while (enet_host_service(host, &ev, 0) > 0) {
      if (ev.type == ENET_EVENT_TYPE_CONNECT) {
        ++connected;
      } else if (ev.type == ENET_EVENT_TYPE_DISCONNECT && (ev.data & 0x80000000u)) {
        enet_host_connect(host, &server, 16, ev.data);
      } else if (ev.type == ENET_EVENT_TYPE_DISCONNECT) {
        closes.push_back(ev.data);
        --connected;
      } else if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
        enet_packet_destroy(ev.packet);
      }
    }
  }
};

// 128 addresses with 16 unfinished handshakes each fill the pool of 2048. A 17th from one
// of them goes unanswered. An address with one unfinished handshake still gets in, and
// the flood cannot push that one out: its addresses hold as many as they may, or one
// fewer. A newcomer from another address then joins too. Each of the two makes room by
// dropping one of the flood's, with the reason "no hello in time".
TEST(Handshake, ThePoolAtItsLimitsKeepsAPlaceForEveryAddress) {
  Server s(4, 10000);
  ClientPeer before;
  ASSERT_EQ(ConnectOutcome(before, s.port), ID_CONNECTION_ACCEPTED);
  constexpr int kAddresses = 128, kEach = 16;
  std::vector<std::unique_ptr<HalfOpen>> flood;
  for (int i = 0; i < kAddresses; ++i) {
    const std::string ip = "127.0.1." + std::to_string(1 + i);
    flood.push_back(std::make_unique<HalfOpen>(ip.c_str(), s.port, kEach + 2));
    flood.back()->Open(kEach);
  }
  auto pumpAll = [&] {
    int connected = 0;
    for (auto& f : flood) {
      f->Pump();
      connected += f->connected;
    }
    return connected;
  };
  auto pumpFor = [&](unsigned ms, auto&&... more) {
    Until(ms, [&] {
      pumpAll();
      (more->Pump(), ...);
      return false;
    });
  };
  ASSERT_TRUE(Until(4000, [&] { return pumpAll() == kAddresses * kEach; })) << pumpAll();

  flood[0]->Open(1);  // over its address's bound: dropped unanswered
  pumpFor(200);
  EXPECT_EQ(flood[0]->connected, kEach);
  EXPECT_TRUE(flood[0]->closes.empty());

  HalfOpen single("127.0.0.2", s.port, 1);
  single.Open(1);
  EXPECT_TRUE(Until(1000, [&] {
    pumpAll();
    single.Pump();
    return single.connected == 1;
  }));
  // Every flood address now tries once more: the one that lost an entry would hold as many
  // as the most, the others are at their bound.
  for (auto& f : flood) f->Open(1);
  pumpFor(300, &single);
  EXPECT_EQ(single.connected, 1);
  EXPECT_TRUE(single.closes.empty());

  ClientPeer newcomer;
  ClientLog nlog{newcomer};
  ASSERT_TRUE(newcomer.Connect("127.0.0.1", s.port));
  EXPECT_TRUE(Until(3000, [&] {
    pumpAll();
    single.Pump();
    nlog.Pump();
    return nlog.Has(ID_CONNECTION_ACCEPTED);
  }));
  pumpFor(200, &single);
  std::vector<std::uint32_t> dropped;
  for (auto& f : flood) dropped.insert(dropped.end(), f->closes.begin(), f->closes.end());
  EXPECT_EQ(dropped, (std::vector<std::uint32_t>{8, 8}));
  EXPECT_EQ(s.peer->GetConnectionStatistics(UNASSIGNED_PLAYER_ID).handshakesDropped, 2u);
  EXPECT_EQ(single.connected, 1);
  EXPECT_TRUE(before.IsConnected());
}

// A client's ENet resends its connect after 500 ms without an answer, so a far client
// gets the answer twice, the second while it already connects with the cookie, or once
// connected: the late one must undo nothing.
TEST(Handshake, TheHandshakeHoldsAtLongRoundTrips) {
  Server s(4, 10000);
  for (unsigned rtt : {700u, 1400u}) {
    udpproxy::Faults far;
    far.delayMs = rtt / 2;
    udpproxy::Proxy proxy(s.port, far);
    ASSERT_TRUE(proxy.Start());
    ClientPeer c;
    ClientLog log{c};
    ASSERT_TRUE(c.Connect("127.0.0.1", proxy.Port(), nullptr, 10000));
    EXPECT_TRUE(log.WaitFor(ID_CONNECTION_ACCEPTED, 6 * rtt)) << rtt << " ms";
    // Whatever was still on its way arrives meanwhile.
    Until(rtt, [&] {
      log.Pump();
      return false;
    });
    EXPECT_TRUE(c.IsConnected()) << rtt << " ms";
    ASSERT_EQ(log.got.size(), 1u) << rtt << " ms: the first event is " << int(log.got[0][0]);
    c.Drop();
  }
  EXPECT_EQ(s.peer->GetConnectionStatistics(UNASSIGNED_PLAYER_ID).handshakeTimeouts, 0u);
}

// The far client's cookie request reaches the server 250 ms before a turn of the cookie
// clock and ENet's resend of it 250 ms after, while 2,000 addresses ask for cookies 20,000
// times a second: the resend still gets the first cookie, so the client drops its answer
// and the handshake holds.
TEST(Handshake, AFarResendAcrossATurnOfTheCookieClockHoldsUnderARequestFlood) {
  constexpr unsigned kRtt = 700, kResendMs = 500, kSettleMs = 1000;
  constexpr std::uint64_t kEpochMs = netkit::CookieJar::kEpochMs;
  Server s(4, 10000);
  connectflood::RequestFlood flood(s.port, 2000, 20000);
  ASSERT_TRUE(flood.Start());
  udpproxy::Faults far;
  far.delayMs = kRtt / 2;
  udpproxy::Proxy proxy(s.port, far);
  ASSERT_TRUE(proxy.Start());
  const auto nowMs = [] {
    using namespace std::chrono;
    return std::uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
  };
  const std::uint64_t turn = nowMs() + kSettleMs + kRtt / 2 + kResendMs / 2;
  s.peer->ShiftCookieClock((kEpochMs - turn % kEpochMs) % kEpochMs);
  std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));  // the flood fills the server's memory
  ClientPeer c;
  ClientLog log{c};
  ASSERT_TRUE(c.Connect("127.0.0.1", proxy.Port(), nullptr, 10000));
  EXPECT_TRUE(log.WaitFor(ID_CONNECTION_ACCEPTED, 5000));
  Until(kRtt, [&] {
    log.Pump();
    return false;
  });
  EXPECT_TRUE(c.IsConnected());
  ASSERT_EQ(log.got.size(), 1u) << "the first event is " << int(log.got[0][0]);
  flood.Stop();
  EXPECT_GT(flood.Sent(), 20000 * long(kSettleMs) / 1000);
}

// A client that starts again behind a NAT that keeps its port reaches the server from the
// old connection's address and port: the newcomer replaces the old connection, and the
// close meant for the old one must not reach the newcomer as its own.
TEST(Reconnect, AReplacementFromTheSameAddressAndPortKeepsTheNewcomer) {
  Server s(4, 10000);
  udpproxy::Proxy nat(s.port, udpproxy::Faults{}, 1, udpproxy::Upstream::kOnePort);
  ASSERT_TRUE(nat.Start());
  std::unique_ptr<ClientPeer> previous;
  int previousIndex = -1;
  for (int round = 0; round < 5; ++round) {
    auto c = std::make_unique<ClientPeer>();
    ClientLog log{*c};
    if (previous) previous->Drop();  // the old process is gone without a word
    ASSERT_EQ(ConnectOutcome(*c, nat.Port()), ID_CONNECTION_ACCEPTED) << "round " << round;
    if (previousIndex >= 0) {
      EXPECT_TRUE(s.log.WaitFor(ID_CONNECTION_LOST, previousIndex, 3000, 1)) << "round " << round;
    }
    Until(300, [&] {
      log.Pump();
      return false;
    });
    EXPECT_TRUE(c->IsConnected()) << "round " << round;
    EXPECT_TRUE(log.got.empty()) << "round " << round << ": got " << int(log.got[0][0]);
    s.log.got.clear();
    previousIndex = c->GetPlayerIndex();
    previous = std::move(c);
  }
  s.log.Pump();
  EXPECT_EQ(s.peer->CountConnectedPeers(), 1u);

  // Two connections of one client host, on two of its ENet peers: the older one still
  // hears that it was replaced (data 1), and the newer one stays.
  Server t(4, 10000);
  ENetAddress server{};
  enet_address_set_host_ip(&server, "127.0.0.1");
  server.port = t.port;
  ENetHost* host = enet_host_create(nullptr, 2, 16, 0, 0);
  ASSERT_NE(host, nullptr);
  std::vector<std::pair<ENetPeer*, std::uint32_t>> closes;
  int accepted = 0;
  auto pump = [&] {
    ENetEvent ev;
    while (enet_host_service(host, &ev, 0) > 0) {
      if (ev.type == ENET_EVENT_TYPE_CONNECT) {
        ENetPacket* hello = enet_packet_create("\x01\x02\x00\x00\x00", 5, ENET_PACKET_FLAG_RELIABLE);
        enet_peer_send(ev.peer, 0, hello);
      } else if (ev.type == ENET_EVENT_TYPE_DISCONNECT && (ev.data & 0x80000000u)) {
        enet_host_connect(host, &server, 16, ev.data);
      } else if (ev.type == ENET_EVENT_TYPE_DISCONNECT) {
        closes.emplace_back(ev.peer, ev.data);
      } else if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
        accepted += ev.packet->dataLength == 3 && ev.packet->data[0] == 2;
        enet_packet_destroy(ev.packet);
      }
    }
  };
  enet_host_connect(host, &server, 16, 0x564B0002);
  ASSERT_TRUE(Until(3000, [&] {
    pump();
    return accepted == 1;
  }));
  ENetPeer* first = &host->peers[0];
  enet_host_connect(host, &server, 16, 0x564B0002);  // takes the host's other peer
  ASSERT_TRUE(Until(3000, [&] {
    pump();
    return accepted == 2 && !closes.empty();
  }));
  Until(200, [&] {
    pump();
    return false;
  });
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].first, first);
  EXPECT_EQ(closes[0].second, 1u);
  EXPECT_EQ(host->peers[1].state, ENET_PEER_STATE_CONNECTED);
  EXPECT_TRUE(t.log.WaitFor(ID_CONNECTION_LOST, 0));
  enet_host_destroy(host);
}

}  // namespace
