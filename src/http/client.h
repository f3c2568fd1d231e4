// Client: the outbound HTTP/HTTPS client every subsystem shares (remote data
// sources, the importer, webhooks, sign-on, peer instances).
//
// Proxy settings of the environment are never used. Only http and https are
// spoken, redirects included. A dial hook (`Control`) sees the resolved
// address of every connection attempt, redirect hops included, and may
// refuse it; the address guard (safenet) is installed that way.
//
// Thread-safety: a Client may be used from any number of threads at once;
// idle connections are kept and reused between requests.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/http.h"

namespace kr::http {

struct ClientOptions {
  // The whole exchange (0: none; the request context's deadline also applies).
  std::chrono::milliseconds Timeout{0};
  std::chrono::milliseconds ConnectTimeout = std::chrono::seconds(30);
  // Until the first response header line (0: none).
  std::chrono::milliseconds ResponseHeaderTimeout{0};
  // Long transfers with no overall limit end when they stall: no byte sent
  // or received for IdleTimeout (0: none), except while the whole request
  // has gone out and the answer's headers are awaited, which may take
  // AnswerTimeout (0: IdleTimeout) since the peer may be working on it.
  std::chrono::milliseconds IdleTimeout{0};
  std::chrono::milliseconds AnswerTimeout{0};
  std::chrono::seconds KeepAlive = std::chrono::seconds(30);
  bool FollowRedirects = true;
  int MaxRedirects = 10;
  // Answers longer than this fail with ErrResponseTooLarge (0: no limit);
  // a request may set its own.
  int64_t MaxResponseBytes = 0;
  // Called with every address about to be connected; an error refuses it.
  std::function<Result<void>(const sockaddr* addr)> Control{};
  // Name overrides "host:port:address" (tests point names at fixed addresses).
  std::vector<std::string> Resolve{};
  // A PEM file of extra trusted CAs in place of the system's (tests only).
  std::string CAFile{};
};

struct ClientRequest {
  std::string Method = "GET";
  std::string URL{};
  http::Headers Headers{};  // the type qualified where a member bears its name
  std::string Body{};
  // A streamed request body instead of `Body`; length -1 sends it chunked.
  http::BodyReader* BodyReader = nullptr;
  int64_t BodyLength = -1;
  // -1: the client's limit.
  int64_t MaxResponseBytes = -1;
  // When set, body bytes go here instead of into the response; returning
  // false aborts the transfer.
  std::function<bool(std::string_view)> OnBody{};
  // Called once with the final answer's status and headers before its first
  // body byte; returning false aborts the transfer.
  std::function<bool(int status, const http::Headers& headers)> OnResponse{};
};

struct ClientResponse {
  int Status = 0;
  http::Headers Headers;
  std::string Body;
  std::string URL;  // after redirects
};

extern const Error ErrResponseTooLarge;  // "http: response body too large"
// Every time-out of an exchange (connect, response header, whole exchange,
// the context's deadline while in flight) wraps this value.
extern const Error ErrTimeout;  // "http: timeout"

class Client {
 public:
  explicit Client(ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Carries out one request; any status is a success. Failures name the
  // method and the URL without credentials or query.
  Result<ClientResponse> Do(const kr::Context& ctx, const ClientRequest& req) const;
  // Closes the kept idle connections; later requests open new ones.
  void CloseIdle() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

}  // namespace kr::http
