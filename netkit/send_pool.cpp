#include "netkit/send_pool.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace netkit {
namespace {

thread_local SendPool* tlsPool = nullptr;

// A flush this small goes out from the caller when no helper has work, so that a reply or
// an acknowledgement does not wait for a thread to wake.
constexpr std::size_t kInlineDatagrams = 32;
constexpr unsigned kChunk = 64;  // datagrams per sendmmsg

int PlainSend(int socket, const ENetAddress* address, const ENetBuffer* buffers, std::size_t count) {
  msghdr msg{};
  sockaddr_in sin{};
  if (address != nullptr) {
    sin.sin_family = AF_INET;
    sin.sin_port = htons(address->port);
    sin.sin_addr.s_addr = address->host;
    msg.msg_name = &sin;
    msg.msg_namelen = sizeof sin;
  }
  // ENetBuffer is laid out as struct iovec on this platform.
  msg.msg_iov = reinterpret_cast<iovec*>(const_cast<ENetBuffer*>(buffers));
  msg.msg_iovlen = count;
  const ssize_t sent = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
  if (sent == -1) return errno == EWOULDBLOCK ? 0 : -1;
  return static_cast<int>(sent);
}

}  // namespace

SendPool::SendPool(int socket, unsigned helpers) : socket_(socket), shares_(helpers + 1) {
  for (unsigned i = 0; i < helpers; ++i) {
    helpers_.push_back(std::make_unique<Helper>());
    Helper& h = *helpers_.back();
    h.thread = std::thread([this, &h] { Work(h); });
  }
}

SendPool::~SendPool() {
  Detach();
  Dispatch();
  Drain();
  for (auto& h : helpers_) {
    {
      std::lock_guard lock(h->mu);
      h->stop = true;
    }
    h->cv.notify_one();
    h->thread.join();
  }
}

void SendPool::Attach() { tlsPool = this; }

void SendPool::Detach() {
  if (tlsPool == this) tlsPool = nullptr;
}

bool SendPool::Keep(int socket, const ENetAddress* to, const ENetBuffer* buffers, std::size_t count, int* length) {
  SendPool* pool = tlsPool;
  return pool != nullptr && pool->socket_ == socket && to != nullptr && pool->KeepHere(to, buffers, count, length);
}

bool SendPool::KeepHere(const ENetAddress* to, const ENetBuffer* buffers, std::size_t count, int* length) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += buffers[i].dataLength;
  if (total > ENET_PROTOCOL_MAXIMUM_MTU) return false;
  std::size_t share = 0;
  if (shares_.size() > 1) {
    const std::uint64_t key = (std::uint64_t(to->host) << 16) | to->port;
    share = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 40) % shares_.size();
  }
  Batch& b = shares_[share];
  Datagram d{};
  d.to.sin_family = AF_INET;
  d.to.sin_port = htons(to->port);
  d.to.sin_addr.s_addr = to->host;
  d.offset = static_cast<std::uint32_t>(b.bytes.size());
  d.length = static_cast<std::uint32_t>(total);
  for (std::size_t i = 0; i < count; ++i) {
    const auto* data = static_cast<const std::uint8_t*>(buffers[i].data);
    b.bytes.insert(b.bytes.end(), data, data + buffers[i].dataLength);
  }
  b.list.push_back(d);
  ++kept_;
  *length = static_cast<int>(total);
  return true;
}

void SendPool::Dispatch() {
  if (kept_ == 0) return;
  if (kept_ <= kInlineDatagrams && outstanding_.load(std::memory_order_acquire) == 0) {
    for (Batch& b : shares_) {
      Send(b);
      b.Clear();
    }
    kept_ = 0;
    return;
  }
  for (std::size_t k = 1; k < shares_.size(); ++k) {
    Batch& b = shares_[k];
    if (b.list.empty()) continue;
    Helper& h = *helpers_[k - 1];
    outstanding_.fetch_add(1, std::memory_order_acq_rel);
    {
      std::lock_guard lock(h.mu);
      h.queue.push_back(std::move(b));
      if (!h.spare.empty()) {
        b = std::move(h.spare.back());
        h.spare.pop_back();
      } else {
        b = Batch{};
      }
    }
    h.cv.notify_one();
  }
  Send(shares_[0]);
  shares_[0].Clear();
  kept_ = 0;
}

void SendPool::Drain() {
  std::unique_lock lock(drainMu_);
  drained_.wait(lock, [this] { return outstanding_.load(std::memory_order_acquire) == 0; });
}

void SendPool::Send(Batch& batch) {
  mmsghdr msgs[kChunk];
  iovec iov[kChunk];
  std::size_t next = 0;
  while (next < batch.list.size()) {
    const unsigned n = static_cast<unsigned>(std::min<std::size_t>(kChunk, batch.list.size() - next));
    for (unsigned i = 0; i < n; ++i) {
      Datagram& d = batch.list[next + i];
      iov[i] = iovec{batch.bytes.data() + d.offset, d.length};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_name = &d.to;
      msgs[i].msg_hdr.msg_namelen = sizeof d.to;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int sent = ::sendmmsg(socket_, msgs, n, MSG_NOSIGNAL);
    // A datagram the socket refuses (a full buffer, an unreachable address) is lost, as
    // UDP may lose any; the rest still go.
    next += sent > 0 ? unsigned(sent) : 1;
  }
}

void SendPool::Work(Helper& h) {
  std::unique_lock lock(h.mu);
  for (;;) {
    h.cv.wait(lock, [&] { return h.stop || !h.queue.empty(); });
    if (h.queue.empty()) return;  // stopping, nothing left
    Batch b = std::move(h.queue.front());
    h.queue.erase(h.queue.begin());
    lock.unlock();
    Send(b);
    helperDatagrams_.fetch_add(b.list.size(), std::memory_order_relaxed);
    b.Clear();
    lock.lock();
    h.spare.push_back(std::move(b));
    if (outstanding_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard d(drainMu_);
      drained_.notify_all();
    }
  }
}

}  // namespace netkit

// ENet sends every datagram through this function. Defining it here takes the place of
// the library's own (same contract): the server's update thread keeps its datagrams for
// its send pool, every other caller sends at once, as the library does.
extern "C" int enet_socket_send(ENetSocket socket, const ENetAddress* address, const ENetBuffer* buffers,
                                size_t bufferCount) {
  int length = 0;
  if (netkit::SendPool::Keep(socket, address, buffers, bufferCount, &length)) return length;
  return netkit::PlainSend(socket, address, buffers, bufferCount);
}
