// One fetch operation for every request to the website being scanned or
// imported: fixed headers, an optional conditional request and a cap on the
// decoded body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "apierr/error.h"
#include "util/context.h"

namespace kr::importer {

class Manager;

inline constexpr int64_t kMiB = 1 << 20;
inline constexpr int64_t kPageCap = 20 * kMiB;
inline constexpr int64_t kRobotsCap = 1 * kMiB;
inline constexpr int64_t kSitemapCap = 10 * kMiB;
inline constexpr int64_t kSourceCap = 10 * kMiB;
inline constexpr int64_t kMediaCap = 64 * kMiB;
// The most of an error answer's body that is read (and dropped) to keep its
// connection for the next request.
inline constexpr int64_t kErrorBodyDrained = 64 * 1024;

inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36 "
    "KorvaneCMS-Importer/1.0";

struct Fetched {
  std::string Body;
  std::string URL;  // after redirects
  std::string CType;
  std::string ETag;
  bool NotModified = false;
  std::string ContentLanguage;  // the response's Content-Language header
};

// {"error": the error's text}, the params of the log lines of failures.
Params errParams(const Error& e);

// GET `url` bound to `ctx`; "HTTP %d" for a status of 400 or more, "too
// large (over %d MB)" past `cap`; transport errors as they are.
Result<Fetched> getIf(const Manager& m, const Context& ctx, std::string_view url, int64_t cap, std::string_view etag);

}  // namespace kr::importer
