// A minimal blocking HTTP/1.0 client over one IPv4 TCP connection: one GET,
// POST or HEAD request to "host[:port]/path" (no scheme), the whole response
// read and split into header and body. One object serves one request on one
// thread. Every network step is bounded by the client's time-out, so a service
// that accepts and then says nothing costs at most that long.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

enum HttpRequestType : std::int32_t {
  REQUEST_GET = 1,
  REQUEST_POST = 2,
  REQUEST_HEAD = 3,
};

enum HttpContentType : std::int32_t {
  HTTP_CONTENT_OTHER = 0,
  HTTP_CONTENT_TEXT_PLAIN = 1,
  HTTP_CONTENT_TEXT_HTML = 2,
};

enum HttpError : std::int32_t {
  HTTPERR_NONE = 0,
  HTTPERR_HOST_LOOKUP = 1,  // the host name cannot be resolved
  HTTPERR_SOCKET = 2,       // no TCP socket
  HTTPERR_CONNECT = 3,      // refused, failed or timed out
  HTTPERR_SEND = 4,         // sending failed or timed out
  HTTPERR_TOO_LARGE = 5,    // announced body above kHttpMaxBody, or too many bytes received
  HTTPERR_NOT_HTTP = 6,     // no header, or one that is no HTTP status line
  HTTPERR_TIMEOUT = 7,      // the response did not end within the time-out, or the request was abandoned
};

inline constexpr const char* kHttpUserAgent = "VURK/0.2.0";
inline constexpr std::int32_t kHttpMaxBody = 500000;
// Room for the header on top of the largest body a response may bring.
inline constexpr std::size_t kHttpMaxHeader = 16384;
inline constexpr unsigned kHttpDefaultTimeoutMs = 10000;

struct HttpRequest {
  std::int32_t type = 0;
  std::string host;
  std::string file;  // the path, beginning with "/"
  std::string data;  // form body, POST only
  std::string referer;
};

struct HttpResponse {
  std::string header;  // without the blank line that ends it
  std::string body;
  std::int32_t headerLength = 0;
  std::int32_t bodyLength = 0;
  std::int32_t status = 0;
  std::int32_t contentType = HTTP_CONTENT_OTHER;
};

class HttpClient {
 public:
  HttpClient() = default;
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Returns the error code (HTTPERR_NONE when a response was read, whatever
  // its status). data is used for REQUEST_POST only; null texts count as "".
  std::int32_t ProcessRequest(std::int32_t type, const char* url, const char* data, const char* referer);

  // The status of the response read, 0 when none was.
  std::int32_t GetResponseCode() const { return response.status; }
  // Copies the value that follows `name` in the header (from one character
  // after it to the line feed) into out; 1 when found and it fits with its
  // terminator, else 0.
  int GetHeaderValue(const char* name, char* out, std::size_t size) const;

  // Bounds each of connect, send and the whole response; applies to the next
  // request.
  void SetTimeoutMs(unsigned ms) { timeoutMs = ms; }
  // Asked about every 100 ms while the client waits on the network; true
  // abandons the request (so that a shutdown need not sit out the time-out).
  void SetAbandonCheck(std::function<bool()> check) { abandon = std::move(check); }

  std::int32_t GetError() const { return error; }
  const HttpRequest& GetRequest() const { return request; }
  const HttpResponse& GetResponse() const { return response; }
  std::uint16_t GetPort() const { return port; }

 private:
  void InitRequest(std::int32_t type, const char* url, const char* data, const char* referer);
  void SendRequest();
  bool Connect();
  bool Send(const std::string& text);
  // Waits for the events until the deadline; false on time-out or abandon.
  bool WaitFor(short events, std::chrono::steady_clock::time_point deadline) const;
  void ReadResponse();
  void CloseConnection();

  int socket = -1;
  std::uint16_t port = 0;
  HttpRequest request;
  HttpResponse response;
  std::int32_t error = HTTPERR_NONE;
  unsigned timeoutMs = kHttpDefaultTimeoutMs;
  std::function<bool()> abandon;
};
