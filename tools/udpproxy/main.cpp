// vurk-udpproxy <server port> [loss] [duplicate] [reorder] [delay ms] [jitter ms]
// Relays 127.0.0.1:<printed port> to 127.0.0.1:<server port> with the given faults
// (shares 0..1) until interrupted.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tools/udpproxy/udpproxy.h"

namespace {
volatile std::sig_atomic_t stopFlag = 0;
void OnSignal(int) { stopFlag = 1; }
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <server port> [loss] [duplicate] [reorder] [delay ms] [jitter ms]\n", argv[0]);
    return 2;
  }
  const long port = std::strtol(argv[1], nullptr, 10);
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "bad port\n");
    return 2;
  }
  udpproxy::Faults f;
  if (argc > 2) f.loss = std::atof(argv[2]);
  if (argc > 3) f.duplicate = std::atof(argv[3]);
  if (argc > 4) f.reorder = std::atof(argv[4]);
  if (argc > 5) f.delayMs = static_cast<unsigned>(std::atoi(argv[5]));
  if (argc > 6) f.jitterMs = static_cast<unsigned>(std::atoi(argv[6]));
  udpproxy::Proxy proxy(static_cast<std::uint16_t>(port), f);
  if (!proxy.Start()) {
    std::fprintf(stderr, "cannot bind\n");
    return 1;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::printf("listening on 127.0.0.1:%u\n", proxy.Port());
  std::fflush(stdout);
  while (!stopFlag) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const udpproxy::Counts c = proxy.GetCounts();
  std::printf("received %llu forwarded %llu dropped %llu duplicated %llu reordered %llu\n",
              (unsigned long long)c.received, (unsigned long long)c.forwarded, (unsigned long long)c.dropped,
              (unsigned long long)c.duplicated, (unsigned long long)c.reordered);
  return 0;
}
