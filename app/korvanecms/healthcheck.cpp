// -healthcheck: one GET /healthz against the running server.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "program.h"

namespace kr::app {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as waiting forever; once the deadline has
// passed, poll returns at once.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Closes the descriptor on every return from getStatus; -1 means none is held.
struct fd {
  int v = -1;
  ~fd() {
    if (v >= 0) ::close(v);
  }
};

// Sends the request and returns the status code of the answer.
Result<int> getStatus(const std::string& host, const std::string& port, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Fail(Error::Plain("lookup " + host + ": " + gai_strerror(rc)));
  }
  std::string lastErr = "no address";
  fd s;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // Non-blocking, so that connect, send and recv return at once and the waiting is done in poll,
    // which the deadline bounds.
    s.v = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (s.v < 0) continue;
    int rc = ::connect(s.v, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{s.v, POLLOUT, 0};
      rc = ::poll(&p, 1, msLeft(deadline));
      if (rc == 0) {
        errno = ETIMEDOUT;
        rc = -1;
      } else if (rc > 0) {
        // Writable only means that the connect attempt has ended; SO_ERROR tells how. Its value
        // goes into errno so that the strerror below serves delayed and immediate failures alike.
        int soErr = 0;
        socklen_t len = sizeof soErr;
        ::getsockopt(s.v, SOL_SOCKET, SO_ERROR, &soErr, &len);
        errno = soErr;
        rc = soErr == 0 ? 0 : -1;
      }
    }
    if (rc == 0) break;
    lastErr = std::strerror(errno);
    ::close(s.v);
    // Reset so that the destructor doesn't close the same number again, and so that a negative
    // value after the loop means no address connected.
    s.v = -1;
  }
  freeaddrinfo(res);
  // An IPv6 literal needs brackets to keep its colons apart from the port's: ::1 and 8080 give
  // [::1]:8080.
  std::string target = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  if (s.v < 0) return Fail(Error::Plain("dial tcp " + target + ": connect: " + lastErr));

  std::string req = "GET /healthz HTTP/1.1\r\nHost: " + target + "\r\nConnection: close\r\n\r\n";
  for (size_t off = 0; off < req.size();) {
    pollfd p{s.v, POLLOUT, 0};
    if (::poll(&p, 1, msLeft(deadline)) <= 0) return Fail(Error::Plain("write: timeout"));
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the
    // process. After a short send the loop goes on with the rest.
    ssize_t n = ::send(s.v, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN) return Fail(Error::Plain(std::string("write: ") + std::strerror(errno)));
    if (n > 0) off += static_cast<size_t>(n);
  }
  std::string head;
  // Only the status line is needed, so reading stops at the first line break, or once 4096 bytes
  // have come without one.
  while (head.find("\r\n") == std::string::npos && head.size() < 4096) {
    pollfd p{s.v, POLLIN, 0};
    int rc = ::poll(&p, 1, msLeft(deadline));
    if (rc == 0) return Fail(Error::Plain("timeout awaiting response headers"));
    if (rc < 0) return Fail(Error::Plain(std::string("read: ") + std::strerror(errno)));
    char buf[1024];
    ssize_t n = ::recv(s.v, buf, sizeof buf, 0);
    if (n == 0) return Fail(Error::Plain("EOF before the response status"));
    if (n < 0 && errno != EAGAIN) return Fail(Error::Plain(std::string("read: ") + std::strerror(errno)));
    if (n > 0) head.append(buf, static_cast<size_t>(n));
  }
  // "HTTP/1.1 200 OK"
  auto sp = head.find(' ');
  // In "HTTP/1.1 200 OK" sp is 8, so at least 12 bytes must be there for the digits at 9 to 11;
  // the code then builds up as 2, 20, 200.
  if (!head.starts_with("HTTP/") || sp == std::string::npos || head.size() < sp + 4) {
    return Fail(Error::Plain("malformed HTTP response"));
  }
  int code = 0;
  for (size_t i = sp + 1; i < sp + 4; ++i) {
    if (head[i] < '0' || head[i] > '9') return Fail(Error::Plain("malformed HTTP status code"));
    code = code * 10 + (head[i] - '0');
  }
  return code;
}

}  // namespace

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  auto fail = [&](const char* why) {
    return Fail(Error::Plain("address " + std::string(addr) + ": " + why));
  };
  std::string_view host, port;
  if (addr.starts_with('[')) {
    auto end = addr.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 >= addr.size() || addr[end + 1] != ':') return fail("missing port in address");
    // For [::1]:8080 end is 4: the host is the 3 characters from 1, and the port starts at 6.
    host = addr.substr(1, end - 1);
    port = addr.substr(end + 2);
    if (port.find_first_of("[]:") != std::string_view::npos) return fail("too many colons in address");
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    // The split was at the last colon, so a bare ::1 leaves ":" as host and is refused here, while
    // :8080 passes with an empty host.
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected '[' or ']' in address");
  }
  return std::pair{std::string(host), std::string(port)};
}

int checkHealth(std::string_view addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) {
    std::fprintf(stderr, "healthcheck: %s\n", hp.error().Message().c_str());
    return 1;
  }
  auto [host, port] = *hp;
  // A wildcard listen address is no destination to dial, so the check goes to loopback; :8080
  // arrives here as an empty host.
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  auto status = getStatus(host, port, Clock::now() + std::chrono::seconds(5));
  if (!status) {
    std::fprintf(stderr, "healthcheck: %s\n", status.error().Message().c_str());
    return 1;
  }
  if (*status != 200) {
    std::fprintf(stderr, "healthcheck: status %d\n", *status);
    return 1;
  }
  return 0;
}

}  // namespace kr::app
