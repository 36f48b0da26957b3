// Ban list benchmark: writes a ban file of N lines as the server writes them
// (exact addresses, masks of every shape, some repeated), then times its first
// read, a reload that replaces it, and the address test a connect makes, for an
// address that is not banned, with the list loaded and with an empty one.
//
// bench_banlist [--lines N] [--tests T]
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "game/banlist.h"
#include "netkit/netkit.h"
#include "shell/log.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

std::string Octet(std::mt19937& rng, bool wild) { return wild ? "*" : std::to_string(rng() % 256); }

// One mask in twenty has wildcards, spread over the shapes; one line in twenty
// repeats an earlier mask.
void WriteFile(int lines, std::mt19937& rng) {
  std::FILE* f = std::fopen(kBanFileName, "w");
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
  int lines = 100000;
  int tests = 200000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--lines") lines = std::atoi(argv[i + 1]);
    else if (flag == "--tests") tests = std::atoi(argv[i + 1]);
  }
  char dir[] = "/tmp/vurk-bench-ban-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  std::filesystem::current_path(dir);
  SetLogSink([](void*, const char*) {}, nullptr);
  std::mt19937 rng(7);
  WriteFile(lines, rng);

  RakServerInterface peer;
  const double empty = NsPerTest(peer, tests);
  auto t0 = Clock::now();
  LoadBanList(peer);
  const double first = Ms(t0, Clock::now());
  t0 = Clock::now();
  LoadBanList(peer);
  const double reload = Ms(t0, Clock::now());
  const double full = NsPerTest(peer, tests);
  std::printf("%d lines: read at start %.1f ms, reload %.1f ms; address test %.0f ns with the list, %.0f ns empty\n",
              lines, first, reload, full, empty);

  std::filesystem::current_path("/");
  std::filesystem::remove_all(dir);
  return 0;
}
