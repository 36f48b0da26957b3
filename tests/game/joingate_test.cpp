// Connections the kit accepted that do not join: the real server, raw ENet
// clients from chosen loopback addresses that say the kit's hello and then
// stay silent, bots that join, and the query's player count beside them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "game/messages.h"
#include "tests/game/game_env.h"
#include "tests/netkit/raw_client.h"
#include "tools/query/query_client.h"

namespace game_test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Says hello and nothing more; keeps when this side saw its accept and close.
struct Silent {
  Silent(const char* address, std::uint16_t port) : raw(16, address) { raw.Connect(port); }
  nktest::RawClient raw;
  std::optional<Clock::time_point> accepted, closed;
  void Pump() {
    raw.Pump();
    if (raw.index >= 0 && !accepted) accepted = Clock::now();
    if (raw.closed && !closed) closed = Clock::now();
  }
  bool Open() const { return accepted && !closed; }
  bool Kicked() const { return closed && raw.closeData == 2; }
};
using Group = std::vector<std::unique_ptr<Silent>>;

Group Connect(int count, const char* address, std::uint16_t port) {
  Group g;
  for (int i = 0; i < count; ++i) g.push_back(std::make_unique<Silent>(address, port));
  return g;
}

int Count(const Group& g, bool (Silent::*test)() const) {
  return static_cast<int>(std::count_if(g.begin(), g.end(), [&](const auto& s) { return ((*s).*test)(); }));
}
bool AllAccepted(const Group& g) {
  return std::all_of(g.begin(), g.end(), [](const auto& s) { return s->accepted.has_value(); });
}
bool AllClosed(const Group& g) {
  return std::all_of(g.begin(), g.end(), [](const auto& s) { return s->closed.has_value(); });
}
Clock::time_point FirstAccept(const Group& g) {
  Clock::time_point t = Clock::time_point::max();
  for (const auto& s : g) t = std::min(t, *s->accepted);
  return t;
}
Clock::time_point LastAccept(const Group& g) {
  Clock::time_point t = Clock::time_point::min();
  for (const auto& s : g) t = std::max(t, *s->accepted);
  return t;
}

// Everything a test holds, kept serviced while it waits.
struct Scene {
  std::vector<Group*> groups;
  std::vector<Bot*> bots;
  void Pump() {
    for (Group* g : groups) {
      for (auto& s : *g) s->Pump();
    }
    for (Bot* b : bots) b->Poll(0);
  }
  bool Until(Clock::time_point deadline, const std::function<bool()>& done) {
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      Pump();
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  void PumpUntil(Clock::time_point t) {
    Until(t, [] { return false; });
  }
};

std::optional<vurk::query::Info> Info(std::uint16_t port) {
  vurk::query::Client query("127.0.0.1", port);
  const vurk::query::Bytes request = query.Request('i');
  const auto reply = query.Ask(request, kWait);
  if (!reply) return std::nullopt;
  return vurk::query::DecodeInfo(request, *reply);
}
// What the query's 'i' says of the players; -1 without an answer.
int Players(std::uint16_t port) {
  const auto info = Info(port);
  return info ? info->players : -1;
}

bool Closed(const Event& e) {
  return e.kind == Event::Kind::kConnection &&
         (e.messageId == ID_DISCONNECTION_NOTIFICATION || e.messageId == ID_CONNECTION_LOST);
}

// One process for every case that waits out the ten seconds, so that they
// share the wait: three servers side by side.
TEST(JoinDeadline, ConnectionsThatDoNotJoinAreClosed) {
  GameServer full, open, checked;
  ASSERT_TRUE(full.Start("maxplayers 10\n"));
  ASSERT_TRUE(open.Start());
  // Nothing reaches the service: the player below never says its hello.
  ASSERT_TRUE(checked.Start("anticheat 1\nkvxhost 127.0.0.1:9\n"));

  auto stayer = open.Join("Stayer");
  ASSERT_TRUE(stayer);
  auto checking = checked.Connect();
  ASSERT_TRUE(checking);
  checking->Join("Checking");
  ASSERT_TRUE(checking->WaitRpc(RPC_KvxBegin, kWait));
  const Clock::time_point joinedAt = Clock::now();
  auto refused = open.Connect();
  ASSERT_TRUE(refused);
  refused->Join("ab");

  // The squatters fill the small server; on the other, 127.0.0.4 and then
  // 127.0.0.3 connect first, and 127.0.0.3 later has 16 more.
  Group squatters = Connect(10, "127.0.0.2", full.Port());
  Group elsewhere = Connect(3, "127.0.0.4", open.Port());
  Group early = Connect(4, "127.0.0.3", open.Port());
  Scene scene{{&squatters, &elsewhere, &early}, {stayer.get(), checking.get(), refused.get()}};
  ASSERT_TRUE(scene.Until(Clock::now() + 5s, [&] {
    return AllAccepted(squatters) && AllAccepted(elsewhere) && AllAccepted(early);
  }));
  scene.PumpUntil(Clock::now() + 500ms);
  Group late = Connect(16, "127.0.0.3", open.Port());
  scene.groups.push_back(&late);
  ASSERT_TRUE(scene.Until(Clock::now() + 5s, [&] { return AllAccepted(late); }));
  const Clock::time_point firstAt = std::min({FirstAccept(squatters), FirstAccept(elsewhere), FirstAccept(early)});
  const Clock::time_point lateAt = LastAccept(late);

  // Full, while the query shows nobody.
  {
    Bot turnedAway;
    EXPECT_FALSE(turnedAway.Connect("127.0.0.1", full.Port()));
    EXPECT_TRUE(std::any_of(turnedAway.Pending().begin(), turnedAway.Pending().end(), [](const Event& e) {
      return e.kind == Event::Kind::kConnection && e.messageId == ID_REFUSED_FULL;
    }));
    const auto info = Info(full.Port());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->players, 0);
    EXPECT_EQ(info->maxPlayers, 10);
  }

  // 127.0.0.3 has 20: once the later 16 have waited 2 s too, its 4
  // longest-waiting go, and nothing before that; 127.0.0.4 is not touched.
  scene.PumpUntil(lateAt + 1500ms);
  EXPECT_EQ(Count(early, &Silent::Open), 4);
  ASSERT_TRUE(scene.Until(lateAt + 5s, [&] { return AllClosed(early); }));
  EXPECT_EQ(Count(early, &Silent::Kicked), 4);
  scene.PumpUntil(Clock::now() + 300ms);
  EXPECT_EQ(Count(late, &Silent::Open), 16);
  EXPECT_EQ(Count(elsewhere, &Silent::Open), 3);

  // The rest stay until the deadline, and are then closed as kicks.
  scene.PumpUntil(firstAt + 8500ms);
  EXPECT_EQ(Count(squatters, &Silent::Open), 10);
  EXPECT_EQ(Count(late, &Silent::Open), 16);
  EXPECT_EQ(Count(elsewhere, &Silent::Open), 3);
  ASSERT_TRUE(scene.Until(lateAt + 15s, [&] { return AllClosed(squatters) && AllClosed(late) && AllClosed(elsewhere); }));
  EXPECT_EQ(Count(squatters, &Silent::Kicked), 10);
  EXPECT_EQ(Count(late, &Silent::Kicked), 16);
  EXPECT_EQ(Count(elsewhere, &Silent::Kicked), 3);

  // Their slots are free again.
  std::unique_ptr<Bot> newcomer;
  ASSERT_TRUE(scene.Until(Clock::now() + 5s, [&] { return (newcomer = full.Join("Newcomer")) != nullptr; }));
  scene.bots.push_back(newcomer.get());
  EXPECT_EQ(Players(full.Port()), 1);

  // Who joined stays past the deadline, also while the anti-cheat check
  // waits for a hello (its own deadline is far off).
  scene.PumpUntil(joinedAt + 12s);
  for (Bot* bot : {stayer.get(), checking.get()}) {
    EXPECT_TRUE(bot->IsConnected());
    EXPECT_TRUE(std::none_of(bot->Pending().begin(), bot->Pending().end(), Closed));
  }
  EXPECT_EQ(Players(open.Port()), 1);
  EXPECT_EQ(Players(checked.Port()), 1);
  // A refused join is closed as well.
  EXPECT_TRUE(refused->WaitRpc(RPC_JoinRefused, 0));
  EXPECT_TRUE(refused->WaitMessage(ID_DISCONNECTION_NOTIFICATION, 0));
}

// Players behind one address (a LAN) who connect at once and join at once all
// get in, and stay past the moment the address's bound would count them.
TEST(JoinDeadline, CrowdBehindOneAddressJoins) {
  constexpr int kCrowd = 60;
  GameServer server;
  ASSERT_TRUE(server.Start("maxplayers 64\n"));
  std::vector<std::unique_ptr<ClientPeer>> crowd;
  std::vector<int> admitted(kCrowd, 0), closed(kCrowd, 0);
  for (int i = 0; i < kCrowd; ++i) {
    crowd.push_back(std::make_unique<ClientPeer>());
    crowd.back()->RegisterRpc(RPC_InitGame, [&admitted, i](RpcParams*) { admitted[static_cast<std::size_t>(i)] = 1; });
    ASSERT_TRUE(crowd.back()->Connect("127.0.0.1", server.Port(), nullptr, 10000));
  }
  auto pump = [&] {
    for (int i = 0; i < kCrowd; ++i) {
      while (Packet* p = crowd[static_cast<std::size_t>(i)]->Receive()) {
        if (p->data[0] == ID_CONNECTION_ACCEPTED) {
          const std::string name = "Crowd" + std::to_string(i);
          BitStream bs;
          bs.PutInt32(vurk::bot::kClientVersion);
          bs.PutInt8(1);
          bs.PutInt8(static_cast<std::uint8_t>(name.size()));
          bs.PutBytes(name.data(), name.size());
          crowd[static_cast<std::size_t>(i)]->SendRpc(RPC_Join, bs, HIGH_PRIORITY, RELIABLE);
        } else if (p->data[0] >= ID_CONNECTION_FAILED && p->data[0] <= ID_REFUSED_VERSION) {
          closed[static_cast<std::size_t>(i)] = 1;
        }
        crowd[static_cast<std::size_t>(i)]->DeallocatePacket(p);
      }
    }
    std::this_thread::sleep_for(2ms);
  };
  const auto until = [&](Clock::time_point deadline, const std::function<bool()>& done) {
    while (!done() && Clock::now() < deadline) pump();
    return done();
  };
  const auto everyone = [&] { return std::count(admitted.begin(), admitted.end(), 1) == kCrowd; };
  ASSERT_TRUE(until(Clock::now() + 20s, everyone)) << std::count(admitted.begin(), admitted.end(), 1);
  until(Clock::now() + 2500ms, [] { return false; });
  EXPECT_EQ(std::count(closed.begin(), closed.end(), 1), 0);
  EXPECT_EQ(Players(server.Port()), kCrowd);
}

}  // namespace
}  // namespace game_test
