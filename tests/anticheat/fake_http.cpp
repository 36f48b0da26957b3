/*
 * Runs a scriptable HTTP peer with one accepting thread and one thread per connection. A
 * connection's request is read and recorded, waiters are notified, and then the handler answers
 * before the socket is closed. lock_ guards the request and worker lists, and changed_ signals
 * both new requests and shutdown, so waits recheck their own condition on each wake-up.
 */
#include "tests/anticheat/fake_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vurk::test {

namespace {

// Port 0 lets the kernel pick a free port, which getsockname then reads back. On failure the
// result is -1 and port keeps its old value.
int ListenLoopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// Reads the request's header and as much body as it announces, for at most 2 s.
std::string ReadRequest(int fd) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::size_t wanted = std::string::npos;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::size_t end = text.find("\r\n\r\n");
    if (end != std::string::npos && wanted == std::string::npos) {
      // With the end marker at offset 100 and an announced length of 7, wanted becomes 100 + 4 + 7
      // = 111 bytes. Without a length it stays at 104, so the request ends with its header.
      wanted = end + 4;
      const std::size_t at = text.find("Content-length: ");
      if (at != std::string::npos && at < end) wanted += std::strtoul(text.c_str() + at + 16, nullptr, 10);
    }
    if (wanted != std::string::npos && text.size() >= wanted) break;
    pollfd p{fd, POLLIN, 0};
    // Short polls bring the loop back to its deadline check even when the peer sends nothing.
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

FakeHttpServer::FakeHttpServer(Handler handler) : handler_(std::move(handler)) {
  listener_ = ListenLoopback(port_);
  if (listener_ >= 0) acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeHttpServer::~FakeHttpServer() {
  {
    // Setting stop_ under the lock keeps a waiter from testing it, missing the notification and
    // then sleeping for its full time.
    std::lock_guard<std::mutex> hold(lock_);
    stop_ = true;
  }
  changed_.notify_all();
  // The acceptor goes first, so no worker can be added after the list is swapped out. The workers
  // are joined without the lock because Serve needs it.
  if (acceptor_.joinable()) acceptor_.join();
  if (listener_ >= 0) ::close(listener_);
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> hold(lock_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::string FakeHttpServer::Url(const std::string& path) const {
  return "127.0.0.1:" + std::to_string(port_) + path;
}

void FakeHttpServer::AcceptLoop() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> hold(lock_);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void FakeHttpServer::Serve(int fd) {
  const std::string request = ReadRequest(fd);
  {
    std::lock_guard<std::mutex> hold(lock_);
    requests_.push_back(request);
  }
  changed_.notify_all();
  handler_(*this, fd, request);
  ::close(fd);
}

std::vector<std::string> FakeHttpServer::Requests() const {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_;
}

std::size_t FakeHttpServer::RequestCount() const {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_.size();
}

bool FakeHttpServer::WaitForRequests(std::size_t count, std::chrono::milliseconds deadline) const {
  std::unique_lock<std::mutex> hold(lock_);
  return changed_.wait_for(hold, deadline, [&] { return requests_.size() >= count; });
}

bool FakeHttpServer::SleepUnlessStopped(std::chrono::milliseconds time) {
  std::unique_lock<std::mutex> hold(lock_);
  return changed_.wait_for(hold, time, [&] { return stop_.load(); });
}

void FakeHttpServer::Write(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error result instead of a SIGPIPE that
    // would end the test process.
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

std::string FakeHttpServer::Answer(int status, const std::string& body, const std::string& extraHeaders) {
  return "HTTP/1.0 " + std::to_string(status) + " X\r\n" + extraHeaders + "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::uint16_t UnusedTcpPort() {
  std::uint16_t port = 0;
  const int fd = ListenLoopback(port);
  if (fd >= 0) ::close(fd);
  return port;
}

}  // namespace vurk::test
