// vurk-udpproxy: relays 127.0.0.1:<printed port> to a server port on 127.0.0.1
// with the faults its operands give, until interrupted (--help lists them).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tools/args/args.h"
#include "tools/udpproxy/udpproxy.h"

namespace {
// The handler does nothing but set this flag, as little else is allowed inside a signal handler;
// the loop in main sees it within about 100 ms.
volatile std::sig_atomic_t stopFlag = 0;
void OnSignal(int) { stopFlag = 1; }

// The operands in their order; all but the first may be left out (0).
struct Field {
  // One row drives both the help text and the check of an operand; whole selects integer parsing
  // over real.
  const char* name;
  const char* help;
  double min, max;
  bool whole;
};
// Order matters: main takes values[0] to values[5] by position, so moving a row here means
// changing the indexes there too.
constexpr Field kFields[] = {
    {"SERVER_PORT", "the server's UDP port on 127.0.0.1", 1, 65535, true},
    {"LOSS", "share of datagrams dropped", 0, 1, false},
    {"DUPLICATE", "share sent twice", 0, 1, false},
    {"REORDER", "share held back so that later ones overtake", 0, 1, false},
    {"DELAY_MS", "milliseconds added to every datagram", 0, 60000, true},
    {"JITTER_MS", "plus 0 to this many milliseconds at random", 0, 60000, true},
};
constexpr std::size_t kFieldCount = sizeof kFields / sizeof kFields[0];
}  // namespace

int main(int argc, char** argv) {
  std::string form = kFields[0].name, notes = "operands:\n";
  // Builds the usage form "SERVER_PORT [LOSS] [DUPLICATE]" and so on, with the optional operands
  // in brackets.
  for (std::size_t i = 1; i < kFieldCount; ++i) form += std::string(" [") + kFields[i].name + "]";
  for (const Field& f : kFields) {
    char line[160];
    std::snprintf(line, sizeof line, "  %-12s %s, %g to %g\n", f.name, f.help, f.min, f.max);
    notes += line;
  }
  notes += "Prints the port to use, and at the end what it forwarded, dropped, duplicated and reordered.";
  const vurk::args::Program program{"vurk-udpproxy", {form}, {}, notes};
  std::vector<std::string> words;
  // A status from Parse ends the program at once; otherwise words holds the operands.
  if (const auto status = vurk::args::Parse(program, argc, argv, &words)) return *status;
  if (words.empty()) return vurk::args::Refuse(program, "SERVER_PORT is required");
  if (words.size() > kFieldCount) return vurk::args::Refuse(program, "unexpected argument '" + words.back() + "'");
  // Zeroed so that an operand left out means no such fault.
  double values[kFieldCount] = {};
  for (std::size_t i = 0; i < words.size(); ++i) {
    const Field& f = kFields[i];
    long whole = 0;
    // ToReal writes straight into values, while ToInt needs a long, which is copied over below.
    const bool ok = f.whole ? vurk::args::ToInt(words[i].c_str(), long(f.min), long(f.max), whole)
                            : vurk::args::ToReal(words[i].c_str(), f.min, f.max, values[i]);
    if (!ok) return vurk::args::Refuse(program, std::string(f.name) + ": '" + words[i] + "' is out of range");
    if (f.whole) values[i] = double(whole);
  }
  // The fields not set here keep their defaults: held-back datagrams wait 15 ms more, and
  // truncation and blackhole stay off.
  udpproxy::Faults f;
  f.loss = values[1];
  f.duplicate = values[2];
  f.reorder = values[3];
  f.delayMs = static_cast<unsigned>(values[4]);
  f.jitterMs = static_cast<unsigned>(values[5]);
  udpproxy::Proxy proxy(static_cast<std::uint16_t>(values[0]), f);
  if (!proxy.Start()) {
    std::fprintf(stderr, "cannot bind\n");
    return 1;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  // The port is known only after Start, since the system chooses it during the bind.
  std::printf("listening on 127.0.0.1:%u\n", proxy.Port());
  // Output to a pipe is normally buffered in full, so without the flush a script waiting for the
  // port would see nothing until exit.
  std::fflush(stdout);
  while (!stopFlag) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The relay is still running here; GetCounts copies under the lock, and the destructor stops the
  // thread on return.
  const udpproxy::Counts c = proxy.GetCounts();
  std::printf("received %llu forwarded %llu dropped %llu duplicated %llu reordered %llu\n",
              (unsigned long long)c.received, (unsigned long long)c.forwarded, (unsigned long long)c.dropped,
              (unsigned long long)c.duplicated, (unsigned long long)c.reordered);
  return 0;
}
