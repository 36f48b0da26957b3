// Ban list benchmark: writes a ban file of N lines as the server writes them
// (exact addresses, masks of every shape, some repeated), then times its first
// read, a reload that replaces it, and the address test a connect makes, for an
// address that is not banned, with the list loaded and with an empty one.
//
// With --signal, the real server process instead, started on such a file (default
// 500,000 lines), with four players relaying on-foot records to each other at
// 30 Hz and a browser asking 'i' every 10 ms and 'p' every 10 ms between them. For
// a quiet window and then for each SIGUSR2 reload (from the signal to 300 ms after
// the log block): the time to the block, the latest 'p' answer and the largest
// gap between two records of one player relayed to another.
//
// With --commands, the real server again, on such a file, with the same players and
// browser, and an admin logged in to in-game RCON: ban commands one at a time, each
// with a window of 400 ms from the command on, from the remote console (banip,
// unbanip, reloadbans), in-game RCON (the same), the game mode's Ban and BanEx (a
// fresh player asks for its own ban) and SIGUSR2, for K rounds; per command the
// latest 'p' answer and the largest relay gap in its window. Then a last unban and
// ban and a SIGTERM right after, and a check that the file holds every ban made and
// none of those lifted, with the rest unchanged.
//
// With --storm, the real server again, on such a file, with the same players and
// browser: for S seconds (default 8) every 10 ms in turn banip, reloadbans, unbanip,
// reloadbans from the remote console (with --ingame from an in-game admin too), and
// SIGUSR2 every 100 ms. A watcher reads the file whenever it changes and notes when
// each ban and unban is on disk. The storm runs twice: ended by kill -9 right after
// the last command (what the file lacks then), and by SIGTERM (how long the exit
// takes, and whether the file ends as the commands one by one would leave it).
//
// With --beside, the server's failed appends and rewrites while an operator
// appends lines to the file (beside.cpp).
//
// The command line: the table in main (bench_banlist --help).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bench/banlist/beside.h"
#include "game/banlist.h"
#include "game/messages.h"
#include "netkit/netkit.h"
#include "shell/log.h"
#include "tests/support/script_builder.h"
#include "tests/support/server_process.h"
#include "tools/args/args.h"
#include "tools/bot/admin.h"
#include "tools/bot/bot.h"
#include "tools/query/query_client.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

std::string Octet(std::mt19937& rng, bool wild) { return wild ? "*" : std::to_string(rng() % 256); }

// One mask in twenty has wildcards, spread over the shapes; one line in twenty
// repeats an earlier mask.
void WriteFile(const std::string& path, int lines, std::mt19937& rng) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  std::vector<std::string> masks;
  for (int i = 0; i < lines; ++i) {
    std::string mask;
    if (!masks.empty() && rng() % 20 == 0) {
      mask = masks[rng() % masks.size()];
    } else {
      // Bit i of the shape: octet i is "*". The second octet is never 0 nor "*", so
      // that no mask matches the test addresses 127.0.x.y.
      const unsigned shape = rng() % 20 == 0 ? (1 + rng() % 7) * 1u : 0u;  // over octets 0, 2, 3
      const unsigned wild = (shape & 1) | (shape & 6) << 1;
      mask = Octet(rng, wild & 1) + "." + std::to_string(1 + rng() % 255);
      for (int k = 2; k < 4; ++k) mask += "." + Octet(rng, wild & (1u << k));
      masks.push_back(mask);
    }
    std::fprintf(f, "%s [18/12/26 | 10:%02d:%02d] player%d - INGAME BAN\n", mask.c_str(), i / 60 % 60, i % 60, i);
  }
  std::fclose(f);
}

// ---- With the server process --------------------------------------------------------

// The largest gap between two records of one sender at one receiver, of those
// that end after Reset (a stall that begins just before it counts whole).
struct Relay {
  std::vector<std::unique_ptr<vurk::bot::Bot>> bots;
  std::atomic<bool> stop{false};
  std::thread thread;
  std::mutex mutex;
  std::map<std::pair<int, std::int64_t>, Clock::time_point> last;  // (receiver, sender)
  double worstGapMs = 0;

  void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    worstGapMs = 0;
  }
  // A stall still going on counts with its age.
  double Worst() {
    std::lock_guard<std::mutex> lock(mutex);
    double worst = worstGapMs;
    const auto now = Clock::now();
    for (const auto& [pair, at] : last) worst = std::max(worst, Ms(at, now));
    return worst;
  }

  bool Join(std::uint16_t port, int players) {
    for (int i = 0; i < players; ++i) {
      auto bot = std::make_unique<vurk::bot::Bot>();
      if (!bot->Connect("127.0.0.1", port)) return false;
      const auto answer = bot->JoinAndWait("relay_" + std::to_string(i));
      if (!answer || answer->rpc != RPC_InitGame) return false;
      bot->onFoot.position = {100.0f, 100.0f, 10.0f};
      bots.push_back(std::move(bot));
    }
    thread = std::thread([this] {
      auto next = Clock::now();
      while (!stop) {
        const bool due = Clock::now() >= next;
        if (due) next += std::chrono::microseconds(33333);
        for (std::size_t i = 0; i < bots.size(); ++i) {
          if (due) bots[i]->SendOnFootSync(bots[i]->onFoot);
          bots[i]->Poll(0);
          std::lock_guard<std::mutex> lock(mutex);
          for (const auto& e : bots[i]->Pending()) {
            if (e.kind != vurk::bot::Event::Kind::kMessage || e.messageId != PACKET_ONFOOT_SYNC) continue;
            auto [at, fresh] = last.try_emplace({int(i), e.Int("playerId", -1)}, e.when);
            if (!fresh) worstGapMs = std::max(worstGapMs, Ms(at->second, e.when));
            at->second = e.when;
          }
          bots[i]->ClearEvents();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    return true;
  }
  ~Relay() {
    stop = true;
    if (thread.joinable()) thread.join();
    for (auto& b : bots) b->Disconnect();
  }
};

// 'i' every 10 ms and 'p' every 10 ms, 5 ms after each 'i', from one source; each
// 'p' carries its number, and the latest answer since Reset is kept (a 'p' still
// unanswered counts with its age). Only the 'p' asked since Reset are counted: one
// asked before it and answered after it would be answered without being asked.
struct Browser {
  vurk::query::Client client;
  std::atomic<bool> stop{false};
  std::thread thread;
  std::mutex mutex;
  std::map<std::uint32_t, Clock::time_point> waiting;  // 'p' number -> sent
  std::uint32_t number = 0;                            // of the next 'p'
  std::uint32_t firstCounted = 0;                      // the first 'p' since Reset
  double latestMs = 0;
  long asked = 0, answered = 0;

  explicit Browser(std::uint16_t port) : client("127.0.0.1", port) {
    thread = std::thread([this] { Run(); });
  }
  ~Browser() {
    stop = true;
    thread.join();
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    latestMs = 0;
    asked = answered = 0;
    firstCounted = number;
  }
  // Latest answer, 'p' asked, 'p' answered.
  std::tuple<double, long, long> Read() {
    std::lock_guard<std::mutex> lock(mutex);
    double latest = latestMs;
    for (const auto& [n, sent] : waiting) latest = std::max(latest, Ms(sent, Clock::now()));
    return {latest, asked, answered};
  }

  void Run() {
    const vurk::query::Bytes info = client.Request('i');
    auto next = Clock::now();
    bool ping = false;
    while (!stop) {
      if (Clock::now() >= next) {
        if (ping) {
          vurk::query::Bytes request = client.Request('p', {0, 0, 0, 0});
          std::memcpy(request.data() + 11, &number, 4);
          std::lock_guard<std::mutex> lock(mutex);
          waiting[number++] = Clock::now();
          ++asked;
          client.Send(request);
        } else {
          client.Send(info);
        }
        ping = !ping;
        next += std::chrono::milliseconds(5);
      }
      while (auto reply = client.Receive(1)) {
        if (reply->size() != 15 || (*reply)[10] != 'p') continue;
        std::uint32_t n;
        std::memcpy(&n, reply->data() + 11, 4);
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = waiting.find(n);
        if (it == waiting.end()) continue;
        latestMs = std::max(latestMs, Ms(it->second, Clock::now()));
        if (n >= firstCounted) ++answered;
        waiting.erase(it);
      }
    }
  }
};

// The server on a ban file of `lines` lines, with four players relaying.
bool StartWithPlayers(vurk::test::ServerProcess& proc, const std::string& server, const std::string& config,
                      int lines, Relay& relay) {
  proc.WriteConfig("maxplayers 50\nhostname ban bench\n" + config);
  std::mt19937 rng(7);
  WriteFile(proc.WorkDir() + "/" + kBanFileName, lines, rng);
  if (!proc.Start(server) || !proc.WaitForStdout("Started Server", 1, std::chrono::seconds(60)) ||
      !proc.WaitForLog(" Loaded: vurk.ban", 1, std::chrono::seconds(60))) {
    std::fprintf(stderr, "bench_banlist: the server did not start\n");
    return false;
  }
  if (!relay.Join(static_cast<std::uint16_t>(proc.Port()), 4)) {
    std::fprintf(stderr, "bench_banlist: the players did not join\n");
    return false;
  }
  return true;
}

int Signalled(const std::string& server, int lines, int reloads) {
  vurk::test::ServerProcess proc;
  Relay relay;
  if (!StartWithPlayers(proc, server, "", lines, relay)) return 1;
  const auto port = static_cast<std::uint16_t>(proc.Port());
  Browser browser(port);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::printf("server %s, %d lines in vurk.ban, 4 players relaying at 30 Hz, 'i' and 'p' each every 10 ms\n",
              server.c_str(), lines);
  auto report = [&](const char* name, double blockMs) {
    const auto [latest, asked, answered] = browser.Read();
    char block[32] = "";
    if (blockMs >= 0) std::snprintf(block, sizeof block, "block after %4.0f ms, ", blockMs);
    std::printf("%-10s %slatest 'p' %5.1f ms (%ld of %ld answered), largest relay gap %5.1f ms\n", name, block,
                latest, answered, asked, relay.Worst());
    std::fflush(stdout);
    return std::make_pair(latest, relay.Worst());
  };
  relay.Reset();
  browser.Reset();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  report("quiet", -1);
  double worstPing = 0, worstGap = 0;
  for (int k = 1; k <= reloads; ++k) {
    relay.Reset();
    browser.Reset();
    const auto t0 = Clock::now();
    proc.Signal(SIGUSR2);
    if (!proc.WaitForLog(" Loaded: vurk.ban", std::size_t(k) + 1, std::chrono::seconds(60))) {
      std::fprintf(stderr, "bench_banlist: reload %d logged no block\n", k);
      return 1;
    }
    const double blockMs = Ms(t0, Clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string name = "reload " + std::to_string(k);
    const auto [ping, gap] = report(name.c_str(), blockMs);
    worstPing = std::max(worstPing, ping);
    worstGap = std::max(worstGap, gap);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::printf("worst over %d reloads: latest 'p' %.1f ms, largest relay gap %.1f ms\n", reloads, worstPing, worstGap);
  proc.Signal(SIGTERM);
  proc.WaitExit();
  return 0;
}

// The masks of a ban file's lines, in order (the first word of each line that has one).
std::vector<std::string> MasksOf(const std::string& text) {
  std::vector<std::string> masks;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    const std::size_t begin = line.find_first_not_of(" \t\r");
    if (begin != std::string::npos && line[begin] != '#')
      masks.push_back(line.substr(begin, line.find_first_of(" \t\r", begin) - begin));
    at = end + 1;
  }
  return masks;
}

int Commands(const std::string& server, int lines, int rounds) {
  using vurk::test::scripted::P;
  using vurk::test::scripted::S;
  vurk::test::scripted::ScriptBuilder gameMode(false, true);
  gameMode.Command('b', {{"ban", "Ban", {P(0)}}});
  gameMode.Command('x', {{"banex", "BanEx", {P(0), S("bench")}}});
  std::string error;
  const std::string image = gameMode.Image(&error);
  if (!error.empty()) {
    std::fprintf(stderr, "bench_banlist: the game mode does not assemble: %s\n", error.c_str());
    return 1;
  }

  vurk::test::ServerProcess proc;
  proc.WriteFile("gamemodes/banbench.amx", image);
  Relay relay;
  if (!StartWithPlayers(proc, server, "gamemode0 banbench 1\n", lines, relay)) return 1;
  const auto port = static_cast<std::uint16_t>(proc.Port());
  const std::string original = proc.ReadFile(kBanFileName);
  std::vector<std::string> masks = MasksOf(original);  // what the file must end as
  // The admin is polled by the bench's own thread, away from the relay's.
  vurk::bot::Bot admin;
  if (!admin.Connect("127.0.0.1", port) || !admin.JoinAndWait("bench_admin") ||
      !vurk::bot::RconLogin(admin, "e2e-secret")) {
    std::fprintf(stderr, "bench_banlist: the admin did not log in\n");
    return 1;
  }
  vurk::query::Client rcon("127.0.0.1", port);
  Browser browser(port);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::printf("server %s, %d lines in vurk.ban, 4 players relaying at 30 Hz, 'i' and 'p' each every 10 ms\n",
              server.c_str(), lines);

  // The model of the file: a ban adds its mask at the end, an unban drops every line of its mask.
  const auto banned = [&](const std::string& mask) { masks.push_back(mask); };
  const auto lifted = [&](const std::string& mask) { std::erase(masks, mask); };
  const auto remote = [&](const std::string& line) {
    rcon.Send(rcon.Request('x', vurk::query::RemoteConsolePayload("e2e-secret", line)));
  };
  // Masks of the file's lines, spread over it, to be lifted (an unban of one already
  // lifted changes nothing, in the file as in the model).
  const std::vector<std::string> fileMasks = MasksOf(original);
  std::size_t nextLifted = 0;
  const auto someFileMask = [&] { return fileMasks[(nextLifted++ * 7919 + 13) % fileMasks.size()]; };
  int scriptBans = 0;
  // A fresh player from 127.0.0.1 asks for its own ban; the address is lifted again
  // by the next command, so that the next player can come in.
  const auto scriptBan = [&](char letter) {
    auto bot = std::make_unique<vurk::bot::Bot>();
    if (!bot->Connect("127.0.0.1", port) || !bot->JoinAndWait("banned_" + std::to_string(scriptBans++))) {
      int refusal = 0;
      for (const vurk::bot::Event& e : bot->Pending())
        if (e.kind == vurk::bot::Event::Kind::kConnection) refusal = e.messageId;
      std::printf("(a player to ban did not join: kit message %d)\n", refusal);
      return true;
    }
    bot->SendCommand(std::string("/") + letter);
    for (int i = 0; i < 200 && bot->IsConnected(); ++i) bot->Poll(10);
    if (bot->IsConnected()) {
      std::fprintf(stderr, "bench_banlist: the script did not ban the player\n");
      return false;
    }
    banned("127.0.0.1");
    return true;
  };

  double worstPing = 0, worstGap = 0;
  const auto measure = [&](const std::string& name, const std::function<bool()>& command) {
    relay.Reset();
    browser.Reset();
    if (!command()) return false;
    for (int i = 0; i < 40; ++i) admin.Poll(10);  // its window: 400 ms
    admin.ClearEvents();
    const auto [latest, asked, answered] = browser.Read();
    const double gap = relay.Worst();
    std::printf("%-26s latest 'p' %6.1f ms (%ld of %ld answered), largest relay gap %6.1f ms\n", name.c_str(), latest,
                answered, asked, gap);
    std::fflush(stdout);
    worstPing = std::max(worstPing, latest);
    worstGap = std::max(worstGap, gap);
    return true;
  };
  relay.Reset();
  browser.Reset();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  {
    const auto [latest, asked, answered] = browser.Read();
    std::printf("%-26s latest 'p' %6.1f ms (%ld of %ld answered), largest relay gap %6.1f ms\n", "quiet", latest,
                answered, asked, relay.Worst());
  }
  bool ok = true;
  for (int round = 0; round < rounds && ok; ++round) {
    const std::string fresh = "10.250." + std::to_string(round) + ".";
    ok = measure("rcon banip", [&] {
           remote("banip " + fresh + "1");
           banned(fresh + "1");
           return true;
         }) &&
         measure("rcon unbanip", [&] {
           const std::string mask = someFileMask();
           remote("unbanip " + mask);
           lifted(mask);
           return true;
         }) &&
         measure("rcon reloadbans", [&] {
           remote("reloadbans");
           return true;
         }) &&
         measure("SIGUSR2", [&] {
           proc.Signal(SIGUSR2);
           return true;
         }) &&
         measure("in-game banip", [&] {
           admin.SendRcon("banip " + fresh + "2");
           banned(fresh + "2");
           return true;
         }) &&
         measure("in-game unbanip", [&] {
           const std::string mask = someFileMask();
           admin.SendRcon("unbanip " + mask);
           lifted(mask);
           return true;
         }) &&
         measure("in-game reloadbans", [&] {
           admin.SendRcon("reloadbans");
           return true;
         }) &&
         measure("script Ban", [&] { return scriptBan('b'); }) &&
         measure("rcon unbanip 127.0.0.1", [&] {
           remote("unbanip 127.0.0.1");
           lifted("127.0.0.1");
           return true;
         }) &&
         measure("script BanEx", [&] { return scriptBan('x'); }) &&
         measure("in-game unbanip 127.0.0.1", [&] {
           admin.SendRcon("unbanip 127.0.0.1");
           lifted("127.0.0.1");
           return true;
         });
  }
  if (!ok) return 1;
  std::printf("worst over %d rounds: latest 'p' %.1f ms, largest relay gap %.1f ms\n", rounds, worstPing, worstGap);

  // A last unban and ban, and the stop right after the ban is confirmed.
  const std::string last = someFileMask();
  remote("unbanip " + last);
  lifted(last);
  remote("banip 10.250.99.9");
  banned("10.250.99.9");
  bool confirmed = false;
  for (const auto end = Clock::now() + std::chrono::seconds(10); !confirmed && Clock::now() < end;) {
    const auto reply = rcon.Receive(50);
    confirmed = reply && std::string(reply->begin(), reply->end()).find("IP 10.250.99.9 has been banned.") !=
                             std::string::npos;
  }
  proc.Signal(SIGTERM);
  const auto status = proc.WaitExit(std::chrono::seconds(60));
  const std::vector<std::string> ended = MasksOf(proc.ReadFile(kBanFileName));
  std::size_t firstDifference = 0;
  while (firstDifference < std::min(ended.size(), masks.size()) && ended[firstDifference] == masks[firstDifference])
    ++firstDifference;
  const bool same = ended == masks;
  std::printf("after SIGTERM right after the last ban%s: exit %d; vurk.ban %s (%zu lines, %zu expected",
              confirmed ? "" : " (unconfirmed)", status.value_or(-1), same ? "as expected" : "DIFFERS", ended.size(),
              masks.size());
  if (!same) std::printf(", first difference at line %zu", firstDifference + 1);
  std::printf(")\n");
  return same && status == 0 ? 0 : 1;
}

// ---- The storm ---------------------------------------------------------------------

// A command sent and whether, and when, the file shows it: a ban once its mask is
// in the file, an unban once its mask is gone.
struct Sent {
  std::string mask;
  bool ban;
  Clock::time_point at;
  std::optional<Clock::time_point> acknowledged;  // bans: the "has been banned." reply
  std::optional<Clock::time_point> onDisk;
};

std::string ReadWhole(const std::string& path) {
  std::string text;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[1 << 16];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
    std::fclose(f);
  }
  return text;
}

// Which of the masks `wanted` are the first word of some line of `text`. One pass,
// nothing allocated for the other lines: the watcher must keep up with the file.
std::unordered_set<std::string_view> Present(std::string_view text,
                                             const std::unordered_set<std::string_view>& wanted) {
  std::unordered_set<std::string_view> found;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::size_t begin = at;
    while (begin < end && blank(text[begin])) ++begin;
    std::size_t stop = begin;
    while (stop < end && !blank(text[stop])) ++stop;
    const std::string_view word = text.substr(begin, stop - begin);
    if (!word.empty() && word[0] != '#' && wanted.count(word) != 0) found.insert(word);
    at = end + 1;
  }
  return found;
}

// Watches vurk.ban: whenever it changes (inode, size or time), reads it and marks
// the commands it now shows, at the time the read began (an upper bound, to within
// the 2 ms of polling).
struct DiskWatch {
  std::string path;
  std::mutex& mutex;
  std::vector<Sent>& sent;
  std::atomic<bool> stop{false};
  std::thread thread;

  DiskWatch(std::string p, std::mutex& m, std::vector<Sent>& s) : path(std::move(p)), mutex(m), sent(s) {
    thread = std::thread([this] { Run(); });
  }
  ~DiskWatch() {
    stop = true;
    thread.join();
  }
  void Run() {
    struct stat last {};
    while (!stop) {
      struct stat st {};
      const bool changed = stat(path.c_str(), &st) == 0 &&
                           (st.st_ino != last.st_ino || st.st_size != last.st_size ||
                            st.st_mtim.tv_sec != last.st_mtim.tv_sec || st.st_mtim.tv_nsec != last.st_mtim.tv_nsec);
      if (!changed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      last = st;
      const auto seen = Clock::now();
      std::vector<std::string> masks;  // of the commands not yet seen on disk
      std::vector<std::size_t> which;
      {
        std::lock_guard<std::mutex> lock(mutex);
        for (std::size_t i = 0; i < sent.size(); ++i) {
          if (sent[i].onDisk) continue;
          masks.push_back(sent[i].mask);
          which.push_back(i);
        }
      }
      // Those sent after this read began cannot be in it, and are not looked at.
      const std::string text = ReadWhole(path);
      const std::unordered_set<std::string_view> wanted(masks.begin(), masks.end());
      const std::unordered_set<std::string_view> found = Present(text, wanted);
      std::lock_guard<std::mutex> lock(mutex);
      for (std::size_t k = 0; k < which.size(); ++k) {
        Sent& c = sent[which[k]];
        if ((found.count(masks[k]) != 0) == c.ban) c.onDisk = seen;
      }
    }
  }
};

// The storm: every 10 ms in turn banip, reloadbans, unbanip, reloadbans from the
// remote console (and from an in-game admin too, with `ingame`), SIGUSR2 every
// 100 ms, for `seconds`; then `stopSignal` right after the last command.
int StormRun(const std::string& server, int lines, int seconds, bool ingame, int stopSignal) {
  vurk::test::ServerProcess proc;
  Relay relay;
  if (!StartWithPlayers(proc, server, "", lines, relay)) return 1;
  const auto port = static_cast<std::uint16_t>(proc.Port());
  const std::string banFile = proc.WorkDir() + "/" + kBanFileName;
  const std::string original = proc.ReadFile(kBanFileName);
  const std::vector<std::string> fileMasks = MasksOf(original);
  std::unique_ptr<vurk::bot::Bot> admin;
  if (ingame) {
    admin = std::make_unique<vurk::bot::Bot>();
    if (!admin->Connect("127.0.0.1", port) || !admin->JoinAndWait("storm_admin") ||
        !vurk::bot::RconLogin(*admin, "e2e-secret")) {
      std::fprintf(stderr, "bench_banlist: the admin did not log in\n");
      return 1;
    }
  }
  vurk::query::Client rcon("127.0.0.1", port);
  Browser browser(port);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  std::mutex mutex;
  std::vector<Sent> sent;
  sent.reserve(static_cast<std::size_t>(seconds) * 400 + 16);
  std::map<std::string, std::size_t> banIndex;  // mask -> its entry
  const auto record = [&](const std::string& mask, bool ban) {
    std::lock_guard<std::mutex> lock(mutex);
    if (ban) banIndex[mask] = sent.size();
    sent.push_back({mask, ban, Clock::now(), std::nullopt, std::nullopt});
  };
  const auto acknowledge = [&](const std::string& text) {
    static const std::string kBanned = " has been banned.";
    const std::size_t at = text.find("IP ");
    const std::size_t end = text.find(kBanned);
    if (at == std::string::npos || end == std::string::npos || end < at + 3) return;
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = banIndex.find(text.substr(at + 3, end - at - 3));
    if (it != banIndex.end() && !sent[it->second].acknowledged) sent[it->second].acknowledged = Clock::now();
  };
  // The admin's replies, read between the commands.
  const auto pollAdmin = [&] {
    if (!admin) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      return;
    }
    admin->Poll(1);
    for (const vurk::bot::Event& e : admin->Pending())
      if (e.kind == vurk::bot::Event::Kind::kRpc && e.rpc == RPC_ClientMessage) acknowledge(e.Text("text"));
    admin->ClearEvents();
  };
  std::atomic<bool> stop{false};
  std::thread replies([&] {
    while (!stop)
      if (const auto reply = rcon.Receive(5)) acknowledge(std::string(reply->begin(), reply->end()));
  });
  DiskWatch watch(banFile, mutex, sent);

  // Bans of 10.0.a.1bb (the file has no second octet 0, and no such mask is the start
  // of another, so a read that meets a line half written never mistakes one); unbans
  // of masks spread over the file, each once.
  std::size_t nextLifted = 0;
  const auto someFileMask = [&] {
    for (;;) {
      const std::string& m = fileMasks[(nextLifted++ * 7919 + 13) % fileMasks.size()];
      std::lock_guard<std::mutex> lock(mutex);
      if (std::none_of(sent.begin(), sent.end(), [&](const Sent& c) { return !c.ban && c.mask == m; })) return m;
    }
  };
  int bans = 0;
  const auto freshMask = [&] {
    const int i = bans++;
    return "10.0." + std::to_string(i / 100) + ".1" + (i % 100 < 10 ? "0" : "") + std::to_string(i % 100);
  };
  // The line of a cycle's step, with its record.
  const auto step = [&](int k) -> std::string {
    switch (k % 4) {
      case 0: {
        const std::string m = freshMask();
        record(m, true);
        return "banip " + m;
      }
      case 2: {
        const std::string m = someFileMask();
        record(m, false);
        return "unbanip " + m;
      }
      default:
        return "reloadbans";
    }
  };
  std::printf("server %s, %d lines in vurk.ban, 4 players relaying at 30 Hz, 'i' and 'p' each every 10 ms\n",
              server.c_str(), lines);
  std::printf("storm of %d s: remote console%s at 100 lines/s (banip, reloadbans, unbanip, reloadbans), SIGUSR2 10/s\n",
              seconds, ingame ? " and in-game RCON each" : "");
  std::fflush(stdout);
  relay.Reset();
  browser.Reset();
  const auto start = Clock::now();
  int k = 0;
  for (auto next = start; Clock::now() < start + std::chrono::seconds(seconds); next += std::chrono::milliseconds(10)) {
    while (Clock::now() < next) {
      pollAdmin();
    }
    rcon.Send(rcon.Request('x', vurk::query::RemoteConsolePayload("e2e-secret", step(k))));
    if (admin) admin->SendRcon(step(k));
    if (k % 10 == 0) proc.Signal(SIGUSR2);
    ++k;
  }
  // A last ban on each path, and the stop once the server has answered them: the
  // commands before them on the same path have been taken too.
  std::vector<std::size_t> last;
  const auto lastBan = [&] {
    const std::string m = freshMask();
    record(m, true);
    last.push_back(sent.size() - 1);
    return "banip " + m;
  };
  rcon.Send(rcon.Request('x', vurk::query::RemoteConsolePayload("e2e-secret", lastBan())));
  if (admin) admin->SendRcon(lastBan());
  const auto lastTaken = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return std::all_of(last.begin(), last.end(), [&](std::size_t i) { return sent[i].acknowledged.has_value(); });
  };
  for (const auto end = Clock::now() + std::chrono::seconds(10); !lastTaken() && Clock::now() < end;) {
    pollAdmin();
  }
  // The players and the browser are read before the stop, which ends them.
  const auto [latest, asked, answered] = browser.Read();
  const double gap = relay.Worst();
  const auto stopAt = Clock::now();
  proc.Signal(stopSignal);
  const auto status = proc.WaitExit(std::chrono::seconds(600));
  const double exitMs = Ms(stopAt, Clock::now());
  stop = true;
  replies.join();

  // What the file shows once the process has gone.
  const std::string ended = proc.ReadFile(kBanFileName);
  std::lock_guard<std::mutex> lock(mutex);
  std::unordered_set<std::string_view> masks;
  for (const Sent& c : sent) masks.insert(c.mask);
  const std::unordered_set<std::string_view> words = Present(ended, masks);
  double worstLag = 0, oldestMissing = -1;
  long missing = 0, acknowledgedMissing = 0, acknowledgedLongBefore = 0, acknowledgedLongBeforeMissing = 0;
  long acknowledgedBans = 0;
  for (const Sent& c : sent) {
    const bool there = (words.count(c.mask) != 0) == c.ban;
    if (c.onDisk) worstLag = std::max(worstLag, Ms(c.at, *c.onDisk));
    if (c.ban && c.acknowledged) {
      ++acknowledgedBans;
      const bool longBefore = Ms(*c.acknowledged, stopAt) >= 2000;
      acknowledgedLongBefore += longBefore;
      acknowledgedLongBeforeMissing += longBefore && !there;
      acknowledgedMissing += !there;
    }
    if (!there) {
      ++missing;
      oldestMissing = std::max(oldestMissing, Ms(c.at, stopAt));
    }
    if (!c.onDisk && there && stopSignal == SIGKILL) worstLag = std::max(worstLag, Ms(c.at, stopAt));
  }
  long stillPending = 0;
  for (const Sent& c : sent) stillPending += !c.onDisk;
  std::printf("during the storm: latest 'p' %.1f ms (%ld of %ld answered), largest relay gap %.1f ms\n", latest,
              answered, asked, gap);
  std::printf("%zu bans and unbans sent, %ld bans acknowledged; longest wait to be on disk %.0f ms (%ld never seen "
              "there while running)\n",
              sent.size(), acknowledgedBans, worstLag, stillPending);
  if (stopSignal == SIGKILL) {
    std::printf("after kill -9 right after the last command: %ld of %zu commands not in the file", missing,
                sent.size());
    if (missing > 0) std::printf(", the oldest sent %.0f ms before the kill", oldestMissing);
    std::printf("; %ld of %ld bans acknowledged 2 s or more before the kill missing (%ld acknowledged missing)\n",
                acknowledgedLongBeforeMissing, acknowledgedLongBefore, acknowledgedMissing);
    return 0;
  }
  // The file as the commands one by one leave it: each ban's line added, every line
  // of each mask lifted gone. Two paths may interleave, so the masks are compared
  // as sorted lists.
  std::vector<std::string> model = fileMasks;
  for (const Sent& c : sent) {
    if (c.ban) model.push_back(c.mask);
    else std::erase(model, c.mask);
  }
  std::vector<std::string> got = MasksOf(ended);
  std::sort(model.begin(), model.end());
  std::sort(got.begin(), got.end());
  const bool same = got == model;
  std::printf("after SIGTERM right after the last command: exit %d after %.0f ms; vurk.ban %s (%zu lines, %zu "
              "expected)\n",
              status.value_or(-1), exitMs, same ? "as expected" : "DIFFERS", got.size(), model.size());
  return same && status == 0 ? 0 : 1;
}

int Storm(const std::string& server, int lines, int seconds, bool ingame) {
  const int killed = StormRun(server, lines, seconds, ingame, SIGKILL);
  std::printf("\n");
  const int stopped = StormRun(server, lines, seconds, ingame, SIGTERM);
  return killed != 0 ? killed : stopped;
}

double NsPerTest(RakServerInterface& peer, int tests) {
  std::uint32_t hits = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < tests; ++i) {
    const std::uint32_t address = 0x0000007Fu | (std::uint32_t(i) & 0xFFFFu) << 16;  // 127.0.x.y, as received
    hits += peer.IsBanned(address);
  }
  const double ns = Ms(t0, Clock::now()) * 1e6 / tests;
  if (hits != 0) std::printf("unexpected: %u test addresses banned\n", hits);
  return ns;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr int kLines = 100000, kServerLines = 500000;  // the default by run
  int lines = 0;
  int tests = 200000;
  int reloads = 5;
  int rounds = 2;
  bool signalled = false;
  bool commands = false;
  bool storm = false;
  bool ingame = false;
  bool beside = false;
  int runs = 3;
  int seconds = 8;
  std::string server = vurk::test::ServerBinary();
  using namespace vurk::args;
  const Program program{
      "bench_banlist",
      {"[--lines N] [--tests T]", "--signal [--lines N] [--reloads K] [--server PATH]",
       "--commands [--lines N] [--rounds K] [--server PATH]",
       "--storm [--ingame] [--lines N] [--seconds S] [--server PATH]", "--beside [--runs K] [--server PATH]"},
      {Flag("--signal", "the server reloading the file on SIGUSR2 while players relay", signalled),
       Flag("--commands", "every kind of ban command in turn, then a stop right after the last", commands),
       Flag("--storm", "100 ban commands a second and SIGUSR2 ten times a second", storm),
       Flag("--beside", "the server's failed appends and rewrites while an operator appends lines", beside),
       Int("--lines", "N",
           "lines of the ban file (default " + std::to_string(kLines) + "; " + std::to_string(kServerLines) +
               " with the server)",
           lines, 1, kNoMax),
       Int("--tests", "T", "address tests timed (default {})", tests, 1, kNoMax),
       Int("--reloads", "K", "with --signal: reloads (default {})", reloads, 1, kNoMax),
       Int("--rounds", "K", "with --commands: rounds of every command (default {})", rounds, 1, kNoMax),
       Int("--seconds", "S", "with --storm: its length (default {})", seconds, 1, kNoMax),
       Flag("--ingame", "with --storm: an in-game admin's commands too", ingame),
       Int("--runs", "K", "with --beside: runs of each case (default {})", runs, 1, kNoMax),
       Text("--server", "PATH", "the server binary (default: this build's)", server)}};
  if (const auto status = Parse(program, argc, argv)) return *status;
  if (int(signalled) + int(commands) + int(storm) + int(beside) > 1) {
    return Refuse(program, "--signal, --commands, --storm and --beside are one run each");
  }
  if (signalled) return Signalled(server, lines > 0 ? lines : kServerLines, reloads);
  if (commands) return Commands(server, lines > 0 ? lines : kServerLines, rounds);
  if (storm) return Storm(server, lines > 0 ? lines : kServerLines, seconds, ingame);
  if (beside) return banbench::RunBeside(server, runs);
  if (lines <= 0) lines = kLines;
  char dir[] = "/tmp/vurk-bench-ban-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  std::filesystem::current_path(dir);
  SetLogSink([](void*, const char*) {}, nullptr);
  std::mt19937 rng(7);
  WriteFile(kBanFileName, lines, rng);

  RakServerInterface peer;
  BanList list(peer);
  const double empty = NsPerTest(peer, tests);
  auto t0 = Clock::now();
  list.Load();
  const double first = Ms(t0, Clock::now());
  t0 = Clock::now();
  list.Load();
  const double reload = Ms(t0, Clock::now());
  const double full = NsPerTest(peer, tests);
  t0 = Clock::now();
  list.Remove("10.0.0.1");  // in no line: the whole file is copied
  list.Flush();
  const double rewrite = Ms(t0, Clock::now());
  std::printf("%d lines: read at start %.1f ms, reload %.1f ms, an unban's rewrite %.1f ms; address test %.0f ns "
              "with the list, %.0f ns empty\n",
              lines, first, reload, rewrite, full, empty);

  std::filesystem::current_path("/");
  std::filesystem::remove_all(dir);
  return 0;
}
