// ENet connect datagrams as a client of the kit sends them, and a flood of cookie requests
// from many loopback addresses that never reads its answers, for tests and benchmarks.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace connectflood {

inline constexpr std::uint32_t kRequest = 0x564B0002;  // the kit's connect data asking for a cookie

// One ENet connect command without a peer, 16 channels, carrying `data`, from the
// client's peer `outgoingPeerId`.
std::vector<std::uint8_t> ConnectDatagram(std::uint32_t connectId, std::uint32_t data,
                                          std::uint16_t outgoingPeerId = 0);

// `rate` cookie requests a second to 127.0.0.1:serverPort, each with a fresh connect id,
// taking turns among `addresses` source addresses from 127.1.0.1 on (all from one socket).
class RequestFlood {
 public:
  RequestFlood(std::uint16_t serverPort, int addresses, int rate, std::uint32_t seed = 1);
  ~RequestFlood() { Stop(); }
  RequestFlood(const RequestFlood&) = delete;
  RequestFlood& operator=(const RequestFlood&) = delete;

  bool Start();
  void Stop();
  long Sent() const { return sent_.load(); }

 private:
  void Run();

  std::uint16_t port_;
  int addresses_, rate_;
  std::uint32_t seed_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<long> sent_{0};
  std::thread thread_;
};

}  // namespace connectflood
