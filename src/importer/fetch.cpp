// Fetching from the website being imported.
#include "importer/internal/fetch.h"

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
  // The status is known before the body: an error answer's body is not read.
  req.OnResponse = [&](int st, const http::Headers&) {
    status = st;
    return st < 400;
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
  f.Body = std::move(res->Body);
  f.URL = res->URL.empty() ? std::string(url) : res->URL;
  f.CType = std::string(res->Headers.Get("Content-Type"));
  f.ETag = std::string(res->Headers.Get("ETag"));
  f.ContentLanguage = std::string(res->Headers.Get("Content-Language"));
  return f;
}

}  // namespace kr::importer
