/*
 * Runs the kit's server peer against real client peers over loopback, covering the handshake,
 * bans, kicks, RPCs, messages, the datagram hook and statistics. Most tests start a Server, bring
 * clients in through Join, and then pump the two logs until the expected events show up or a time
 * limit passes. Events and indexes depend on that pumping: a closed connection's index stays taken
 * until the server has been handed its closing event, so where a test pumps is part of what it
 * checks. Raw sockets stand in for senders that do not speak the kit's protocol.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

#include "tests/netkit/harness.h"

using namespace nktest;

namespace {

// peer comes before log because members are initialised in declaration order and log is built from
// peer. index and id keep their unassigned values unless Join succeeds.
struct Client {
  ClientPeer peer;
  ClientLog log{peer};
  int index = -1;
  PlayerID id = UNASSIGNED_PLAYER_ID;
};

// Connects a client and waits until the server has handed out its 18.
std::uint8_t Join(Server& s, Client& c, const char* password = nullptr) {
  // Counted before connecting, so that reports from earlier clients cannot satisfy the wait: with
  // two 18s already logged, the third client waits for the count to reach 3.
  const int before = s.log.Count(ID_NEW_INCOMING_CONNECTION);
  const std::uint8_t outcome = ConnectOutcome(c.peer, s.port, password);
  if (outcome == ID_CONNECTION_ACCEPTED) {
    EXPECT_TRUE(s.log.WaitFor(ID_NEW_INCOMING_CONNECTION, -1, 3000, before + 1));
    // The index is what the client was told, while the id is the server's own entry for that
    // index, so tests can compare both sides.
    c.index = c.peer.GetPlayerIndex();
    c.id = s.peer->GetPlayerIDFromIndex(c.index);
  }
  return outcome;
}

// A stream of a single byte, which serves as the identifier of a plain message or as the whole
// payload of an RPC.
BitStream Tagged(std::uint8_t tag) {
  BitStream bs;
  bs.PutInt8(tag);
  return bs;
}

// Collects the second byte of each two-byte message that starts with firstByte, in arrival order.
// Messages of another length, such as a one-byte closing notice, are left out.
std::vector<std::uint8_t> Tags(const ClientLog& log, std::uint8_t firstByte) {
  std::vector<std::uint8_t> tags;
  for (const auto& g : log.got)
    if (g.size() == 2 && g[0] == firstByte) tags.push_back(g[1]);
  return tags;
}

// A peer that never listened must answer each query with its "nothing" value and refuse to send,
// even as a broadcast, where no particular recipient is named.
TEST(ServerPeer, UnstartedPeerIsSafe) {
  RakServerInterface* p = CreateServerPeer();
  EXPECT_EQ(p->Receive(), nullptr);
  EXPECT_EQ(p->GetPlayerIDFromIndex(0), UNASSIGNED_PLAYER_ID);
  EXPECT_EQ(p->GetIndexFromPlayerID({kLoopback, 1}), -1);
  EXPECT_EQ(p->GetLastPing(UNASSIGNED_PLAYER_ID), -1);
  EXPECT_EQ(p->CountConnectedPeers(), 0u);
  EXPECT_FALSE(p->SendRpc("at", BitStream(), HIGH_PRIORITY, RELIABLE, 0, UNASSIGNED_PLAYER_ID, true));
  EXPECT_FALSE(p->SendStream(Tagged(90), HIGH_PRIORITY, UNRELIABLE, 0, UNASSIGNED_PLAYER_ID, true));
  EXPECT_EQ(p->GetLocalPort(), 0);
  EXPECT_EQ(p->GetConnectionStatistics({kLoopback, 1}).lastPingMs, 0u);
  p->UnregisterRpc("never");
  p->KickPeer({kLoopback, 1});
  EXPECT_EQ(p->GetConnectionStatistics(UNASSIGNED_PLAYER_ID).connectedPeers, 0u);
  // Called twice in a row: stopping a peer that is not running, or that was just stopped, has to
  // be harmless.
  p->Disconnect(100, 0);
  p->Disconnect(100, 0);
  DestroyServerPeer(p);
}

TEST(ServerPeer, PortInUseAndBadArgumentsFail) {
  Server a;
  RakServerInterface b;
  // Server a still holds this port, so the bind must fail. The next call fails on the bind text
  // instead, and neither attempt may leave b active.
  EXPECT_FALSE(b.StartListening(8, 0, 5, a.port, nullptr));
  EXPECT_FALSE(b.StartListening(8, 0, 5, 0, "not an address"));
  EXPECT_FALSE(b.IsActive());
  b.Disconnect();
  EXPECT_FALSE(a.peer->StartListening(8, 0, 5, 0, nullptr));  // already listening
}

TEST(ServerPeer, ListensForEveryPlayerCountAndBindForm) {
  struct Case {
    std::uint16_t maxPlayers;
    const char* bind;  // null or empty: every interface
  } cases[] = {{200, nullptr}, {200, ""}, {1, "127.0.0.1"}, {1024, "127.0.0.1"}};
  // Port 0 lets the system choose, so the client has to connect to whatever GetLocalPort reports.
  for (const Case& k : cases) {
    RakServerInterface s;
    ASSERT_TRUE(s.StartListening(k.maxPlayers, 0, 5, 0, k.bind)) << k.maxPlayers;
    ClientPeer c;
    EXPECT_EQ(ConnectOutcome(c, s.GetLocalPort()), ID_CONNECTION_ACCEPTED) << k.maxPlayers;
    EXPECT_EQ(c.GetPlayerIndex(), 0);
    EXPECT_EQ(s.GetPlayerIDFromIndex(0).binaryAddress, kLoopback);
    // Valid indexes run from 0 to maxPlayers - 1, so maxPlayers itself is the first one out of
    // range.
    EXPECT_EQ(s.GetPlayerIDFromIndex(k.maxPlayers), UNASSIGNED_PLAYER_ID);
  }
  RakServerInterface tooMany;
  // 1024 players started above, and one more is refused even though the address and port are fine.
  EXPECT_FALSE(tooMany.StartListening(1025, 0, 5, 0, "127.0.0.1"));
}

TEST(ServerPeer, HandshakeGivesLowestFreeIndexAndAddresses) {
  Server s;
  Client c[3];
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Join(s, c[i]), ID_CONNECTION_ACCEPTED);
    EXPECT_EQ(c[i].index, i);
    EXPECT_EQ(c[i].id.binaryAddress, kLoopback);
    EXPECT_EQ(s.peer->GetIndexFromPlayerID(c[i].id), i);
    EXPECT_EQ(s.peer->GetLastPing(c[i].id), -1);  // pings are off: nothing measured
  }
  // Has to run while all three are still connected, because each report's sender is compared with
  // the server's current entry for that index.
  for (const Received& r : s.log.got) {
    EXPECT_EQ(r.bytes.size(), 1u);
    EXPECT_EQ(r.from, s.peer->GetPlayerIDFromIndex(r.index));
  }
  EXPECT_EQ(s.peer->CountConnectedPeers(), 3u);
  // 3 is the first free slot, the others lie outside the table. 1 << 16 would turn into the valid
  // index 0 if the value were cut to 16 bits before the range check.
  for (int bad : {-1, 3, 8, 200, INT_MAX, INT_MIN, (1 << 16)})
    EXPECT_EQ(s.peer->GetPlayerIDFromIndex(bad), UNASSIGNED_PLAYER_ID) << bad;
  // The host is right but the port belongs to nobody: a lookup has to compare both.
  EXPECT_EQ(s.peer->GetIndexFromPlayerID({kLoopback, 1}), -1);
  EXPECT_EQ(s.peer->GetIndexFromPlayerID(UNASSIGNED_PLAYER_ID), -1);

  // Index 1 leaves; the next client takes it, the one after gets 3.
  c[1].peer.Disconnect();
  // The wait is needed before the next Join, since index 1 becomes free only once this event has
  // been handed over. With 0 and 2 still taken, the newcomers then get 1 and 3.
  ASSERT_TRUE(s.log.WaitFor(ID_DISCONNECTION_NOTIFICATION, 1));
  Client d, e;
  ASSERT_EQ(Join(s, d), ID_CONNECTION_ACCEPTED);
  ASSERT_EQ(Join(s, e), ID_CONNECTION_ACCEPTED);
  EXPECT_EQ(d.index, 1);
  EXPECT_EQ(e.index, 3);
}

TEST(ServerPeer, PasswordIsCheckedInTheHandshake) {
  // A null or empty server password lets anything in. "Secret" would pass a compare that ignores
  // case, and "secret2" one that stops at the length of the server's password.
  struct Case {
    const char* server;
    const char* client;
    std::uint8_t outcome;
  } cases[] = {
      {nullptr, "anything", ID_CONNECTION_ACCEPTED}, {"", nullptr, ID_CONNECTION_ACCEPTED},
      {"secret", "secret", ID_CONNECTION_ACCEPTED},  {"secret", nullptr, ID_REFUSED_PASSWORD},
      {"secret", "Secret", ID_REFUSED_PASSWORD},     {"secret", "secret2", ID_REFUSED_PASSWORD},
      {"0abc", "0abc", ID_CONNECTION_ACCEPTED},
  };
  Server s;
  int accepted = 0;
  for (const Case& k : cases) {
    // Changed while the server is running; the next handshake must already use the new value.
    s.peer->SetServerPassword(k.server);
    Client c;
    EXPECT_EQ(Join(s, c, k.client), k.outcome) << (k.server ? k.server : "(none)") << " / "
                                                << (k.client ? k.client : "(none)");
    // Adds 1 for each case that expects acceptance, 4 of the 7. The other three must show up in
    // refusedPassword and in no report.
    accepted += k.outcome == ID_CONNECTION_ACCEPTED;
    c.peer.Disconnect();
  }
  // Refused clients were never reported to the server.
  s.log.Pump();
  EXPECT_EQ(s.log.Count(ID_NEW_INCOMING_CONNECTION), accepted);
  EXPECT_EQ(s.peer->GetConnectionStatistics(UNASSIGNED_PLAYER_ID).refusedPassword, 3u);
}

// The application's gate sees every password attempt on a server with a password:
// it can refuse one without the kit comparing it, and hears of each wrong one.
TEST(ServerPeer, PasswordGateDecidesBeforeTheCompare) {
  Server s;
  // Atomics, so that the callbacks may run on another thread than the one that sets and reads
  // these values.
  std::atomic<bool> refuse{false};
  std::atomic<int> asked{0}, failed{0};
  std::atomic<std::uint32_t> failedAddress{0};
  s.peer->SetPasswordGate(
      {[&](std::uint32_t) {
         // No kit lock is held: calling back into the kit must not deadlock.
         s.peer->GetConnectionStatistics(UNASSIGNED_PLAYER_ID);
         // Sets the value the case already uses. In the case without a password the gate is not
         // asked, so this cannot switch one on there.
         s.peer->SetServerPassword("secret");
         ++asked;
         return refuse.load();
       },
       [&](std::uint32_t address) {
         // Stored before the counter rises, so whoever sees the new count also sees the address
         // that belongs to it.
         failedAddress = address;
         ++failed;
       }});
  // asked counts calls of the gate, failed counts wrong passwords reported after the compare. With
  // "wrong" and a refusing gate the result is 1 and 0: the compare is not reached, so nothing is
  // reported as wrong.
  struct Case {
    const char* server;
    bool refuse;
    const char* client;
    std::uint8_t outcome;
    int asked, failed;
  } cases[] = {
      {"secret", false, "secret", ID_CONNECTION_ACCEPTED, 1, 0},
      {"secret", false, "Secret", ID_REFUSED_PASSWORD, 1, 1},
      {"secret", false, nullptr, ID_REFUSED_PASSWORD, 1, 1},
      {"secret", true, "secret", ID_REFUSED_PASSWORD, 1, 0},  // refused unread
      {"secret", true, "wrong", ID_REFUSED_PASSWORD, 1, 0},
      {nullptr, true, "anything", ID_CONNECTION_ACCEPTED, 0, 0},  // no password, no attempt
  };
  for (const Case& k : cases) {
    const std::string label = std::string(k.server ? k.server : "(none)") + (k.refuse ? " refusing / " : " / ") +
                              (k.client ? k.client : "(none)");
    s.peer->SetServerPassword(k.server);
    refuse = k.refuse;
    // Reset for each case, because the expected numbers in the table are per attempt and not
    // running totals.
    asked = failed = 0;
    Client c;
    EXPECT_EQ(Join(s, c, k.client), k.outcome) << label;
    EXPECT_EQ(asked, k.asked) << label;
    EXPECT_EQ(failed, k.failed) << label;
    c.peer.Disconnect();
  }
  // Left over from the cases whose compare failed; the later ones do not call the second callback
  // and so do not change it.
  EXPECT_EQ(failedAddress, kLoopback);

  // Without a gate the kit compares alone.
  s.peer->SetPasswordGate({});
  // Needed again because the last case of the table left the server without a password.
  s.peer->SetServerPassword("secret");
  // If the old gate were still installed it would now turn away the right password too, so the
  // acceptance below proves that it is gone.
  refuse = true;
  asked = failed = 0;
  Client right, wrong;
  EXPECT_EQ(Join(s, right, "secret"), ID_CONNECTION_ACCEPTED);
  EXPECT_EQ(Join(s, wrong, "nope"), ID_REFUSED_PASSWORD);
  EXPECT_EQ(asked + failed, 0);
}

TEST(ServerPeer, BanMasks) {
  struct Case {
    const char* mask;
    bool banned;
  } cases[] = {
      {"127.0.0.1", true},   {"127.*.*.*", true},    {"*.*.*.*", true},     {"127.0.*.1", true},
      {"127.0.0.2", false},  {"10.*.*.*", false},    {"127.0.*", false},    {"127.0.0.1.5", false},
      {"127.0.0.01", false}, {"127.0.0.1 ", false},  {"garbage", false},    {"1*7.0.0.1", false},
      {"127.000.000.001x", false},  // longer than 15 characters: ignored
  };
  Server s;
  for (const Case& k : cases) {
    // Cleared for each case, otherwise the first mask, which bans loopback, would decide all the
    // later ones.
    s.peer->ClearBanList();
    s.peer->AddToBanList(k.mask);
    s.peer->AddToBanList("255.255.255.255");  // harmless
    Client c;
    EXPECT_EQ(Join(s, c), k.banned ? ID_REFUSED_BANNED : ID_CONNECTION_ACCEPTED) << k.mask;
    // Asks the list directly as well, so a failure shows whether the mask or the handshake is at
    // fault.
    EXPECT_EQ(s.peer->IsBanned(kLoopback), k.banned) << k.mask;
    c.peer.Disconnect();
  }

  // Removal is by exact text; a duplicate add keeps one entry, so one removal lifts it.
  s.peer->ClearBanList();
  s.peer->AddToBanList("127.*.*.*");
  s.peer->AddToBanList("127.*.*.*");
  // The mask covers this address, but its text differs, so nothing is removed and the ban stays.
  s.peer->RemoveFromBanList("127.0.0.1");
  EXPECT_TRUE(s.peer->IsBanned(kLoopback));
  s.peer->RemoveFromBanList("127.*.*.*");
  EXPECT_FALSE(s.peer->IsBanned(kLoopback));

  s.peer->ReplaceBanList({"10.0.0.1", "127.0.0.*"});
  EXPECT_TRUE(s.peer->IsBanned(kLoopback));
  s.peer->ReplaceBanList({});
  EXPECT_FALSE(s.peer->IsBanned(kLoopback));
  s.log.Pump();
  // Only the four banning masks of the table turned a client away; the IsBanned calls after it do
  // not count as refusals.
  EXPECT_EQ(s.peer->GetConnectionStatistics(UNASSIGNED_PLAYER_ID).refusedBanned, 4u);
}

// Every shape of mask, one octet fixed or free at a time: the mask matches its own
// address and any that differs only where it has "*", and nothing that differs where
// it is fixed. Duplicates are kept once; removal and replacement are by text.
TEST(ServerPeer, BanMasksOfEveryShape) {
  const int base[4] = {10, 20, 30, 40};
  auto address = [](const int (&o)[4]) {
    return static_cast<std::uint32_t>(o[0] | o[1] << 8 | o[2] << 16 | o[3] << 24);  // as received
  };
  // Never started: the ban list works without a listening socket, so no client is needed here.
  RakServerInterface peer;
  for (unsigned fixed = 0; fixed < 16; ++fixed) {
    std::string mask;
    // Bit i of fixed decides octet i. For fixed = 5, bits 0 and 2 are set and the mask is
    // "10.*.30.*"; 0 gives "*.*.*.*" and 15 the full address.
    for (int i = 0; i < 4; ++i) mask += (i ? "." : "") + ((fixed >> i & 1) ? std::to_string(base[i]) : "*");
    peer.ClearBanList();
    peer.AddToBanList(mask.c_str());
    peer.AddToBanList(mask.c_str());
    EXPECT_TRUE(peer.IsBanned(address(base))) << mask;
    for (int i = 0; i < 4; ++i) {
      int other[4] = {base[0], base[1], base[2], base[3]};
      // 200 does not occur in base, so exactly one octet differs from the address the mask was
      // made from.
      other[i] = 200;
      // A changed octet still matches only where its bit is clear. With "10.*.30.*", changing
      // octet 1 stays banned and changing octet 0 does not.
      EXPECT_EQ(peer.IsBanned(address(other)), !(fixed >> i & 1)) << mask << " octet " << i;
    }
    peer.RemoveFromBanList(mask.c_str());  // one removal lifts both adds
    EXPECT_FALSE(peer.IsBanned(address(base))) << mask;
  }

  // Masks of several shapes side by side; each removal lifts only its own.
  const char* masks[] = {"10.20.30.40", "10.20.*.*", "*.*.30.41", "garbage"};
  for (const char* m : masks) peer.AddToBanList(m);
  EXPECT_TRUE(peer.IsBanned(address({10, 20, 99, 99})));
  EXPECT_TRUE(peer.IsBanned(address({1, 2, 30, 41})));
  // Misses each mask by one octet: 21 is not the 20 of the first two, and 40 is not the 41 of the
  // third.
  EXPECT_FALSE(peer.IsBanned(address({10, 21, 30, 40})));
  peer.RemoveFromBanList("10.20.*.*");
  EXPECT_TRUE(peer.IsBanned(address({10, 20, 30, 40})));
  EXPECT_FALSE(peer.IsBanned(address({10, 20, 99, 99})));
  peer.RemoveFromBanList("10.20.30.40");
  EXPECT_FALSE(peer.IsBanned(address({10, 20, 30, 40})));
  EXPECT_TRUE(peer.IsBanned(address({1, 2, 30, 41})));

  // A replacement drops whatever the new list does not hold, repeats kept once.
  peer.ReplaceBanList({"1.2.3.4", "1.2.3.4", "5.*.*.*"});
  // Was banned by "*.*.30.41", which the new list does not contain.
  EXPECT_FALSE(peer.IsBanned(address({1, 2, 30, 41})));
  EXPECT_TRUE(peer.IsBanned(address({5, 6, 7, 8})));
  peer.RemoveFromBanList("1.2.3.4");
  EXPECT_FALSE(peer.IsBanned(address({1, 2, 3, 4})));
}

TEST(ServerPeer, FullServerRefuses) {
  {
    // With no slots at all the first client is already one too many. It is told that the server is
    // full rather than left to time out.
    Server none(0);
    Client c;
    EXPECT_EQ(Join(none, c), ID_REFUSED_FULL);
  }
  Server s(1);
  Client a, b;
  ASSERT_EQ(Join(s, a), ID_CONNECTION_ACCEPTED);
  EXPECT_EQ(Join(s, b), ID_REFUSED_FULL);
  EXPECT_EQ(s.peer->CountConnectedPeers(), 1u);
}

// Two slots are enough to show both halves: what was sent before the kick still arrives, and the
// kicked client's index stays taken for a while.
TEST(ServerPeer, KickSendsQueuedDataThenReports20AndIndexWaitsForIt) {
  Server s(2);
  Client a;
  ASSERT_EQ(Join(s, a), ID_CONNECTION_ACCEPTED);
  // The refusal reason goes out just before the kick and must arrive first.
  EXPECT_TRUE(s.peer->SendRpc("au", Tagged(2), HIGH_PRIORITY, RELIABLE, 0, a.id, false));
  s.peer->KickPeer(a.id);
  // The address is unknown as soon as KickPeer returns, although the RPC and the closing notice
  // may still be on their way.
  EXPECT_EQ(s.peer->GetIndexFromPlayerID(a.id), -1);
  EXPECT_EQ(s.peer->CountConnectedPeers(), 0u);
  std::vector<std::uint8_t> order;
  // Has to be registered before the WaitFor below, since that is where the client takes in what
  // has arrived. Without a handler the RPC would be dropped.
  a.peer.RegisterRpc("au", [&](RpcParams* p) {
    ASSERT_EQ(p->bitCount, 8u);
    order.push_back(p->input[0]);
  });
  ASSERT_TRUE(a.log.WaitFor(ID_DISCONNECTION_NOTIFICATION));
  ASSERT_EQ(order, std::vector<std::uint8_t>{2});

  // Index 0 is not reused before the server has been handed its closing event.
  Client b;
  // Calls ConnectOutcome and not Join, because Join waits on the server's log; that would hand
  // over a's closing event and free index 0 too early. As it stands, b gets 1.
  ASSERT_EQ(ConnectOutcome(b.peer, s.port), ID_CONNECTION_ACCEPTED);
  EXPECT_EQ(b.peer.GetPlayerIndex(), 1);
  // Hands the server the 20 for index 0. Only from here on may the next client get that index.
  s.log.Pump();
  EXPECT_EQ(s.log.Count(ID_DISCONNECTION_NOTIFICATION, 0), 1);
  Client c;
  ASSERT_EQ(ConnectOutcome(c.peer, s.port), ID_CONNECTION_ACCEPTED);
  EXPECT_EQ(c.peer.GetPlayerIndex(), 0);
}

TEST(ServerPeer, ShutdownTellsClientsAndThePeerCanStartAgain) {
  Server s;
  Client c;
  ASSERT_EQ(Join(s, c), ID_CONNECTION_ACCEPTED);
  s.peer->Disconnect(100, 0);
  EXPECT_TRUE(c.log.WaitFor(ID_DISCONNECTION_NOTIFICATION));
  EXPECT_FALSE(s.peer->IsActive());
  EXPECT_EQ(s.peer->Receive(), nullptr);
  EXPECT_EQ(s.peer->GetPlayerIDFromIndex(0), UNASSIGNED_PLAYER_ID);
  ASSERT_TRUE(s.peer->StartListening(4, 0, 5, 0, "127.0.0.1"));
  // Started with port 0, so the new port can differ from the old one, and Join connects to s.port.
  s.port = s.peer->GetLocalPort();
  Client d;
  EXPECT_EQ(Join(s, d), ID_CONNECTION_ACCEPTED);
  EXPECT_EQ(d.index, 0);

  // Nobody answering: the client reports a failed attempt.
  std::uint16_t silentPort = 0;
  {
    // Listens just long enough to learn a port number and closes at the end of the block, so
    // nobody answers there.
    RakServerInterface silent;
    ASSERT_TRUE(silent.StartListening(1, 0, 5, 0, "127.0.0.1"));
    silentPort = silent.GetLocalPort();
  }
  ClientPeer lonely;
  ASSERT_TRUE(lonely.Connect("127.0.0.1", silentPort, nullptr, 800));
  // Waits longer than the attempt itself is given, so the failure can be delivered as an ordinary
  // packet, which has to be returned with DeallocatePacket.
  Packet* p = lonely.ReceiveWithin(5000);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->data[0], ID_CONNECTION_FAILED);
  lonely.DeallocatePacket(p);
}

// There is no exact result to compare here. The test passes if nothing crashes or hangs while
// three threads use the peer, clients come and go, and this thread alone receives.
TEST(ServerPeer, OperationsAreSafeFromSeveralThreadsAtOnce) {
  Server s(4);
  std::atomic<bool> stop{false};
  std::atomic<int> rpcs{0};
  s.peer->RegisterRpc("hi", [&](RpcParams*) { rpcs++; });
  std::vector<std::thread> workers;
  for (int t = 0; t < 3; ++t)
    workers.emplace_back([&, t] {
      int n = 0;
      while (!stop) {
        // Walks through the four slots. An empty one yields UNASSIGNED_PLAYER_ID, so the calls
        // below also run with an address that belongs to nobody.
        const PlayerID id = s.peer->GetPlayerIDFromIndex(n % 4);
        // Even n broadcasts to all but id, odd n sends to id alone. The result is ignored, as the
        // connection may be gone by the time of the call.
        s.peer->SendRpc("hi", Tagged(1), HIGH_PRIORITY, RELIABLE, 0, id, n % 2 == 0);
        (void)s.peer->GetLastPing(id);
        (void)s.peer->GetIndexFromPlayerID(id);
        (void)s.peer->GetConnectionStatistics(id);
        // Each thread changes something different while the others read: the ban list, the
        // password, or a connection.
        if (t == 0 && n % 50 == 0) s.peer->ReplaceBanList({"10.0.0.*"});
        if (t == 1 && n % 50 == 0) s.peer->SetServerPassword(nullptr);
        // A multiple of 400 is also a multiple of 4, so the id kicked here is the one in slot 0.
        if (t == 2 && n % 400 == 0) s.peer->KickPeer(id);
        // Replaces the handler while calls to it may be arriving, so registration and dispatch
        // must tolerate each other.
        if (n % 100 == 0) s.peer->RegisterRpc("hi", [&](RpcParams*) { rpcs++; });
        ++n;
        std::this_thread::yield();
      }
    });
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
  while (std::chrono::steady_clock::now() < end) {
    Client c;
    // Any other outcome is accepted too: a kick can hit the client during the handshake, or the
    // slots may still be taken.
    if (ConnectOutcome(c.peer, s.port, nullptr, 3000) == ID_CONNECTION_ACCEPTED) {
      c.peer.SendRpc("hi", Tagged(1), HIGH_PRIORITY, RELIABLE);
      // The condition is never true, so this simply pumps both sides for 20 ms.
      Until(20, [&] {
        c.log.Pump();
        s.log.Pump();
        return false;
      });
    }
    c.peer.Disconnect(20);
    s.log.Pump();
  }
  // Must be set before the joins, as the workers loop until they see it.
  stop = true;
  for (std::thread& w : workers) w.join();
  s.log.Pump();
  // Kicks and full slots make the number of connections unpredictable; one is enough to show that
  // the server kept accepting.
  EXPECT_GT(s.log.Count(ID_NEW_INCOMING_CONNECTION), 0);

  // Shutting down from several threads at once stops the peer once.
  std::vector<std::thread> closers;
  for (int t = 0; t < 3; ++t) closers.emplace_back([&] { s.peer->Disconnect(50); });
  for (std::thread& t : closers) t.join();
  EXPECT_FALSE(s.peer->IsActive());
}

// A client that says goodbye is reported with 20 and one that goes silent with 21, and neither may
// produce the other's event as well.
TEST(ServerPeer, QuitIs20AndSilenceIs21) {
  Server s;
  Client quits, vanishes;
  ASSERT_EQ(Join(s, quits), ID_CONNECTION_ACCEPTED);
  ASSERT_EQ(Join(s, vanishes), ID_CONNECTION_ACCEPTED);
  quits.peer.Disconnect();
  // Unlike Disconnect, this leaves the server to notice the silence by itself, which is why the
  // wait for 21 below gets 8 seconds.
  vanishes.peer.Drop();
  ASSERT_TRUE(s.log.WaitFor(ID_DISCONNECTION_NOTIFICATION, quits.index));
  ASSERT_TRUE(s.log.WaitFor(ID_CONNECTION_LOST, vanishes.index, 8000));
  EXPECT_EQ(s.log.Count(ID_CONNECTION_LOST, quits.index), 0);
  EXPECT_EQ(s.log.Count(ID_DISCONNECTION_NOTIFICATION, vanishes.index), 0);
  for (const Received& r : s.log.got)
    if (r.id == ID_CONNECTION_LOST) {
      // The connection is gone by now, but the report must still carry the address it had.
      EXPECT_EQ(r.from, vanishes.id);
    }
}

TEST(ServerPeer, RpcRoundTripWithBitPackedPayload) {
  Server s;
  Client c;
  ASSERT_EQ(Join(s, c), ID_CONNECTION_ACCEPTED);
  std::atomic<int> handled{0};
  s.peer->RegisterRpc("zz", [&](RpcParams* p) {
    EXPECT_EQ(p->sender, c.id);
    EXPECT_EQ(s.peer->GetIndexFromPlayerID(p->sender), c.index);
    BitStream in(p->input, p->bitCount);
    bool flag = false;
    std::uint16_t v16 = 0;
    float f = 0;
    char text[3] = {};
    // One bit, a 16-bit integer, a float and three bytes make 73 bits. The text begins at bit 49,
    // so its bytes straddle byte boundaries, and the exact bit count has to survive the trip.
    ASSERT_EQ(p->bitCount, 1u + 16 + 32 + 24);
    ASSERT_TRUE(in.GetBit(flag) && in.GetInt16(v16) && in.GetFloat(f) && in.GetBytes(text, 3));
    EXPECT_TRUE(flag);
    EXPECT_EQ(v16, 0xBEEF);
    EXPECT_EQ(f, 0.5f);
    // Reply from inside the handler, with the same bits.
    BitStream out(p->input, p->bitCount);
    // Sending from inside a handler has to work, so no lock that SendRpc needs may be held around
    // the call.
    EXPECT_TRUE(s.peer->SendRpc("zz", out, HIGH_PRIORITY, RELIABLE_ORDERED, 0, p->sender, false));
    handled++;
  });
  s.peer->RegisterRpc("at", [&](RpcParams* p) {
    // An RPC without payload arrives with a null pointer and not an empty buffer, so handlers have
    // to check before reading.
    EXPECT_EQ(p->input, nullptr);
    EXPECT_EQ(p->bitCount, 0u);
    handled++;
  });
  std::vector<std::uint8_t> echoed;
  std::uint32_t echoedBits = 0;
  c.peer.RegisterRpc("zz", [&](RpcParams* p) {
    // Rounds bits up to whole bytes: (73 + 7) / 8 = 10. The bit count is kept apart because 10
    // bytes alone could mean anything from 73 to 80 bits.
    echoed.assign(p->input, p->input + (p->bitCount + 7) / 8);
    echoedBits = p->bitCount;
  });

  BitStream bs;
  bs.PutBit(true);
  bs.PutInt16(0xBEEF);
  bs.PutFloat(0.5f);
  bs.PutBytes("abc", 3);
  ASSERT_TRUE(c.peer.SendRpc("zz", bs, HIGH_PRIORITY, RELIABLE, 0));
  ASSERT_TRUE(c.peer.SendRpc("at", BitStream(), HIGH_PRIORITY, RELIABLE, 0));
  ASSERT_TRUE(c.peer.SendRpc("nope", bs, HIGH_PRIORITY, RELIABLE, 0));  // not registered: dropped
  ASSERT_TRUE(Until(3000, [&] {
    s.log.Pump();
    c.log.Pump();
    // Two calls on the server, "zz" and "at", and the echo back at the client. "nope" has no
    // handler and cannot add to the count.
    return handled == 2 && echoedBits != 0;
  }));
  EXPECT_EQ(echoedBits, bs.GetNumberOfBitsUsed());
  EXPECT_EQ(echoed, std::vector<std::uint8_t>(bs.GetData(), bs.GetData() + bs.GetNumberOfBytesUsed()));
  EXPECT_TRUE(s.log.got.size() == 1u);  // only the 18: RPCs never come out as messages
  // "nope" was sent last and may still be on its way. The result of the wait is ignored, as the
  // next line reports the actual count if it never becomes 1.
  Until(200, [&] { return s.peer->GetConnectionStatistics(c.id).droppedUnknownRpc == 1; });
  EXPECT_EQ(s.peer->GetConnectionStatistics(c.id).droppedUnknownRpc, 1u);

  // Oversized identifiers and payloads are refused at the sender.
  std::string longId(kMaxRpcIdLength + 1, 'x');
  EXPECT_FALSE(s.peer->SendRpc(longId.c_str(), bs, HIGH_PRIORITY, RELIABLE, 0, c.id, false));
  BitStream huge;
  std::vector<std::uint8_t> big(kMaxPayloadBytes + 1, 1);
  huge.PutBytes(big.data(), big.size());
  EXPECT_FALSE(s.peer->SendRpc("zz", huge, HIGH_PRIORITY, RELIABLE, 0, c.id, false));
  EXPECT_FALSE(s.peer->SendRpc("zz", bs, HIGH_PRIORITY, RELIABLE, kOrderingChannels, c.id, false));
}

// The target means two things: with broadcast set it is the one left out, without it the only
// recipient.
TEST(ServerPeer, BroadcastAddressing) {
  Server s;
  Client c[3];
  for (Client& k : c) ASSERT_EQ(Join(s, k), ID_CONNECTION_ACCEPTED);
  const PlayerID stranger{kLoopback, 1};
  // Sends the two bytes {90, tag}, the shape that Tags picks out of a client's log.
  auto send = [&](std::uint8_t tag, PlayerID target, bool broadcast) {
    BitStream bs;
    bs.PutInt8(90);
    bs.PutInt8(tag);
    return s.peer->SendStream(bs, HIGH_PRIORITY, RELIABLE_ORDERED, 0, target, broadcast);
  };
  EXPECT_TRUE(send(1, UNASSIGNED_PLAYER_ID, true));   // everybody
  EXPECT_TRUE(send(2, c[1].id, true));                // all but c[1]
  EXPECT_FALSE(send(3, UNASSIGNED_PLAYER_ID, false)); // nobody
  EXPECT_FALSE(send(4, stranger, false));             // nobody
  EXPECT_TRUE(send(5, stranger, true));               // everybody: the stranger excludes no one
  EXPECT_TRUE(send(6, c[2].id, false));               // c[2] only
  // One stream to several recipients in turn, and twice to the same one.
  EXPECT_TRUE(send(7, c[0].id, false));
  EXPECT_TRUE(send(7, c[2].id, false));
  EXPECT_TRUE(send(7, c[0].id, false));
  // Read from the calls above: client 0 misses 6, client 1 gets only the two sends to everybody,
  // and client 2 has a single 7 where client 0 has two.
  const std::vector<std::uint8_t> expect[3] = {{1, 2, 5, 7, 7}, {1, 5}, {1, 2, 5, 6, 7}};
  ASSERT_TRUE(Until(3000, [&] {
    bool all = true;
    for (int i = 0; i < 3; ++i) {
      c[i].log.Pump();
      // Waits for at least the expected number, not for equality, so a surplus message ends the
      // wait and then fails the comparison below.
      all = all && Tags(c[i].log, 90).size() >= expect[i].size();
    }
    return all;
  }));
  // Gives a message that should not have been sent time to arrive; without the pause the test
  // could pass before it shows up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int i = 0; i < 3; ++i) {
    c[i].log.Pump();
    EXPECT_EQ(Tags(c[i].log, 90), expect[i]) << "client " << i;
  }
  // Tags 3 and 4 had no recipient. The broadcast that names the stranger reached all three clients
  // and does not count.
  EXPECT_EQ(s.peer->GetConnectionStatistics(UNASSIGNED_PLAYER_ID).sendsToNobody, 2u);

  // Kit identifiers cannot be sent as plain messages.
  EXPECT_FALSE(s.peer->SendStream(Tagged(ID_DISCONNECTION_NOTIFICATION), HIGH_PRIORITY, RELIABLE, 0,
                                  UNASSIGNED_PLAYER_ID, true));
}

// One RPC to a list of connections: each listed one gets it as often as it is
// listed, in its place among single sends; unknown addresses are skipped.
TEST(ServerPeer, RpcToAListOfConnections) {
  Server s;
  Client c[3];
  std::vector<std::uint8_t> got[3];
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Join(s, c[i]), ID_CONNECTION_ACCEPTED);
    // i is captured by value because the handler outlives this pass of the loop, while got is
    // shared by reference.
    c[i].peer.RegisterRpc("zz", [&got, i](RpcParams* p) { got[i].push_back(p->input ? p->input[0] : 0); });
  }
  auto tagged = [](std::uint8_t tag) {
    BitStream bs;
    bs.PutInt8(tag);
    return bs;
  };
  // Client 0 is listed twice and the second entry is unknown, so four entries make three sends.
  // Client 1 is not listed and must receive nothing.
  const PlayerID list[] = {c[0].id, PlayerID{kLoopback, 1}, c[2].id, c[0].id};
  EXPECT_TRUE(s.peer->SendRpc("zz", tagged(1), HIGH_PRIORITY, RELIABLE_ORDERED, 0, c[0].id, false));
  EXPECT_EQ(s.peer->SendRpcTo("zz", tagged(2), HIGH_PRIORITY, RELIABLE_ORDERED, 0, list, 4), 3u);
  EXPECT_TRUE(s.peer->SendRpc("zz", tagged(3), HIGH_PRIORITY, RELIABLE_ORDERED, 0, c[0].id, false));
  // From here on each call must return 0 and send nothing: no entries, no list, an identifier that
  // is too long, a channel out of range.
  EXPECT_EQ(s.peer->SendRpcTo("zz", tagged(4), HIGH_PRIORITY, RELIABLE_ORDERED, 0, list, 0), 0u);
  EXPECT_EQ(s.peer->SendRpcTo("zz", tagged(5), HIGH_PRIORITY, RELIABLE_ORDERED, 0, nullptr, 2), 0u);
  const std::string longId(kMaxRpcIdLength + 1, 'x');
  EXPECT_EQ(s.peer->SendRpcTo(longId.c_str(), tagged(6), HIGH_PRIORITY, RELIABLE_ORDERED, 0, list, 4), 0u);
  EXPECT_EQ(s.peer->SendRpcTo("zz", tagged(7), HIGH_PRIORITY, RELIABLE_ORDERED, kOrderingChannels, list, 4), 0u);
  // Client 0 gets the listed call twice, between the single sends 1 and 3, which shows that both
  // ways of sending share one order.
  const std::vector<std::uint8_t> expect[3] = {{1, 2, 2, 3}, {}, {2}};
  ASSERT_TRUE(Until(3000, [&] {
    for (Client& k : c) k.log.Pump();
    return got[0].size() >= 4 && got[2].size() >= 1;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int i = 0; i < 3; ++i) {
    c[i].log.Pump();
    EXPECT_EQ(got[i], expect[i]) << "client " << i;
  }
  // Four calls returned 0 and one listed entry was skipped, yet the count is 1: not every refusal
  // or skipped address is a send to nobody.
  EXPECT_EQ(s.peer->GetConnectionStatistics(UNASSIGNED_PLAYER_ID).sendsToNobody, 1u);
}

TEST(ServerPeer, OrderingHoldsPerChannelAndStampsPassUnchanged) {
  Server s;
  Client c;
  ASSERT_EQ(Join(s, c), ID_CONNECTION_ACCEPTED);
  constexpr int kEach = 200;
  // Interleaves two channels in both directions, 200 messages each. The first byte is 100 or 105
  // for channels 0 and 5, the rest is the running number.
  for (int i = 0; i < kEach; ++i)
    for (std::uint8_t ch : {0, 5}) {
      BitStream bs;
      bs.PutInt8(static_cast<std::uint8_t>(100 + ch));
      bs.PutInt16(static_cast<std::uint16_t>(i));
      ASSERT_TRUE(c.peer.SendStream(bs, HIGH_PRIORITY, RELIABLE_ORDERED, ch));
      ASSERT_TRUE(s.peer->SendStream(bs, HIGH_PRIORITY, RELIABLE_ORDERED, ch, c.id, false));
    }
  BitStream stamped;
  stamped.PutInt8(ID_TIMESTAMP);
  // A recognisable value: if the kit adjusted the time on the way, the comparison of all six bytes
  // below would fail.
  stamped.PutInt32(0x01020304);
  stamped.PutInt8(82);
  ASSERT_TRUE(c.peer.SendStream(stamped, HIGH_PRIORITY, RELIABLE_ORDERED, 0));

  // Checks the numbers within each channel and not the order between channels, which is not
  // promised. Messages of another size or first byte are skipped.
  auto checkOrder = [](const std::vector<std::vector<std::uint8_t>>& got) {
    int next[2] = {0, 0};
    for (const auto& g : got) {
      if (g.size() != 3 || (g[0] != 100 && g[0] != 105)) continue;
      // The comparison yields 0 or 1 and so picks the channel's own counter. The number arrives
      // low byte first: 199 is stored as 199, 0.
      int& n = next[g[0] == 105];
      EXPECT_EQ(g[1] | (g[2] << 8), n);
      ++n;
    }
    return next[0] == kEach && next[1] == kEach;
  };
  ASSERT_TRUE(Until(5000, [&] {
    s.log.Pump();
    // 402 entries in all: 200 for each channel, the connection report and the stamped message.
    return s.log.Count(ID_TIMESTAMP) == 1 && s.log.got.size() >= 2u + 2 * kEach;
  }));
  std::vector<std::vector<std::uint8_t>> atServer;
  for (const Received& r : s.log.got) atServer.push_back(r.bytes);
  EXPECT_TRUE(checkOrder(atServer));
  for (const Received& r : s.log.got)
    if (r.id == ID_TIMESTAMP) {
      EXPECT_EQ(r.bytes, std::vector<std::uint8_t>(stamped.GetData(), stamped.GetData() + 6));
    }
  ASSERT_TRUE(Until(5000, [&] {
    c.log.Pump();
    return c.log.got.size() >= 2u * kEach;
  }));
  EXPECT_TRUE(checkOrder(c.log.got));
}

// Opens a plain UDP socket without ENet and passes back its port in host order. kLoopback goes
// into s_addr unchanged, so it is already in network order.
int RawSocket(std::uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = kLoopback;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Takes the port in host order, as RawSocket and the server report it, and swaps it itself.
void SendTo(int fd, std::uint16_t port, const void* data, std::size_t len) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = kLoopback;
  to.sin_port = htons(port);
  ::sendto(fd, data, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// Returns an empty string after a timeout, an error or an empty datagram alike. The 2048-byte
// buffer has room for the 1500 bytes the hook can send back.
std::string RecvWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return {};
  char buf[2048];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

TEST(ServerPeer, DatagramHookConsumesAndMayCallBack) {
  Server s;
  Client player;
  ASSERT_EQ(Join(s, player), ID_CONNECTION_ACCEPTED);
  std::uint16_t rawPort = 0;
  const int raw = RawSocket(&rawPort);

  std::mutex mu;  // stands in for the server's own lock, taken inside the hook
  std::vector<int> lengths;
  std::atomic<bool> wrongSender{false};
  s.peer->SetDatagramHook([&](std::uint32_t address, std::uint16_t port, const std::uint8_t* data, int length,
                              int socket) -> int {
    std::lock_guard lock(mu);
    // Returning 0 passes the datagram on to the kit and 1 keeps it. The length comes first, so
    // memcmp cannot read beyond a short datagram.
    if (length < 4 || std::memcmp(data, "VURK", 4) != 0) return 0;
    if (address != kLoopback || port != rawPort) wrongSender = true;
    lengths.push_back(length);
    // Byte 10 is the one after "VURK" and six more characters: 'i' in the first query, 'k' in the
    // command, and 'z' in the large one, which is therefore only echoed.
    if (length > 10 && data[10] == 'k') {
      // A remote command: look up, send, ban and kick through the kit from this thread.
      const PlayerID victim = s.peer->GetPlayerIDFromIndex(0);
      EXPECT_EQ(s.peer->CountConnectedPeers(), 1u);
      (void)s.peer->GetLastPing(victim);
      // Sent before the kick, so the player must still receive it. Every kit call here runs with
      // mu held, so none of them may end up waiting for the hook.
      s.peer->SendRpc("av", Tagged(9), HIGH_PRIORITY, RELIABLE, 0, UNASSIGNED_PLAYER_ID, true);
      s.peer->AddToBanList("10.1.2.3");
      s.peer->SetServerPassword(nullptr);
      s.peer->KickPeer(victim);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address;
    // The hook gets the address in network order but the port in host order, so only the port is
    // swapped for the reply.
    to.sin_port = htons(port);
    ::sendto(socket, data, static_cast<std::size_t>(length), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return 1;
  });

  SendTo(raw, s.port, "VURK123456i", 11);
  EXPECT_EQ(RecvWithin(raw, 2000), "VURK123456i");
  std::string big(2000, 'z');
  // Replaces the first four letters so that the hook accepts it. It is sent with 2000 bytes, but
  // the hook is given 1500.
  std::memcpy(big.data(), "VURK", 4);
  SendTo(raw, s.port, big.data(), big.size());
  EXPECT_EQ(RecvWithin(raw, 2000).size(), 1500u);  // the hook sees at most 1500 bytes
  SendTo(raw, s.port, "not a query at all", 18);    // passed on, dropped by the kit
  // The hook returned 0 without replying, and the kit does not answer what it cannot read either.
  EXPECT_EQ(RecvWithin(raw, 200), "");

  std::atomic<bool> gotRpc{false};
  // Registered before the command goes out, as the RPC may arrive as soon as the hook has run.
  player.peer.RegisterRpc("av", [&](RpcParams*) { gotRpc = true; });
  SendTo(raw, s.port, "VURK123456k", 11);
  EXPECT_EQ(RecvWithin(raw, 2000), "VURK123456k");
  EXPECT_TRUE(player.log.WaitFor(ID_DISCONNECTION_NOTIFICATION));
  EXPECT_TRUE(gotRpc);
  EXPECT_TRUE(s.log.WaitFor(ID_DISCONNECTION_NOTIFICATION, 0));
  EXPECT_TRUE(s.peer->IsBanned(htonl(0x0A010203)));
  EXPECT_FALSE(wrongSender);
  EXPECT_EQ(lengths, (std::vector<int>{11, 1500, 11}));

  const ConnectionStatistics st = s.peer->GetConnectionStatistics(UNASSIGNED_PLAYER_ID);
  // The two queries and the command. The offered count is a lower bound, because the player's own
  // traffic can pass the hook as well.
  EXPECT_EQ(st.datagramsConsumed, 3u);
  EXPECT_GE(st.datagramsOffered, 4u);
  // The hook is still installed while the peer shuts down with it.
  s.peer->Disconnect(50);
  ::close(raw);
}

TEST(ServerPeer, KickedSendersRpcsDoNotRunAndReceiveStopsAtTheMark) {
  Server s;
  Client a, b;
  ASSERT_EQ(Join(s, a), ID_CONNECTION_ACCEPTED);
  ASSERT_EQ(Join(s, b), ID_CONNECTION_ACCEPTED);
  std::vector<std::string> ran;
  // Kicks its own sender while that client's "k2" is already waiting behind it, so "k2" must be
  // skipped when its turn comes.
  s.peer->RegisterRpc("k1", [&](RpcParams* p) {
    ran.push_back("k1");
    s.peer->KickPeer(p->sender);
  });
  s.peer->RegisterRpc("k2", [&](RpcParams*) { ran.push_back("k2"); });
  // The mark moves forward when something arrives, not when it is received, so waiting for start +
  // 2 proves that both RPCs are in without running them.
  const std::uint64_t start = s.peer->ReceiveMark();
  ASSERT_TRUE(a.peer.SendRpc("k1", BitStream(), HIGH_PRIORITY, RELIABLE_ORDERED));
  ASSERT_TRUE(a.peer.SendRpc("k2", BitStream(), HIGH_PRIORITY, RELIABLE_ORDERED));
  ASSERT_TRUE(Until(3000, [&] { return s.peer->ReceiveMark() >= start + 2; }));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(b.peer.SendStream(Tagged(50), HIGH_PRIORITY, RELIABLE_ORDERED));
  ASSERT_TRUE(Until(3000, [&] { return s.peer->ReceiveMark() >= start + 5; }));
  // Taken after the three 50s and before the two 51s are sent, so it divides them exactly.
  const std::uint64_t mark = s.peer->ReceiveMark();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(b.peer.SendStream(Tagged(51), HIGH_PRIORITY, RELIABLE_ORDERED));
  ASSERT_TRUE(Until(3000, [&] { return s.peer->ReceiveMark() >= mark + 2; }));

  int before = 0;
  // Returns null at the mark even though the 51s are already waiting. "k1" runs inside this loop
  // but is not returned as a packet.
  while (Packet* p = s.peer->Receive(mark)) {
    EXPECT_EQ(p->data[0], 50);
    EXPECT_EQ(p->playerIndex, b.index);
    ++before;
    s.peer->DeallocatePacket(p);
  }
  EXPECT_EQ(before, 3);
  EXPECT_EQ(ran, std::vector<std::string>{"k1"});
  int after = 0;
  while (Packet* p = s.peer->Receive()) {
    // Counts just the 51s, because the closing event of the kicked client can come out of the same
    // loop.
    after += p->data[0] == 51;
    s.peer->DeallocatePacket(p);
  }
  EXPECT_EQ(after, 2);

  // Kicked from outside a handler, with the close already in before Receive reaches the
  // RPC the connection sent earlier: that RPC still does not run, and the address stays
  // unknown until the 20.
  const std::uint32_t closesBefore = s.peer->GetConnectionStatistics(UNASSIGNED_PLAYER_ID).disconnections;
  const std::uint64_t queued = s.peer->ReceiveMark();
  ASSERT_TRUE(b.peer.SendRpc("k2", BitStream(), HIGH_PRIORITY, RELIABLE_ORDERED));
  ASSERT_TRUE(Until(3000, [&] { return s.peer->ReceiveMark() > queued; }));
  s.peer->KickPeer(b.id);
  ASSERT_TRUE(b.log.WaitFor(ID_DISCONNECTION_NOTIFICATION));
  // Watches a counter rather than the log: pumping here would take the RPC and the closing event
  // out before both are queued.
  ASSERT_TRUE(Until(3000, [&] {
    return s.peer->GetConnectionStatistics(UNASSIGNED_PLAYER_ID).disconnections > closesBefore;
  }));
  EXPECT_EQ(s.peer->GetIndexFromPlayerID(b.id), -1);
  EXPECT_EQ(s.peer->GetPlayerIDFromIndex(b.index), UNASSIGNED_PLAYER_ID);
  // First call that receives after the kick: it must pass over the queued "k2" and still hand out
  // exactly one 20 for b.
  s.log.Pump();
  EXPECT_EQ(ran, std::vector<std::string>{"k1"});
  EXPECT_EQ(s.log.Count(ID_DISCONNECTION_NOTIFICATION, b.index), 1);
}

TEST(ServerPeer, PingsAndStatistics) {
  Server s;
  s.peer->EnableOccasionalPing();
  Client c;
  ASSERT_EQ(Join(s, c), ID_CONNECTION_ACCEPTED);
  // -1 means not measured yet, so any value from 0 up will do; a loopback round trip can well be 0
  // ms.
  EXPECT_TRUE(Until(2000, [&] {
    c.log.Pump();
    return s.peer->GetLastPing(c.id) >= 0;
  }));
  // The client measures on its own request; the server's periodic pings do not fill in the
  // client's value.
  c.peer.Ping();
  EXPECT_TRUE(Until(2000, [&] {
    c.log.Pump();
    return c.peer.GetLastPing() >= 0;
  }));
  EXPECT_EQ(s.peer->GetLastPing(UNASSIGNED_PLAYER_ID), -1);

  s.peer->RegisterRpc("st", [](RpcParams*) {});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c.peer.SendRpc("st", Tagged(1), HIGH_PRIORITY, RELIABLE));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.peer.SendStream(Tagged(60), HIGH_PRIORITY, UNRELIABLE));
  ASSERT_TRUE(s.peer->SendRpc("st", Tagged(1), HIGH_PRIORITY, RELIABLE, 0, c.id, false));
  ASSERT_TRUE(Until(3000, [&] {
    s.log.Pump();
    return s.log.Count(60) == 3;
  }));
  // For one connection, RPCs and plain messages are counted apart: 5 and 3. The single RPC sent to
  // the client counts both as an RPC and as a reliable send.
  const ConnectionStatistics one = s.peer->GetConnectionStatistics(c.id);
  EXPECT_EQ(one.rpcsReceived, 5u);
  EXPECT_EQ(one.messagesReceived, 3u);
  EXPECT_EQ(one.rpcsSent, 1u);
  EXPECT_EQ(one.reliableSent, 1u);
  // 0xFFFFFFFF is what -1, the unmeasured ping, becomes as an unsigned 32-bit number.
  EXPECT_NE(one.lastPingMs, 0xFFFFFFFFu);
  // UNASSIGNED_PLAYER_ID asks for the totals of the whole server, while an address nobody has, as
  // below, gives zeros.
  const ConnectionStatistics all = s.peer->GetConnectionStatistics(UNASSIGNED_PLAYER_ID);
  EXPECT_EQ(all.rpcsReceived, 5u);
  EXPECT_EQ(all.connectionsAccepted, 1u);
  EXPECT_EQ(all.connectedPeers, 1u);
  EXPECT_GT(all.datagramsReceived, 0u);
  EXPECT_GT(all.wireBytesSent, 0u);
  const ConnectionStatistics unknown = s.peer->GetConnectionStatistics({kLoopback, 1});
  EXPECT_EQ(unknown.rpcsReceived, 0u);
}

}  // namespace

// Connections come and go in any order; every open one must stay reachable by its address
// (the address index shifts entries back when one leaves) and a closed one must not.
TEST(ServerPeer, AddressLookupSurvivesChurn) {
  constexpr int kClients = 24;
  Server s(kClients);
  // Held by pointer so that a Client stays in place when the vector grows, as its log is tied to
  // the peer beside it.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>());
    ASSERT_EQ(Join(s, *clients.back()), ID_CONNECTION_ACCEPTED);
  }
  std::vector<PlayerID> gone;
  // Takes out every third client, 0, 3 and so on up to 21: 8 leave and 16 stay. The gaps are
  // spread out, so entries on either side of them have to be found again.
  for (int i = 0; i < kClients; i += 3) {
    clients[i]->peer.Disconnect();
    ASSERT_TRUE(s.log.WaitFor(ID_DISCONNECTION_NOTIFICATION, clients[i]->index));
    gone.push_back(clients[i]->id);
  }
  for (const PlayerID& id : gone) EXPECT_EQ(s.peer->GetIndexFromPlayerID(id), -1);
  for (int i = 0; i < kClients; ++i) {
    if (i % 3 == 0) continue;
    Client& c = *clients[i];
    EXPECT_EQ(s.peer->GetIndexFromPlayerID(c.id), c.index);
    // The message carries the client's own number, so a lookup that finds the wrong connection
    // shows up as a wrong tag and not just as a missing message.
    BitStream bs = Tagged(200);
    bs.PutInt8(static_cast<std::uint8_t>(i));
    EXPECT_TRUE(s.peer->SendStream(bs, HIGH_PRIORITY, RELIABLE, 0, c.id, false));
  }
  for (int i = 0; i < kClients; ++i) {
    if (i % 3 == 0) continue;
    Client& c = *clients[i];
    ASSERT_TRUE(Until(3000, [&] {
      c.log.Pump();
      // Compares the whole list, so a client that also got another one's message does not pass.
      return Tags(c.log, 200) == std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)};
    })) << "client " << i;
  }
  // 24 joined and 8 left, so 16 must remain.
  EXPECT_EQ(s.peer->CountConnectedPeers(), unsigned(kClients - gone.size()));
}
