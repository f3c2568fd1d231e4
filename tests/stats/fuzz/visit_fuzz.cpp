// Fuzz target: what a visitor's request gives the statistics: the target
// (path and utm_source), the Referer and Host headers, a media request's
// Sec-Fetch-Dest and Range, one per line. Any bytes give a bounded
// referrer bucket and a stored path within its byte limit, never split
// inside a character the input held whole.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/http.h"
#include "stats/visits.h"
#include "store/records_content.h"
#include "support/fuzz_lines.h"
#include "util/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  using kr::fuzz::nextLine;
  const std::string_view target = nextLine(in), referer = nextLine(in), host = nextLine(in);
  const std::string_view dest = nextLine(in), range = nextLine(in);

  const std::string path = kr::stats::statPath(target);
  if (path.size() > kr::stats::kMaxStatPath) std::abort();
  if (kr::ValidUTF8(target) && !kr::ValidUTF8(path)) std::abort();
  (void)kr::stats::IsDownload(target, dest, range);

  auto req = kr::http::Request::Make("GET", target);
  if (!req) return 0;
  req->Header().Set("Referer", referer);
  req->Header().Set("Host", host);
  kr::store::Page site;
  site.Domains = "example.org\nwww.example.net";
  const std::string bucket = kr::stats::referrerOf(*req, site);
  // A cut utm_source (60 bytes and " …"), lower-cased; or a host no longer
  // than the header that named it.
  if (bucket.empty() || bucket.size() > std::max<size_t>(3 * 60 + 4, referer.size())) std::abort();
  return 0;
}
