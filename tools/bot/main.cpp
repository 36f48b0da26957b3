// vurk-bot: join a server as a player and print everything it sends.
//
//   vurk-bot --server 127.0.0.1:8192 --name Tester [options]
//
// Options:
//   --password TEXT    join password
//   --version N        client version (default 5522)
//   --world N          world kind (default 1)
//   --class N          request class N once admitted
//   --spawn            ask to spawn and spawn when allowed
//   --chat TEXT        say TEXT (may be given more than once)
//   --command TEXT     send a command such as /help (may be repeated)
//   --scores           ask for the score list
//   --sync KIND        onfoot, driver or passenger synchronisation
//   --rate HZ          records per second for --sync (default 10)
//   --duration SEC     stay this long, then quit (default: until Ctrl-C)
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "game/messages.h"
#include "tools/bot/bot.h"

namespace {

volatile std::sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }

int Usage() {
  std::fprintf(stderr,
               "usage: vurk-bot --server HOST:PORT --name NAME [--password TEXT] [--version N] [--world N]\n"
               "                [--class N] [--spawn] [--chat TEXT]... [--command TEXT]... [--scores]\n"
               "                [--sync onfoot|driver|passenger] [--rate HZ] [--duration SEC]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string server, name, password, sync;
  int version = vurk::bot::kClientVersion, world = 1, classIndex = -1;
  bool spawn = false, scores = false;
  double rate = 10.0, duration = -1.0;
  std::vector<std::string> chats, commands;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--spawn") {
      spawn = true;
    } else if (a == "--scores") {
      scores = true;
    } else if (!(v = value())) {
      return Usage();
    } else if (a == "--server") {
      server = v;
    } else if (a == "--name") {
      name = v;
    } else if (a == "--password") {
      password = v;
    } else if (a == "--version") {
      version = std::atoi(v);
    } else if (a == "--world") {
      world = std::atoi(v);
    } else if (a == "--class") {
      classIndex = std::atoi(v);
    } else if (a == "--chat") {
      chats.push_back(v);
    } else if (a == "--command") {
      commands.push_back(v);
    } else if (a == "--sync") {
      sync = v;
    } else if (a == "--rate") {
      rate = std::atof(v);
    } else if (a == "--duration") {
      duration = std::atof(v);
    } else {
      return Usage();
    }
  }
  const std::size_t colon = server.rfind(':');
  if (server.empty() || name.empty() || colon == std::string::npos) return Usage();
  const std::string host = server.substr(0, colon);
  const int port = std::atoi(server.c_str() + colon + 1);

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  vurk::bot::Bot bot;
  bot.SetListener([](const vurk::bot::Event& e) {
    std::printf("%s\n", e.ToString().c_str());
    std::fflush(stdout);
  });
  if (!bot.Connect(host, static_cast<std::uint16_t>(port), password.empty() ? nullptr : password.c_str())) {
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
  if (sync == "onfoot") {
    bot.StartSync(vurk::bot::Bot::SyncKind::kOnFoot, rate);
  } else if (sync == "driver") {
    bot.StartSync(vurk::bot::Bot::SyncKind::kDriver, rate);
  } else if (sync == "passenger") {
    bot.StartSync(vurk::bot::Bot::SyncKind::kPassenger, rate);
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
