// The anti-cheat check as players meet it: the real server with `anticheat 1`,
// a verification service on loopback and bots that answer as each test wants.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "game/messages.h"
#include "tests/anticheat/fake_http.h"
#include "tests/support/server_process.h"
#include "tools/bot/bot.h"
#include "tools/bot/kvx.h"

namespace {

using vurk::bot::Bot;
using vurk::bot::Event;
using vurk::test::FakeHttpServer;
using vurk::test::ServerProcess;
using namespace std::chrono_literals;

// Keys the service judges: 200 and 403 are the status it answers, kHeld waits
// for the test's release and then rejects, kHang never answers.
constexpr std::int32_t kAccept = 200;
constexpr std::int32_t kReject = 403;
constexpr std::int32_t kHeld = 7;
constexpr std::int32_t kHang = 9;

std::int32_t KeyOf(const std::string& request) {
  const std::size_t at = request.find("&k=");
  return at == std::string::npos ? 0 : static_cast<std::int32_t>(std::strtol(request.c_str() + at + 3, nullptr, 10));
}

bool IsDisconnect(const Event& e) {
  return e.kind == Event::Kind::kConnection &&
         (e.messageId == ID_DISCONNECTION_NOTIFICATION || e.messageId == ID_CONNECTION_LOST);
}

// Runs one verification service and one server process per test. Member order matters: members are
// destroyed in reverse, so the service joins its handler threads while release_, which they read,
// still exists.
class KvxAuthE2E : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "server log:\n%s\nstderr:\n%s\n", server_.Log().c_str(), server_.Stderr().c_str());
  }
  // serviceUp false: `kvxhost` names a port nobody listens on.
  void StartServer(bool serviceUp = true) {
    const std::uint16_t port = serviceUp ? service_.Port() : vurk::test::UnusedTcpPort();
    // The service listens from its construction on, so its port is known and can go into the
    // configuration before the server starts.
    server_.WriteConfig("anticheat 1\nkvxhost 127.0.0.1:" + std::to_string(port) + "\n");
    ASSERT_TRUE(server_.Start());
    ASSERT_TRUE(server_.WaitForStdout("Started Server"));
  }
  std::unique_ptr<Bot> Join(const std::string& name) {
    auto bot = std::make_unique<Bot>();
    EXPECT_TRUE(bot->Connect("127.0.0.1", static_cast<std::uint16_t>(server_.Port())));
    bot->Join(name);
    return bot;
  }
  // Hello and answer; true once the world (RPC_InitGame) has come.
  static bool Authenticate(Bot& bot, std::int32_t key) {
    // The order is fixed by the exchange: hello first, then the challenge answered with key. Each
    // step waits up to 5 s, and the world is expected without waiting for the service's verdict.
    if (!vurk::bot::AnswerKvxHello(bot, 5000)) return false;
    if (!vurk::bot::AnswerKvxChallenge(bot, key, 5000)) return false;
    return bot.WaitRpc(RPC_InitGame, 5000).has_value();
  }

  std::atomic<bool> release_{false};
  FakeHttpServer service_{[this](FakeHttpServer& s, int fd, const std::string& request) {
    const std::int32_t key = KeyOf(request);
    if (key == kHang) {
      s.SleepUnlessStopped(60s);
      return;
    }
    if (key == kHeld) {
      // Polls release_ every 10 ms and also stops when the service shuts down, so a test that ends
      // early can still join this thread.
      while (!release_ && !s.SleepUnlessStopped(10ms)) {
      }
    }
    FakeHttpServer::Write(fd, FakeHttpServer::Answer(key == kAccept ? 200 : 403));
  }};
  ServerProcess server_;
};

TEST_F(KvxAuthE2E, AnsweringPlayerGetsTheWorldAndStays) {
  StartServer();
  auto bot = Join("Good_Player");
  // Nothing of the world before the exchange.
  ASSERT_TRUE(bot->WaitRpc(RPC_KvxBegin, 5000));
  EXPECT_TRUE(bot->NoRpcWithin(RPC_InitGame, 300));
  // The hello is sent directly because the wait for RPC_KvxBegin was done separately above, to
  // leave room for the silence check.
  vurk::bot::SendKvxHello(*bot);
  ASSERT_TRUE(vurk::bot::AnswerKvxChallenge(*bot, kAccept, 5000));
  ASSERT_TRUE(bot->WaitRpc(RPC_InitGame, 5000));
  ASSERT_TRUE(service_.WaitForRequests(1, 5s));
  const std::string request = service_.Requests()[0];
  // rfind with position 0 matches at the start or not at all, so this tests a prefix.
  EXPECT_EQ(request.rfind("POST /sv/ HTTP/1.0\r\n", 0), 0u);
  EXPECT_NE(request.find("\r\n\r\na=127.0.0.1&k=200"), std::string::npos);
  EXPECT_TRUE(bot->NothingWithin(IsDisconnect, 2500));
  EXPECT_EQ(server_.Log().find("failed KVX Auth"), std::string::npos);
}

TEST_F(KvxAuthE2E, RejectedPlayerIsKicked) {
  StartServer();
  auto bot = Join("Bad_Player");
  ASSERT_TRUE(Authenticate(*bot, kReject));  // the world comes before the verdict
  EXPECT_TRUE(server_.WaitForLog("[kvx] Player 0 failed KVX Auth, kicked."));
  EXPECT_TRUE(bot->WaitFor(IsDisconnect, 5000));
}

TEST_F(KvxAuthE2E, UnreachableServiceLetsPlayersThroughWithAWarning) {
  StartServer(false);
  auto bot = Join("Lucky_Player");
  // This is a key the service would reject: if it were asked after all, the player would be kicked
  // and the test would fail.
  ASSERT_TRUE(Authenticate(*bot, kReject));
  EXPECT_TRUE(server_.WaitForLog(
      "[kvx] Warning: Failed to connect with KVX Auth Server. Allowing player 0 without auth."));
  EXPECT_TRUE(bot->NothingWithin(IsDisconnect, 2000));
  EXPECT_EQ(server_.Log().find("failed KVX Auth"), std::string::npos);
}

TEST_F(KvxAuthE2E, VerdictForAPlayerWhoLeftSparesTheNextInTheSlot) {
  StartServer();
  auto first = Join("First_Player");
  ASSERT_TRUE(Authenticate(*first, kHeld));
  ASSERT_TRUE(service_.WaitForRequests(1, 5s));
  const int slot = first->KitIndex();
  first->Disconnect();
  first.reset();
  // The slot must be free before the next player joins, or the second bot would get another one
  // and the test would prove nothing.
  ASSERT_TRUE(server_.WaitForLog("[part]"));

  auto second = Join("Second_Player");
  ASSERT_EQ(second->KitIndex(), slot);
  ASSERT_TRUE(vurk::bot::AnswerKvxHello(*second, 5000));
  ASSERT_TRUE(vurk::bot::AnswerKvxChallenge(*second, kAccept, 5000));
  // Released after the second player holds the slot and has answered, so the late 403 meets a new
  // occupant.
  release_ = true;  // the first player's check now comes back rejected
  // The held request was recorded before its handler began to wait, so it is the first of the two.
  ASSERT_TRUE(service_.WaitForRequests(2, 5s));
  EXPECT_TRUE(second->WaitRpc(RPC_InitGame, 5000));
  EXPECT_TRUE(second->NothingWithin(IsDisconnect, 2500));
  EXPECT_EQ(server_.Log().find("failed KVX Auth"), std::string::npos);
}

TEST_F(KvxAuthE2E, ShutdownDoesNotWaitForAHangingCheck) {
  StartServer();
  auto bot = Join("Hang_Player");
  ASSERT_TRUE(Authenticate(*bot, kHang));
  // Makes sure the check is under way before the signal. Its handler would hold the connection for
  // 60 s, so an exit within 5 s shows that the server gave up on it.
  ASSERT_TRUE(service_.WaitForRequests(1, 5s));
  const auto start = std::chrono::steady_clock::now();
  server_.Signal(SIGTERM);
  const auto status = server_.WaitExit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_NE(server_.Log().find("--- Server Shutting Down."), std::string::npos);
}

}  // namespace
