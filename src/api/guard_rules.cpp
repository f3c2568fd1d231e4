// The guard's level, content-change and on-behalf-of rules.
#include "api/guard_rules.h"

#include "access/errors.h"
#include "http/http.h"
#include "util/utf8.h"
#include "util/url.h"

namespace kr::api {

namespace {

constexpr std::string_view kQuietFragments[] = {
    "/preview",     "/template-data",  "/markdown",        "/sources/test", "/import/scan",
    "/auth/login",  "/auth/logout",    "/auth/password",   "/auth/setup",   "/tokens",
    "/users",       "/bundle/push",    "/bundle/pull",     "/pens",         "/connections",
    "/remote",      "/system",         "/security",        "/geo",          "/preview-links",
    "/korvanedb",   "/korvaneforms/test", "/sitemap-preview", "/flow-nodes/test", "/signed-url",
    "/files/usage", "/v1/storage",     "/v1/webhooks",     "/v1/search/",   "/auth/sso",
    "/v1/sso",
};

bool isSpaceOrControl(char32_t c) {
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return true;
  switch (c) {
    case U' ': case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

bool changesContent(std::string_view method, std::string_view path, std::string_view dryRun) {
  if (method == "GET" || method == "HEAD") return false;
  if (!path.starts_with("/api/")) return false;
  if (dryRun == "1") return false;
  for (std::string_view frag : kQuietFragments) {
    // A fragment counts only up to the end of the path or a slash: "/users" matches "/api/users"
    // and "/api/users/7", but not "/api/users-export", which is reported as a content change. It
    // may also stand deep in the path, as in "/api/pages/7/preview", so a new content route must
    // not contain one by accident.
    if (path.ends_with(frag)) return false;
    std::string withSlash = std::string(frag) + "/";
    if (path.find(withSlash) != std::string_view::npos) return false;
  }
  return true;
}

std::string onBehalfFromHeader(std::string_view raw) {
  if (raw.find('%') != std::string_view::npos) {
    if (auto dec = PathUnescape(raw); dec && ValidUTF8(*dec)) return *dec;
  }
  return std::string(raw);
}

std::string normOnBehalf(std::string_view s) {
  std::string out;
  bool pendingBlank = false;
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    char32_t c = NextCodePoint(s, i);
    if (isSpaceOrControl(c)) {
      // A blank is only remembered here and written before the next visible character. Leading
      // ones are dropped because out is still empty, trailing ones because nothing follows: " a \t
      // b " becomes "a b".
      pendingBlank = !out.empty();
      continue;
    }
    if (pendingBlank) out += ' ';
    pendingBlank = false;
    out.append(s.substr(start, i - start));
  }
  return out;
}

const Error* levelRefusal(Access level, const Principal* caller) {
  switch (level) {
    case Access::Public:
      return nullptr;
    case Access::Read:
      return caller ? nullptr : &access::ErrAuthRequired;
    case Access::Write:
      if (!caller) return &access::ErrAuthRequired;
      return caller->canWrite() ? nullptr : &access::ErrTokenReadOnly;
    case Access::Session:
      // A caller without User gets the same refusal as an anonymous one, even if it could write.
      return caller && caller->User ? nullptr : &access::ErrSessionRequired;
  }
  return nullptr;
}

bool onBehalfTooLong(std::string_view s) {
  std::string norm = normOnBehalf(s);
  int count = 0;
  // NextCodePoint moves i forward, so count rises once per code point, not per byte: 100 two-byte
  // letters pass although they take 200 bytes, and 101 are too long.
  for (size_t i = 0; i < norm.size(); ++count) NextCodePoint(norm, i);
  return count > kOnBehalfMax;
}

}  // namespace kr::api
