// The query protocol and the remote console on the wire: a kit peer on
// loopback with the hook installed, the server's console variables and a
// fake player pool behind the core table.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "netkit/netkit.h"
#include "query/query.h"
#include "shell/console.h"
#include "shell/links.h"
#include "shell/log.h"
#include "shell/login_guard.h"
#include "shell/process.h"
#include "tools/query/query_client.h"

namespace {

using vurk::query::Bytes;
using vurk::query::Client;

constexpr std::uint32_t kLoopback = 0x0100007F;  // 127.0.0.1 as received

struct FakePlayer {
  std::string name;
  std::int32_t score;
  int ping;
};
std::map<std::uint8_t, FakePlayer> gPlayers;
std::atomic<std::uint32_t> gNow{1000};  // read by the kit's thread
std::atomic<bool> gJoinPassword{false};

CoreLink MakeLink() {
  CoreLink l{};
  l.IsPlayerConnected = [](std::uint8_t id) { return gPlayers.count(id) != 0; };
  l.GetPlayerName = [](std::uint8_t id) { return gPlayers.count(id) ? gPlayers[id].name : std::string(); };
  l.GetPlayerPing = [](std::uint8_t id) { return gPlayers.count(id) ? gPlayers[id].ping : -1; };
  l.GetPlayerScore = [](std::uint8_t id) { return gPlayers.count(id) ? gPlayers[id].score : 0; };
  l.HasServerPassword = [] { return gJoinPassword.load(); };
  return l;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes U16(unsigned v) { return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}; }
Bytes U32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}
Bytes Header(const Bytes& request) { return Bytes(request.begin(), request.begin() + 11); }

class QueryWire : public testing::Test {
 protected:
  void SetUp() override {
    gPlayers.clear();
    gNow = 1000;
    gJoinPassword = false;
    SetConsole(&console_);
    RegisterServerVariables(console_, cells_);
    console_.Execute("rcon_password Secret");
    console_.RefuseRconPlaceholder();
    FinishServerVariables(console_);
    console_.AddStringVariable("worldtime", CVAR_FLAG_RULE, "12:00", nullptr);
    SetLogSink(Collect, this);
    SetCoreLink(&link_);
    InstallRemoteConsole();
    SetGuardClock([] { return gNow.load(); });
    ResetLoginGuard();
    ResetRemoteConsoleGuard();
    ResetRemoteConsoleBound();
    ResetQueryLimits();
    peer_->SetDatagramHook(HandleQueryDatagram);
    ASSERT_TRUE(peer_->StartListening(8, 0, 5, 0, "127.0.0.1"));
    client_ = std::make_unique<Client>("127.0.0.1", peer_->GetLocalPort());
    ASSERT_TRUE(client_->ok());
  }
  void TearDown() override {
    peer_->Disconnect(0);
    SetGuardClock(nullptr);
    ResetLoginGuard();
    ResetRemoteConsoleGuard();
    RemoveRemoteConsole();
    SetCoreLink(nullptr);
    SetLogSink(nullptr, nullptr);
    SetConsole(nullptr);
  }

  static void Collect(void* self, const char* line) {
    auto* t = static_cast<QueryWire*>(self);
    std::lock_guard<std::mutex> lock(t->linesMutex_);
    t->lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(linesMutex_);
    return lines_;
  }
  std::size_t CountLines(const std::string& line) {
    std::size_t n = 0;
    for (const std::string& l : Lines()) n += l == line;
    return n;
  }

  // The remote console's replies, decoded; a reply that does not decode fails.
  std::vector<std::string> Rcon(const std::string& password, const std::string& command) {
    const Bytes request = client_->Request('x', vurk::query::RemoteConsolePayload(password, command));
    std::vector<std::string> out;
    for (const Bytes& reply : client_->AskMany(request, 300)) {
      const auto line = vurk::query::DecodeRemoteConsoleLine(request, reply);
      EXPECT_TRUE(line.has_value());
      if (line) out.push_back(*line);
    }
    return out;
  }
  std::uint32_t Consumed() const {
    return peer_->GetConnectionStatistics(UNASSIGNED_PLAYER_ID).datagramsConsumed;
  }

  Console console_;
  ServerCells cells_;
  CoreLink link_ = MakeLink();
  std::unique_ptr<RakServerInterface, void (*)(RakServerInterface*)> peer_{CreateServerPeer(), DestroyServerPeer};
  std::unique_ptr<Client> client_;
  std::mutex linesMutex_;
  std::vector<std::string> lines_;
};

TEST_F(QueryWire, InfoReplyByteForByte) {
  Bytes request = client_->Request('i');
  EXPECT_EQ(client_->Ask(request),
            Cat({Header(request), {0}, U16(0), U16(32), U32(11), Text("VURK Server"), U32(7), Text("Unknown"),
                 U32(12), Text("Costa Serena")}));

  // Long texts are cut to 50, 30 and 30 bytes; maxplayers is sent as its low
  // 16 bits; a trailing payload changes nothing.
  console_.SetStringVariable("hostname", std::string(60, 'h').c_str());
  console_.SetStringVariable("gamemodetext", std::string(40, 'g').c_str());
  console_.SetStringVariable("mapname", std::string(31, 'm').c_str());
  gJoinPassword = true;
  console_.SetIntVariable("maxplayers", 0x12345);
  gPlayers = {{0, {"A", 0, 0}}, {7, {"B", 0, 0}}, {199, {"C", 0, 0}}};
  request = client_->Request('i', Bytes(1400, 0xAB));
  EXPECT_EQ(client_->Ask(request), Cat({Header(request), {1}, U16(3), U16(0x2345), U32(50), Text(std::string(50, 'h')),
                                        U32(30), Text(std::string(30, 'g')), U32(30), Text(std::string(30, 'm'))}));
}

TEST_F(QueryWire, RulesReplyByteForByte) {
  console_.SetStringVariable("weburl", std::string(300, 'w').c_str());
  const Bytes request = client_->Request('r');
  const Bytes expected = Cat({Header(request), U16(7),
                              {7}, Text("gravity"), {5}, Text("0.008"),
                              {8}, Text("instagib"), {1}, Text("0"),
                              {7}, Text("mapname"), {12}, Text("Costa Serena"),
                              {7}, Text("version"), {5}, Text("0.2.0"),
                              {7}, Text("weather"), {2}, Text("10"),
                              {6}, Text("weburl"), {255}, Text(std::string(255, 'w')),
                              {9}, Text("worldtime"), {5}, Text("12:00")});
  EXPECT_EQ(client_->Ask(request), expected);
}

TEST_F(QueryWire, FloatAndIntRulesAsTheirValueText) {
  float f = 1.5f;
  std::int32_t n = -7;
  console_.AddVariable("afloat", CVAR_TYPE_FLOAT, CVAR_FLAG_RULE, &f, nullptr);
  console_.AddVariable("anint", CVAR_TYPE_INT, CVAR_FLAG_RULE, &n, nullptr);
  const Bytes request = client_->Request('r');
  const auto reply = client_->Ask(request);
  ASSERT_TRUE(reply);
  const auto rules = vurk::query::DecodeRules(request, *reply);
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 9u);
  EXPECT_EQ((*rules)[0], (std::pair<std::string, std::string>{"afloat", "1.500000"}));
  EXPECT_EQ((*rules)[1], (std::pair<std::string, std::string>{"anint", "-7"}));
}

TEST_F(QueryWire, PlayerListsByteForByte) {
  Bytes c = client_->Request('c');
  Bytes d = client_->Request('d');
  EXPECT_EQ(client_->Ask(c), Cat({Header(c), U16(0)}));
  EXPECT_EQ(client_->Ask(d), Cat({Header(d), U16(0)}));

  gPlayers = {{9, {"Zed", -5, -1}}, {2, {"Al", 100, 33}}};
  EXPECT_EQ(client_->Ask(c), Cat({Header(c), U16(2), {2}, Text("Al"), U32(100), {3}, Text("Zed"), U32(-5)}));
  EXPECT_EQ(client_->Ask(d), Cat({Header(d), U16(2), {2, 2}, Text("Al"), U32(100), U32(33), {9, 3}, Text("Zed"),
                                  U32(-5), U32(0xFFFFFFFF)}));
}

TEST_F(QueryWire, FullServerListsStayBounded) {
  for (int id = 0; id < 200; ++id) gPlayers[static_cast<std::uint8_t>(id)] = {std::string(30, 'n'), id, id};
  const Bytes c = client_->Request('c');
  const Bytes d = client_->Request('d');
  const auto clients = client_->Ask(c);
  const auto players = client_->Ask(d);
  ASSERT_TRUE(clients && players);
  EXPECT_EQ(clients->size(), 11u + 2 + 200 * (1 + 24 + 4));
  EXPECT_EQ(players->size(), 11u + 2 + 200 * (1 + 1 + 24 + 4 + 4));
  const auto list = vurk::query::DecodePlayers(d, *players);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->back(), (vurk::query::PlayerEntry{199, std::string(24, 'n'), 199, 199}));
}

TEST_F(QueryWire, PingEchoesOnlyFifteenBytes) {
  const Bytes ping = client_->Request('p', {1, 2, 3, 4});
  EXPECT_EQ(client_->Ask(ping), ping);
  EXPECT_FALSE(client_->Ask(client_->Request('p', {1, 2, 3, 4, 5}), 300));
  EXPECT_FALSE(client_->Ask(client_->Request('p', {1, 2, 3}), 300));
}

TEST_F(QueryWire, ShortUnknownAndForeignDatagrams) {
  // What the hook answers for each datagram, without a socket.
  const std::pair<Bytes, int> cases[] = {
      {Text("VURK"), 0},           {Text("VURKx"), 1},        {Text("VURK123456"), 1},
      {Text("VURX123456i"), 0},    {Text("vurk123456i"), 0},  {Text("VURK123456z"), 1},
      {Bytes{0, 1, 2, 3, 4, 5}, 0}, {Text(std::string("VURK123456\0", 11)), 1},
  };
  for (const auto& [datagram, consumed] : cases) {
    EXPECT_EQ(HandleQueryDatagram(kLoopback, 1, datagram.data(), static_cast<int>(datagram.size()), -1), consumed)
        << std::string(datagram.begin(), datagram.end());
  }
  EXPECT_EQ(HandleQueryDatagram(kLoopback, 1, nullptr, 0, -1), 0);

  // On the wire: the short and unknown ones are consumed without a reply.
  const std::uint32_t before = Consumed();
  EXPECT_FALSE(client_->Ask(Text("VURK123456"), 200));
  EXPECT_FALSE(client_->Ask(client_->Request('z'), 200));
  EXPECT_FALSE(client_->Ask(Text("VURK\x01\x02\x03\x04\x05\x06"), 200));
  EXPECT_EQ(Consumed(), before + 3);
  // Exactly 11 bytes is a whole request.
  const auto reply = client_->Ask(Text("VURK123456i"));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(vurk::query::DecodeInfo(Text("VURK123456i"), *reply));
}

TEST_F(QueryWire, RemoteConsoleRunsTheLineAndReturnsItsLogLines) {
  EXPECT_EQ(Rcon("Secret", "echo hello there"), std::vector<std::string>{"hello there"});
  const auto list = Rcon("Secret", "cmdlist");
  ASSERT_EQ(list.size(), 22u);
  EXPECT_EQ(list.front(), "Console Commands:");
  EXPECT_EQ(list[1], "  echo");
  EXPECT_EQ(list.back(), "");
  // A command that logs nothing gets nothing back.
  EXPECT_TRUE(Rcon("Secret", "hostname New Name").empty());
  EXPECT_EQ(console_.GetStringVariable("hostname"), "New Name");
  // Control characters never reach the log as such.
  EXPECT_EQ(Rcon("Secret", "echo one\nBAD RCON\r\x7f"), std::vector<std::string>{"one BAD RCON  "});
  EXPECT_EQ(CountLines("one BAD RCON  "), 1u);
  EXPECT_EQ(CountLines("BAD RCON ATTEMPT BY: 127.0.0.1"), 0u);
}

TEST_F(QueryWire, RemoteConsoleRefusesWrongPasswords) {
  for (const char* wrong : {"secret", "SECRET", "Secre", "Secret ", ""}) {
    EXPECT_EQ(Rcon(wrong, "echo no"), std::vector<std::string>{"Invalid RCON password."}) << wrong;
    ResetRemoteConsoleGuard();
  }
  EXPECT_EQ(CountLines("BAD RCON ATTEMPT BY: 127.0.0.1"), 5u);
  EXPECT_EQ(CountLines("no"), 0u);
}

TEST_F(QueryWire, RemoteConsoleLengthFailuresGetNoReplyAndNoLogLine) {
  const Bytes good = vurk::query::RemoteConsolePayload("Secret", "echo x");
  const Bytes cases[] = {
      {},                                                 // no password length
      {6},                                                // half a length field
      Cat({U16(7), Text("Secret")}),                      // password beyond the end
      Cat({U16(0xFFFF), Text("Secret")}),
      Cat({U16(6), Text("Secret")}),                      // no command length
      Cat({U16(6), Text("Secret"), U16(7), Text("echo x")}),  // command beyond the end
      Bytes(good.begin(), good.end() - 1),
  };
  const std::size_t before = Lines().size();
  for (const Bytes& payload : cases) {
    EXPECT_TRUE(client_->AskMany(client_->Request('x', payload), 200).empty()) << payload.size();
  }
  EXPECT_EQ(Lines().size(), before);
  // Bytes after a whole request do no harm.
  EXPECT_EQ(client_->AskMany(client_->Request('x', Cat({good, Text("trailing")})), 300).size(), 1u);
}

TEST_F(QueryWire, RemoteConsoleIgnoresAnAddressAfterFiveFailures) {
  // A success in between forgets nothing.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Rcon("guess", "echo no").size(), 1u);
    gNow += 10000;
  }
  EXPECT_EQ(Rcon("Secret", "echo yes"), std::vector<std::string>{"yes"});
  // The fifth failure within 60 s is answered, then the address is ignored:
  // one line says so, and neither bad nor good passwords are looked at. The
  // block is the remote console's alone: joins and in-game logins still compare.
  EXPECT_EQ(Rcon("guess", "echo no").size(), 1u);
  const std::string blockLine = "Remote console attempts from 127.0.0.1 are dropped for 60 seconds after 5 failures.";
  EXPECT_EQ(CountLines(blockLine), 1u);
  EXPECT_FALSE(IsLoginBlocked(kLoopback));
  gNow += 1000;
  EXPECT_TRUE(Rcon("guess", "echo no").empty());
  EXPECT_TRUE(Rcon("Secret", "echo yes").empty());
  EXPECT_FALSE(IsLoginBlocked(kLoopback));
  EXPECT_EQ(CountLines("BAD RCON ATTEMPT BY: 127.0.0.1"), 5u);
  EXPECT_EQ(CountLines(blockLine), 1u);
  EXPECT_EQ(CountLines("yes"), 1u);
  // Queries are still answered during the block.
  EXPECT_TRUE(client_->Ask(client_->Request('i')));
  // After 60 s the address is heard again.
  gNow += 59000;
  EXPECT_EQ(Rcon("Secret", "echo yes"), std::vector<std::string>{"yes"});
}

// A block from failed logins over a kit connection (the join password, in-game
// RCON) drops the remote console's attempts too; the two counts never add up.
TEST_F(QueryWire, RemoteConsoleRefusedAfterFailuresElsewhere) {
  for (int i = 0; i < 4; ++i) RecordFailedLogin(kLoopback);
  EXPECT_EQ(Rcon("guess", "echo no"), std::vector<std::string>{"Invalid RCON password."});
  EXPECT_FALSE(IsLoginBlocked(kLoopback));
  EXPECT_EQ(Rcon("Secret", "echo yes"), std::vector<std::string>{"yes"});
  RecordFailedLogin(kLoopback);
  EXPECT_TRUE(Rcon("Secret", "echo yes").empty());
}

// Bad passwords from many addresses, each under its own limit: the server
// compares kBurst of them, then drops the rest without a reply or a line of
// their own, and sums them up once their second is over. A good password
// needs a token but spends none.
TEST_F(QueryWire, RemoteConsoleBoundForTheWholeServer) {
  constexpr int kEach = LoginGuard::kFailures - 1;  // no address gets blocked
  constexpr int kBurst = static_cast<int>(RemoteConsoleBound::kBurst);
  static_assert(kBurst % kEach == 0);
  std::vector<std::unique_ptr<Client>> sources;
  // Bad passwords from fresh addresses, kEach from each, all sent before any
  // reply is read; the replies they got.
  auto burst = [&](int attempts) {
    const std::size_t first = sources.size();
    for (int i = 0; i < attempts; i += kEach) {
      const std::string local = "127.0.0." + std::to_string(10 + sources.size());
      sources.push_back(std::make_unique<Client>("127.0.0.1", peer_->GetLocalPort(), local.c_str()));
      EXPECT_TRUE(sources.back()->ok());
    }
    const Bytes payload = vurk::query::RemoteConsolePayload("guess", "echo no");
    for (int i = 0; i < attempts; ++i) {
      Client& source = *sources[first + static_cast<std::size_t>(i / kEach)];
      source.Send(source.Request('x', payload));
    }
    int replies = 0;
    for (std::size_t i = first; i < sources.size(); ++i) {
      while (sources[i]->Receive(200)) ++replies;
    }
    return replies;
  };
  auto badLines = [&] {
    std::size_t n = 0;
    for (const std::string& line : Lines()) n += line.rfind("BAD RCON ATTEMPT BY: 127.0.0.", 0) == 0;
    return n;
  };

  EXPECT_EQ(burst(kBurst + 2 * kEach), kBurst);
  EXPECT_EQ(badLines(), static_cast<std::size_t>(kBurst));
  // With no token left, the right password is dropped too.
  EXPECT_TRUE(Rcon("Secret", "echo yes").empty());
  const std::string dropped = "RCON: " + std::to_string(2 * kEach + 1) +
                              " attempts dropped in the last second: too many bad passwords.";
  ReportRemoteConsoleDrops();
  gNow += RemoteConsoleBound::kReportMs - 1;
  ReportRemoteConsoleDrops();
  EXPECT_EQ(CountLines(dropped), 0u);
  gNow += 1;  // a second after the first drop, which also refills the bucket
  ReportRemoteConsoleDrops();
  ReportRemoteConsoleDrops();
  EXPECT_EQ(CountLines(dropped), 1u);
  EXPECT_EQ(badLines(), static_cast<std::size_t>(kBurst));

  // Good passwords spend nothing: a whole burst of bad ones is compared after
  // them. A token comes back every 50 ms.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Rcon("Secret", "echo yes"), std::vector<std::string>{"yes"});
  EXPECT_EQ(burst(kBurst), kBurst);
  EXPECT_TRUE(Rcon("Secret", "echo yes").empty());
  gNow += 50;
  EXPECT_EQ(Rcon("Secret", "echo yes"), std::vector<std::string>{"yes"});
}

// One source asking for more than its share: the large replies stop after 100, and
// since they count ten times, so do the small ones; what is refused gets no reply at
// all. Another address is answered as before, the remote console keeps its own rules,
// and time refills the bucket.
TEST_F(QueryWire, ASourceOverItsShareIsDroppedSilently) {
  const Bytes players = client_->Request('d');
  for (int i = 0; i < 150; ++i) client_->Send(players);
  int answered = 0;
  while (client_->Receive(300)) ++answered;
  EXPECT_EQ(answered, 100);
  EXPECT_FALSE(client_->Ask(client_->Request('i'), 200));
  EXPECT_FALSE(client_->Ask(client_->Request('r'), 200));
  EXPECT_EQ(Rcon("Secret", "echo still here"), std::vector<std::string>{"still here"});

  Client other("127.0.0.1", peer_->GetLocalPort(), "127.0.0.2");
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other.Ask(other.Request('i')));
  EXPECT_TRUE(other.Ask(other.Request('d')));

  gNow += 20;  // 50 large replies a second: one more
  EXPECT_TRUE(client_->Ask(players));
  EXPECT_FALSE(client_->Ask(players, 200));
  const Bytes ping = client_->Request('p', Bytes{1, 2, 3, 4});
  EXPECT_FALSE(client_->Ask(ping, 200));
  gNow += 2;  // 500 small a second: one more
  EXPECT_TRUE(client_->Ask(ping));
}

TEST(QueryLimitsTest, BucketsAtTheirEdges) {
  constexpr std::uint32_t a = 0x0100007F, b = 0x0200007F, c = 0x0300007F;
  QueryLimits limits(0x9E3779B97F4A7C15ull);  // a, b and c in slots of their own
  std::uint32_t t = 0xFFFFFF00u;  // the 32-bit clock wraps below
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(limits.AllowSmall(a, t)) << i;
  EXPECT_FALSE(limits.AllowSmall(a, t));
  EXPECT_FALSE(limits.AllowSmall(a, t + 1));  // half a reply
  EXPECT_TRUE(limits.AllowSmall(a, t + 2));
  EXPECT_FALSE(limits.AllowSmall(a, t + 2));
  EXPECT_FALSE(limits.AllowLarge(a, t + 2));
  t += 0x202;  // past the wrap: 512 ms after the last look, 256 small replies
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(limits.AllowSmall(a, t)) << i;
  EXPECT_FALSE(limits.AllowSmall(a, t));

  // Large ones: 100 at once, then one per 20 ms, out of the same bucket.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(limits.AllowLarge(b, t));
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(limits.AllowSmall(b, t));
  EXPECT_FALSE(limits.AllowLarge(b, t));
  EXPECT_FALSE(limits.AllowLarge(b, t + 19));
  EXPECT_TRUE(limits.AllowLarge(b, t + 20));

  // The server-wide bytes: refused once spent, for every source, small replies excepted;
  // the last reply may overdraw, and the debt is paid back in time.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(limits.AllowLarge(c, t));
    limits.ChargeLarge(300000);
  }
  EXPECT_FALSE(limits.AllowLarge(c, t));  // 200,000 bytes of debt
  EXPECT_FALSE(limits.AllowLarge(c, t + 200));
  EXPECT_TRUE(limits.AllowSmall(c, t + 200));
  EXPECT_TRUE(limits.AllowLarge(c, t + 201));
}

}  // namespace
