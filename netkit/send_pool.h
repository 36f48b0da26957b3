// Sending the server's datagrams off its update thread.
//
// On loopback and on busy hosts each datagram costs the sending thread several
// microseconds in the kernel, and one relay pass for a full server is hundreds of
// datagrams: sent one after another by the update thread, the last recipient hears a
// pass milliseconds after the first. While a pool is open on a thread, the datagrams
// ENet sends from that thread are kept instead (copied, so ENet may free its packets),
// and Dispatch sends them with sendmmsg, spread over helper threads by destination.
// One destination always goes through the same sender, so its datagrams keep their order.
#pragma once

#include <enet/enet.h>
#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace netkit {

class SendPool {
 public:
  // helpers: threads besides the caller's (0: the caller sends everything itself).
  SendPool(int socket, unsigned helpers);
  ~SendPool();  // sends what is still kept, waits for the helpers, stops them
  SendPool(const SendPool&) = delete;
  SendPool& operator=(const SendPool&) = delete;

  // Keeps ENet's datagrams on the calling thread from now on, until Detach.
  void Attach();
  void Detach();
  // Sends what was kept: the caller's share now, the helpers' shares meanwhile.
  void Dispatch();
  // Returns once the helpers have sent everything handed to them.
  void Drain();

  // For the send hook: true when the datagram was kept, with its length.
  static bool Keep(int socket, const ENetAddress* to, const ENetBuffer* buffers, std::size_t count, int* length);

  // Datagrams sent by the helpers so far (for tests and figures).
  std::uint64_t HelperDatagrams() const { return helperDatagrams_.load(std::memory_order_relaxed); }

 private:
  struct Datagram {
    sockaddr_in to;
    std::uint32_t offset, length;
  };
  struct Batch {
    std::vector<std::uint8_t> bytes;
    std::vector<Datagram> list;
    // Empties the batch; one that a burst made very large gives its memory back.
    void Clear() {
      if (bytes.capacity() > kKeepBytes) {
        bytes = {};
        list = {};
      }
      bytes.clear();
      list.clear();
    }
    static constexpr std::size_t kKeepBytes = 4u << 20;
  };
  struct Helper {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Batch> queue;  // handed over, in order
    std::vector<Batch> spare;  // sent, for reuse
    bool stop = false;
    std::thread thread;
  };

  bool KeepHere(const ENetAddress* to, const ENetBuffer* buffers, std::size_t count, int* length);
  void Send(Batch& batch);
  void Work(Helper& h);

  const int socket_;
  std::vector<std::unique_ptr<Helper>> helpers_;
  std::vector<Batch> shares_;  // index 0: the caller's own; k: helper k - 1
  std::size_t kept_ = 0;
  std::atomic<unsigned> outstanding_{0};  // batches handed to helpers and not yet sent
  std::mutex drainMu_;
  std::condition_variable drained_;
  std::atomic<std::uint64_t> helperDatagrams_{0};
};

}  // namespace netkit
