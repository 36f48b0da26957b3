// The kit under a lossy, duplicating, reordering link and under malformed input.
#include <enet/enet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <random>
#include <set>

#include "tests/netkit/harness.h"
#include "tests/netkit/raw_client.h"
#include "tools/udpproxy/udpproxy.h"

using namespace nktest;

namespace {

// Lossy links need the default time-out; a shorter one would close them now and then.
constexpr unsigned kLossyTimeoutMs = 10000;

// Sends 1000 numbered calls through a proxy that drops, duplicates and reorders datagrams, then
// demands exactly 0 to 999 in order, with none missing and none twice.
TEST(Faults, ReliableOrderedRpcsSurviveLossAndReordering) {
  Server s(8, kLossyTimeoutMs);
  udpproxy::Faults f;
  f.loss = 0.2;
  f.duplicate = 0.05;
  f.reorder = 0.15;
  f.delayMs = 1;
  f.jitterMs = 2;
  udpproxy::Proxy proxy(s.port, f, 7);
  ASSERT_TRUE(proxy.Start());

  std::vector<std::int32_t> seen;
  s.peer->RegisterRpc("sq", [&](RpcParams* p) {
    BitStream in(p->input, p->bitCount);
    // A failed read leaves v at -1, so a short payload would enter seen as a wrong number and fail
    // the order check.
    std::int32_t v = -1;
    in.GetInt32(v);
    seen.push_back(v);
  });
  ClientPeer c;
  ClientLog clog{c};
  ASSERT_EQ(ConnectOutcome(c, proxy.Port(), nullptr, 10000), ID_CONNECTION_ACCEPTED);
  constexpr int kCount = 1000;
  for (int i = 0; i < kCount; ++i) {
    BitStream bs;
    bs.PutInt32(static_cast<std::uint32_t>(i));
    ASSERT_TRUE(c.SendRpc("sq", bs, HIGH_PRIORITY, RELIABLE_ORDERED, 0));
    if (i % 50 == 0) clog.Pump();
  }
  ASSERT_TRUE(Until(60000, [&] {
    clog.Pump();
    s.log.Pump();
    return seen.size() >= kCount;
  })) << seen.size() << " arrived";
  // The wait above ends at the thousandth arrival. This pause gives a late duplicate time to come
  // in and push the size past 1000.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  s.log.Pump();
  ASSERT_EQ(seen.size(), std::size_t(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(seen[i], i);
  // Without real drops and reorderings the checks above would pass on a perfect link and prove
  // nothing.
  const udpproxy::Counts n = proxy.GetCounts();
  EXPECT_GT(n.dropped, 0u);
  EXPECT_GT(n.reordered, 0u);
}

// Client and server send each other the same numbers, under identifier 70 as plain unreliable and
// under 71 as sequenced. The check then looks for repeats among the 70s and for steps backwards
// among the 71s.
TEST(Faults, UnreliableIsNeverDuplicatedAndSequencedNeverGoesBack) {
  Server s(8, kLossyTimeoutMs);
  udpproxy::Faults f;
  f.loss = 0.1;
  f.duplicate = 0.5;
  f.reorder = 0.3;
  f.reorderDelayMs = 5;
  udpproxy::Proxy proxy(s.port, f, 11);
  ASSERT_TRUE(proxy.Start());
  ClientPeer c;
  ClientLog clog{c};
  ASSERT_EQ(ConnectOutcome(c, proxy.Port(), nullptr, 10000), ID_CONNECTION_ACCEPTED);
  ASSERT_TRUE(s.log.WaitFor(ID_NEW_INCOMING_CONNECTION));
  const PlayerID cid = s.peer->GetPlayerIDFromIndex(0);

  constexpr int kCount = 300;
  for (int i = 0; i < kCount; ++i) {
    // Each message is three bytes, the identifier and then the number with its low byte first, so
    // 299 goes out as 0x2B 0x01.
    for (auto [id, rel] : {std::pair{70, UNRELIABLE}, std::pair{71, UNRELIABLE_SEQUENCED}}) {
      BitStream bs;
      bs.PutInt8(static_cast<std::uint8_t>(id));
      bs.PutInt16(static_cast<std::uint16_t>(i));
      ASSERT_TRUE(c.SendStream(bs, HIGH_PRIORITY, rel, 0));
      ASSERT_TRUE(s.peer->SendStream(bs, HIGH_PRIORITY, rel, 0, cid, false));
    }
    if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    clog.Pump();
  }
  // The predicate never holds, so this runs for the full second and collects stragglers. Loss is
  // allowed, so there is no count to wait for.
  Until(1000, [&] {
    clog.Pump();
    s.log.Pump();
    return false;
  });
  auto check = [&](const std::vector<std::vector<std::uint8_t>>& got, const char* side) {
    std::set<int> unique;
    int last = -1, count = 0, backwards = 0;
    for (const auto& g : got) {
      if (g.size() != 3) continue;
      const int v = g[1] | (g[2] << 8);
      if (g[0] == 70) {
        ++count;
        EXPECT_TRUE(unique.insert(v).second) << side << ": duplicate " << v;
      } else if (g[0] == 71) {
        // An equal number counts as a step back too, which also catches a sequenced duplicate. If
        // 4, 7, 5, 8 arrive, only 5 is counted, because last then drops to 5. Starting at -1 lets
        // 0 pass.
        backwards += v <= last;
        last = v;
      }
    }
    EXPECT_GT(count, kCount / 5) << side;  // only that some arrive: loss is allowed
    EXPECT_EQ(backwards, 0) << side;
  };
  std::vector<std::vector<std::uint8_t>> atServer;
  for (const Received& r : s.log.got) atServer.push_back(r.bytes);
  check(atServer, "server");
  check(clog.got, "client");
  EXPECT_GT(proxy.GetCounts().duplicated, 0u);
}

TEST(Faults, ASilentLinkIsLostOnBothSides) {
  Server s;
  udpproxy::Proxy proxy(s.port, {}, 2);
  ASSERT_TRUE(proxy.Start());
  ClientPeer c;
  ClientLog clog{c};
  ASSERT_TRUE(c.Connect("127.0.0.1", proxy.Port(), nullptr, 1000));
  ASSERT_TRUE(clog.WaitFor(ID_CONNECTION_ACCEPTED));
  ASSERT_TRUE(s.log.WaitFor(ID_NEW_INCOMING_CONNECTION));
  udpproxy::Faults cut;
  cut.blackhole = true;
  // Cut only after both sides have reported the connection, so that each has one to lose. No
  // goodbye crosses the link, so both ends must notice by time-out.
  proxy.SetFaults(cut);
  EXPECT_TRUE(clog.WaitFor(ID_CONNECTION_LOST, 8000));
  EXPECT_TRUE(s.log.WaitFor(ID_CONNECTION_LOST, 0, 8000));
  EXPECT_EQ(s.peer->CountConnectedPeers(), 0u);
}

// Runs in stages against one server: junk datagrams, malformed frames on a joined connection, then
// datagrams cut short by a proxy. The client good connects directly, and its calls after the
// second and third stages show that others are still served.
TEST(Faults, MalformedInputNeitherCrashesNorDisturbsOthers) {
  Server s(8, kLossyTimeoutMs);
  std::atomic<int> echoes{0};
  s.peer->RegisterRpc("ok", [&](RpcParams* p) {
    echoes++;
    BitStream bs(p->input, p->bitCount);
    s.peer->SendRpc("ok", bs, HIGH_PRIORITY, RELIABLE, 0, p->sender, false);
  });
  ClientPeer good;
  ClientLog glog{good};
  ASSERT_EQ(ConnectOutcome(good, s.port), ID_CONNECTION_ACCEPTED);
  RawClient raw;
  ASSERT_TRUE(raw.Join(s.port));

  // A stranger's garbage, including a datagram larger than ENet's buffer and an empty one.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // kLoopback is already in network byte order and goes in as it is, while the port needs htons.
  to.sin_addr.s_addr = kLoopback;
  to.sin_port = htons(s.port);
  std::mt19937 rng(3);
  std::vector<std::uint8_t> junk(5000);
  auto sendJunk = [&](int sock, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i) junk[i] = static_cast<std::uint8_t>(rng());
    // Read as a big-endian 16-bit field, 0x80 0x00 is ENet's sent-time flag with peer number 0.
    // That header takes four bytes, hence the length check.
    if (len >= 4 && rng() % 2) junk[0] = 0x80, junk[1] = 0;  // looks like a header for peer 0
    ::sendto(sock, junk.data(), len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  for (int i = 0; i < 400; ++i) sendJunk(fd, 1 + rng() % 1400);
  sendJunk(fd, 5000);
  sendJunk(fd, 0);
  // The same from the connected raw client's own address.
  for (int i = 0; i < 200; ++i) sendJunk(raw.host->socket, 1 + rng() % 600);

  // Malformed frames inside a working connection.
  const std::vector<std::vector<std::uint8_t>> frames = {
      {},
      {3},
      {3, 0, 0, 0, 0, 0},                         // empty identifier
      {3, 200, 'a', 'b'},                         // identifier longer than the frame
      {3, 2, 'o', 'k', 0xFF, 0xFF, 0xFF, 0xFF},   // bit count beyond every limit
      {3, 2, 'o', 'k', 9, 0, 0, 0, 1},            // 9 bits but one byte
      {3, 2, 'o', 'k', 8, 0, 0, 0, 1, 2},         // one byte too many
      {ID_DISCONNECTION_NOTIFICATION},            // a kit event forged as a message
      {ID_CONNECTION_LOST, 1, 2},
      {ID_TIMESTAMP, 1, 2, 3},                    // stamp without identifier
      {ID_TIMESTAMP, 1, 2, 3, 4, 18},             // stamp before a kit identifier
      {1, 1, 0, 0, 0},                            // a second hello
      {4, 1},                                     // short ping
      {7, 7, 7},                                  // unknown frame type
  };
  // 14 frames under two flags in three rounds make 84 sends, the last round on channel 3 instead
  // of 0.
  for (int round = 0; round < 3; ++round)
    for (const auto& fr : frames)
      for (std::uint32_t flags : {std::uint32_t(ENET_PACKET_FLAG_RELIABLE), std::uint32_t(ENET_PACKET_FLAG_UNSEQUENCED)})
        raw.Send(fr, flags, round == 2 ? 3 : 0);

  // Afterwards both connections still work.
  raw.Send({3, 2, 'o', 'k', 8, 0, 0, 0, 42}, ENET_PACKET_FLAG_RELIABLE, 0);
  std::vector<std::uint8_t> echoed;
  good.RegisterRpc("ok", [&](RpcParams* p) { echoed.assign(p->input, p->input + 1); });
  ASSERT_TRUE(good.SendRpc("ok", BitStream(std::vector<std::uint8_t>{7}.data(), 8), HIGH_PRIORITY, RELIABLE));
  // The handler must have run exactly twice, once for raw's valid call and once for good's. Had a
  // malformed "ok" frame reached it as well, the count would pass 2 and the wait would time out.
  ASSERT_TRUE(Until(5000, [&] {
    raw.Pump();
    glog.Pump();
    s.log.Pump();
    return echoes == 2 && !echoed.empty();
  }));
  EXPECT_EQ(echoed, std::vector<std::uint8_t>{7});
  // The bad frames cost their sender no connection, and neither the junk nor the second hello
  // added a player.
  EXPECT_EQ(s.peer->CountConnectedPeers(), 2u);
  EXPECT_EQ(s.log.Count(ID_NEW_INCOMING_CONNECTION), 2);
  EXPECT_GE(s.log.Count(ID_MODIFIED_PACKET, raw.index), 1);
  EXPECT_EQ(s.log.Count(ID_MODIFIED_PACKET, good.GetPlayerIndex()), 0);
  // Forged events never came out as messages: every 20 or 21 would be a real close.
  EXPECT_EQ(s.log.Count(ID_DISCONNECTION_NOTIFICATION) + s.log.Count(ID_CONNECTION_LOST), 0);
  for (const Received& r : s.log.got) EXPECT_FALSE(r.id == ID_TIMESTAMP) << "stamped kit identifier let through";
  EXPECT_GE(s.peer->GetConnectionStatistics(UNASSIGNED_PLAYER_ID).droppedMalformed, 20u);

  // A client whose datagrams arrive cut short: the server must just go on.
  udpproxy::Faults f;
  f.truncate = 0.3;
  udpproxy::Proxy proxy(s.port, f, 5);
  ASSERT_TRUE(proxy.Start());
  ClientPeer cut;
  ClientLog clog{cut};
  // Damaged datagrams can spoil a connect or a call, so each pass reconnects if needed and ignores
  // both results. The loop only has to push 200 datagrams through the proxy; the checks come after
  // it.
  Until(5000, [&] {
    if (!cut.IsConnected()) ConnectOutcome(cut, proxy.Port(), nullptr, 300);
    cut.SendRpc("ok", BitStream(std::vector<std::uint8_t>{1, 2, 3}.data(), 24), HIGH_PRIORITY, RELIABLE);
    clog.Pump();
    return proxy.GetCounts().received >= 200;
  });
  EXPECT_GT(proxy.GetCounts().truncated, 0u);
  echoed.clear();
  ASSERT_TRUE(good.SendRpc("ok", BitStream(std::vector<std::uint8_t>{9}.data(), 8), HIGH_PRIORITY, RELIABLE));
  // The payload 9 differs from the earlier 7, so only the reply to this call can end the wait.
  EXPECT_TRUE(Until(5000, [&] {
    glog.Pump();
    clog.Pump();
    s.log.Pump();
    return echoed == std::vector<std::uint8_t>{9};
  }));
  ::close(fd);
}

}  // namespace
