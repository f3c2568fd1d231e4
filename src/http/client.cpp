/*
 * Runs HTTP and HTTPS requests on libcurl easy handles, one blocking transfer for each call of Do,
 * on the calling thread. Do takes a handle from a small pool, points curl's callbacks at an Xfer
 * on its own stack and performs the transfer. The callbacks fill the response, feed the request
 * body and enforce the size limit, time-outs and cancellation; one that stops the transfer first
 * leaves a flag or an error in the Xfer, which Do turns into the returned error. The pool is
 * shared between threads under a mutex, which is not held during a transfer.
 */
#include "http/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <mutex>

#include "http/curl_lib.h"
#include "util/url.h"

namespace kr::http {

const Error ErrResponseTooLarge = Error::Plain("http: response body too large");
const Error ErrTimeout = Error::Plain("http: timeout");

namespace {

using Clock = std::chrono::steady_clock;

// What one transfer needs inside curl's callbacks.
struct Xfer {
  const CurlLib* curl = nullptr;
  const ClientOptions* opts = nullptr;
  const ClientRequest* req = nullptr;
  const kr::Context* ctx = nullptr;
  ClientResponse* resp = nullptr;
  CURL* handle = nullptr;
  int64_t limit = 0;
  int64_t received = 0;
  Clock::time_point lastMove;
  // When the request was wholly sent: the response-header time-out counts
  // from there, so that a long upload does not use it up.
  Clock::time_point sent;
  // False at the start only for a streamed body that will really be sent; otherwise `sent` keeps
  // the start of the request and the header time-out counts from there, connecting included.
  bool bodySent = true;
  curl_off_t lastDown = 0, lastUp = 0;
  bool bodyEnded = false;  // the request body was read to its end
  bool sawHeader = false;
  // Curl reports merely that a callback aborted, so the stop flags keep the reason for Do.
  // `announced` differs: it keeps OnResponse from being called twice.
  bool tooLarge = false, sinkStopped = false, headerTimeout = false, idleTimeout = false, cancelled = false, announced = false;
  std::optional<Error> dialErr, readErr;
};

// Curl passes one whole header line per call, the status line and the closing blank line included.
// Returning anything but the number of bytes given aborts the transfer.
size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto* x = static_cast<Xfer*>(p);
  std::string_view line(data, size * n);
  x->sawHeader = true;
  if (line.starts_with("HTTP/")) {
    x->resp->Headers.Clear();  // a new answer (after a redirect or 100 Continue)
    return line.size();
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // The blank line ends a header block, so the headers are complete here. Interim 1xx answers and
  // redirects that curl will follow are not announced: a 302 with Location is skipped when
  // FollowRedirects is on and announced when it is off.
  if (line.empty() && x->req->OnResponse && !x->announced) {
    long status = 0;
    x->curl->Info(x->handle, CURLINFO_RESPONSE_CODE, &status);
    bool followed = x->opts->FollowRedirects && status >= 300 && status < 400 && x->resp->Headers.Has("Location");
    if (status >= 200 && !followed) {
      x->announced = true;
      if (!x->req->OnResponse(static_cast<int>(status), x->resp->Headers)) {
        x->sinkStopped = true;
        return 0;
      }
    }
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return size * n;
  std::string_view v = line.substr(colon + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  x->resp->Headers.Add(line.substr(0, colon), v);
  return size * n;
}

size_t onWrite(char* data, size_t size, size_t n, void* p) {
  auto* x = static_cast<Xfer*>(p);
  size_t len = size * n;
  // Checked before the chunk is kept or handed on, so nobody gets more than the limit: with a
  // limit of 10 and 8 received, a chunk of 3 is refused whole.
  if (x->limit > 0 && x->received + static_cast<int64_t>(len) > x->limit) {
    x->tooLarge = true;
    return 0;
  }
  x->received += static_cast<int64_t>(len);
  if (x->req->OnBody) {
    if (!x->req->OnBody(std::string_view(data, len))) {
      x->sinkStopped = true;
      return 0;
    }
    return len;
  }
  x->resp->Body.append(data, len);
  return len;
}

size_t onRead(char* buf, size_t size, size_t n, void* p) {
  auto* x = static_cast<Xfer*>(p);
  auto r = x->req->BodyReader->Read(buf, size * n);
  if (!r) {
    x->readErr = r.error();
    return CURL_READFUNC_ABORT;
  }
  // Zero is the reader's end of data and also tells curl that the body is complete; requestSent
  // relies on the flag when the length is unknown.
  if (*r == 0) x->bodyEnded = true;
  return *r;
}

// Whether the whole request has gone out, so that only the answer is due.
bool requestSent(const Xfer& x, curl_off_t up) {
  // With an unknown length (-1) only the reader's end tells; with a known one curl's count of sent
  // bytes is enough.
  if (x.req->BodyReader) return x.bodyEnded || (x.req->BodyLength >= 0 && up >= x.req->BodyLength);
  return up >= static_cast<curl_off_t>(x.req->Body.size());
}

// Updates the last seen byte counts and their time as it goes, so it must be called regularly
// during the transfer. Any difference counts as movement, even a counter that starts again lower.
bool stalled(Xfer& x, curl_off_t down, curl_off_t up) {
  const ClientOptions& o = *x.opts;
  if (o.IdleTimeout.count() <= 0) return false;
  const auto now = Clock::now();
  if (down != x.lastDown || up != x.lastUp) {
    x.lastDown = down, x.lastUp = up;
    x.lastMove = now;
    return false;
  }
  auto limit = o.IdleTimeout;
  // With IdleTimeout 30 s and AnswerTimeout 300 s, a silent peer has 300 s once the request is
  // out, and 30 s again after its first header line. AnswerTimeout has no effect alone, since an
  // IdleTimeout of 0 has returned above.
  if (!x.sawHeader && o.AnswerTimeout.count() > 0 && requestSent(x, up)) limit = o.AnswerTimeout;
  return now - x.lastMove > limit;
}

// Curl calls this often while data moves and about once a second otherwise, so the time-outs here
// are no more exact than that. A nonzero return aborts the transfer.
int onProgress(void* p, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* x = static_cast<Xfer*>(p);
  if (x->ctx->Done()) {
    x->cancelled = true;
    return 1;
  }
  if (stalled(*x, down, up)) {
    x->idleTimeout = true;
    return 1;
  }
  if (!x->bodySent && requestSent(*x, up)) {
    x->bodySent = true;
    x->sent = Clock::now();
  }
  if (!x->sawHeader && x->bodySent && x->opts->ResponseHeaderTimeout.count() > 0 &&
      Clock::now() - x->sent > x->opts->ResponseHeaderTimeout) {
    x->headerTimeout = true;
    return 1;
  }
  return 0;
}

std::string addrText(const sockaddr* a) {
  char host[INET6_ADDRSTRLEN] = {};
  if (a->sa_family == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(a);
    inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  auto* v6 = reinterpret_cast<const sockaddr_in6*>(a);
  inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6->sin6_port));
}

// The address is already resolved here, so Control judges what is really dialled and not the name.
// The refusal's error is stored because curl can carry only a code.
curl_socket_t onOpenSocket(void* p, curlsocktype, struct curl_sockaddr* a) {
  auto* x = static_cast<Xfer*>(p);
  if (x->opts->Control) {
    if (auto ok = x->opts->Control(&a->addr); !ok) {
      x->dialErr = ok.error().Wrap("dial tcp " + addrText(&a->addr));
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

}  // namespace

struct Client::Impl {
  ClientOptions opts;
  mutable std::mutex mu;
  // Set by the first transfer, which loads the library: a client is made
  // at start, its first request may come much later or never.
  mutable const CurlLib* curl = nullptr;
  mutable curl_slist* resolve = nullptr;
  // Handles not in use. Each holds its own connection cache, which is what makes keeping them
  // worthwhile.
  mutable std::vector<CURL*> idle;

  ~Impl() {
    if (!curl) return;
    for (CURL* h : idle) curl->easy_cleanup(h);
    curl->slist_free_all(resolve);
  }
  // The library and a handle; the handle is null when none can be made.
  Result<std::pair<const CurlLib*, CURL*>> take() const {
    std::lock_guard lock(mu);
    if (!curl) {
      auto lib = Curl();
      // A failed load leaves curl null, so the next request tries again.
      if (!lib) return Fail(lib.error());
      curl = *lib;
      for (const auto& r : opts.Resolve) resolve = curl->slist_append(resolve, r.c_str());
    }
    if (idle.empty()) return std::pair{curl, curl->easy_init()};
    CURL* h = idle.back();
    idle.pop_back();
    // Clears the options, among them pointers into an earlier call's stack, but keeps the live
    // connections.
    curl->easy_reset(h);
    return std::pair{curl, h};
  }
  void give(CURL* h) const {
    std::lock_guard lock(mu);
    // At most 16 handles wait; a further one is closed along with its connections.
    if (idle.size() < 16) {
      idle.push_back(h);
      return;
    }
    curl->easy_cleanup(h);
  }
};

Client::Client(ClientOptions opts) : d_(std::make_unique<Impl>()) { d_->opts = std::move(opts); }

Client::~Client() = default;

void Client::CloseIdle() const {
  std::lock_guard lock(d_->mu);
  // Before the first request the list is empty, so the null library pointer is not touched.
  // Handles in a running transfer are not in the list and come back through give.
  for (CURL* h : d_->idle) d_->curl->easy_cleanup(h);
  d_->idle.clear();
}

Result<ClientResponse> Client::Do(const kr::Context& ctx, const ClientRequest& req) const {
  const ClientOptions& o = d_->opts;
  std::string what = req.Method + " " + RedactURL(req.URL);
  if (auto e = ctx.Err()) return Fail(e->Wrap(what));

  ClientResponse resp;
  Xfer x;
  x.opts = &o;
  x.req = &req;
  x.ctx = &ctx;
  x.resp = &resp;
  // A request's 0 lifts the client's limit; only a negative value falls back to it.
  x.limit = req.MaxResponseBytes >= 0 ? req.MaxResponseBytes : o.MaxResponseBytes;
  x.lastMove = x.sent = Clock::now();
  x.bodySent = req.BodyReader == nullptr || req.Method == "HEAD";

  auto taken = d_->take();
  if (!taken) return Fail(taken.error().Wrap(what));
  const auto [c, h] = *taken;
  if (!h) return Fail(Error::Plain(what + ": cannot create a transfer"));
  x.curl = c;
  x.handle = h;
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.Headers.Entries()) {
    // In curl's list syntax "Name;" sends a header with an empty value, while "Name:" would remove
    // the header.
    std::string line = k + (v.empty() ? ";" : ": " + v);
    headers = c->slist_append(headers, line.c_str());
  }
  // Removes the Expect header curl may add to an upload, which would hold the body back to wait
  // for a 100 Continue.
  if (!req.Headers.Has("Expect")) headers = c->slist_append(headers, "Expect:");

  c->Set(h, CURLOPT_URL, req.URL.c_str());
  c->Set(h, CURLOPT_PROTOCOLS_STR, "http,https");
  c->Set(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  c->Set(h, CURLOPT_PROXY, "");  // never a proxy from the environment
  c->Set(h, CURLOPT_NOPROXY, "*");
  c->Set(h, CURLOPT_NOSIGNAL, 1L);
  c->Set(h, CURLOPT_HTTPHEADER, headers);
  // The empty string offers every encoding curl can decode, so onWrite sees and counts decoded
  // bytes. A caller who sets the header gets the body undecoded.
  if (!req.Headers.Has("Accept-Encoding")) c->Set(h, CURLOPT_ACCEPT_ENCODING, "");
  if (d_->resolve) c->Set(h, CURLOPT_RESOLVE, d_->resolve);
  if (!o.CAFile.empty()) c->Set(h, CURLOPT_CAINFO, o.CAFile.c_str());
  c->Set(h, CURLOPT_FOLLOWLOCATION, o.FollowRedirects ? 1L : 0L);
  c->Set(h, CURLOPT_MAXREDIRS, static_cast<long>(o.MaxRedirects));
  c->Set(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.ConnectTimeout.count()));
  c->Set(h, CURLOPT_TCP_KEEPALIVE, 1L);
  c->Set(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.KeepAlive.count()));
  c->Set(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.KeepAlive.count()));
  auto timeout = o.Timeout;
  if (auto dl = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Clock::now());
    // Zero would mean no time-out to curl, so a deadline already passed becomes 1 ms. The tighter
    // bound wins: with Timeout 5000 ms and 1200 ms left, 1200 is set.
    if (left.count() < 1) left = std::chrono::milliseconds(1);
    if (timeout.count() == 0 || left < timeout) timeout = left;
  }
  if (timeout.count() > 0) c->Set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));

  c->Set(h, CURLOPT_HEADERFUNCTION, onHeader);
  c->Set(h, CURLOPT_HEADERDATA, &x);
  c->Set(h, CURLOPT_WRITEFUNCTION, onWrite);
  c->Set(h, CURLOPT_WRITEDATA, &x);
  c->Set(h, CURLOPT_NOPROGRESS, 0L);
  c->Set(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  c->Set(h, CURLOPT_XFERINFODATA, &x);
  c->Set(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  c->Set(h, CURLOPT_OPENSOCKETDATA, &x);

  const std::string& m = req.Method;
  if (m == "HEAD") {
    c->Set(h, CURLOPT_NOBODY, 1L);
  } else if (m != "GET" || req.BodyReader || !req.Body.empty()) {
    if (m != "GET" && m != "POST") c->Set(h, CURLOPT_CUSTOMREQUEST, m.c_str());
    if (req.BodyReader && m == "POST") {
      // An upload would turn the POST into a PUT; a POST reads its body
      // through the same callback.
      c->Set(h, CURLOPT_POST, 1L);
      c->Set(h, CURLOPT_READFUNCTION, onRead);
      c->Set(h, CURLOPT_READDATA, &x);
      c->Set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.BodyLength));
    } else if (req.BodyReader) {
      c->Set(h, CURLOPT_UPLOAD, 1L);
      c->Set(h, CURLOPT_READFUNCTION, onRead);
      c->Set(h, CURLOPT_READDATA, &x);
      if (req.BodyLength >= 0) c->Set(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.BodyLength));
    } else {
      c->Set(h, CURLOPT_POST, 1L);
      // Curl keeps this pointer without copying, so req.Body must stay unchanged until
      // easy_perform returns. The explicit size lets the body hold zero bytes.
      c->Set(h, CURLOPT_POSTFIELDS, req.Body.data());
      c->Set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
    }
  }

  CURLcode rc = c->easy_perform(h);
  long status = 0;
  c->Info(h, CURLINFO_RESPONSE_CODE, &status);
  char* eff = nullptr;
  // The text belongs to the handle and must be copied before the handle is given back or cleaned
  // up.
  c->Info(h, CURLINFO_EFFECTIVE_URL, &eff);
  if (eff) resp.URL = eff;
  c->slist_free_all(headers);
  // A connection left in an unknown state is not reused.
  if (rc == CURLE_OK) d_->give(h);
  else c->easy_cleanup(h);

  if (rc != CURLE_OK) {
    // The recorded reasons come before rc, as curl gives the same code for several of them. What
    // remains below is curl's own time-out (connecting, or the whole exchange with the deadline
    // folded in) and its other failures.
    if (x.dialErr) return Fail(x.dialErr->Wrap(what));
    if (x.tooLarge) return Fail(ErrResponseTooLarge.Wrap(what));
    if (x.readErr) return Fail(x.readErr->Wrap(what + ": reading the request body"));
    if (x.cancelled) return Fail(ctx.Err().value_or(ErrCanceled).Wrap(what));
    if (x.headerTimeout) return Fail(Error::WithCause(what + ": timeout awaiting response headers", ErrTimeout));
    if (x.idleTimeout) return Fail(Error::WithCause(what + ": timeout: the transfer stalled", ErrTimeout));
    if (x.sinkStopped) return Fail(Error::Plain(what + ": body consumer stopped"));
    if (rc == CURLE_OPERATION_TIMEDOUT) return Fail(Error::WithCause(what + ": timeout exceeded", ErrTimeout));
    return Fail(Error::Plain(what + ": " + c->easy_strerror(rc)));
  }
  resp.Status = static_cast<int>(status);
  return resp;
}

}  // namespace kr::http
