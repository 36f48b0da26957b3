// vurk-query: asks a running server over its query protocol and prints the
// reply; with 'x' runs one console line over the remote console and prints its
// log lines (--help shows the forms).
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tools/args/args.h"
#include "tools/query/query_client.h"

using namespace vurk::query;

namespace {

int NoReply(const char* why = "") {
  std::fprintf(stderr, "vurk-query: no valid reply%s\n", why);
  return 1;
}

// The reply to `letter`, decoded; nullopt when none comes or it does not decode.
template <typename Decoded>
std::optional<Decoded> AskFor(Client& client, char letter,
                              std::optional<Decoded> (*decode)(const Bytes&, const Bytes&)) {
  const Bytes request = client.Request(letter);
  const auto reply = client.Ask(request);
  return reply ? decode(request, *reply) : std::nullopt;
}

int Info(Client& client) {
  const auto info = AskFor(client, 'i', DecodeInfo);
  if (!info) return NoReply();
  std::printf("hostname: %s\ngamemode: %s\nmapname: %s\nplayers: %u/%u\npassword: %s\n", info->hostname.c_str(),
              info->gameModeText.c_str(), info->mapName.c_str(), info->players, info->maxPlayers,
              info->password ? "yes" : "no");
  return 0;
}

int Rules(Client& client) {
  const auto rules = AskFor(client, 'r', DecodeRules);
  if (!rules) return NoReply();
  for (const auto& [name, value] : *rules) std::printf("%s = %s\n", name.c_str(), value.c_str());
  return 0;
}

int Clients(Client& client) {
  const auto list = AskFor(client, 'c', DecodeClients);
  if (!list) return NoReply();
  for (const ClientEntry& e : *list) std::printf("%s\t%d\n", e.name.c_str(), e.score);
  return 0;
}

int Players(Client& client) {
  const auto list = AskFor(client, 'd', DecodePlayers);
  if (!list) return NoReply();
  std::printf("ID\tName\tScore\tPing\n");
  for (const PlayerEntry& e : *list) std::printf("%u\t%s\t%d\t%d\n", e.id, e.name.c_str(), e.score, e.ping);
  return 0;
}

int Ping(Client& client) {
  const Bytes request = client.Request('p', {'p', 'i', 'n', 'g'});
  const auto reply = client.Ask(request);
  if (!reply || *reply != request) return NoReply();
  std::printf("pong\n");
  return 0;
}

struct Ask {
  char letter;
  const char* what;
  int (*run)(Client&);
};
constexpr Ask kAsks[] = {
    {'i', "server information (the default)", Info}, {'r', "rules", Rules},
    {'c', "players and scores", Clients},            {'d', "players with ids, scores and pings", Players},
    {'p', "ping", Ping},
};

}  // namespace

int main(int argc, char** argv) {
  std::string letters, notes;
  for (const Ask& a : kAsks) {
    letters += std::string(letters.empty() ? "" : "|") + a.letter;
    notes += std::string("  ") + a.letter + "  " + a.what + "\n";
  }
  notes += "  x  runs LINE on the remote console with the RCON password and prints the lines it logs;\n"
           "     a line that logs nothing gets no reply, as does a server that is down or drops this address";
  const vurk::args::Program program{
      "vurk-query", {"HOST:PORT [" + letters + "]", "HOST:PORT x PASSWORD LINE..."}, {}, "requests:\n" + notes, true};
  std::vector<std::string> words;
  if (const auto status = vurk::args::Parse(program, argc, argv, &words)) return *status;
  if (words.empty()) return vurk::args::Refuse(program, "HOST:PORT is required");
  std::string host;
  std::uint16_t port = 0;
  if (!vurk::args::ToHostPort(words[0].c_str(), host, port)) {
    return vurk::args::Refuse(program, "'" + words[0] + "' is not HOST:PORT");
  }
  const std::string op = words.size() >= 2 ? words[1] : "i";
  const Ask* ask = nullptr;
  for (const Ask& a : kAsks) {
    if (op.size() == 1 && op[0] == a.letter) ask = &a;
  }
  if (!ask && op != "x") return vurk::args::Refuse(program, "unknown request '" + op + "'");
  if (ask && words.size() > 2) return vurk::args::Refuse(program, "'" + op + "' takes nothing after it");
  if (!ask && words.size() < 4) return vurk::args::Refuse(program, "x needs PASSWORD and LINE");

  Client client(host, port);
  if (!client.ok()) {
    std::fprintf(stderr, "vurk-query: cannot reach %s\n", words[0].c_str());
    return 1;
  }
  if (ask) return ask->run(client);

  std::string line = words[3];
  for (std::size_t i = 4; i < words.size(); ++i) line += " " + words[i];
  const Bytes request = client.Request('x', RemoteConsolePayload(words[2], line));
  int lines = 0;
  for (const Bytes& reply : client.AskMany(request)) {
    if (const auto text = DecodeRemoteConsoleLine(request, reply)) {
      std::printf("%s\n", text->c_str());
      ++lines;
    }
  }
  return lines > 0 ? 0 : NoReply(" (a line that logs nothing gets none)");
}
