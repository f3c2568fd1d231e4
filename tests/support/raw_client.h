// A blocking loopback TCP client for speaking raw HTTP/1.1 to a test server:
// byte-exact requests, and answers parsed just enough to check them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "http/http.h"

namespace kr::http::testing {

struct RawResponse {
  int status = 0;
  Headers headers;
  std::string body;
  bool chunked = false;
};

class RawConn {
 public:
  // Connects to 127.0.0.1:port; `from`, a loopback address such as
  // "127.0.0.2", makes the connection come from that peer; `rcvbuf` shrinks
  // the receive buffer.
  explicit RawConn(int port, const char* from = nullptr, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (from != nullptr) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      if (::inet_pton(AF_INET, from, &src.sin_addr) != 1 || (ntohl(src.sin_addr.s_addr) >> 24) != 127 ||
          ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
        return;  // tests speak from loopback only
      }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Connected() const { return connected_; }

  // Reads what arrives within `timeout` into the buffer; the bytes read.
  size_t Drain(std::chrono::milliseconds timeout) {
    size_t before = buf_.size();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (more(deadline)) {
    }
    return buf_.size() - before;
  }
  size_t Buffered() const { return buf_.size(); }
  bool Eof() const { return eof_; }

  bool Send(std::string_view s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }

  // Reads until `n` bytes are buffered; false on timeout or end of stream.
  bool Fill(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (buf_.size() < n) {
      if (!more(deadline)) return false;
    }
    return true;
  }
  // Whether the server closed the connection within `timeout` (nothing left unread).
  bool ClosedWithin(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (more(deadline)) {
    }
    return eof_;
  }
  // Reads up to and including `delim`.
  std::optional<std::string> ReadUntil(std::string_view delim, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto p = buf_.find(delim); p != std::string::npos) {
        std::string out = buf_.substr(0, p + delim.size());
        buf_.erase(0, p + delim.size());
        return out;
      }
      if (!more(deadline)) return std::nullopt;
    }
  }
  std::string Take(size_t n) {
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  // One answer; `head` when it answers a HEAD request (no body follows).
  std::optional<RawResponse> Read(bool head = false, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto top = ReadUntil("\r\n\r\n", timeout);
    if (!top) return std::nullopt;
    RawResponse r;
    size_t eol = top->find("\r\n");
    std::string line = top->substr(0, eol);
    if (line.size() < 12) return std::nullopt;
    r.status = std::stoi(line.substr(9, 3));
    size_t pos = eol + 2;
    while (pos < top->size() - 2) {
      size_t e = top->find("\r\n", pos);
      std::string h = top->substr(pos, e - pos);
      size_t c = h.find(':');
      r.headers.Add(h.substr(0, c), h.substr(c + 2));
      pos = e + 2;
    }
    if (head || r.status == 204 || r.status == 304 || r.status < 200) return r;
    if (r.headers.Get("Transfer-Encoding") == "chunked") {
      r.chunked = true;
      for (;;) {
        auto sz = ReadUntil("\r\n", timeout);
        if (!sz) return std::nullopt;
        size_t n = std::stoul(*sz, nullptr, 16);
        if (!Fill(n + 2, timeout)) return std::nullopt;
        r.body += Take(n);
        Take(2);
        if (n == 0) return r;
      }
    }
    if (r.headers.Has("Content-Length")) {
      size_t n = std::stoul(std::string(r.headers.Get("Content-Length")));
      if (!Fill(n, timeout)) return std::nullopt;
      r.body = Take(n);
      return r;
    }
    ClosedWithin(timeout);
    r.body = Take(buf_.size());
    return r;
  }

 private:
  bool more(std::chrono::steady_clock::time_point deadline) {
    if (eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false, eof_ = false;
  std::string buf_;
};

}  // namespace kr::http::testing
