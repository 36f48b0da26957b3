// Administration as operators and players meet it: the real server in a
// scratch directory, bots that join it, and the query protocol and remote
// console on its port.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <stdio.h>

#include <chrono>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "game/messages.h"
#include "query/query.h"
#include "tests/support/bots.h"
#include "tests/support/server_process.h"
#include "tools/bot/admin.h"
#include "shell/login_guard.h"
#include "tools/bot/bot.h"
#include "tools/forge/forge.h"
#include "tools/query/query_client.h"

namespace {

using vurk::bot::Bot;
using vurk::bot::Event;
using vurk::query::Bytes;
using vurk::query::Client;
using vurk::test::CountOccurrences;

constexpr const char* kPassword = "e2e-secret";  // what WriteConfig sets
constexpr unsigned kWait = 5000;

bool IsConnectionEvent(const Event& e, std::uint8_t id) {
  return e.kind == Event::Kind::kConnection && e.messageId == id;
}

class AdminE2E : public testing::Test {
 protected:
  void Start(const std::string& lines = "") {
    proc_.WriteConfig(lines);
    StartAgain();
  }
  // Starts the server in the same directory (after a stop) and waits until
  // it answers queries with its game mode running.
  void StartAgain() {
    ASSERT_TRUE(proc_.Start());
    ASSERT_TRUE(proc_.WaitForLog("Loaded 0 filter scripts.", ++starts_));
    query_ = std::make_unique<Client>("127.0.0.1", Port());
    ASSERT_TRUE(query_->ok());
    ASSERT_TRUE(query_->Ask(query_->Request('i'), kWait));
  }
  void Stop() {
    proc_.Signal(SIGTERM);
    ASSERT_EQ(proc_.WaitExit(), 0);
  }
  std::uint16_t Port() const { return static_cast<std::uint16_t>(proc_.Port()); }

  // A bot that joined under the name (from the local address, when one is
  // named); null when it was not admitted.
  std::unique_ptr<Bot> Join(const std::string& name, const char* password = nullptr,
                            const char* localAddress = nullptr) {
    return vurk::test::JoinBot(Port(), name, password, localAddress);
  }
  // The first connection outcome of a fresh bot (accepted, refused banned...).
  std::uint8_t ConnectOutcome(const char* password = nullptr) {
    Bot bot;
    if (bot.Connect("127.0.0.1", Port(), password)) return ID_CONNECTION_ACCEPTED;
    for (const Event& e : bot.Pending()) {
      if (e.kind == Event::Kind::kConnection) return e.messageId;
    }
    return 0;
  }
  static bool Kicked(Bot& bot) {
    return bot.WaitFor([](const Event& e) { return IsConnectionEvent(e, ID_DISCONNECTION_NOTIFICATION); }, kWait)
        .has_value();
  }

  std::vector<std::string> Rcon(const std::string& password, const std::string& line, unsigned quietMs = 400) {
    return RconFrom(*query_, password, line, quietMs);
  }
  std::vector<std::string> RconFrom(Client& from, const std::string& password, const std::string& line,
                                    unsigned quietMs = 400) {
    const Bytes request = from.Request('x', vurk::query::RemoteConsolePayload(password, line));
    std::vector<std::string> out;
    for (const Bytes& reply : from.AskMany(request, quietMs)) {
      const auto text = vurk::query::DecodeRemoteConsoleLine(request, reply);
      EXPECT_TRUE(text.has_value());
      if (text) out.push_back(*text);
    }
    return out;
  }
  bool LogHas(const std::string& text, std::size_t count = 1) { return proc_.WaitForLog(text, count); }
  std::size_t LogCount(const std::string& text) const { return CountOccurrences(proc_.Log(), text); }

  vurk::test::ServerProcess proc_;
  std::unique_ptr<Client> query_;
  std::size_t starts_ = 0;
};

TEST_F(AdminE2E, QueriesDescribeTheRunningServer) {
  Start("hostname Query Test Server\nmaxplayers 12\npassword\n");
  auto alice = Join("Alice");
  auto bob = Join("Bob");
  ASSERT_TRUE(alice && bob);

  Bytes request = query_->Request('i');
  auto reply = query_->Ask(request);
  ASSERT_TRUE(reply);
  const auto info = vurk::query::DecodeInfo(request, *reply);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->hostname, "Query Test Server");
  EXPECT_EQ(info->gameModeText, "Unknown");
  EXPECT_EQ(info->mapName, "Costa Serena");
  EXPECT_EQ(info->players, 2);
  EXPECT_EQ(info->maxPlayers, 12);
  EXPECT_FALSE(info->password);

  request = query_->Request('c');
  reply = query_->Ask(request);
  ASSERT_TRUE(reply);
  EXPECT_EQ(vurk::query::DecodeClients(request, *reply),
            (std::vector<vurk::query::ClientEntry>{{"Alice", 0}, {"Bob", 0}}));

  request = query_->Request('d');
  reply = query_->Ask(request);
  ASSERT_TRUE(reply);
  const auto players = vurk::query::DecodePlayers(request, *reply);
  ASSERT_TRUE(players);
  ASSERT_EQ(players->size(), 2u);
  EXPECT_EQ((*players)[0].id, alice->PlayerId());
  EXPECT_EQ((*players)[0].name, "Alice");
  EXPECT_EQ((*players)[1].id, bob->PlayerId());
  for (const auto& p : *players) EXPECT_GE(p.ping, -1);

  request = query_->Request('r');
  reply = query_->Ask(request);
  ASSERT_TRUE(reply);
  const auto rules = vurk::query::DecodeRules(request, *reply);
  ASSERT_TRUE(rules);
  std::vector<std::string> names;
  for (const auto& rule : *rules) names.push_back(rule.first);
  EXPECT_EQ(names, (std::vector<std::string>{"gravity", "instagib", "mapname", "version", "weather", "weburl",
                                             "worldtime"}));
  EXPECT_EQ(rules->back().second, "12:00");

  const Bytes ping = query_->Request('p', {9, 8, 7, 6});
  EXPECT_EQ(query_->Ask(ping), ping);
}

TEST_F(AdminE2E, QueryToolPrintsRepliesAndRunsConsoleLines) {
  Start("hostname Tool Test\n");
  int status = -1;
  auto run = [&](const std::string& args, int port) {
    const std::string command =
        std::string(VURK_QUERY_TOOL) + " 127.0.0.1:" + std::to_string(port) + " " + args + " 2>&1";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[512];
      while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
      const int wait = pclose(pipe);
      status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
    }
    return out;
  };
  const std::string secret = kPassword;
  const int nobody = vurk::test::FreeUdpPort();
  const struct {
    std::string args;
    int port;
    std::string printed;  // a part of it, standard error included
    int status;
  } cases[] = {
      {"i", Port(), "hostname: Tool Test\n", 0},
      {"r", Port(), "worldtime = 12:00\n", 0},
      {"x " + secret + " echo from the tool", Port(), "from the tool\n", 0},
      {"x wrong echo no", Port(), "Invalid RCON password.\n", 0},
      // No answer: a line that logs nothing, a port nobody listens on.
      {"x " + secret + " hostname Tool Test", Port(), "vurk-query: no valid reply", 1},
      {"x " + secret + " echo anyone", nobody, "vurk-query: no valid reply", 1},
      {"i", nobody, "vurk-query: no valid reply", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_NE(run(c.args, c.port).find(c.printed), std::string::npos);
    EXPECT_EQ(status, c.status);
  }
}

// The info reply's lock follows the join password in force: "0" from server.cfg
// is a password, while at run time a value beginning with '0' removes it and
// the variable keeps that text.
TEST_F(AdminE2E, InfoPasswordFlagFollowsThePasswordInForce) {
  Start("password 0\n");
  auto flag = [&] {
    const Bytes request = query_->Request('i');
    const auto reply = query_->Ask(request);
    const auto info = reply ? vurk::query::DecodeInfo(request, *reply) : std::nullopt;
    EXPECT_TRUE(info);
    return info && info->password;
  };
  EXPECT_TRUE(flag());
  EXPECT_FALSE(Join("Locked"));
  const struct {
    const char* line;
    const char* logged;
    bool locked;
  } steps[] = {
      {"password 0", "Server password has been removed.", false},
      {"password s3cret", "Setting server password.", true},
      {"password 0pen", "Server password has been removed.", false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.line);
    EXPECT_EQ(Rcon(kPassword, step.line), std::vector<std::string>{step.logged});
    EXPECT_EQ(flag(), step.locked);
  }
  EXPECT_TRUE(Join("Anyone"));
}

TEST_F(AdminE2E, RemoteConsoleRunsLinesAndRefusesBadPasswords) {
  Start();
  auto alice = Join("Alice");
  ASSERT_TRUE(alice);
  EXPECT_EQ(Rcon(kPassword, "echo over the wire"), std::vector<std::string>{"over the wire"});
  EXPECT_EQ(Rcon(kPassword, "cmdlist").size(), 22u);
  const auto players = Rcon(kPassword, "players");
  ASSERT_EQ(players.size(), 2u);
  EXPECT_EQ(players[0], "ID\tName\tPing\tIP");
  EXPECT_EQ(players[1].rfind("0\tAlice\t", 0), 0u);

  EXPECT_EQ(Rcon("E2E-SECRET", "echo no"), std::vector<std::string>{"Invalid RCON password."});
  EXPECT_TRUE(LogHas("BAD RCON ATTEMPT BY: 127.0.0.1"));
  // The refusal's own log line is not sent back; nothing ran.
  EXPECT_EQ(LogCount("] no\n"), 0u);

  // A kick from the remote console: the replies carry every line it logs.
  EXPECT_EQ(Rcon(kPassword, "kick 0"), (std::vector<std::string>{"Alice <#0 - 127.0.0.1> has been kicked.",
                                                                  "[part] Alice has left the server (0:2)"}));
  EXPECT_TRUE(Kicked(*alice));
}

// Bad passwords over kit connections from one address count together: two
// in-game logins and three join passwords make five, and then nothing from that
// address is compared, the right passwords included, on the remote console too.
// The remote console's own failures add nothing to that count.
TEST_F(AdminE2E, JoinAndInGameLoginFailuresShareOneCount) {
  Start("password join-pw\n");
  using Texts = std::vector<std::string>;
  const Texts badLogin{"SERVER: Bad admin password. Repeated attempts will get you banned."};
  const std::string blockLine = "Password attempts from 127.0.0.1 are refused for 60 seconds after 5 failures.";
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Rcon("guess" + std::to_string(i), "echo no"), Texts{"Invalid RCON password."});
  auto bot = Join("Guesser", "join-pw");
  ASSERT_TRUE(bot);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(vurk::bot::RconCommand(*bot, "login guess" + std::to_string(i)), badLogin);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ConnectOutcome("wrong-pw"), ID_REFUSED_PASSWORD);
  EXPECT_EQ(ConnectOutcome("join-pw"), ID_CONNECTION_ACCEPTED);
  EXPECT_EQ(LogCount(blockLine), 0u);
  EXPECT_EQ(ConnectOutcome("wrong-pw"), ID_REFUSED_PASSWORD);
  EXPECT_TRUE(LogHas(blockLine));

  EXPECT_TRUE(Rcon(kPassword, "echo yes").empty());
  EXPECT_EQ(ConnectOutcome("join-pw"), ID_REFUSED_PASSWORD);
  // The right login is answered as a wrong one, and it is the player's third.
  EXPECT_EQ(vurk::bot::RconCommand(*bot, std::string("login ") + kPassword), badLogin);
  EXPECT_TRUE(Kicked(*bot));
  EXPECT_TRUE(LogHas("RCON (In-Game): Player #0 (Guesser) kicked after 3 failed logins."));
  // The kick resets nothing.
  EXPECT_EQ(ConnectOutcome("join-pw"), ID_REFUSED_PASSWORD);
  EXPECT_TRUE(Rcon(kPassword, "echo yes").empty());

  EXPECT_EQ(LogCount(blockLine), 1u);
  EXPECT_EQ(LogCount("BAD RCON ATTEMPT BY: 127.0.0.1"), 2u);
  EXPECT_EQ(LogCount("has logged in."), 0u);
  EXPECT_EQ(LogCount("] yes\n"), 0u);
  // Queries from that address are still answered.
  EXPECT_TRUE(query_->Ask(query_->Request('i')));
}

// Wrong remote-console passwords forged from a joined administrator's address
// (through a raw socket: the sender never held it) keep that address out of
// the remote console for a minute, and out of nothing else: a player still
// joins from it and the administrator still logs in, with the right passwords.
TEST_F(AdminE2E, ForgedRemoteConsoleFailuresLockNoPlayerOut) {
  const vurk::forge::ForgedUdpSender forger;
  if (!forger.ok()) GTEST_SKIP() << "forging a source address needs root or CAP_NET_RAW (" << forger.error() << ")";
  Start("password join-pw\n");
  using Texts = std::vector<std::string>;
  constexpr const char* kVictim = "127.0.0.7";
  auto admin = Join("Admin", "join-pw", kVictim);
  ASSERT_TRUE(admin);

  // Twice what blocks: those after the block are dropped uncompared.
  const Bytes forged = query_->Request('x', vurk::query::RemoteConsolePayload("guess", "echo no"));
  const auto forgedPort = static_cast<std::uint16_t>(vurk::test::FreeUdpPort());
  for (unsigned i = 0; i < 2 * LoginGuard::kFailures; ++i) {
    ASSERT_TRUE(forger.Send(kVictim, forgedPort, "127.0.0.1", Port(), forged));
  }
  ASSERT_TRUE(LogHas("BAD RCON ATTEMPT BY: 127.0.0.7", LoginGuard::kFailures));
  // The port is read in order: once this is answered, every forged one has been handled.
  ASSERT_TRUE(query_->Ask(query_->Request('i'), kWait));
  EXPECT_EQ(LogCount("BAD RCON ATTEMPT BY: 127.0.0.7"), std::size_t{LoginGuard::kFailures});
  EXPECT_EQ(LogCount("Remote console attempts from 127.0.0.7 are dropped for 60 seconds after 5 failures."), 1u);

  auto newcomer = Join("Newcomer", "join-pw", kVictim);
  EXPECT_TRUE(newcomer);
  EXPECT_EQ(vurk::bot::RconCommand(*admin, std::string("login ") + kPassword),
            Texts{"SERVER: You are logged in as admin."});
  EXPECT_EQ(vurk::bot::RconCommand(*admin, "echo still in"), Texts{"still in"});

  // The address's own remote-console requests are dropped, the right password
  // included; another address is answered, and the victim's queries are too.
  Client victim("127.0.0.1", Port(), kVictim);
  ASSERT_TRUE(victim.ok());
  EXPECT_TRUE(RconFrom(victim, kPassword, "echo from the victim").empty());
  EXPECT_EQ(Rcon(kPassword, "echo from elsewhere"), Texts{"from elsewhere"});
  EXPECT_TRUE(victim.Ask(victim.Request('i')));
  // Both players are in, from the victim's address.
  const Texts players = Rcon(kPassword, "players");
  ASSERT_EQ(players.size(), 3u);
  for (std::size_t i = 1; i < players.size(); ++i) EXPECT_TRUE(players[i].ends_with("\t127.0.0.7")) << players[i];
  EXPECT_EQ(LogCount("] from the victim\n"), 0u);
  EXPECT_EQ(LogCount("Password attempts from"), 0u);
}

// A burst of bad remote-console passwords from many addresses, none of them
// with enough to be blocked: about a burst's worth are compared (a reply and a
// line each); the rest are dropped and reported once a second with their count.
TEST_F(AdminE2E, RemoteConsoleBoundForTheWholeServer) {
  Start();
  constexpr int kSources = 40, kEach = 3, kAttempts = kSources * kEach;
  std::vector<std::unique_ptr<Client>> sources;
  for (int i = 0; i < kSources; ++i) {
    const std::string local = "127.0.0." + std::to_string(2 + i);
    sources.push_back(std::make_unique<Client>("127.0.0.1", Port(), local.c_str()));
    ASSERT_TRUE(sources.back()->ok());
  }
  Client marker("127.0.0.1", Port(), "127.0.0.250");
  ASSERT_TRUE(marker.ok());
  const Bytes payload = vurk::query::RemoteConsolePayload("guess", "echo no");
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < kEach; ++round) {
    for (auto& source : sources) source->Send(source->Request('x', payload));
  }
  // The port is read in order: once this is answered, the burst has been handled.
  ASSERT_TRUE(marker.Ask(marker.Request('i'), kWait));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::size_t replies = 0;
  for (auto& source : sources) {
    while (source->Receive(100)) ++replies;
  }

  const std::regex report("RCON: ([0-9]+) attempts dropped in the last second: too many bad passwords\\.");
  auto dropped = [&] {
    std::size_t n = 0;
    const std::string log = proc_.Log();
    for (std::sregex_iterator it(log.begin(), log.end(), report), end; it != end; ++it) {
      EXPECT_GT(std::stoul((*it)[1]), 0u);
      n += std::stoul((*it)[1]);
    }
    return n;
  };
  const auto bad = [&] { return LogCount("BAD RCON ATTEMPT BY: 127.0.0."); };
  // Every attempt was either compared or dropped and counted.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (bad() + dropped() < kAttempts && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(bad() + dropped(), std::size_t{kAttempts});
  EXPECT_EQ(bad(), replies);
  // The burst, and the tokens earned while the server worked through it.
  EXPECT_GE(replies, static_cast<std::size_t>(RemoteConsoleBound::kBurst));
  EXPECT_LE(replies, static_cast<std::size_t>(RemoteConsoleBound::kBurst + RemoteConsoleBound::kRate * seconds + 1));
  EXPECT_GT(dropped(), 0u);
  // Afterwards the right password is heard again.
  EXPECT_EQ(Rcon(kPassword, "echo after the flood"), std::vector<std::string>{"after the flood"});
}

TEST_F(AdminE2E, InGameLoginCommandsAndMaskedSecrets) {
  Start();
  auto bot = Join("Admin");
  ASSERT_TRUE(bot);
  using Texts = std::vector<std::string>;
  using vurk::bot::RconCommand;

  // A connection that never joined has no player record: ignored.
  Bot stranger;
  ASSERT_TRUE(stranger.Connect("127.0.0.1", Port()));
  EXPECT_TRUE(RconCommand(stranger, std::string("login ") + kPassword, 300).empty());
  EXPECT_EQ(LogCount("has logged in."), 0u);
  // Not logged in: console lines do nothing.
  EXPECT_TRUE(RconCommand(*bot, "echo not yet", 300).empty());
  // A password that differs only in case fails; LOGIN in capitals with words
  // after the password works.
  EXPECT_EQ(RconCommand(*bot, "login E2E-SECRET"),
            Texts{"SERVER: Bad admin password. Repeated attempts will get you banned."});
  EXPECT_TRUE(LogHas("RCON (In-Game): Player #0 (Admin) failed login."));
  EXPECT_EQ(LogCount("E2E-SECRET"), 0u);
  EXPECT_EQ(RconCommand(*bot, "LOGIN e2e-secret and more"), Texts{"SERVER: You are logged in as admin."});
  EXPECT_TRUE(LogHas("RCON (In-Game): Player #0 (Admin) has logged in."));

  // The command's log lines come back in white.
  EXPECT_EQ(RconCommand(*bot, "echo hello admin"), Texts{"hello admin"});
  EXPECT_TRUE(LogHas("RCON (In-Game): Player [Admin] sent command: echo hello admin"));
  EXPECT_EQ(RconCommand(*bot, "hostname"), Texts{"hostname = \"VURK Server\"  (string)"});
  EXPECT_EQ(RconCommand(*bot, ""), Texts{"You forgot the RCON command!"});
  EXPECT_EQ(LogCount("not yet"), 0u);

  // A new RCON password: masked in the log, in force at once.
  EXPECT_TRUE(RconCommand(*bot, "rcon_password n3w-pass", 300).empty());
  EXPECT_TRUE(LogHas("RCON (In-Game): Player [Admin] sent command: rcon_password ********"));
  EXPECT_EQ(LogCount("n3w-pass"), 0u);
  EXPECT_EQ(Rcon("n3w-pass", "echo changed"), Texts{"changed"});

  // Length fields that lie, a time-stamped message, a line end in the text.
  vurk::bot::SendRconRaw(*bot, 0xFFFFFFFFu, "echo short");
  EXPECT_EQ(RconCommand(*bot, "echo after", 300), (Texts{"short", "after"}));
  vurk::bot::SendRconRaw(*bot, 4, "echo xyz");
  vurk::bot::SendRconRaw(*bot, 10, "echo stamp", true);
  EXPECT_EQ(RconCommand(*bot, "echo one\ntwo", 300), (Texts{"", "stamp", "one two"}));
  EXPECT_TRUE(LogHas("RCON (In-Game): Player [Admin] sent command: echo one two"));
}

TEST_F(AdminE2E, PasswordWithAControlCharacterLogsInFromTheGame) {
  Start("rcon_password tab\tpass\n");
  auto bot = Join("Admin");
  ASSERT_TRUE(bot);
  EXPECT_EQ(Rcon("tab\tpass", "echo remote"), std::vector<std::string>{"remote"});
  EXPECT_EQ(vurk::bot::RconCommand(*bot, "login tab pass"),
            std::vector<std::string>{"SERVER: Bad admin password. Repeated attempts will get you banned."});
  EXPECT_EQ(vurk::bot::RconCommand(*bot, "login tab\tpass"), std::vector<std::string>{"SERVER: You are logged in as admin."});
}

TEST_F(AdminE2E, ThreeFailedInGameLoginsKick) {
  Start();
  auto bot = Join("Guesser");
  auto other = Join("Other");
  ASSERT_TRUE(bot && other);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(vurk::bot::RconCommand(*bot, "login nope" + std::to_string(i)).size(), 1u);
  // The third refusal still reaches the player, then the kick.
  bot->SendRcon("login nope2");
  EXPECT_TRUE(bot->WaitClientMessage("SERVER: Bad admin password. Repeated attempts will get you banned.", kWait));
  EXPECT_TRUE(Kicked(*bot));
  EXPECT_TRUE(LogHas("RCON (In-Game): Player #0 (Guesser) failed login.", 3));
  EXPECT_TRUE(LogHas("RCON (In-Game): Player #0 (Guesser) kicked after 3 failed logins."));
  EXPECT_TRUE(LogHas("[part] Guesser has left the server (0:2)"));
  // The count belongs to the player: the next one in the slot starts afresh.
  // (The address has 4 of the 5 failures that would block it for a minute.)
  // The kit hands slot 0 out again only once the kicked connection's close has
  // been processed, which a busy host may delay: join until slot 0 is had.
  std::unique_ptr<Bot> next;
  std::string name;
  for (int attempt = 0; attempt < 30 && !next; ++attempt) {
    name = "Newcomer" + std::to_string(attempt);
    next = Join(name);
    ASSERT_TRUE(next);
    if (next->PlayerId() != 0) {
      next.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ASSERT_TRUE(next);
  EXPECT_EQ(vurk::bot::RconCommand(*next, "login nope").size(), 1u);
  ASSERT_TRUE(vurk::bot::RconLogin(*next, kPassword));
  EXPECT_TRUE(LogHas("RCON (In-Game): Player #0 (" + name + ") has logged in."));
}

TEST_F(AdminE2E, BansFromConsoleAndGameSurviveARestart) {
  Start();
  auto alice = Join("Alice");
  ASSERT_TRUE(alice);
  // Masks that are not four parts of digits and '*' are refused; a line end
  // in a remote-console line cannot smuggle in a second mask.
  for (const char* line : {"banip a.b.c.d", "banip 1.2.3", "banip 1.2.3.4.5", "banip 1\n*.*.*.*", "banip 1.2.3.4x",
                           "banip 1234.1.1.1"}) {
    EXPECT_TRUE(Rcon(kPassword, line, 250).empty()) << line;
  }
  EXPECT_EQ(proc_.ReadFile("vurk.ban"), "");
  EXPECT_EQ(Rcon(kPassword, "banip 10.20.*.*"), std::vector<std::string>{"IP 10.20.*.* has been banned."});

  // `ban` from the remote console: logged, written, kicked; the address can
  // no longer join but its queries are still answered.
  EXPECT_EQ(Rcon(kPassword, "ban 0"), (std::vector<std::string>{"Alice <#0 - 127.0.0.1> has been banned.",
                                                                 "[part] Alice has left the server (0:2)"}));
  EXPECT_TRUE(Kicked(*alice));
  const std::string file = proc_.ReadFile("vurk.ban");
  EXPECT_EQ(CountOccurrences(file, "\n"), 2u);
  EXPECT_EQ(file.rfind("10.20.*.* [", 0), 0u);
  EXPECT_NE(file.find("] NONE - IP BAN\n127.0.0.1 ["), std::string::npos);
  EXPECT_NE(file.find("] Alice - CONSOLE BAN\n"), std::string::npos);
  EXPECT_EQ(ConnectOutcome(), ID_REFUSED_BANNED);
  EXPECT_TRUE(query_->Ask(query_->Request('i')));

  // The bans survive a restart.
  Stop();
  StartAgain();
  EXPECT_TRUE(LogHas(" Loaded: vurk.ban"));
  EXPECT_EQ(ConnectOutcome(), ID_REFUSED_BANNED);

  // `unbanip` lifts it in the kit and in the file, other lines untouched.
  EXPECT_TRUE(Rcon(kPassword, "unbanip 127.0.0.1", 250).empty());
  EXPECT_EQ(ConnectOutcome(), ID_CONNECTION_ACCEPTED);
  EXPECT_EQ(proc_.ReadFile("vurk.ban"), file.substr(0, file.find('\n') + 1));
  EXPECT_FALSE(proc_.ReadFile("vurk.ban.temp").size());
}

TEST_F(AdminE2E, InGameAdminBansAndKicks) {
  Start();
  auto admin = Join("Boss");
  auto victim = Join("Victim");
  ASSERT_TRUE(admin && victim);
  ASSERT_TRUE(vurk::bot::RconLogin(*admin, kPassword));
  EXPECT_EQ(vurk::bot::RconCommand(*admin, "kick 1"),
            (std::vector<std::string>{"Victim <#1 - 127.0.0.1> has been kicked.", "[part] Victim has left the server (1:2)"}));
  EXPECT_TRUE(Kicked(*victim));
  EXPECT_EQ(vurk::bot::RconCommand(*admin, "banip 192.0.2.*"), std::vector<std::string>{"IP 192.0.2.* has been banned."});
  EXPECT_NE(proc_.ReadFile("vurk.ban").find("192.0.2.* ["), std::string::npos);
  // The reload's block comes back to the admin once the file is read.
  EXPECT_EQ(vurk::bot::RconCommand(*admin, "reloadbans"),
            (std::vector<std::string>{"", "Ban list", "--------", " Loaded: vurk.ban", " 1 bans; 0 lines not understood",
                                      ""}));
}

TEST_F(AdminE2E, ReloadbansAndSignalReplaceTheList) {
  Start();
  ASSERT_EQ(ConnectOutcome(), ID_CONNECTION_ACCEPTED);
  proc_.WriteFile("vurk.ban", "# reloaded by hand\n127.0.0.*\r\n");
  const std::vector<std::string> block{"", "Ban list", "--------", " Loaded: vurk.ban",
                                       " 1 bans; 0 lines not understood", ""};
  // The block comes once the file is read, to the one who asked.
  EXPECT_EQ(Rcon(kPassword, "reloadbans"), block);
  EXPECT_EQ(ConnectOutcome(), ID_REFUSED_BANNED);
  // Without the file, SIGUSR2 empties the list and logs nothing.
  proc_.WriteFile("vurk.ban", "");
  std::remove((proc_.WorkDir() + "/vurk.ban").c_str());
  const std::size_t blocks = LogCount(" Loaded: vurk.ban");
  proc_.Signal(SIGUSR2);
  bool accepted = false;
  for (int i = 0; i < 50 && !accepted; ++i) {
    accepted = ConnectOutcome() == ID_CONNECTION_ACCEPTED;
    if (!accepted) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(accepted);
  EXPECT_EQ(LogCount(" Loaded: vurk.ban"), blocks);
  // With a file, SIGUSR2 loads it.
  proc_.WriteFile("vurk.ban", "127.0.0.1\n");
  proc_.Signal(SIGUSR2);
  EXPECT_TRUE(LogHas(" Loaded: vurk.ban", blocks + 1));
  EXPECT_EQ(ConnectOutcome(), ID_REFUSED_BANNED);
}

TEST_F(AdminE2E, QueriesAnsweredWhileTheGameModeRestarts) {
  Start();
  auto bot = Join("Stayer");
  ASSERT_TRUE(bot);
  EXPECT_TRUE(Rcon(kPassword, "gmx", 200).empty());
  ASSERT_TRUE(bot->WaitRpc(RPC_GameModeRestart, kWait));  // the old game mode has ended
  for (int i = 0; i < 20; ++i) {
    const Bytes info = query_->Request('i');
    const Bytes players = query_->Request('d');
    const auto a = query_->Ask(info);
    const auto b = query_->Ask(players);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(vurk::query::DecodeInfo(info, *a)->players, 1);
    EXPECT_EQ(vurk::query::DecodePlayers(players, *b)->size(), 1u);
    EXPECT_EQ(Rcon(kPassword, "echo during", 100), std::vector<std::string>{"during"});
  }
}

TEST_F(AdminE2E, HostileDatagramsOnTheQueryPath) {
  Start();
  std::mt19937 random(12345);
  Client raw("127.0.0.1", Port());
  const char opcodes[] = "ircdpxz\0\xff";
  for (int i = 0; i < 3000; ++i) {
    Bytes datagram{'V', 'U', 'R', 'K'};
    const std::size_t length = 4 + random() % (i % 10 == 0 ? 2100 : 40);
    while (datagram.size() < length) datagram.push_back(static_cast<std::uint8_t>(random()));
    if (datagram.size() > 10) datagram[10] = static_cast<std::uint8_t>(opcodes[random() % 9]);
    raw.Send(datagram);
  }
  // Oversized datagrams without the magic from an address that is not
  // connected: dropped, and the address is not banned for them.
  for (int i = 0; i < 20; ++i) raw.Send(Bytes(2000, static_cast<std::uint8_t>(i)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(proc_.Running());
  EXPECT_TRUE(query_->Ask(query_->Request('i')));
  EXPECT_EQ(Rcon(kPassword, "echo still here"), std::vector<std::string>{"still here"});
  EXPECT_EQ(ConnectOutcome(), ID_CONNECTION_ACCEPTED);
  EXPECT_EQ(proc_.ReadFile("vurk.ban"), "");
}

}  // namespace
