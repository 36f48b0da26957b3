// vurk-query HOST:PORT [i|r|c|d|p]
// vurk-query HOST:PORT x PASSWORD LINE...
// Asks a running server over its query protocol and prints the reply; with
// 'x' runs one console line over the remote console and prints its log lines.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/query/query_client.h"

using namespace vurk::query;

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: vurk-query HOST:PORT [i|r|c|d|p]\n"
               "       vurk-query HOST:PORT x PASSWORD LINE...\n");
  return 2;
}

int NoReply() {
  std::fprintf(stderr, "vurk-query: no valid reply\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string target = argv[1];
  const std::size_t colon = target.rfind(':');
  if (colon == std::string::npos || colon == 0) return Usage();
  const long port = std::strtol(target.c_str() + colon + 1, nullptr, 10);
  if (port <= 0 || port > 65535) return Usage();
  const std::string op = argc >= 3 ? argv[2] : "i";
  if (op.size() != 1) return Usage();

  Client client(target.substr(0, colon), static_cast<std::uint16_t>(port));
  if (!client.ok()) {
    std::fprintf(stderr, "vurk-query: cannot reach %s\n", target.c_str());
    return 1;
  }

  switch (op[0]) {
    case 'i': {
      const Bytes request = client.Request('i');
      const auto reply = client.Ask(request);
      const auto info = reply ? DecodeInfo(request, *reply) : std::nullopt;
      if (!info) return NoReply();
      std::printf("hostname: %s\ngamemode: %s\nmapname: %s\nplayers: %u/%u\npassword: %s\n", info->hostname.c_str(),
                  info->gameModeText.c_str(), info->mapName.c_str(), info->players, info->maxPlayers,
                  info->password ? "yes" : "no");
      return 0;
    }
    case 'r': {
      const Bytes request = client.Request('r');
      const auto reply = client.Ask(request);
      const auto rules = reply ? DecodeRules(request, *reply) : std::nullopt;
      if (!rules) return NoReply();
      for (const auto& [name, value] : *rules) std::printf("%s = %s\n", name.c_str(), value.c_str());
      return 0;
    }
    case 'c': {
      const Bytes request = client.Request('c');
      const auto reply = client.Ask(request);
      const auto list = reply ? DecodeClients(request, *reply) : std::nullopt;
      if (!list) return NoReply();
      for (const ClientEntry& e : *list) std::printf("%s\t%d\n", e.name.c_str(), e.score);
      return 0;
    }
    case 'd': {
      const Bytes request = client.Request('d');
      const auto reply = client.Ask(request);
      const auto list = reply ? DecodePlayers(request, *reply) : std::nullopt;
      if (!list) return NoReply();
      std::printf("ID\tName\tScore\tPing\n");
      for (const PlayerEntry& e : *list) std::printf("%u\t%s\t%d\t%d\n", e.id, e.name.c_str(), e.score, e.ping);
      return 0;
    }
    case 'p': {
      const Bytes request = client.Request('p', {'p', 'i', 'n', 'g'});
      const auto reply = client.Ask(request);
      if (!reply || *reply != request) return NoReply();
      std::printf("pong\n");
      return 0;
    }
    case 'x': {
      if (argc < 5) return Usage();
      std::string line = argv[4];
      for (int i = 5; i < argc; ++i) line += std::string(" ") + argv[i];
      const Bytes request = client.Request('x', RemoteConsolePayload(argv[3], line));
      for (const Bytes& reply : client.AskMany(request)) {
        if (const auto text = DecodeRemoteConsoleLine(request, reply)) std::printf("%s\n", text->c_str());
      }
      return 0;
    }
    default:
      return Usage();
  }
}
