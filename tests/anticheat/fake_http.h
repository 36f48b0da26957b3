// A tiny HTTP server on loopback for tests: it accepts connections on a free
// port, reads each request (header and announced body) and hands the socket to
// a handler that answers however the test wants (well, badly, slowly or not at
// all). Every connection runs on a thread of its own; the destructor wakes the
// handlers that wait and joins everything.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vurk::test {

class FakeHttpServer {
 public:
  // fd: the connection (closed after the handler returns); request: what was read.
  using Handler = std::function<void(FakeHttpServer& server, int fd, const std::string& request)>;

  explicit FakeHttpServer(Handler handler);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t Port() const { return port_; }
  std::string Url(const std::string& path = "/") const;  // "127.0.0.1:port/path"

  std::vector<std::string> Requests() const;
  std::size_t RequestCount() const;
  // Waits until at least `count` requests have arrived.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds deadline) const;

  // For handlers: sleeps until the server stops or the time has passed; true
  // when it stopped.
  bool SleepUnlessStopped(std::chrono::milliseconds time);

  // Writes all of the text to the connection (errors ignored).
  static void Write(int fd, const std::string& text);
  // A whole answer: status line, Content-Length and the body.
  static std::string Answer(int status, const std::string& body = "",
                            const std::string& extraHeaders = "");

 private:
  void AcceptLoop();
  void Serve(int fd);

  Handler handler_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<std::thread> workers_;
  std::vector<std::string> requests_;
};

// A loopback port on which nothing listens (bound, then released).
std::uint16_t UnusedTcpPort();

}  // namespace vurk::test
