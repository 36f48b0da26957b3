// vurk-bot: join a server as a player and print everything it sends.
//
//   vurk-bot --server 127.0.0.1:8192 --name Tester [options]   (--help lists them)
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "game/messages.h"
#include "tools/args/args.h"
#include "tools/bot/bot.h"

namespace {

volatile std::sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }

using SyncKind = vurk::bot::Bot::SyncKind;
struct SyncName {
  const char* name;
  SyncKind kind;
};
constexpr SyncName kSyncNames[] = {
    {"onfoot", SyncKind::kOnFoot}, {"driver", SyncKind::kDriver}, {"passenger", SyncKind::kPassenger}};

}  // namespace

int main(int argc, char** argv) {
  std::string server, name, password, sync;
  int version = vurk::bot::kClientVersion, world = 1, classIndex = -1;
  bool spawn = false, scores = false;
  double rate = 10.0, duration = -1.0;
  std::vector<std::string> chats, commands;
  std::vector<std::string> syncNames;
  for (const SyncName& s : kSyncNames) syncNames.emplace_back(s.name);
  using namespace vurk::args;
  const Program program{
      "vurk-bot",
      {"--server HOST:PORT --name NAME [options]"},
      {Text("--server", "HOST:PORT", "the server to join", server),
       Text("--name", "NAME", "the player's name", name),
       Text("--password", "TEXT", "join password", password),
       Int("--version", "N", "client version (default {})", version, 0, kNoMax),
       Int("--world", "N", "world kind (default {})", world, 0, 255),
       Int("--class", "N", "request class N once admitted", classIndex, 0, kNoMax),
       Flag("--spawn", "ask to spawn and spawn when allowed", spawn),
       Texts("--chat", "TEXT", "say TEXT (may be given more than once)", chats),
       Texts("--command", "TEXT", "send a command such as /help (may be repeated)", commands),
       Flag("--scores", "ask for the score list", scores),
       Choice("--sync", "send synchronisation records of this kind", sync, syncNames),
       Real("--rate", "HZ", "records per second for --sync (default {})", rate, 0.001, 1000),
       Real("--duration", "SEC", "stay this long, then quit (default: until Ctrl-C)", duration, 0, 1e9)},
      "Prints every RPC and message the server sends, decoded by name, one a line."};
  if (const auto status = Parse(program, argc, argv)) return *status;
  std::string host;
  std::uint16_t port = 0;
  if (server.empty() || name.empty()) return Refuse(program, "--server and --name are required");
  if (!ToHostPort(server.c_str(), host, port)) return Refuse(program, "--server: '" + server + "' is not HOST:PORT");

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  vurk::bot::Bot bot;
  bot.SetListener([](const vurk::bot::Event& e) {
    std::printf("%s\n", e.ToString().c_str());
    std::fflush(stdout);
  });
  if (!bot.Connect(host, port, password.empty() ? nullptr : password.c_str())) {
    std::fprintf(stderr, "vurk-bot: could not connect to %s\n", server.c_str());
    return 1;
  }
  const auto joined = bot.JoinAndWait(name, version, static_cast<std::uint8_t>(world));
  if (!joined || joined->rpc != RPC_InitGame) {
    std::fprintf(stderr, "vurk-bot: not admitted%s\n", joined ? " (refused)" : " (no answer)");
    bot.Disconnect();
    return 1;
  }
  if (classIndex >= 0) bot.RequestClass(classIndex);
  if (spawn) {
    bot.RequestSpawn();
    const auto verdict = bot.WaitRpc(RPC_RequestSpawn, 3000);
    if (verdict && verdict->Int("verdict") == 1) bot.Spawn();
  }
  for (const std::string& c : chats) bot.SendChat(c);
  for (const std::string& c : commands) bot.SendCommand(c);
  if (scores) bot.RequestScores();
  for (const SyncName& s : kSyncNames) {
    if (sync == s.name) bot.StartSync(s.kind, rate);
  }

  double waited = 0.0;
  while (!gStop && (duration < 0 || waited < duration) && bot.IsConnected()) {
    bot.Poll(50);
    bot.ClearEvents();  // printed already
    waited += 0.05;
  }
  if (bot.IsConnected()) bot.Disconnect();
  return 0;
}
