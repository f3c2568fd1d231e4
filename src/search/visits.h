// Visitor statistics as the public handlers see them: counting page views,
// downloads and site searches, and the pure rule of which media requests are
// downloads. Counting is not built yet: the Track functions answer a "not
// built" error, which callers pass over (a visit never fails a request).
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "apierr/error.h"

namespace kr::search {

// What the statistics read of a public request.
struct Visit {
  std::string_view Method;
  std::string_view Path;
  std::string_view Host;
  std::string_view UserAgent;
  std::string_view Purpose;  // Sec-Purpose or Purpose (prefetches)
  std::string_view Referer;
};

// A page view of the website `siteID`.
Result<void> Track(const Visit& v, int64_t siteID, bool signedIn);
// A download of "/media/" + key for the website of the request host.
Result<void> TrackDownload(const Visit& v, std::string_view key);
// The search term of the first site search a page ran (its JSON result).
Result<void> TrackSearch(const Visit& v, int64_t siteID, bool signedIn, std::string_view resultJSON);

// Whether a media request counts as a download: not for images, fonts,
// styles, scripts, source maps or JSON, not when Sec-Fetch-Dest names an
// embedding destination, not for a range that does not start at byte 0.
bool IsDownload(std::string_view key, std::string_view secFetchDest, std::string_view range);

}  // namespace kr::search
