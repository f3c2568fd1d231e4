// Server: the HTTP/1.1 listener: keep-alive, streaming request bodies and
// streamed (chunked) answers. A connection holds a thread while it has a
// request; between requests it waits in one of about one event loop per
// CPU, whose worker serves whatever becomes readable. A worker blocked in
// one request for a few milliseconds hands its loop to a new worker, so a
// slow handler delays no other request for longer than that.
//
// Timeouts: the request header must arrive within ReadHeaderTimeout (from
// the first byte of a request, or from accept for the first one); the whole
// request, body included, within ReadTimeout; an idle keep-alive connection is
// closed after IdleTimeout. A write has no total time limit, but one that
// makes no progress for SendStallTimeout ends the connection.
//
// Answers that wait for a slow or stalled reader: what is left of a file
// body (WriteFile) when the socket is full goes out from the event loops
// after the handler returned, so such a connection holds a descriptor of
// the file and no thread. Any other write that must wait holds its thread:
// such threads are capped (MaxBlockedSends, and MaxBlockedSendsPerClient
// per client), and a write that would wait beyond a cap ends its connection.
//
// Hostile clients are bounded:
// - Connections, each a thread while its handler runs: a cap for all (sized
//   for the machine and below the descriptor limit) and one per client (an IPv4 address or an
//   IPv6 /64). Over a cap a connection is closed at once. At the cap for all,
//   the connection idle longest (between requests, or not begun) is closed to
//   make room. Under pressure (the last eighth of the cap in use) an IPv6
//   client counts per /48, idle connections are closed after
//   IdleTimeoutUnderPressure, and the remaining slots go only to clients
//   holding few connections, so that a probe or a signed-in user still gets
//   one when many addresses hold the rest.
// - Memory for request bodies: a request is charged the body bytes it has
//   delivered (at most BodyChargeCap), from a budget for all and a share per
//   client; when it is used up the request is answered 429 or 503 with
//   Retry-After. A request that sends no body bytes holds nothing.
// - Time: every body, however it is read, must average BodyMinRate bytes
//   per second of waiting for it once BodyRateGrace has passed (only the
//   time spent waiting for the client counts), else it is cut off with 408.
//   A body the handler left unread is drained for at most BodyDrainGrace
//   (and kept to a few hundred KiB) before the connection is closed.
//
// Bad input is answered and the connection closed: 400 for a malformed
// request, 431 for a header block over MaxHeaderBytes, 408 for a header that
// did not arrive in time, 501 for a transfer coding other than chunked. These
// answers the server makes itself carry the headers of OwnAnswerHeaders. An
// exception thrown by the handler is logged and answered 500 when nothing was
// sent yet.
//
// Thread-safety: Listen, Serve and Shutdown may be called from different
// threads; the handler is called concurrently from the worker threads, and
// the requests of one connection may be served by different threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "http/http.h"

namespace kr::http {

struct ServerOptions {
  // "host:port", ":port" (every interface) or "[v6]:port"; port 0 picks one.
  std::string Addr = ":8080";
  http::Handler Handler{};  // qualified: the member's name is the type's
  std::chrono::milliseconds ReadHeaderTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds ReadTimeout = std::chrono::hours(1);
  std::chrono::milliseconds IdleTimeout = std::chrono::seconds(120);
  size_t MaxHeaderBytes = 1 << 20;
  // A write that moves no byte for this long ends the connection.
  std::chrono::milliseconds SendStallTimeout = std::chrono::seconds(120);
  // Requests whose thread waits for the peer to take answer bytes, in all
  // and per client; the newest over a cap ends its connection.
  size_t MaxBlockedSends = 256;
  size_t MaxBlockedSendsPerClient = 32;

  // Open connections: 0 for MaxConns means what the machine carries (one
  // per 4 MiB of memory, 256 to 8192), below the descriptor limit less
  // FdReserve.
  size_t MaxConns = 0;
  size_t MaxConnsPerClient = 256;
  size_t FdReserve = 64;
  // How long a connection may idle while the connections are under pressure.
  std::chrono::milliseconds IdleTimeoutUnderPressure = std::chrono::seconds(10);

  // Memory for request bodies in flight, in bytes.
  size_t BodyBudget = size_t{256} << 20;
  size_t BodyBudgetPerClient = size_t{64} << 20;
  // The most one request is charged.
  size_t BodyChargeCap = size_t{16} << 20;
  // Bodies must average this many bytes per second of waiting once
  // BodyRateGrace has passed; 0 switches the floor off.
  size_t BodyMinRate = 16 << 10;
  std::chrono::milliseconds BodyRateGrace = std::chrono::seconds(5);
  // How long an unread body is read and dropped after the handler returned.
  std::chrono::milliseconds BodyDrainGrace = std::chrono::seconds(1);

  // Adds headers to the answers the server makes itself (refusals and bad
  // requests), such as the security headers every answer carries.
  std::function<void(Headers&)> OwnAnswerHeaders{};
};

// What the listener holds now, for diagnostics and tests.
struct ServerStats {
  size_t Conns = 0;
  size_t IdleConns = 0;  // waiting for a request
  size_t BodyBytes = 0;  // charged to the body budget
  size_t ParkedSends = 0;   // file answers waiting in the event loops for the peer
  size_t BlockedSends = 0;  // requests whose thread waits for the peer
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
  ServerStats Stats() const;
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
