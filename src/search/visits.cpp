// Download classification; the counters arrive with the statistics.
#include "search/visits.h"

#include "apierr/not_built.h"
#include "util/strings.h"

namespace kr::search {

namespace {
// Made once: Track runs on every page hit.
const Error& notBuilt() {
  // Built by the first caller; the language runs this initialisation once even when several
  // threads arrive together, and later calls return the same object.
  static const Error e = NotBuilt("visitor statistics");
  return e;
}
}  // namespace

Result<void> Track(const Visit&, int64_t, bool) { return Fail(notBuilt()); }
Result<void> TrackDownload(const Visit&, std::string_view) { return Fail(notBuilt()); }
Result<void> TrackSearch(const Visit&, int64_t, bool, std::string_view) { return Fail(notBuilt()); }

namespace {

constexpr std::string_view kNeverDownloads[] = {
    ".jpg", ".jpeg", ".png", ".gif", ".webp", ".avif", ".svg", ".ico", ".bmp",  ".woff",
    ".woff2", ".ttf", ".otf", ".eot", ".css",  ".js",   ".mjs", ".map", ".json",
};

constexpr std::string_view kEmbeddingDests[] = {
    "image", "font",   "style",  "script",       "audio", "video",  "track",
    "manifest", "worker", "sharedworker", "serviceworker", "embed", "object", "iframe",
};

}  // namespace

bool IsDownload(std::string_view key, std::string_view secFetchDest, std::string_view range) {
  // The lowered copy must stay alive to the end of the extension check, because name is a view
  // into it.
  std::string k = LowerASCII(key);
  auto slash = k.rfind('/');
  std::string_view name = slash == std::string::npos ? std::string_view(k) : std::string_view(k).substr(slash + 1);
  // Cutting at the last slash first keeps a dot in a folder name out of the test.
  // "a.b/Site.min.JS" leaves "site.min.js", whose last dot gives ".js", so it is no download; a
  // name without a dot skips the list.
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) {
    for (std::string_view ext : kNeverDownloads) {
      if (name.substr(dot) == ext) return false;
    }
  }
  const std::string dest = LowerASCII(secFetchDest);
  for (std::string_view d : kEmbeddingDests) {
    if (dest == d) return false;
  }
  // No range, "bytes=0-" and "bytes=0-499" pass; "bytes=500-" and "bytes=-500" do not, so later
  // pieces of one file add no further downloads.
  if (!range.empty() && !StartsWithFoldASCII(range, "bytes=0-")) return false;
  return true;
}

}  // namespace kr::search
