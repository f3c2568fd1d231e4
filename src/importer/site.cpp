// Start addresses, site identity, page keys and robots.txt.
#include "importer/internal/site.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "importer/errors.h"
#include "util/strings.h"
#include "util/url.h"

namespace kr::importer {

namespace {

// Turns addresses into a uniform form and answers what belongs to a site. parseURL and resolveURL
// both end in fromBoost, so their results have the same shape; newSite and Site::same then decide
// which hosts count as one site, and pageKey reduces an address to the path under which a page is
// listed. parseRobots collects the rules that apply to this system, and allowed tests such a key
// against them. Malformed addresses give an empty optional or an error.
template <class S>
std::string str(const S& s) {
  return std::string(s.data(), s.size());
}


// Lowers the scheme in the given URL itself, so that Text, read from the same buffer, agrees with
// Scheme. Host, path and query stay percent-encoded.
URL fromBoost(boost::urls::url& u) {
  u.set_scheme(LowerASCII(str(u.scheme())));
  URL out;
  out.Scheme = str(u.scheme());
  out.Host = str(u.encoded_host());
  out.Port = str(u.port());
  out.Path = str(u.encoded_path());
  out.Query = str(u.encoded_query());
  out.Text = str(u.buffer());
  return out;
}

// The empty entry stands for a last segment without a dot.
const std::string_view kPageExtensions[] = {"", ".html", ".htm", ".php", ".asp", ".aspx", ".jsp", ".shtml"};

}  // namespace

std::optional<URL> parseURL(std::string_view text) {
  const std::string enc = EncodeLoose(text);
  auto p = boost::urls::parse_uri(enc);
  if (!p) return std::nullopt;
  boost::urls::url u(*p);
  // The parser is lenient where an address is not: "host:alert(1)" must
  // not become a host with a path.
  const std::string port = str(u.port()), path = str(u.encoded_path());
  if (port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  if (u.has_authority() && !path.empty() && path[0] != '/') return std::nullopt;
  // The loose encoding above makes "not a url" a host "not%20a%20url"; a
  // host name holds no blank, control or delimiter character.
  constexpr std::string_view kNotInHost = "\"<>\\^`{|}";
  for (char c : u.host())
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || kNotInHost.find(c) != std::string_view::npos)
      return std::nullopt;
  return fromBoost(u);
}

// The base must be an absolute address. The fragment is dropped, so links to different places in
// one document resolve to the same address.
std::optional<URL> resolveURL(std::string_view base, std::string_view ref) {
  auto b = boost::urls::parse_uri(base);
  const std::string enc = EncodeLoose(TrimSpace(ref));
  auto r = boost::urls::parse_uri_reference(enc);
  if (!b || !r) return std::nullopt;
  boost::urls::url out;
  if (!boost::urls::resolve(*b, *r, out)) return std::nullopt;
  out.remove_fragment();
  if (str(out.port()).find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return fromBoost(out);
}

Error invalidURL() { return Error::Of(kInvalidURL); }

Result<URL> normalizeStart(std::string_view text) {
  std::string t(TrimSpace(text));
  // Input without a scheme is taken as https; schemes other than http and https are refused below.
  if (t.find("://") == std::string::npos) t = "https://" + t;
  auto u = parseURL(t);
  if (!u || (u->Scheme != "http" && u->Scheme != "https") || u->Host.empty()) return Fail(invalidURL());
  return *u;
}

std::string stripWWW(std::string_view host) {
  std::string h = LowerASCII(host);
  if (h.starts_with("www.")) h.erase(0, 4);
  return h;
}

Site newSite(const URL& u) {
  Site s;
  s.base = u.Scheme + "://" + u.Host + (u.Port.empty() ? "" : ":" + u.Port);
  s.host = stripWWW(u.Host);
  return s;
}

// Scheme and port are not compared, so the http and https forms of a host are one site.
bool Site::same(const URL& u) const {
  return (u.Scheme == "http" || u.Scheme == "https") && stripWWW(u.Host) == host;
}

// Judges by the last segment's extension, ignoring case: "/about" and "/a/b.PHP" are pages,
// "/a/b.pdf" is not.
bool isPagePath(std::string_view path) {
  if (path.empty() || path.ends_with('/')) return true;
  std::string_view last = path.substr(path.rfind('/') + 1);
  const size_t dot = last.rfind('.');
  const std::string ext = dot == std::string_view::npos ? "" : LowerASCII(last.substr(dot));
  for (std::string_view e : kPageExtensions)
    if (ext == e) return true;
  return false;
}

// Drops empty and "." segments and resolves "..", which cannot climb above the root. "/a//b/../c/"
// becomes "/a/c", so a trailing slash makes no difference to the key.
std::string cleanPath(std::string_view p) {
  std::vector<std::string_view> segs;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view s = p.substr(i, j - i);
    i = j + 1;
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      if (!segs.empty()) segs.pop_back();
      continue;
    }
    segs.push_back(s);
  }
  std::string out;
  for (std::string_view s : segs) {
    out += '/';
    out += s;
  }
  return out.empty() ? "/" : out;
}

// The query is left out, so addresses that differ only in it share one key.
std::string pageKey(const URL& u) { return cleanPath(u.Path.empty() ? "/" : u.Path); }

Robots parseRobots(std::string_view text) {
  constexpr size_t kMaxLine = 64 << 10;
  Robots r;
  bool lastAgent = false;  // the previous field line was a user-agent line
  bool applies = false;    // the current group applies to this system
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view line = text.substr(i, j - i);
    i = j + 1;
    // An overlong line ends the reading; the rules found before it still count.
    if (line.size() > kMaxLine) break;
    line = line.substr(0, line.find('#'));
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string field = LowerASCII(TrimSpace(line.substr(0, colon)));
    std::string_view value = TrimSpace(line.substr(colon + 1));
    if (field == "user-agent") {
      const std::string agent = LowerASCII(value);
      const bool names = agent == "*" || agent.find("korvanecms") != std::string::npos;
      // User-agent lines in a row share one group, so one match among them is enough. After a rule
      // line, a new user-agent line starts afresh.
      applies = lastAgent ? (applies || names) : names;
      lastAgent = true;
    } else if (field == "sitemap") {
      r.sitemaps.emplace_back(value);
    } else if (field == "allow" || field == "disallow") {
      // An empty "Disallow:" forbids nothing and must not become an empty prefix, which would
      // match every path.
      if (applies && !value.empty()) {
        std::string prefix(value);
        // Rules match as prefixes anyway, so "/a*" means the same as "/a".
        if (prefix.ends_with('*')) prefix.pop_back();
        r.rules.push_back({field == "allow", std::move(prefix)});
      }
      lastAgent = false;
    }
  }
  return r;
}

// The longest matching rule decides: with "/a" disallowed and "/a/b" allowed, "/a/b/c" is allowed
// and "/a/x" is not. Between equal lengths the earlier rule wins, and without a match the key is
// allowed.
bool Robots::allowed(std::string_view key) const {
  const RobotsRule* decide = nullptr;
  // Below zero so that an empty prefix, left over from a rule of just "*", can still win.
  long best = -1;
  for (const RobotsRule& rule : rules) {
    std::string_view p = rule.prefix;
    bool match;
    // A closing "$" asks for the exact key and does not count towards the rule's length.
    if (p.ends_with('$')) {
      p.remove_suffix(1);
      match = key == p;
    } else {
      match = key.starts_with(p);
    }
    if (match && static_cast<long>(p.size()) > best) {
      best = static_cast<long>(p.size());
      decide = &rule;
    }
  }
  return decide == nullptr || decide->allow;
}

bool allowed(const std::optional<Robots>& r, std::string_view key) { return !r || r->allowed(key); }

}  // namespace kr::importer
