// Case 1, a failed append: the server under a file-size limit (as a quota, or
// the disk's reserve for root when the server is not root, would have it) with
// vurk.ban at 99,000 bytes, 12,000 remote-console banip from four addresses,
// while an operator appends lines as fast as he can. Case 2, a rewrite: a file
// of 500,000 lines, an operator appending a line every half millisecond, and
// five unbanip 0.4 s apart. Each ends with SIGTERM; then the file is read.
#include "bench/banlist/beside.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/operator_lines.h"
#include "tests/support/server_process.h"
#include "tools/query/query_client.h"

namespace banbench {
namespace {

using vurk::test::LargeBanFile;
using vurk::test::OperatorAppends;
using vurk::test::ServerProcess;

constexpr const char* kPassword = "e2e-secret";

void Send(vurk::query::Client& rcon, const std::string& line) {
  rcon.Send(rcon.Request('x', vurk::query::RemoteConsolePayload(kPassword, line)));
}

struct Outcome {
  int appended = 0, lost = 0, broken = 0;
  bool exited = false;
};

Outcome Finish(ServerProcess& server, OperatorAppends& op, const std::string& kept) {
  server.Signal(SIGTERM);
  Outcome outcome;
  outcome.exited = server.WaitExit(std::chrono::seconds(120)) == 0;
  outcome.appended = op.Stop();
  const auto lines = vurk::test::CheckOperatorLines(server.ReadFile("vurk.ban"), outcome.appended, kept);
  outcome.lost = outcome.appended - lines.whole;
  outcome.broken = static_cast<int>(lines.broken.size());
  if (!lines.broken.empty()) std::printf("    such as '%s'\n", lines.broken.front().c_str());
  return outcome;
}

Outcome FailedAppends(const std::string& binary) {
  ServerProcess server;
  server.WriteConfig();
  // About 99,000 bytes.
  const std::string original = LargeBanFile(1800);
  server.WriteFile("vurk.ban", original);
  server.LimitFileSize(original.size() + 200);
  if (!server.Start(binary) || !server.WaitForLog(" Loaded: vurk.ban")) return {};
  OperatorAppends op(server.WorkDir() + "/vurk.ban", std::chrono::microseconds(0));
  std::vector<std::thread> admins;
  for (int a = 0; a < 4; ++a) {
    admins.emplace_back([&, a] {
      const std::string local = "127.0.0." + std::to_string(2 + a);
      vurk::query::Client rcon("127.0.0.1", static_cast<std::uint16_t>(server.Port()), local.c_str());
      for (int i = 0; i < 3000; ++i) {
        Send(rcon, "banip 192.168." + std::to_string(a * 12 + i / 250) + "." + std::to_string(i % 250));
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
  }
  for (std::thread& t : admins) t.join();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // for the last rounds
  return Finish(server, op, original);
}

Outcome Rewrites(const std::string& binary) {
  ServerProcess server;
  server.WriteConfig();
  std::string lifted;
  for (int i = 1; i <= 5; ++i) lifted += "127.0.0.5" + std::to_string(i) + " [18/12/26 | 10:00:00] lifted - IP BAN\n";
  const std::string kept = LargeBanFile(500000);
  server.WriteFile("vurk.ban", lifted + kept);
  if (!server.Start(binary) || !server.WaitForLog(" Loaded: vurk.ban", 1, std::chrono::seconds(120))) return {};
  OperatorAppends op(server.WorkDir() + "/vurk.ban", std::chrono::microseconds(500));
  vurk::query::Client rcon("127.0.0.1", static_cast<std::uint16_t>(server.Port()));
  for (int i = 1; i <= 5; ++i) {
    Send(rcon, "unbanip 127.0.0.5" + std::to_string(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  return Finish(server, op, kept);
}

}  // namespace

int RunBeside(const std::string& binary, int runs) {
  bool clean = true;
  const struct {
    const char* name;
    Outcome (*run)(const std::string&);
  } cases[] = {{"failed appends (12,000 banip, file-size limit)", FailedAppends},
               {"rewrites (500,000 lines, 5 unbanip)", Rewrites}};
  for (const auto& c : cases) {
    std::printf("%s, an operator appending meanwhile:\n", c.name);
    for (int run = 1; run <= runs; ++run) {
      const Outcome o = c.run(binary);
      std::printf("  run %d: %d lines appended, %d lost, %d cut or glued%s\n", run, o.appended, o.lost, o.broken,
                  o.exited ? "" : " (the server did not exit cleanly)");
      std::fflush(stdout);
      clean = clean && o.exited && o.appended > 0 && o.lost == 0 && o.broken == 0;
    }
  }
  return clean ? 0 : 1;
}

}  // namespace banbench
