/*
 * Performs an HTTP request and follows its redirects one by one, so that each target is checked
 * before anything is sent to it. fetch remembers the origin of the first URL, then loops: once
 * does a single exchange, and a redirect answer turns the same request object into the next one.
 * An error, a final answer or a redirect without a Location header goes straight back to the
 * caller.
 */
#include "sso/internal/fetch.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "util/strings.h"
#include "util/url.h"

namespace kr::sso::internal {

namespace {

constexpr int kMaxRedirects = 4;

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request without redirects, its body cut at maxBytes.
Result<http::ClientResponse> once(const http::Client& client, const Context& ctx, http::ClientRequest req,
                                  int64_t maxBytes) {
  http::ClientResponse out;
  bool cut = false;
  req.OnResponse = [&](int status, const http::Headers& h) {
    out.Status = status;
    out.Headers = h;
    return true;
  };
  req.OnBody = [&](std::string_view d) {
    const size_t room = static_cast<size_t>(maxBytes) - out.Body.size();
    if (d.size() > room) {
      out.Body.append(d.substr(0, room));
      cut = true;
      return false;
    }
    out.Body.append(d);
    return true;
  };
  req.MaxResponseBytes = 0;
  out.URL = req.URL;
  auto r = client.Do(ctx, req);
  if (!r) {
    // A body stopped at the limit can surface as an error of Do; the status and headers kept by
    // OnResponse still make it an answer.
    if (cut) return out;
    return Fail(r.error());
  }
  out.Status = r->Status;
  out.Headers = r->Headers;
  return out;
}

}  // namespace

Result<http::ClientResponse> fetch(const http::Client& client, const Context& ctx, http::ClientRequest req,
                                   int64_t maxBytes) {
  auto first = boost::urls::parse_absolute_uri(req.URL);
  if (!first) return Fail(Error::Plain(req.Method + " " + RedactURL(req.URL) + ": invalid URL"));
  const std::string scheme = LowerASCII(first->scheme());
  const std::string host = LowerASCII(first->encoded_host_and_port());
  for (int made = 1;; made++) {
    auto r = once(client, ctx, req, maxBytes);
    if (!r || !isRedirect(r->Status) || !r->Headers.Has("Location")) return r;
    const std::string what = req.Method + " " + RedactURL(req.URL);
    // made counts requests: the fifth may still bring the answer, but a redirect from it (5 > 4)
    // fails.
    if (made > kMaxRedirects) return Fail(Error::Plain(what + ": too many redirects"));
    auto base = boost::urls::parse_absolute_uri(req.URL);
    auto ref = boost::urls::parse_uri_reference(r->Headers.Get("Location"));
    boost::urls::url next;
    if (!base || !ref || !boost::urls::resolve(*base, *ref, next))
      return Fail(Error::Plain(what + ": bad redirect location"));
    // The next round parses req.URL as an absolute URI, which has no fragment; one left in would
    // make a further redirect fail.
    next.remove_fragment();
    if (LowerASCII(next.scheme()) != scheme || LowerASCII(next.encoded_host_and_port()) != host)
      return Fail(Error::Plain(what + ": redirect to another host not allowed"));
    req.URL = std::string(next.buffer());
    // 303 asks for a GET; 301 and 302 change only a POST; 307 and 308 repeat method and body.
    if (r->Status == 303 || ((r->Status == 301 || r->Status == 302) && req.Method == "POST")) {
      req.Method = "GET";
      req.Body.clear();
      req.Headers.Del("Content-Type");
    }
  }
}

}  // namespace kr::sso::internal
