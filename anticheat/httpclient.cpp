/*
 * Performs one HTTP exchange over a non-blocking socket, using poll to make it behave as a
 * blocking call with a deadline. ProcessRequest clears the old state and splits the URL, then
 * connects, sends the request text and reads the reply; each stage starts the next only when it
 * succeeded. The stages share the socket, `request`, `response` and `error`, and a stage that
 * fails closes the socket and leaves its code in `error`. The response is filled in only after the
 * connection has been closed and the header accepted.
 */
#include "anticheat/httpclient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "shell/text.h"

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline, 0 once it has passed.
int MsLeft(Clock::time_point deadline) {
  // The cast rounds down, so less than a millisecond left already counts as 0.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// The header is the text before the first "\r\n\r\n" or, failing that, the
// first "\n\n"; returns its length and the separator's, or false.
bool FindHeaderEnd(const std::string& text, std::size_t& headerLength, std::size_t& separator) {
  std::size_t at = text.find("\r\n\r\n");
  if (at != std::string::npos) {
    headerLength = at;
    separator = 4;
    return true;
  }
  at = text.find("\n\n");
  if (at != std::string::npos) {
    headerLength = at;
    separator = 2;
    return true;
  }
  return false;
}

// The announced body length, -1 when the header announces none.
long long ContentLength(const std::string& header) {
  static const char kName[] = "CONTENT-LENGTH:";
  const char* at = FindNoCase(header.c_str(), kName);
  if (at == nullptr) return -1;
  const char* value = at + sizeof kName - 1;
  const char* end = std::strchr(value, '\n');
  // Only this line of the header is copied, because strtoll also skips line feeds and would
  // otherwise take digits from the next line when the value is empty.
  std::string text(value, end != nullptr ? static_cast<std::size_t>(end - value) : std::strlen(value));
  if (!text.empty() && text.back() == '\r') text.pop_back();
  // Leading blanks are optional in a header value; strtoll skips them.
  return std::strtoll(text.c_str(), nullptr, 10);
}

}  // namespace

HttpClient::~HttpClient() { CloseConnection(); }

bool HttpClient::WaitFor(short events, Clock::time_point deadline) const {
  for (;;) {
    // Abandoning looks the same as a time-out to the caller, so each stage reports it with its own
    // error code.
    if (abandon && abandon()) return false;
    const int left = MsLeft(deadline);
    pollfd p{socket, events, 0};
    // Waiting in slices of at most 100 ms is what lets the abandon check run again. At the
    // deadline one last poll with no wait still notices a socket that is already ready.
    const int n = poll(&p, 1, left < 100 ? left : 100);
    // Error and hang-up conditions also count as ready; the send, recv or getsockopt that follows
    // finds out which it was.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let the following call report the error
    if (n == 0 && left == 0) return false;
  }
}

std::int32_t HttpClient::ProcessRequest(std::int32_t type, const char* url, const char* data,
                                        const char* referer) {
  InitRequest(type, url, data, referer);
  SendRequest();
  return error;
}

void HttpClient::InitRequest(std::int32_t type, const char* url, const char* data, const char* referer) {
  // Everything from an earlier request is dropped first, so a failure cannot leave an old status
  // or body to be read as the new one.
  request = HttpRequest{};
  response = HttpResponse{};
  error = HTTPERR_NONE;
  request.type = type;
  request.referer = referer != nullptr ? referer : "";
  if (type == REQUEST_POST) request.data = data != nullptr ? data : "";

  const std::string text = url != nullptr ? url : "";
  // The first slash divides host from path, and the colon is then looked for in the host part
  // alone. "host:8080/a/b" gives host "host", port 8080 and file "/a/b"; without a slash the file
  // is "/".
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos) {
    request.host = text;
    request.file = "/";
  } else {
    request.host = text.substr(0, slash);
    request.file = text.substr(slash);
  }
  port = 80;
  const std::size_t colon = request.host.find(':');
  if (colon != std::string::npos) {
    port = static_cast<std::uint16_t>(std::atoi(request.host.c_str() + colon + 1));
    request.host.erase(colon);
  }
}

bool HttpClient::Connect() {
  addrinfo hints{};
  // Restricting the lookup to IPv4 is what makes the copy into a sockaddr_in below valid. The
  // first address found is the only one tried.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(request.host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    if (found != nullptr) freeaddrinfo(found);
    error = HTTPERR_HOST_LOOKUP;
    return false;
  }
  sockaddr_in address{};
  std::memcpy(&address, found->ai_addr, sizeof address);
  freeaddrinfo(found);
  // The lookup was made without a service name, so the port has to be filled in here, in network
  // byte order.
  address.sin_port = htons(port);

  socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (socket < 0) {
    socket = -1;
    error = HTTPERR_SOCKET;
    return false;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int rc = ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  if (rc != 0 && errno == EINPROGRESS) {
    // Starting from a time-out error means that a wait which ends without the socket becoming
    // ready counts as a failed connect.
    int failure = ETIMEDOUT;
    if (WaitFor(POLLOUT, deadline)) {
      socklen_t length = sizeof failure;
      // A socket becomes writable after a refused connect as well, so SO_ERROR has to be read to
      // tell the outcome; 0 means connected.
      if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &failure, &length) != 0) failure = errno;
    }
    rc = failure == 0 ? 0 : -1;
  }
  if (rc != 0) {
    CloseConnection();
    error = HTTPERR_CONNECT;
    return false;
  }
  return true;
}

bool HttpClient::Send(const std::string& text) {
  // A short send is not an error on a stream socket: go on until all is out.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return; without it SIGPIPE
    // would end the process by default.
    const ssize_t n = ::send(socket, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A full send buffer waits for space against the one deadline set above, so slow progress does
    // not extend the time allowed.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(POLLOUT, deadline)) continue;
    return false;
  }
  return true;
}

void HttpClient::SendRequest() {
  if (!Connect()) return;

  static const char* const kVerb[] = {"", "GET", "POST", "HEAD"};
  // A type outside the three known ones is sent as GET, which also keeps the table index in range.
  const char* verb = request.type >= REQUEST_GET && request.type <= REQUEST_HEAD ? kVerb[request.type] : "GET";
  // HTTP/1.0 without a keep-alive request lets the server mark the end of the body by closing,
  // which ReadResponse relies on when no length is announced.
  std::string text = std::string(verb) + " " + request.file + " HTTP/1.0\r\nAccept: */*\r\nUser-Agent: " +
                     kHttpUserAgent + "\r\nReferer: http://" + request.referer + "\r\nHost: " + request.host +
                     "\r\n";
  if (request.type == REQUEST_POST) {
    text += "Content-type: application/x-www-form-urlencoded\r\nContent-length: " +
            std::to_string(request.data.size()) + "\r\n\r\n" + request.data;
  } else {
    text += "\r\n";
  }

  if (!Send(text)) {
    CloseConnection();
    error = HTTPERR_SEND;
    return;
  }
  ReadResponse();
}

void HttpClient::ReadResponse() {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string received;
  bool headerFound = false;
  std::size_t headerLength = 0;
  std::size_t bodyStart = 0;
  long long announced = -1;
  char chunk[2048];

  for (;;) {
    if (!WaitFor(POLLIN, deadline)) {
      CloseConnection();
      error = HTTPERR_TIMEOUT;
      return;
    }
    const ssize_t n = ::recv(socket, chunk, sizeof chunk, 0);
    // These errors mean only that no data is there yet, so the loop waits again under the same
    // deadline.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // A close by the peer or any other error ends the reading, and what has arrived so far is
    // judged below.
    if (n <= 0) break;
    received.append(chunk, static_cast<std::size_t>(n));
    // Checked after every chunk, so a server that announces no length cannot grow the buffer
    // without end. The limit is 16384 + 500000 = 516384 bytes for header and body together.
    if (received.size() > kHttpMaxHeader + kHttpMaxBody) {
      CloseConnection();
      error = HTTPERR_TOO_LARGE;
      return;
    }
    if (!headerFound) {
      std::size_t separator = 0;
      if (FindHeaderEnd(received, headerLength, separator)) {
        headerFound = true;
        // For "HTTP/1.0 200 OK" followed by two line feeds, the header length is 15, the separator
        // 2, and the body starts at 17.
        bodyStart = headerLength + separator;
        announced = ContentLength(received.substr(0, headerLength));
        // An announced length that is too large is refused at once, before the body is downloaded.
        if (announced > kHttpMaxBody) {
          CloseConnection();
          error = HTTPERR_TOO_LARGE;
          return;
        }
      }
    }
    // Stops without waiting for the server to close once the announced bytes are in. With no
    // length announced, reading goes on until the close or the deadline.
    if (headerFound && announced >= 0 && static_cast<long long>(received.size() - bodyStart) >= announced) break;
  }
  CloseConnection();

  // Shorter than "HTTP/1.0 200" leaves no status code to read.
  if (!headerFound || headerLength < 12 || received.compare(0, 4, "HTTP") != 0) {
    error = HTTPERR_NOT_HTTP;
    return;
  }
  int status = 0;
  // The code occupies positions 9 to 11, after "HTTP/1.0 "; the length test above makes these
  // positions readable.
  for (std::size_t i = 9; i < 12 && received[i] >= '0' && received[i] <= '9'; ++i) {
    status = status * 10 + (received[i] - '0');
  }
  response.status = status;
  response.header = received.substr(0, headerLength);
  response.body = received.substr(bodyStart);
  response.headerLength = static_cast<std::int32_t>(headerLength);
  response.bodyLength = static_cast<std::int32_t>(response.body.size());

  // HTML stays the type when the header names none, or when its value does not fit the 256-byte
  // buffer.
  response.contentType = HTTP_CONTENT_TEXT_HTML;
  char value[256];
  if (GetHeaderValue("CONTENT-TYPE:", value, sizeof value)) {
    if (std::strstr(value, "text/html") != nullptr) {
      response.contentType = HTTP_CONTENT_TEXT_HTML;
    } else if (std::strstr(value, "text/plain") != nullptr) {
      response.contentType = HTTP_CONTENT_TEXT_PLAIN;
    } else {
      response.contentType = HTTP_CONTENT_OTHER;
    }
  }
}

void HttpClient::CloseConnection() {
  if (socket >= 0) {
    ::close(socket);
    // Resetting the descriptor makes a second call harmless, so the destructor may run after any
    // stage has already closed it.
    socket = -1;
  }
}

int HttpClient::GetHeaderValue(const char* name, char* out, std::size_t size) const {
  if (name == nullptr || out == nullptr) return 0;
  const char* at = FindNoCase(response.header.c_str(), name);
  if (at == nullptr) return 0;
  const char* value = at + std::strlen(name);
  // Steps over the blank that usually follows the colon, so `name` must include the colon. The
  // test keeps the step from passing the end of the header.
  if (*value != '\0') ++value;
  const char* end = std::strchr(value, '\n');
  const std::size_t length = end != nullptr ? static_cast<std::size_t>(end - value) : std::strlen(value);
  // A value that does not fit is refused as a whole and `out` is left unwritten. The length runs
  // up to the line feed, so a carriage return before it is part of the copied value.
  if (length + 1 > size) return 0;
  std::memcpy(out, value, length);
  out[length] = '\0';
  return 1;
}
