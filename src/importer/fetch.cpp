// Fetching from the website being imported.
#include "importer/internal/fetch.h"

#include <algorithm>
#include <charconv>

#include "http/client.h"
#include "importer/importer.h"
#include "util/format.h"

namespace kr::importer {

Params errParams(const Error& e) { return {{"error", ParamText(e.Message())}}; }

Result<Fetched> getIf(const Manager& m, const Context& ctx, std::string_view url, int64_t cap, std::string_view etag) {
  http::ClientRequest req;
  req.URL = std::string(url);
  req.Headers.Set("User-Agent", kUserAgent);
  req.Headers.Set("Accept-Language", "de-DE,de;q=0.9,en;q=0.8");
  if (!etag.empty()) req.Headers.Set("If-None-Match", etag);
  req.MaxResponseBytes = cap;
  int status = 0;
  std::string body;
  // An error answer's body is read and dropped, not cut off: a transfer cut
  // off closes its connection, and every missing file of a site then cost a
  // new one. A longer error body is cut off still (reading it would cost
  // more than a connection).
  int64_t dropped = 0;
  req.OnResponse = [&](int st, const http::Headers& h) {
    status = st;
    // The announced length of a body that follows, within the cap, is
    // taken at once, not grown into copy by copy (a 304 may announce the
    // length of a body it does not send).
    const std::string_view len = h.Get("Content-Length");
    const bool follows = st >= 200 && st < 300 && st != 204;
    if (int64_t n = 0; follows && std::from_chars(len.data(), len.data() + len.size(), n).ec == std::errc() && n > 0)
      body.reserve(static_cast<size_t>(std::min(n, cap)));
    return true;
  };
  req.OnBody = [&](std::string_view part) {
    if (status < 400) {
      body.append(part);
      return true;
    }
    dropped += static_cast<int64_t>(part.size());
    return dropped <= kErrorBodyDrained;
  };
  auto res = m.client().Do(ctx, req);
  if (status >= 400) return Fail(Error::Plain(Format("HTTP {}", status)));
  if (!res) {
    if (res.error().Is(http::ErrResponseTooLarge)) return Fail(Error::Plain(Format("too large (over {} MB)", cap / kMiB)));
    return Fail(res.error());
  }
  if (res->Status == 304 && !etag.empty()) return Fetched{"", res->URL, "", std::string(etag), true};
  if (res->Status >= 400) return Fail(Error::Plain(Format("HTTP {}", res->Status)));
  Fetched f;
  f.Body = std::move(body);
  f.URL = res->URL.empty() ? std::string(url) : res->URL;
  f.CType = std::string(res->Headers.Get("Content-Type"));
  f.ETag = std::string(res->Headers.Get("ETag"));
  f.ContentLanguage = std::string(res->Headers.Get("Content-Language"));
  return f;
}

}  // namespace kr::importer
