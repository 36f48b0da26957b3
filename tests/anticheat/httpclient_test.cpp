/*
 * Drives HttpClient over real loopback sockets, mostly against servers that send exact bytes,
 * stall or answer late. The tests make a request and check the returned error along with the
 * parsed parts kept in the client; where the request itself matters, the text recorded by the
 * server is compared. Time-outs are short but checked with wide margins.
 */
#include "anticheat/httpclient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/anticheat/fake_http.h"

namespace {

using vurk::test::FakeHttpServer;
using namespace std::chrono_literals;

// A server that answers every request with the same raw bytes and closes.
FakeHttpServer RawServer(std::string raw) {
  // raw is captured by copy because the handler runs on the server's threads after this function
  // has returned. The server is built directly in the caller's object, which matters as it can't
  // be copied and its threads hold its address.
  return FakeHttpServer([raw](FakeHttpServer&, int fd, const std::string&) { FakeHttpServer::Write(fd, raw); });
}

TEST(HttpClient, RequestTextOfEachForm) {
  FakeHttpServer server = RawServer(FakeHttpServer::Answer(200));
  const std::string host = "127.0.0.1";
  struct Case {
    std::int32_t type;
    std::string expected;
  } cases[] = {
      {REQUEST_GET,
       "GET /a/b HTTP/1.0\r\nAccept: */*\r\nUser-Agent: VURK/0.2.0\r\nReferer: http://\r\nHost: 127.0.0.1\r\n\r\n"},
      {REQUEST_HEAD,
       "HEAD /a/b HTTP/1.0\r\nAccept: */*\r\nUser-Agent: VURK/0.2.0\r\nReferer: http://\r\nHost: 127.0.0.1\r\n\r\n"},
      {REQUEST_POST,
       "POST /a/b HTTP/1.0\r\nAccept: */*\r\nUser-Agent: VURK/0.2.0\r\nReferer: http://\r\nHost: 127.0.0.1\r\n"
       "Content-type: application/x-www-form-urlencoded\r\nContent-length: 7\r\n\r\na=1&k=2"},
  };
  for (const Case& c : cases) {
    HttpClient client;
    // All three calls pass the same seven characters of data, but the expected text has them in
    // the POST alone, with Content-length: 7. Url puts the port behind the host; the Host line is
    // expected without it.
    EXPECT_EQ(client.ProcessRequest(c.type, server.Url("/a/b").c_str(), "a=1&k=2", ""), HTTPERR_NONE);
    EXPECT_EQ(client.GetRequest().host, host);
    EXPECT_EQ(client.GetPort(), server.Port());
    EXPECT_EQ(client.GetRequest().file, "/a/b");
  }
  ASSERT_TRUE(server.WaitForRequests(3, 2s));
  const auto requests = server.Requests();
  // The calls run one after another and the server records a request before answering it, so the
  // requests are in the order of cases.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(requests[i], cases[i].expected);

  // No path: "/"; a referer is sent behind "http://".
  HttpClient client;
  EXPECT_EQ(client.ProcessRequest(REQUEST_GET, server.Url("").c_str(), nullptr, "example.org/x"), HTTPERR_NONE);
  EXPECT_EQ(client.GetRequest().file, "/");
  ASSERT_TRUE(server.WaitForRequests(4, 2s));
  EXPECT_NE(server.Requests()[3].find("GET / HTTP/1.0\r\n"), std::string::npos);
  EXPECT_NE(server.Requests()[3].find("Referer: http://example.org/x\r\n"), std::string::npos);
}

TEST(HttpClient, ResponsesAreSplitAndJudged) {
  // Each row pairs raw server bytes with the expected outcome. In the rows that fail, status is 0,
  // the body is empty and the type is HTTP_CONTENT_OTHER, even if a valid status line came first.
  // A good answer without a Content-Type line counts as text/html. The limit is tried from both
  // sides: 500000 bytes pass, while an announced 500001 is refused though a single body byte was
  // sent.
  struct Case {
    const char* name;
    std::string raw;
    std::int32_t error;
    std::int32_t status;
    std::string body;
    std::int32_t contentType;
  } cases[] = {
      {"length given", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", HTTPERR_NONE, 200, "hello",
       HTTP_CONTENT_TEXT_HTML},
      {"no length, read to close", "HTTP/1.1 404 Not Found\r\n\r\nmissing", HTTPERR_NONE, 404, "missing",
       HTTP_CONTENT_TEXT_HTML},
      {"bare line feeds, plain text", "HTTP/1.0 200 OK\nContent-Type: text/plain; charset=utf-8\n\nbody",
       HTTPERR_NONE, 200, "body", HTTP_CONTENT_TEXT_PLAIN},
      {"other type", "HTTP/1.0 500 E\r\nContent-Type: image/png\r\nContent-Length: 0\r\n\r\n", HTTPERR_NONE, 500,
       "", HTTP_CONTENT_OTHER},
      {"length without blank", "HTTP/1.0 200 OK\r\nContent-Length:3\r\n\r\nabc", HTTPERR_NONE, 200, "abc",
       HTTP_CONTENT_TEXT_HTML},
      {"bytes past the length stay", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", HTTPERR_NONE, 200,
       "abcdef", HTTP_CONTENT_TEXT_HTML},
      {"peer closes early", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabcd", HTTPERR_NONE, 200, "abcd",
       HTTP_CONTENT_TEXT_HTML},
      {"html instead of a status", "<html><body>hi</body></html>\r\n\r\n", HTTPERR_NOT_HTTP, 0, "",
       HTTP_CONTENT_OTHER},
      {"header never ends", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nok", HTTPERR_NOT_HTTP, 0, "",
       HTTP_CONTENT_OTHER},
      {"status line too short", "HTTP/1.0\r\n\r\n", HTTPERR_NOT_HTTP, 0, "", HTTP_CONTENT_OTHER},
      {"nothing at all", "", HTTPERR_NOT_HTTP, 0, "", HTTP_CONTENT_OTHER},
      {"announced body too large", "HTTP/1.0 200 OK\r\ncontent-length: 500001\r\n\r\nx", HTTPERR_TOO_LARGE, 0,
       "", HTTP_CONTENT_OTHER},
      {"largest body announced", "HTTP/1.0 200 OK\r\nContent-Length: 500000\r\n\r\n" + std::string(500000, 'b'),
       HTTPERR_NONE, 200, std::string(500000, 'b'), HTTP_CONTENT_TEXT_HTML},
      {"unbounded body", "HTTP/1.0 200 OK\r\n\r\n" + std::string(kHttpMaxBody + kHttpMaxHeader, 'z'),
       HTTPERR_TOO_LARGE, 0, "", HTTP_CONTENT_OTHER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server closes after writing, which is what ends the rows that give no length or fall
    // short of it.
    FakeHttpServer server = RawServer(c.raw);
    HttpClient client;
    EXPECT_EQ(client.ProcessRequest(REQUEST_GET, server.Url("/").c_str(), nullptr, ""), c.error);
    EXPECT_EQ(client.GetError(), c.error);
    EXPECT_EQ(client.GetResponseCode(), c.status);
    EXPECT_EQ(client.GetResponse().body, c.body);
    EXPECT_EQ(client.GetResponse().bodyLength, static_cast<std::int32_t>(c.body.size()));
    EXPECT_EQ(client.GetResponse().contentType, c.contentType);
  }
}

TEST(HttpClient, HeaderValueLookup) {
  FakeHttpServer server = RawServer("HTTP/1.0 200 OK\r\nX-Token: abcd\r\nServer: tiny\r\n\r\n");
  HttpClient client;
  ASSERT_EQ(client.ProcessRequest(REQUEST_GET, server.Url().c_str(), nullptr, ""), HTTPERR_NONE);
  // The stored header stops before the blank line, so its last line has no line ending.
  EXPECT_EQ(client.GetResponse().header, "HTTP/1.0 200 OK\r\nX-Token: abcd\r\nServer: tiny");
  char out[16];
  // The name is given with its colon and matched without regard to case.
  ASSERT_EQ(client.GetHeaderValue("x-token:", out, sizeof out), 1);
  EXPECT_STREQ(out, "abcd\r");  // the carriage return stays
  EXPECT_EQ(client.GetHeaderValue("x-token:", out, 6), 1);
  EXPECT_EQ(client.GetHeaderValue("x-token:", out, 5), 0);  // five characters need six bytes
  ASSERT_EQ(client.GetHeaderValue("SERVER:", out, sizeof out), 1);
  EXPECT_STREQ(out, "tiny");  // last line: to the end of the header
  EXPECT_EQ(client.GetHeaderValue("Location:", out, sizeof out), 0);
}

TEST(HttpClient, TransportFailures) {
  {
    HttpClient client;
    // The empty label between the two dots makes this an invalid host name, so the request fails
    // before there is an address to connect to.
    EXPECT_EQ(client.ProcessRequest(REQUEST_GET, "bad..host/", nullptr, ""), HTTPERR_HOST_LOOKUP);
  }
  {
    const std::string url = "127.0.0.1:" + std::to_string(vurk::test::UnusedTcpPort()) + "/sv/";
    HttpClient client;
    EXPECT_EQ(client.ProcessRequest(REQUEST_POST, url.c_str(), "a=1", ""), HTTPERR_CONNECT);
    EXPECT_EQ(client.GetResponseCode(), 0);
  }
}

TEST(HttpClient, ConnectToAFullListenerTimesOut) {
  // A listener that never accepts, its queue filled: further handshakes stall.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // sin_port is still 0, so the kernel picks the port; getsockname writes it back into a, which
  // the fillers and the URL then use.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking sockets let connect return at once, since some of these handshakes may never
    // finish. They stay open until the end of the test to keep the queue full.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  const std::string url = "127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  HttpClient client;
  client.SetTimeoutMs(300);
  const auto start = std::chrono::steady_clock::now();
  const std::int32_t error = client.ProcessRequest(REQUEST_GET, url.c_str(), nullptr, "");
  // The bound is far above the 300 ms time-out to allow for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The handshake stalls (connect) or, where the kernel completes it anyway,
  // nobody ever answers (time-out).
  EXPECT_TRUE(error == HTTPERR_CONNECT || error == HTTPERR_TIMEOUT) << error;
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

TEST(HttpClient, SilentAndSlowPeersAreBoundedByTheTimeOut) {
  // Accepts, reads the request and says nothing until the test ends.
  FakeHttpServer silent([](FakeHttpServer& s, int, const std::string&) { s.SleepUnlessStopped(30s); });
  {
    HttpClient client;
    client.SetTimeoutMs(300);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.ProcessRequest(REQUEST_GET, silent.Url().c_str(), nullptr, ""), HTTPERR_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(client.GetResponseCode(), 0);
  }
  // Sends the header, then keeps the connection open without a length.
  FakeHttpServer stalls([](FakeHttpServer& s, int fd, const std::string&) {
    // Without Content-Length the body ends when the peer closes, so the seven bytes received don't
    // count as a finished answer and the time-out applies.
    FakeHttpServer::Write(fd, "HTTP/1.0 200 OK\r\n\r\npartial");
    s.SleepUnlessStopped(30s);
  });
  {
    HttpClient client;
    client.SetTimeoutMs(300);
    EXPECT_EQ(client.ProcessRequest(REQUEST_GET, stalls.Url().c_str(), nullptr, ""), HTTPERR_TIMEOUT);
  }
  // Slow, but done within the time-out.
  FakeHttpServer slow([](FakeHttpServer& s, int fd, const std::string&) {
    FakeHttpServer::Write(fd, "HTTP/1.0 403 Forbidden\r\nContent-Length: 4\r\n\r\n");
    // The pause falls between header and body, so the client has to keep reading until the
    // announced four bytes are there.
    s.SleepUnlessStopped(100ms);
    FakeHttpServer::Write(fd, "nope");
  });
  {
    HttpClient client;
    client.SetTimeoutMs(5000);
    EXPECT_EQ(client.ProcessRequest(REQUEST_GET, slow.Url().c_str(), nullptr, ""), HTTPERR_NONE);
    EXPECT_EQ(client.GetResponseCode(), 403);
    EXPECT_EQ(client.GetResponse().body, "nope");
  }
}

}  // namespace
