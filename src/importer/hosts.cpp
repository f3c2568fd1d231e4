// The host analysis.
#include "importer/internal/hosts.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "importer/css_refs.h"
#include "importer/internal/fetch.h"
#include "util/fields.h"
#include "util/strings.h"

namespace kr::importer {

#include "importer/host_categories.inc"

const FieldTable<HostInfo>& HostInfo::Fields() {
  static const FieldTable<HostInfo> t{
      {"host", &HostInfo::Host},   {"category", &HostInfo::Category}, {"label", &HostInfo::Label},
      {"count", &HostInfo::Count}, {"kinds", &HostInfo::Kinds},       {"suggested", &HostInfo::Suggested},
  };
  return t;
}

namespace {

// Holds views only, so the strings and domain lists it points to have to outlive it.
struct Row {
  std::string_view category, label;
  std::span<const std::string_view> domains;
};
// Order matters twice: hostCategory takes the first row that matches, and hostListSizes reports
// its sizes in this order.
const Row kRows[] = {
    {"service", "Service / embed", kServiceHosts},
    {"fonts", "Web fonts", kFontHosts},
    {"builder", "Site builder CDN", kBuilderHosts},
    {"cdn", "Library CDN", kLibraryCDNHosts},
};

// The sort key for categories, lowest first. An unknown category gets 4, the place of "other". The
// loop bound has to follow the array's length.
int rank(std::string_view c) {
  constexpr std::string_view order[] = {"site", "builder", "fonts", "cdn", "other", "service"};
  for (int i = 0; i < 6; ++i)
    if (order[i] == c) return i;
  return 4;
}

}  // namespace

// A domain matches itself and its subdomains, and the dot check keeps the match on a label
// boundary: for "example.com", "cdn.example.com" matches but "myexample.com" does not. The
// comparison is case-sensitive; countRef passes the host in lower case.
std::pair<std::string, std::string> hostCategory(std::string_view host) {
  for (const Row& r : kRows)
    for (std::string_view d : r.domains)
      if (host == d || (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.'))
        return {std::string(r.category), std::string(r.label)};
  return {"other", "Other host"};
}

std::vector<size_t> hostListSizes() {
  std::vector<size_t> out;
  for (const Row& r : kRows) out.push_back(r.domains.size());
  return out;
}

// Looks only at the last path segment, so the dot in "/v1.2/logo" is no extension and gives
// "file", while "/a/x.min.JS" gives "js".
std::string kindByExt(std::string_view path) {
  std::string_view last = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  const size_t dot = last.rfind('.');
  const std::string ext = dot == std::string_view::npos ? "" : LowerASCII(last.substr(dot));
  auto in = [&](std::initializer_list<std::string_view> exts) {
    return std::find(exts.begin(), exts.end(), ext) != exts.end();
  };
  if (ext.empty()) return "file";
  if (in({".woff", ".woff2", ".ttf", ".otf", ".eot"})) return "font";
  if (ext == ".css") return "css";
  if (in({".js", ".mjs"})) return "js";
  if (in({".mp4", ".webm", ".mov", ".mp3", ".ogg", ".wav", ".m4a"})) return "media";
  if (in({".jpg", ".jpeg", ".png", ".gif", ".webp", ".svg", ".avif", ".ico", ".bmp"})) return "img";
  return "file";
}

// Returns the url() references first and the @import targets second, both with CSS escapes
// resolved but still relative.
std::pair<std::vector<std::string>, std::vector<std::string>> cssRefs(std::string_view css) {
  static const RE2 imp(R"re((?s)@import\s+(?:url\(\s*)?(?:"((?:[^"\\]|\\.)*)"|'((?:[^'\\]|\\.)*)'|([^"'\)\s;]+))\s*\)?)re");
  static const RE2 url(
      R"re((?s)url\(\s*(?:"((?:[^"\\]|\\.)*)"|'((?:[^'\\]|\\.)*)'|((?:[^\)\s"'\\]|\\[0-9a-fA-F]{1,6} ?|\\.)*))\s*\))re");
  std::vector<std::string> urls, imports;
  auto scan = [](const RE2& re, std::string_view text, std::vector<std::string>& out) {
    re2::StringPiece in(text.data(), text.size());
    re2::StringPiece a, b, c;
    while (RE2::FindAndConsume(&in, re, &a, &b, &c)) {
      // Only the alternative that matched has a non-null data pointer. Testing the pointer, not
      // the length, lets an empty quoted value count as the match.
      const re2::StringPiece& v = a.data() ? a : b.data() ? b : c;
      out.push_back(unescapeCSS(std::string_view(v.data() ? v.data() : "", v.size())));
      if (in.empty()) break;
    }
  };
  scan(imp, css, imports);
  // The imports are cut from a copy before the url() scan, or "@import url(a.css)" would be listed
  // in both results.
  std::string rest(css);
  RE2::GlobalReplace(&rest, imp, "");
  scan(url, rest, urls);
  return {std::move(urls), std::move(imports)};
}

// Counts the references in the pages first, queueing their stylesheets, then fetches those and
// counts what they refer to, and last sets the suggestions and sorts.
std::vector<HostInfo> analyzeHosts(const Manager& m, const Context& ctx, const Site& site,
                                   const std::vector<std::pair<std::string, std::shared_ptr<Doc>>>& docs) {
  std::map<std::string, HostInfo> hosts;
  std::vector<std::string> sheets;
  std::set<std::string> sheetSet;
  auto countRef = [&](const URL& u, const std::string& kind) {
    if (u.Scheme != "http" && u.Scheme != "https") return;
    const std::string h = LowerASCII(u.Host);
    auto [it, fresh] = hosts.try_emplace(h);
    HostInfo& e = it->second;
    if (fresh) {
      e.Host = h;
      std::tie(e.Category, e.Label) = hostCategory(h);
      // The site's own host wins over whatever the domain lists said.
      if (site.same(u)) e.Category = "site", e.Label = "Own domain";
    }
    e.Count++;
    e.Kinds[kind]++;
  };
  auto countText = [&](std::string_view base, std::string_view ref, const std::string& kind) {
    std::string_view t = TrimSpace(ref);
    if (t.empty() || t.starts_with("data:")) return;
    auto u = resolveURL(base, t);
    if (!u) return;
    countRef(*u, kind);
    // At most ten different stylesheets are queued. A repeated or eleventh one is still counted
    // above, just not fetched.
    if (kind == "css" && sheets.size() < 10 && sheetSet.insert(u->Text).second) sheets.push_back(u->Text);
  };
  for (const auto& [key, doc] : docs) {
    // A key starting with a slash is a path on the site; another key is used as the full address.
    const std::string page = key.starts_with('/') ? site.base + key : key;
    walk(doc->root(), [&](GumboNode* n) {
      if (isTag(n, GUMBO_TAG_STYLE) && n->v.element.children.length > 0) {
        // Counted by extension, never collected: a stylesheet only
        // imported here is not read.
        auto [u, im] = cssRefs(textContent(n));
        for (const auto* list : {&im, &u})
          for (const auto& r : *list)
            if (auto abs = resolveURL(page, r)) countRef(*abs, kindByExt(abs->Path));
      }
      for (const Ref& r : refs(n)) {
        const std::string v(attr(n, r.Attr));
        std::vector<std::string> addrs;
        std::string kind = r.Kind;
        if (r.Kind == "link") {
          auto u = resolveURL(page, v);
          // Links to pages are not counted, only links to files.
          if (!u || isPagePath(u->Path)) continue;
          addrs.push_back(v);
          kind = "file";
        } else if (r.Kind == "style") {
          addrs = cssRefs(v).first;
          kind = "img";
        } else if (r.Kind == "srcset") {
          for (auto& c : parseSrcset(v)) addrs.push_back(c.URL);
          kind = "img";
        } else if (r.Kind == "preload") {
          addrs.push_back(v);
          kind = kindByExt(v);
        } else if (r.Kind == "css-link") {
          addrs.push_back(v);
          kind = "css";
        } else if (r.Kind == "img-pair") {
          addrs.push_back(v);
          // Each candidate counts: a src plus two srcset entries adds three.
          for (auto& c : parseSrcset(attr(n, r.Srcset))) addrs.push_back(c.URL);
          kind = "img";
        } else if (r.Kind == "meta-img") {
          addrs.push_back(v);
          kind = "img";
        } else if (r.Kind == "media-list") {
          size_t i = 0;
          // With "a,b" the parts are "a" and "b", then i is 4 and the loop ends. A trailing comma
          // yields an empty part, which countText drops.
          while (i <= v.size()) {
            size_t k = v.find(',', i);
            if (k == std::string::npos) k = v.size();
            addrs.push_back(v.substr(i, k - i));
            i = k + 1;
          }
          kind = "media";
        } else {
          addrs.push_back(v);
        }
        for (const auto& a : addrs) countText(page, a, kind);
      }
    });
  }
  // The calls below go to countRef, which queues nothing, so a sheet imported by one of these is
  // counted but not read.
  for (const std::string& sheet : std::vector<std::string>(sheets)) {
    auto f = getIf(m, ctx, sheet, kSourceCap, "");
    // A sheet that cannot be fetched is skipped; its own reference stays counted.
    if (!f) continue;
    auto [u, im] = cssRefs(f->Body);
    auto one = [&](const std::string& r, bool isImport) {
      // A bare fragment such as "#grad" would resolve to the sheet itself and be counted as a
      // file.
      if (r.starts_with("data:") || r.starts_with("#")) return;
      // References in a stylesheet are relative to the sheet, not the page, and getIf gives the
      // address that answered.
      auto abs = resolveURL(f->URL, r);
      if (!abs) return;
      countRef(*abs, isImport ? "css" : kindByExt(abs->Path));
    };
    for (const auto& r : u) one(r, false);
    for (const auto& r : im) one(r, true);
  }
  std::vector<HostInfo> out;
  for (auto& [h, e] : hosts) {
    const std::string& c = e.Category;
    // An unlisted host that served only scripts is not suggested: kinds {js: 3} gives false, {js:
    // 3, img: 1} gives true.
    if (c == "other") e.Suggested = !(e.Kinds.size() == 1 && e.Kinds.contains("js"));
    else e.Suggested = c != "service";
    out.push_back(std::move(e));
  }
  // The map yields hosts in name order and the sort is stable, so equal category and count stay
  // alphabetical.
  std::stable_sort(out.begin(), out.end(), [](const HostInfo& a, const HostInfo& b) {
    if (rank(a.Category) != rank(b.Category)) return rank(a.Category) < rank(b.Category);
    return a.Count > b.Count;
  });
  return out;
}

}  // namespace kr::importer
