// What belongs to the website being imported: start addresses, the site's
// identity, page-like paths, page keys, robots.txt rules, and resolving
// references. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"

namespace kr::importer {

// An absolute http(s) address, parsed: the parts the importer reads.
struct URL {
  std::string Text;    // the whole address as normalised by the parser
  std::string Scheme;  // lower case
  std::string Host;    // the host name as written (no port, IPv6 in brackets)
  std::string Port;    // "" when none
  std::string Path;    // escaped (percent-encoded) path
  std::string Query;   // escaped, without "?"
};

// Parses an absolute address (bytes a URL may not hold, such as spaces and
// non-ASCII, are percent-encoded first); nothing when it does not parse or
// has no scheme.
std::optional<URL> parseURL(std::string_view text);
// `ref` resolved against `base`, fragment removed; nothing when either does
// not parse.
std::optional<URL> resolveURL(std::string_view base, std::string_view ref);

// "import.invalidURL" "invalid URL".
Error invalidURL();
// A typed start address made an address: "https://" in front without a
// scheme; http or https with a host only.
Result<URL> normalizeStart(std::string_view text);

struct Site {
  std::string base;  // scheme "://" host[:port], no trailing "/"
  std::string host;  // lower case, no port, no leading "www."
  bool same(const URL& u) const;
};
std::string stripWWW(std::string_view host);
Site newSite(const URL& u);

// Whether a path looks like a page: empty, ending in "/", or with an
// extension of pageExtensions.
bool isPagePath(std::string_view path);
// The cleaned escaped path of an address, "/" for the root; no query.
std::string pageKey(const URL& u);
// Lexical cleaning of a "/"-path: repeated "/" collapsed, "." and ".."
// resolved, no trailing "/"; "/" for nothing left.
std::string cleanPath(std::string_view p);

struct RobotsRule {
  bool allow = false;
  std::string prefix;
};
struct Robots {
  std::vector<std::string> sitemaps;
  std::vector<RobotsRule> rules;
  // The longest matching prefix decides, the earlier rule on ties.
  bool allowed(std::string_view key) const;
};
// Never fails; a line over 64 KiB ends the reading.
Robots parseRobots(std::string_view text);
// Without rules (no or unreadable robots.txt) everything is allowed.
bool allowed(const std::optional<Robots>& r, std::string_view key);

}  // namespace kr::importer
