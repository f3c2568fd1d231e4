// wfFetch: the HTTP of every run. A path of this server is served by the
// server's own handler in memory, one nesting level deeper; every other URL
// leaves through the guarded client, whose redirects are followed here so
// that each hop is judged: never from https to http, and the caller's
// credentials stay behind when a redirect leaves the origin.
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "api/events.h"
#include "flowhost/internal/redirects.h"
#include "flowhost/workflows_api.h"
#include "http/client.h"
#include "http/token.h"
#include "http/recorder.h"
#include "util/format.h"
#include "util/strings.h"
#include "util/url.h"

namespace kr::flowhost {

namespace {

constexpr size_t kMaxAnswerBytes = size_t(10) << 20;
constexpr int kMaxNesting = 3;
constexpr int kMaxRedirects = 10;
// Not a domain any website can have, so in-process requests never reach a
// site's pages by its host.
constexpr const char* kInternalHost = "workflow.invalid";

Error tooLarge() { return Error::Plain(Format("response larger than {} MB", kMaxAnswerBytes >> 20)); }
Error badURL() { return Error::Plain("only http(s) URLs or paths starting with / are allowed"); }

// A recorder that stops taking bytes one past the limit.
class CappedRecorder : public http::Recorder {
 public:
  bool Write(std::string_view data) override {
    if (Body().size() + data.size() > kMaxAnswerBytes) {
      over_ = true;
      return false;
    }
    return Recorder::Write(data);
  }
  bool Over() const { return over_; }

 private:
  bool over_ = false;
};

bool headerSafe(std::string_view name, std::string_view value) {
  return http::IsToken(name) && value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// What a redirect that leaves the origin keeps of the caller's headers: the
// ones that carry no credentials.
bool keptAcrossOrigins(std::string_view name) {
  for (std::string_view keep : {"User-Agent", "Accept", "Accept-Language", "Content-Type", "X-KR-Webhook-Hop"}) {
    if (EqualFoldASCII(name, keep)) return true;
  }
  return false;
}

std::map<std::string, std::vector<std::string>> headerMap(const http::Headers& h) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [k, v] : h.Entries()) out[k].push_back(v);
  return out;
}

struct Origin {
  std::string Scheme, Host, Port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> originOf(const boost::urls::url_view& u) {
  std::string scheme = LowerASCII(u.scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string port = u.has_port() ? std::string(u.port()) : (scheme == "https" ? "443" : "80");
  return Origin{scheme, LowerASCII(u.encoded_host()), port};
}

}  // namespace

Result<RedirectHop> redirectHop(std::string_view current, std::string_view location) {
  auto base = boost::urls::parse_absolute_uri(current);
  auto ref = boost::urls::parse_uri_reference(location);
  boost::urls::url next;
  if (!base || !ref || !boost::urls::resolve(*base, *ref, next)) {
    return Fail(Error::Plain("redirect to an invalid location"));
  }
  auto from = originOf(*base);
  auto to = originOf(next);
  if (!to || next.encoded_host().empty()) return Fail(Error::Plain("redirect to a URL that is not http(s)"));
  if (from && from->Scheme == "https" && to->Scheme == "http") {
    return Fail(Error::Plain("redirect from https to http refused"));
  }
  next.remove_fragment();
  return RedirectHop{std::string(next.buffer()), !from || !(*from == *to)};
}

Result<workflows::FetchResponse> WorkflowsAPI::wfFetch(const Context& ctx, std::string_view method,
                                                       std::string_view url,
                                                       const std::map<std::string, std::string>& headers,
                                                       std::string_view body) {
  if (url.starts_with("/") && !url.starts_with("//")) return serveLocal(ctx, method, url, headers, body);
  return fetchRemote(ctx, method, url, headers, body);
}

Result<workflows::FetchResponse> WorkflowsAPI::serveLocal(const Context& ctx, std::string_view method,
                                                          std::string_view target,
                                                          const std::map<std::string, std::string>& headers,
                                                          std::string_view body) {
  // The depth comes only from the context: nothing a request carries can
  // set it.
  const int depth = api::InternalDepth(ctx);
  if (depth >= kMaxNesting) return Fail(Error::Plain("nested too deeply (does the workflow call itself?)"));
  std::string m = method.empty() ? std::string("GET") : std::string(method);
  if (!http::IsToken(m)) return Fail(Error::Plain("invalid method " + Quote(m)));
  auto req = http::Request::Make(m, target, std::string(body));
  if (!req) return Fail(Error::WithCause("invalid request target " + Quote(target), req.error()));
  req->SetContentLength(static_cast<int64_t>(body.size()));
  req->SetHost(kInternalHost);
  req->SetRemoteAddr("127.0.0.1:0");
  for (const auto& [k, v] : headers) {
    if (!headerSafe(k, v)) return Fail(Error::Plain("invalid header " + Quote(k)));
    // A flow calls its own server as the workflow caller, never as a
    // session or a token someone pasted into a node.
    if (EqualFoldASCII(k, "Cookie") || EqualFoldASCII(k, "Authorization")) continue;
    req->Header().Set(k, v);
  }
  req->SetContext(api::WithInternalDepth(ctx, depth + 1));
  CappedRecorder rec;
  c_.ServeHTTP(rec, *req);
  if (rec.Over()) return Fail(tooLarge());
  workflows::FetchResponse out;
  out.Status = rec.Status();
  out.Headers = headerMap(rec.SentHeader());
  out.Body = rec.Body();
  return out;
}

Result<workflows::FetchResponse> WorkflowsAPI::fetchRemote(const Context& ctx, std::string_view method,
                                                           std::string_view url,
                                                           const std::map<std::string, std::string>& headers,
                                                           std::string_view body) {
  // What browsers and curl accept (a "|" in the query, a raw "ö" in the
  // path) goes out percent-encoded; a refusal says what is wrong.
  auto encoded = EncodeHTTPURL(url);
  if (!encoded) {
    if (encoded.error().Is(ErrURLScheme)) return Fail(badURL());
    return Fail(Error::Plain("invalid URL: " + encoded.error().Message()));
  }

  http::ClientRequest req;
  req.Method = method.empty() ? std::string("GET") : std::string(method);
  if (!http::IsToken(req.Method)) return Fail(Error::Plain("invalid method " + Quote(req.Method)));
  req.Body = std::string(body);
  req.Headers.Set("User-Agent", "KorvaneCMS-Workflow/1.0");
  if (int hop = api::WebhookHop(ctx); hop > 0) req.Headers.Set("X-KR-Webhook-Hop", std::to_string(hop));
  for (const auto& [k, v] : headers) {
    if (!headerSafe(k, v)) return Fail(Error::Plain("invalid header " + Quote(k)));
    req.Headers.Set(k, v);
  }

  req.URL = std::move(*encoded);
  for (int hops = 0;; ++hops) {
    auto res = client_->Do(ctx, req);
    if (!res) {
      if (res.error().Is(http::ErrResponseTooLarge)) return Fail(tooLarge());
      return Fail(res.error());
    }
    const int s = res->Status;
    std::string_view location = res->Headers.Get("Location");
    if ((s != 301 && s != 302 && s != 303 && s != 307 && s != 308) || location.empty()) {
      workflows::FetchResponse out;
      out.Status = s;
      out.Headers = headerMap(res->Headers);
      out.Body = std::move(res->Body);
      return out;
    }
    if (hops >= kMaxRedirects) return Fail(Error::Plain(Format("stopped after {} redirects", kMaxRedirects)));
    auto hop = redirectHop(req.URL, location);
    if (!hop) return Fail(hop.error());
    if (hop->NewOrigin) {
      http::Headers kept;
      for (const auto& [k, v] : req.Headers.Entries()) {
        if (keptAcrossOrigins(k)) kept.Add(k, v);
      }
      req.Headers = std::move(kept);
    }
    if (s == 303 || ((s == 301 || s == 302) && req.Method == "POST")) {
      req.Method = "GET";
      req.Body.clear();
      req.Headers.Del("Content-Type");
    }
    req.URL = std::move(hop->URL);
  }
}

}  // namespace kr::flowhost
