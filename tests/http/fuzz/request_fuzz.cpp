// Fuzz target: what a client puts in a request line and its headers, as the
// server reads it. The first line is the target, then "Name: value" header
// lines, then an empty line and a form body. The target parses or is
// refused; queries, form bodies and cookies give values no longer than what
// was sent; a cleaned path and a redirect's location stay on this site; a
// stored body is served whole, as one satisfiable range, or refused, with a
// Content-Length that matches what was written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "http/content.h"
#include "http/http.h"
#include "http/multipart.h"
#include "http/recorder.h"
#include "support/fuzz_lines.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// A cleaned path: a leading slash, no empty, "." or ".." segment.
void checkClean(std::string_view p) {
  check(!p.empty() && p.front() == '/');
  check(p == "/" || !p.starts_with("//"));
  check(p.find("/./") == std::string_view::npos && p.find("/../") == std::string_view::npos);
  check(!p.ends_with("/..") && !p.ends_with("/.") && (p.size() < 2 || !p.ends_with("//")));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view rest = in;
  const std::string_view target = kr::fuzz::nextLine(rest);

  const std::string cleaned = kr::http::CleanPath(target);
  checkClean(cleaned);
  check(kr::http::CleanPath(cleaned) == cleaned);

  auto req = kr::http::Request::Make("GET", target);
  if (!req) return 0;
  kr::http::Request& r = *req;

  std::string_view body;
  while (!rest.empty()) {
    const std::string_view line = kr::fuzz::nextLine(rest);
    if (line.empty()) {
      body = rest;
      break;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.Header().Add(line.substr(0, colon), value);
  }

  for (const auto& [k, v] : r.QueryValues()) check(k.size() + v.size() <= r.RawQuery().size());
  (void)r.Query("q");
  if (auto b = kr::http::FormBoundary(r.Header().Get("Content-Type")))
    check(!b->empty() && b->size() <= r.Header().Get("Content-Type").size());
  for (const auto& [k, v] : kr::http::ParseQuery(body)) check(k.size() + v.size() <= body.size());
  for (std::string_view name : {"kr_session", "kr_sso", ""}) {
    if (auto c = r.Cookie(name)) {
      bool within = false;
      for (std::string_view line : r.Header().Values("Cookie")) within = within || line.find(*c) != std::string_view::npos;
      check(within);
    }
  }

  // A redirect to a path the request names (as a page's "next" parameter
  // would) never leaves the site.
  for (const std::string& to : {r.Query("next"), std::string(target)}) {
    const std::string loc = kr::http::SafeLocation(r, to);
    if (loc.find("://") == std::string::npos || loc.find("://") > loc.find_first_of("/?")) {
      check(!loc.empty() && loc.front() == '/' && !loc.starts_with("//"));
    }
    check(loc.find('\\') == std::string::npos);
  }

  // The body of a stored file: the request's conditional and range headers
  // against it, for GET and HEAD.
  static constexpr std::string_view kContent = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int64_t sz : {int64_t{0}, int64_t{1}, static_cast<int64_t>(kContent.size())}) {
    kr::http::Recorder w;
    int64_t first = -1, last = -1;
    kr::http::ServeContent(
        w, r, "x.txt", 1700000000, sz,
        [&](int64_t off, char* buf, size_t n) -> kr::Result<size_t> {
          check(off >= 0 && off + static_cast<int64_t>(n) <= sz);
          std::memcpy(buf, kContent.data() + off, n);
          return n;
        },
        [&](int64_t a, int64_t b) {
          first = a;
          last = b;
        });
    const int st = w.Status();
    check(st == 200 || st == 206 || st == 304 || st == 412 || st == 416);
    if (st == 200) check(w.Body() == kContent.substr(0, sz));
    if (st == 206) {
      check(first >= 0 && first < last && last <= sz);
      check(w.Body() == kContent.substr(first, last - first));
      check(w.SentHeader().Get("Content-Range").starts_with("bytes " + std::to_string(first) + "-"));
    }
    if (st == 200 || st == 206) check(w.SentHeader().Get("Content-Length") == std::to_string(w.Body().size()));
  }
  return 0;
}
