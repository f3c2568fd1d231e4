// Server: the HTTP/1.1 listener. One thread per connection, keep-alive,
// streaming request bodies and streamed (chunked) answers.
//
// Timeouts: the request header must arrive within ReadHeaderTimeout (from
// the first byte of a request, or from accept for the first one); the whole
// request, body included, within ReadTimeout; an idle keep-alive connection is
// closed after IdleTimeout. Writes have no timeout.
//
// Bad input is answered and the connection closed: 400 for a malformed
// request, 431 for a header block over MaxHeaderBytes, 408 for a header that
// did not arrive in time. An exception thrown by the handler is logged and
// answered 500 when nothing was sent yet.
//
// Thread-safety: Listen, Serve and Shutdown may be called from different
// threads; the handler is called concurrently from the connection threads.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "http/http.h"

namespace kr::http {

struct ServerOptions {
  // "host:port", ":port" (every interface) or "[v6]:port"; port 0 picks one.
  std::string addr = ":8080";
  Handler handler{};
  std::chrono::milliseconds readHeaderTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds readTimeout = std::chrono::hours(1);
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(120);
  size_t maxHeaderBytes = 1 << 20;
};

extern const Error ErrServerClosed;  // "http: Server closed"

class Server {
 public:
  explicit Server(ServerOptions opts);
  // Shuts down at once (no grace) and waits for the connection threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; fails when the address is unusable.
  Result<void> Listen();
  // The bound port (after Listen).
  int Port() const;
  // Accepts connections until Shutdown; then fails with ErrServerClosed.
  Result<void> Serve();
  // Listen, then Serve on a thread of its own.
  Result<void> Start();

  // Stops accepting, closes idle connections and waits for the running
  // requests to finish until `deadline`; then closes what is left and fails
  // with kr::ErrDeadlineExceeded.
  Result<void> Shutdown(std::chrono::steady_clock::time_point deadline);

  struct Impl;

 private:
  std::shared_ptr<Impl> d_;
};

}  // namespace kr::http
