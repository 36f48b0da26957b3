/*
 * Runs the player authentication against a fake core, a fake HTTP service and a clock that stands
 * still until a test moves it. StartForPlayer, OnHello and OnReply take a slot through the
 * handshake, ThreadPass puts a pending answer to the service and notes the verdict, and Process
 * sends out worlds, repeats challenges and kicks. Tests call both passes themselves where the
 * order matters. The last two also start the real thread, so the log, the sent RPCs and the clock
 * are locked or atomic.
 */
#include "anticheat/kvxauth.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "game/messages.h"
#include "shell/console.h"
#include "shell/log.h"
#include "shell/process.h"
#include "tests/anticheat/fake_http.h"

namespace {

using vurk::test::FakeHttpServer;
using namespace std::chrono_literals;

// The server core as the component sees it: slots, sent RPCs, kicks, worlds.
struct FakeCore {
  bool ready = true;
  bool connected[kKvxPlayers] = {};
  std::vector<std::pair<int, std::string>> rpcs;
  std::vector<int> inits;
  std::vector<int> kicks;
};
FakeCore core;
std::mutex coreLock;
std::atomic<std::int64_t> now{1000};

PlayerID AddressOf(std::uint8_t id) { return PlayerID{htonl(0x7F000001u), static_cast<std::uint16_t>(5000 + id)}; }

// The hooks are matched to the fields of KvxAuthHost by position, so their order here must follow
// its declaration.
const KvxAuthHost kHost{
    [] { return core.ready; },
    [](std::uint8_t id) { return id < kKvxPlayers && core.connected[id]; },
    [](std::uint8_t id) { return AddressOf(id); },
    [](const PlayerID& p) {
      // The range tests come first so that a foreign port never indexes the array: 4999 gives -1,
      // fails the first test and is reported as nobody.
      const int id = p.port - 5000;
      return id >= 0 && id < kKvxPlayers && core.connected[id] ? id : -1;
    },
    [](std::uint8_t id, const char* rpc) {
      std::lock_guard<std::mutex> hold(coreLock);
      core.rpcs.emplace_back(id, rpc);
    },
    [](std::uint8_t id) { core.inits.push_back(id); },
    [](std::uint8_t id) {
      // The slot is freed at once, so the address lookup no longer finds a kicked player and a
      // repeated kick would show as a second entry.
      core.kicks.push_back(id);
      core.connected[id] = false;
    },
};

std::int64_t TestClock() { return now.load(); }

std::vector<std::string> logLines;
std::mutex logLock;

class KvxAuthTest : public ::testing::Test {
 protected:
  // VerdictsAndUnreachableService also calls this between its cases. It clears the core, the clock
  // and the log, but auth_ keeps its records until the next StartForPlayer for the slot.
  void SetUp() override {
    core = FakeCore{};
    now = 1000;
    {
      std::lock_guard<std::mutex> hold(logLock);
      logLines.clear();
    }
    SetLogSink(
        [](void*, const char* line) {
          std::lock_guard<std::mutex> hold(logLock);
          logLines.emplace_back(line);
        },
        nullptr);
    console_.AddStringVariable(kKvxHostVariable, 0, kKvxDefaultHost, nullptr);
    SetConsole(&console_);
  }
  void TearDown() override {
    // The thread has to end before the console and the log sink are taken away, as it may still be
    // using both.
    auth_.EndThread();
    SetConsole(nullptr);
    SetLogSink(nullptr, nullptr);
  }

  void PointAt(const FakeHttpServer& service) {
    console_.SetStringVariable(kKvxHostVariable, ("127.0.0.1:" + std::to_string(service.Port())).c_str());
  }
  // Joins, says hello and answers; returns with the answer recorded.
  void Join(std::uint8_t id, std::int32_t key) {
    // The whole handshake runs under the server mutex, so a running thread that takes the same
    // mutex sees the join complete or not at all. It is recursive, so calls made from here may
    // lock it again.
    std::lock_guard<std::recursive_mutex> hold(ServerMutex());
    core.connected[id] = true;
    auth_.StartForPlayer(id);
    auth_.OnHello(id);
    auth_.OnReply(id, key);
  }
  // Compares whole lines, so the expected text must include the prefix and the final full stop.
  static bool Logged(const std::string& text) {
    std::lock_guard<std::mutex> hold(logLock);
    for (const auto& line : logLines)
      if (line == text) return true;
    return false;
  }
  static std::vector<std::string> RpcsTo(int id) {
    std::lock_guard<std::mutex> hold(coreLock);
    std::vector<std::string> out;
    for (const auto& [to, rpc] : core.rpcs)
      if (to == id) out.push_back(rpc);
    return out;
  }

  Console console_;
  // Declared after console_ and therefore destroyed before it.
  KvxAuth auth_{kHost, TestClock};
};

// The status is captured by value because the handler outlives this call. The server is returned
// as a temporary, so it is built in the caller's variable without a move.
FakeHttpServer StatusService(int status) {
  return FakeHttpServer([status](FakeHttpServer&, int fd, const std::string&) {
    FakeHttpServer::Write(fd, FakeHttpServer::Answer(status));
  });
}

TEST_F(KvxAuthTest, DeadlinesKickSilentAndLateClients) {
  // 0: never says hello; 1: says hello, never answers; 2: answers in time.
  for (std::uint8_t id : {0, 1, 2}) {
    core.connected[id] = true;
    auth_.StartForPlayer(id);
  }
  EXPECT_EQ(RpcsTo(0), std::vector<std::string>{RPC_KvxBegin});
  // The two deadlines now run from different moments: slot 0 from its start at 1000, slot 1 from
  // its challenge at 1010.
  now += 10;
  auth_.OnHello(1);
  auth_.OnHello(2);
  EXPECT_EQ(RpcsTo(1), (std::vector<std::string>{RPC_KvxBegin, RPC_KvxChallenge}));
  now += 5;
  auth_.OnReply(2, 7);

  // Both limits are strict. At 1040 slot 1 has waited exactly 30 s and stays; at 1041 it has
  // waited 31 and goes. Slot 0 likewise survives 1060 and is kicked at 1061.
  now = 1000 + 40;  // challenge + 30: not yet
  auth_.Process();
  EXPECT_TRUE(core.kicks.empty());
  now = 1000 + 41;  // challenge + 31
  auth_.Process();
  EXPECT_EQ(core.kicks, std::vector<int>{1});
  EXPECT_TRUE(Logged("[kvx] Player 1 failed KVX Auth, kicked."));

  now = 1000 + 60;  // start + 60: not yet
  auth_.Process();
  EXPECT_EQ(core.kicks, std::vector<int>{1});
  now = 1000 + 61;
  auth_.Process();
  EXPECT_EQ(core.kicks, (std::vector<int>{1, 0}));
  EXPECT_TRUE(Logged("[kvx] Player 0 failed KVX Auth, kicked."));

  // A late answer from a kicked slot is dropped.
  RpcParams late{nullptr, 0, AddressOf(1)};
  // Goes through the RPC handler instead of OnReply, because the drop depends on the sender's
  // address no longer mapping to a slot.
  auth_.RpcReply(&late);
  EXPECT_FALSE(auth_.GetRecord(1).replyPending);
  // The one who answered got the world once, and stays.
  EXPECT_EQ(core.inits, std::vector<int>{2});
  EXPECT_TRUE(core.connected[2]);
}

TEST_F(KvxAuthTest, WorldOnFirstAnswerThenVerdictAndRecheck) {
  auto service = StatusService(200);
  PointAt(service);
  Join(4, 0x12345678);
  auth_.Process();  // the world goes out before the service has judged
  EXPECT_EQ(core.inits, std::vector<int>{4});
  auth_.ThreadPass();
  ASSERT_TRUE(service.WaitForRequests(1, 2s));
  const std::string request = service.Requests()[0];
  EXPECT_EQ(request.rfind("POST /sv/ HTTP/1.0\r\n", 0), 0u);
  EXPECT_NE(request.find("\r\nReferer: http://\r\n"), std::string::npos);
  // The key is sent in signed decimal: 0x12345678 is 305419896, and the later negative key keeps
  // its minus sign.
  EXPECT_NE(request.find("\r\n\r\na=127.0.0.1&k=305419896"), std::string::npos);
  EXPECT_FALSE(auth_.GetRecord(4).failed);
  EXPECT_FALSE(auth_.GetRecord(4).replyPending);

  now += 240;
  auth_.Process();
  EXPECT_EQ(RpcsTo(4), (std::vector<std::string>{RPC_KvxBegin, RPC_KvxChallenge}));
  now += 1;  // more than 240 s after the challenge: a new one
  auth_.Process();
  EXPECT_EQ(RpcsTo(4), (std::vector<std::string>{RPC_KvxBegin, RPC_KvxChallenge, RPC_KvxChallenge}));
  EXPECT_EQ(core.inits.size(), 1u);
  // The answer to it is judged again.
  now += 3;
  auth_.OnReply(4, -2147483647);
  auth_.ThreadPass();
  ASSERT_TRUE(service.WaitForRequests(2, 2s));
  EXPECT_NE(service.Requests()[1].find("a=127.0.0.1&k=-2147483647"), std::string::npos);
  // Silence after the next challenge kicks.
  now += 241;
  // The clock is at 1485, 244 s after the challenge sent at 1241, so this pass sends a third one.
  // At 1516 that one has gone 31 s without an answer.
  auth_.Process();
  now += 31;
  auth_.Process();
  EXPECT_EQ(core.kicks, std::vector<int>{4});
}

TEST_F(KvxAuthTest, VerdictsAndUnreachableService) {
  struct Case {
    const char* name;
    int status;  // 0: nothing listens
    bool kicked;
    bool warned;
  } cases[] = {{"accepted", 200, false, false},
               {"rejected", 403, true, false},
               {"server error", 500, true, false},
               {"unreachable", 0, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // With status 0 this server still runs, but the console variable is pointed at an unused port,
    // so the connection itself fails.
    auto service = StatusService(c.status);
    if (c.status != 0) {
      PointAt(service);
    } else {
      console_.SetStringVariable(kKvxHostVariable,
                                 ("127.0.0.1:" + std::to_string(vurk::test::UnusedTcpPort())).c_str());
    }
    Join(9, 1);
    // ThreadPass only records the verdict; the kick comes from the Process call after it.
    auth_.ThreadPass();
    auth_.Process();
    EXPECT_EQ(!core.kicks.empty(), c.kicked);
    EXPECT_EQ(Logged("[kvx] Player 9 failed KVX Auth, kicked."), c.kicked);
    EXPECT_EQ(Logged("[kvx] Warning: Failed to connect with KVX Auth Server. Allowing player 9 without auth."),
              c.warned);
  }
}

TEST_F(KvxAuthTest, NothingIsCheckedWithoutCoreOrForOthers) {
  auto service = StatusService(403);
  PointAt(service);
  core.ready = false;
  Join(1, 5);
  auth_.ThreadPass();
  core.ready = true;
  // Gone players and rejected ones are not checked (again).
  core.connected[1] = false;
  auth_.ThreadPass();
  EXPECT_EQ(service.RequestCount(), 0u);
  core.connected[1] = true;
  auth_.ThreadPass();
  // Process is never called here, so no kick has cleared the slot. The recorded refusal alone has
  // to keep this second answer from being sent.
  auth_.OnReply(1, 6);
  auth_.ThreadPass();
  EXPECT_EQ(service.RequestCount(), 1u);
}

TEST_F(KvxAuthTest, RpcHandlersMapTheSenderAndReadTheKey) {
  core.connected[3] = true;
  auth_.StartForPlayer(3);
  RpcParams stranger{nullptr, 0, PlayerID{htonl(0x7F000001u), 4999}};
  auth_.RpcHello(&stranger);
  EXPECT_FALSE(auth_.GetRecord(3).helloReceived);

  RpcParams hello{nullptr, 0, AddressOf(3)};
  auth_.RpcHello(&hello);
  EXPECT_TRUE(auth_.GetRecord(3).helloReceived);

  const std::uint8_t key[4] = {0x01, 0x00, 0x00, 0x80};  // little-endian 0x80000001
  // The length is in bits: 32 covers the four key bytes, while the 16 further down covers only
  // two.
  RpcParams reply{key, 32, AddressOf(3)};
  auth_.RpcReply(&reply);
  EXPECT_EQ(auth_.GetRecord(3).key, static_cast<std::int32_t>(0x80000001u));
  EXPECT_TRUE(auth_.GetRecord(3).replyPending);

  auth_.SendChallenge(3);
  RpcParams shortReply{key, 16, AddressOf(3)};  // too short for a key: still an answer
  auth_.RpcReply(&shortReply);
  EXPECT_FALSE(auth_.GetRecord(3).key);
  EXPECT_TRUE(auth_.GetRecord(3).replyPending);
}

TEST_F(KvxAuthTest, LateVerdictNeverLandsOnTheNextOccupant) {
  // The first check is held until the slot has changed hands, then rejected.
  std::atomic<bool> release{false};
  FakeHttpServer service([&](FakeHttpServer& s, int fd, const std::string& request) {
    if (request.find("k=111") != std::string::npos) {
      // Also ends when the server is stopped, so a failed assertion before the release does not
      // leave the handler waiting.
      while (!release && !s.SleepUnlessStopped(10ms)) {
      }
      FakeHttpServer::Write(fd, FakeHttpServer::Answer(403));
    } else {
      FakeHttpServer::Write(fd, FakeHttpServer::Answer(200));
    }
  });
  PointAt(service);
  ASSERT_EQ(auth_.Start(nullptr), 1);
  Join(3, 111);
  // The first request must be in flight before the slot changes hands, or there would be no late
  // verdict to test.
  ASSERT_TRUE(service.WaitForRequests(1, 5s));
  {
    std::lock_guard<std::recursive_mutex> hold(ServerMutex());
    core.connected[3] = false;  // leaves
  }
  Join(3, 222);  // someone else takes the slot
  release = true;
  ASSERT_TRUE(service.WaitForRequests(2, 5s));  // checks run in turn: the first is settled
  auth_.Process();
  EXPECT_FALSE(auth_.GetRecord(3).failed);
  EXPECT_TRUE(core.kicks.empty());
}

TEST_F(KvxAuthTest, TimedOutCheckLetsThroughAndStopAbandonsAHangingOne) {
  // Sleeps longer than both request time-outs used below, so the client side always gives up
  // first.
  FakeHttpServer silent([](FakeHttpServer& s, int, const std::string&) { s.SleepUnlessStopped(30s); });
  PointAt(silent);
  // A service that never answers costs one time-out and counts as unreachable.
  auth_.SetRequestTimeoutMs(300);
  Join(7, 1);
  auth_.ThreadPass();
  EXPECT_TRUE(Logged("[kvx] Warning: Failed to connect with KVX Auth Server. Allowing player 7 without auth."));
  EXPECT_FALSE(auth_.GetRecord(7).failed);

  // Stopping does not sit out the time-out of a check in flight.
  auth_.SetRequestTimeoutMs(20000);
  ASSERT_EQ(auth_.Start(nullptr), 1);
  Join(8, 1);
  ASSERT_TRUE(silent.WaitForRequests(2, 5s));
  const auto start = std::chrono::steady_clock::now();
  auth_.Stop(nullptr);
  // The bound lies far below the 20 s time-out, so a stop that waited for the request would fail
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_FALSE(Logged("[kvx] Warning: Failed to connect with KVX Auth Server. Allowing player 8 without auth."));
}

}  // namespace
