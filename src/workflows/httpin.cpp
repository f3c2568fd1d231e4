/*
 * Normalizes the path and method of HTTP input nodes, tells whether two of them collide, and
 * matches request paths against patterns. HookPath and HookMethod give the normal form that
 * HookOverlap compares. MatchHook trims slashes from the request path only, so its pattern should
 * come in without outer slashes, as HookPath returns it.
 */
#include "workflows/httpin.h"

#include <vector>

#include "util/strings.h"
#include "workflows/internal/httpin.h"

namespace kr::workflows {

namespace {

std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    auto slash = s.find('/');
    // Even an empty string yields one empty segment, so an empty pattern matches an empty path.
    out.push_back(s.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    s.remove_prefix(slash + 1);
  }
}

}  // namespace

std::string HookPath(const Node& n) {
  std::string raw = n.Str("path");
  std::string_view p = trimSlashes(TrimSpace(raw));
  // Users may paste the full URL path: "/api/v1/flows/orders/{id}/" becomes "orders/{id}". The
  // outer slashes must go first, or the prefixes would not match.
  if (p.starts_with("api/v1/flows/")) p.remove_prefix(13);
  if (p.starts_with("flows/")) p.remove_prefix(6);
  return std::string(trimSlashes(p));
}

std::string HookMethod(const Node& n) {
  std::string raw = n.Str("method");
  std::string m = UpperASCII(TrimSpace(raw));
  return m.empty() ? "GET" : m;
}

std::string internal::hookShape(std::string_view path) {
  std::string out;
  size_t i = 0;
  while (i < path.size()) {
    size_t open = path.find('{', i);
    size_t close = open == std::string_view::npos ? open : path.find('}', open + 1);
    // A brace without its partner is kept as plain text by the append after the loop.
    if (close == std::string_view::npos) break;
    out.append(path.substr(i, open - i));
    out += "{}";
    i = close + 1;
  }
  out.append(path.substr(std::min(i, path.size())));
  return out;
}

bool HookOverlap(const Node& a, const Node& b) {
  // Parameter names do not count: "a/{x}" and "a/{y}" both become "a/{}", but "a/b" stays
  // distinct.
  if (internal::hookShape(HookPath(a)) != internal::hookShape(HookPath(b))) return false;
  std::string ma = HookMethod(a), mb = HookMethod(b);
  return ma == mb || ma == "ANY" || mb == "ANY";
}

std::optional<std::map<std::string, std::string>> MatchHook(std::string_view pattern, std::string_view path) {
  auto pat = split(pattern);
  auto segs = split(trimSlashes(path));
  std::map<std::string, std::string> params;
  size_t pos = 0;
  for (std::string_view p : pat) {
    // Takes all remaining segments, even none: "a/{rest...}" on "a" gives rest = "". Returning
    // here skips the length check below.
    if (p.size() > 3 && p.starts_with("{") && p.ends_with("...}")) {
      std::string rest;
      for (size_t i = pos; i < segs.size(); ++i) {
        if (i > pos) rest += '/';
        rest.append(segs[i]);
      }
      params[std::string(p.substr(1, p.size() - 5))] = std::move(rest);
      return params;
    }
    if (pos >= segs.size()) return std::nullopt;
    std::string_view s = segs[pos++];
    if (p.size() >= 2 && p.front() == '{') {
      if (s.empty()) return std::nullopt;
      params[std::string(p.substr(1, p.size() - 2))] = std::string(s);
    } else if (p != s) {
      return std::nullopt;
    }
  }
  // The loop has used up the pattern, so this refuses a longer path, such as "a/b" against "a".
  if (pat.size() != segs.size()) return std::nullopt;
  return params;
}

}  // namespace kr::workflows
