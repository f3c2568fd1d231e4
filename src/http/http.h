// The HTTP vocabulary every handler of the system is written against:
// Headers, Request, ResponseWriter and Handler. No socket library shows
// through here; the listener (server.h), the router (router.h), the in-process
// recorder (recorder.h) and the outbound client (client.h) all speak these types.
//
// Thread-safety: a Request and a ResponseWriter belong to the one task that
// serves the request; nothing here may be shared between threads while in use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apierr/error.h"
#include "util/context.h"

namespace kr::http {

// Case-insensitive header names, values kept in the order received.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // The first value of `name`, or the empty text.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every value of `name` with `value`.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Clear() { e_.clear(); }

  const std::vector<Entry>& Entries() const { return e_; }
  bool Empty() const { return e_.empty(); }

 private:
  std::vector<Entry> e_;
};

// The streaming body of a request. Read returns 0 at the end of the body.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// A body that hands out `s`.
std::unique_ptr<BodyReader> BodyOf(std::string s);

// Reading more than a limit set by Request::LimitBody fails with this error.
extern const Error ErrBodyTooLarge;  // "http: request body too large"

// Marks the context of an in-process request that acts for an outside
// caller (the MCP tools): its remote address 127.0.0.1:0 is no direct local
// caller and no trusted proxy.
kr::Context WithInProcess(const kr::Context& ctx);
bool InProcess(const kr::Context& ctx);

// One incoming request. Made by the server for each request on a connection,
// or by Request::Make for an in-process call.
class Request {
 public:
  Request();
  ~Request();
  Request(Request&&) noexcept;
  Request& operator=(Request&&) noexcept;

  // An in-process request: `target` is an origin-form target ("/a/b?q=1"),
  // the body is `body`, the remote address "127.0.0.1:0" unless set later.
  // An unparsable target fails.
  static Result<Request> Make(std::string_view method, std::string_view target,
                              std::string body = {});

  const std::string& Method() const { return method_; }
  // The request-target exactly as it was sent.
  const std::string& Target() const { return target_; }
  // The decoded path ("/a b"), and its escaped form as sent ("/a%20b").
  const std::string& Path() const { return path_; }
  const std::string& RawPath() const { return rawPath_; }
  // The query without its "?".
  const std::string& RawQuery() const { return rawQuery_; }
  // The first value of the query parameter `name` (form-decoded), or "".
  std::string Query(std::string_view name) const;
  std::vector<std::pair<std::string, std::string>> QueryValues() const;
  // The Host header (or the host of an absolute-form target).
  const std::string& Host() const { return host_; }
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  int Version() const { return version_; }

  Headers& Header() { return headers_; }
  const Headers& Header() const { return headers_; }
  // The value of the first cookie named `name`, or nothing.
  std::optional<std::string> Cookie(std::string_view name) const;

  // The declared body length, -1 when unknown (chunked).
  int64_t ContentLength() const { return contentLength_; }
  BodyReader& Body();
  // Replaces the body reader.
  void SetBody(std::unique_ptr<BodyReader> body);
  // From now on, reading more than `limit` body bytes fails with ErrBodyTooLarge.
  void LimitBody(int64_t limit);
  // Reads the rest of the body; more than `limit` bytes fails with
  // ErrBodyTooLarge. A declared length is allocated once, without regrowth.
  Result<std::string> ReadAll(int64_t limit);

  // "ip:port" of the peer ("[v6]:port" for IPv6).
  const std::string& RemoteAddr() const { return remoteAddr_; }
  // "ip:port" of the listener the request arrived on; empty in process.
  const std::string& LocalAddr() const { return localAddr_; }
  const kr::Context& Ctx() const { return ctx_; }
  void SetContext(kr::Context ctx) { ctx_ = std::move(ctx); }

  // Values of the route's wildcards, set by the router (percent-decoded).
  std::string_view PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string value);

  // Setters used by the server, the router and prefix stripping.
  void SetMethod(std::string m) { method_ = std::move(m); }
  void SetPath(std::string decoded, std::string raw) {
    path_ = std::move(decoded);
    rawPath_ = std::move(raw);
  }
  void SetRemoteAddr(std::string a) { remoteAddr_ = std::move(a); }
  void SetLocalAddr(std::string a) { localAddr_ = std::move(a); }
  void SetHost(std::string h) { host_ = std::move(h); }
  void SetVersion(int v) { version_ = v; }
  void SetContentLength(int64_t n) { contentLength_ = n; }
  // Parses and stores an origin-form or absolute-form target.
  Result<void> SetTarget(std::string_view target);

 private:
  std::string method_ = "GET", target_ = "/", path_ = "/", rawPath_ = "/", rawQuery_;
  std::string host_, remoteAddr_ = "127.0.0.1:0", localAddr_;
  int version_ = 11;
  int64_t contentLength_ = 0;
  Headers headers_;
  std::unique_ptr<BodyReader> body_;
  std::vector<std::pair<std::string, std::string>> pathValues_;
  kr::Context ctx_ = kr::Context::Background();
};

// Where a handler writes its answer. Headers set before the first Write or
// WriteHeader are sent; later changes have no effect. Without a
// Content-Length a long or flushed answer is streamed (chunked on HTTP/1.1).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // The first call fixes the status; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes (WriteHeader(200) first when no status was written).
  // False when the peer is gone or more than a declared Content-Length was
  // written.
  virtual bool Write(std::string_view data) = 0;
  // Writes `n` body bytes of the open regular file `fd` from `offset`, as
  // Write would (the writer of a connection hands them to the kernel without
  // copying them through the program). The caller keeps the descriptor open
  // until it returns; that writer may send the bytes the peer does not take
  // at once after the handler returned, from a copy of the descriptor. False
  // as for Write, and when the file ends early or cannot be read: the body is
  // then short of what was declared.
  virtual bool WriteFile(int fd, int64_t offset, int64_t n);
  // Sends what is buffered now.
  virtual void Flush() = 0;
  // Ends the answer as failed: the connection closes without completing the
  // body (no final chunk), so that the client sees a broken transfer, never
  // a short body that looks whole. Later writes fail.
  virtual void Abort() {}
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The canonical form of a header name: the first letter and every letter
// after "-" upper case, the rest lower case ("content-type" ->
// "Content-Type"); a name that is not a token stays as given.
std::string CanonicalHeaderKey(std::string_view name);

// The reason phrase of a status ("Not Found"), or the empty text.
std::string_view StatusText(int status);

// A plain-text error answer ("text/plain; charset=utf-8", nosniff).
void TextError(ResponseWriter& w, std::string_view text, int status);
// The Location value for `url`: an absolute URL with its scheme is kept; any
// other is a path of this site, resolved against the request path and
// cleaned, so that it never begins with "//" or a slash and a backslash. Bytes not allowed in a
// URL are percent-encoded in both.
std::string SafeLocation(const Request& r, std::string_view url);
// Redirects to SafeLocation(r, url).
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status);

// The lexically clean form of a slash path: no empty, "." or ".." segments,
// a leading slash, and a trailing slash kept where the input had one.
std::string CleanPath(std::string_view p);
// Parses "a=1&b=2"; malformed pairs are skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view q);

}  // namespace kr::http
