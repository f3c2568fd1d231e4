// Public paths, sitemap files and robots.txt, and their public routes.
#include "delivery/sitemaps.h"
#include "api/base_url.h"

#include <re2/re2.h>

#include <boost/json/parse.hpp>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <pugixml.hpp>
#include <set>
#include <unordered_set>
#include <utility>

#include "access/clientip.h"
#include "http/http.h"
#include "render/translations.h"
#include "api/principal.h"
#include "delivery/page_cache.h"
#include "content/page_rules.h"
#include "delivery/front_door.h"
#include "delivery/sitemap_sources.h"
#include "store/collections.h"
#include "store/errors.h"
#include "store/pages.h"
#include "store/pages_list.h"
#include "util/heap.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/url.h"
#include "workflows/values.h"

namespace kr::delivery {

std::unique_ptr<SitemapsAPI> SitemapsAPI::New(api::FamilyContext& c) {
  auto s = std::make_unique<SitemapsAPI>(Deps{{c.Store, c.Renderer, c.Objects.Need<SitemapSources>()},
                                              c.Objects.Need<FrontDoor>(), c.Options.Proxies});
  c.Objects.Provide<api::DetailPaths>(s.get());
  return s;
}

Result<std::vector<std::string>> SitemapsAPI::CatchAllPaths(const Context& ctx, const store::Page& page) {
  auto paths = catchAllPaths(ctx, d_.Lists, page);
  if (!paths) return Fail(paths.error());
  std::vector<std::string> out;
  for (DetailPath& p : *paths) out.push_back(std::move(p.Path));
  return out;
}

std::span<const api::Route<SitemapsAPI>> SitemapsAPI::Routes() {
  using R = api::Route<SitemapsAPI>;
  static constexpr R table[] = {
      R::guarded("GET", "/sitemap.xml", api::Access::Public, "serveSitemap", &SitemapsAPI::serveSitemap),
      R::guarded("GET", "/robots.txt", api::Access::Public, "serveRobots", &SitemapsAPI::serveRobots),
      R::guarded("POST", "/api/v1/pages/{id}/sitemap-preview", api::Access::Write, "previewSitemapSource",
                 &SitemapsAPI::previewSitemapSource),
  };
  return table;
}

std::string dateOf(int64_t unix) {
  if (unix <= 0) return "";
  const std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return "";
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return std::string(buf, n);
}

std::string DetailPathOf(std::string_view pagePath, std::string_view slug) {
  std::string_view text = TrimSpace(slug);
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return "";
  std::string out(pagePath);
  if (out.ends_with('/')) out.pop_back();
  for (;;) {
    out += '/';
    const size_t cut = text.find('/');
    AppendPathSegmentEscaped(out, text.substr(0, cut));
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  return out;
}

namespace {

// The (collection slug, field name) pairs of the item calls in a catch-all
// page's templates that take route.slug, each once, in order of first
// appearance.
std::vector<std::pair<std::string, std::string>> itemCalls(const store::Page& page) {
  static const RE2 call(R"(item\(\s*["']([^"']+)["']\s*,\s*["']([^"']+)["']\s*,\s*route\.slug\s*[,)])");
  const std::string text = page.HTML + "\n" + page.MetaTitle + "\n" + page.Head;
  re2::StringPiece in(text);
  std::string slug, field;
  std::set<std::pair<std::string, std::string>> seen;
  std::vector<std::pair<std::string, std::string>> out;
  while (RE2::FindAndConsume(&in, call, &slug, &field)) {
    if (seen.emplace(slug, field).second) out.emplace_back(slug, field);
  }
  return out;
}

// The detail path below `pagePath` of the value under `field` in an entry's
// data (a JSON object); "" when there is none.
std::string dataPath(std::string_view pagePath, std::string_view data, const std::string& field) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(data, ec);
  if (ec || !v.is_object()) return "";
  const boost::json::value* f = v.as_object().if_contains(field);
  if (f == nullptr || f->is_null()) return "";
  return DetailPathOf(pagePath, workflows::ValueString(*f));
}

// The detail paths of the item calls in a catch-all page's templates that
// take route.slug: one path per published entry of each named collection.
Result<std::vector<DetailPath>> itemScan(store::Store& st, const store::Page& page) {
  std::vector<DetailPath> out;
  for (const auto& [slug, field] : itemCalls(page)) {
    auto c = store::GetCollectionBySlug(st, slug);
    if (!c) continue;
    auto items = store::ListItems(st, c->ID, true);
    if (!items) return Fail(items.error());
    for (store::Item& it : *items) {
      std::string path = dataPath(page.Path, it.Data, field);
      if (path.empty()) continue;
      std::string lastmod = dateOf(it.UpdatedAt);
      out.push_back({std::move(path), std::move(lastmod), std::make_shared<const store::Item>(std::move(it))});
    }
  }
  return out;
}

bool listed(const store::Page& p, const store::Page& site) {
  if (p.RootID != site.ID || !p.Published || p.SitemapExclude || p.NoIndex) return false;
  return p.Path != "/404" && p.ID != site.NotFoundPageID;
}

constexpr const char* kSitemapNS = "http://www.sitemaps.org/schemas/sitemap/0.9";
constexpr const char* kXHTMLNS = "http://www.w3.org/1999/xhtml";

struct SitemapURL {
  std::string Loc;
  std::string LastMod;
  const std::vector<render::Alternate>* Alternates = nullptr;  // shared by a translation group
  size_t PathAt = 0, PathLen = 0;  // the path in the walk's PathSet, until Loc is made
};

// The paths a sitemap walk has met, each once, end to end in one buffer
// and found by their hashes in an open table. Measured on an index of
// 100,000 URLs: a set of strings took a fifth of the request, a node and
// a cache miss or two per path.
class PathSet {
 public:
  // Adds `p` unless it is there; either way `at` is where it is kept.
  bool insert(std::string_view p, size_t& at) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    const uint64_t h = std::hash<std::string_view>{}(p) | 1;  // 0 marks a free slot
    size_t i = h & (slots_.size() - 1);
    for (;; i = (i + 1) & (slots_.size() - 1)) {
      Slot& s = slots_[i];
      if (s.hash == 0) break;
      if (s.hash == h && view(s.at, s.len) == p) {
        at = s.at;
        return false;
      }
    }
    at = text_.size();
    text_.append(p);
    slots_[i] = {h, at, p.size()};
    ++used_;
    return true;
  }
  std::string_view view(size_t at, size_t len) const { return std::string_view(text_).substr(at, len); }

 private:
  struct Slot {
    uint64_t hash = 0;
    size_t at = 0, len = 0;
  };
  void grow() {
    std::vector<Slot> old(std::max<size_t>(1024, slots_.size() * 2));
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.hash == 0) continue;
      size_t i = s.hash & (slots_.size() - 1);
      while (slots_[i].hash != 0) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = s;
    }
  }
  std::string text_;
  std::vector<Slot> slots_;
  size_t used_ = 0;
};

struct StringWriter : pugi::xml_writer {
  std::string out;
  void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

// The declaration, a line feed, the root indented by two spaces per level
// with empty elements as start and end tags, and no final line feed.
std::string xmlText(const pugi::xml_document& doc) {
  StringWriter w;
  doc.save(w, "  ", pugi::format_indent | pugi::format_no_empty_element_tags, pugi::encoding_utf8);
  if (w.out.ends_with('\n')) w.out.pop_back();
  return std::move(w.out);
}

pugi::xml_node newDocument(pugi::xml_document& doc, const char* root) {
  pugi::xml_node decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  pugi::xml_node n = doc.append_child(root);
  n.append_attribute("xmlns") = kSitemapNS;
  return n;
}

std::string urlSet(std::span<const SitemapURL> urls) {
  pugi::xml_document doc;
  pugi::xml_node set = newDocument(doc, "urlset");
  for (const SitemapURL& u : urls) {
    if (u.Alternates != nullptr && !u.Alternates->empty()) {
      set.append_attribute("xmlns:xhtml") = kXHTMLNS;
      break;
    }
  }
  for (const SitemapURL& u : urls) {
    pugi::xml_node url = set.append_child("url");
    url.append_child("loc").text() = u.Loc.c_str();
    if (!u.LastMod.empty()) url.append_child("lastmod").text() = u.LastMod.c_str();
    if (u.Alternates == nullptr) continue;
    for (const render::Alternate& a : *u.Alternates) {
      pugi::xml_node link = url.append_child("xhtml:link");
      link.append_attribute("rel") = "alternate";
      link.append_attribute("hreflang") = a.Lang.c_str();
      link.append_attribute("href") = a.Href.c_str();
    }
  }
  return xmlText(doc);
}

std::string sitemapIndex(std::string_view base, size_t files) {
  pugi::xml_document doc;
  pugi::xml_node index = newDocument(doc, "sitemapindex");
  for (size_t i = 1; i <= files; ++i) {
    const std::string loc = std::string(base) + "/sitemap-" + std::to_string(i) + ".xml";
    index.append_child("sitemap").append_child("loc").text() = loc.c_str();
  }
  return xmlText(doc);
}

// The alternates of each translation group, looked up once per build.
class GroupLinks {
 public:
  GroupLinks(const render::Renderer& r, int64_t siteID, std::string_view base) : r_(r), site_(siteID), base_(base) {}

  // A detail path's entry needs only its id, collection and group.
  const std::vector<render::Alternate>* of(const store::Page& page, bool detail, const store::Item* item) {
    if (detail) {
      if (item == nullptr || item->TranslationGroup.empty()) return nullptr;
      return links(items_, item->TranslationGroup, [&] { return render::ItemTranslations(r_, *item); });
    }
    if (page.TranslationGroup.empty()) return nullptr;
    return links(pages_, page.TranslationGroup, [&] { return render::PageTranslations(r_, page); });
  }

 private:
  using Table = std::map<std::string, std::vector<render::Alternate>, std::less<>>;
  template <class Lookup>
  const std::vector<render::Alternate>* links(Table& t, const std::string& group, Lookup lookup) {
    auto it = t.find(group);
    if (it == t.end()) {
      auto ts = lookup();
      it = t.emplace(group, ts ? render::Alternates(r_, *ts, site_, base_) : std::vector<render::Alternate>{}).first;
    }
    return &it->second;
  }

  const render::Renderer& r_;
  int64_t site_;
  std::string_view base_;
  Table pages_, items_;
};

void internalError(http::ResponseWriter& w, const Error& e) {
  log::Printf("sitemap: {}", e.Message());
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(500);
  w.Write("internal error\n");
}

bool signedIn(const http::Request& r) {
  const api::Principal* p = api::PrincipalIn(r.Ctx());
  return p != nullptr && p->User.has_value();
}

}  // namespace

Result<std::vector<DetailPath>> catchAllPaths(const Context& ctx, const SitemapDeps& d, const store::Page& page) {
  auto full = store::GetPage(d.Store, page.ID);
  if (!full) return Fail(full.error());
  auto src = content::parseSitemapSource(full->SitemapSource);
  if (!src) return Fail(src.error());
  if (*src) return d.Sources.Paths(ctx, *full, **src);
  return itemScan(d.Store, *full);
}

Result<std::vector<PublicPath>> publicPaths(const Context& ctx, const SitemapDeps& d, const store::Page& site) {
  auto pages = store::ListPageOutlines(d.Store);
  if (!pages) return Fail(pages.error());
  std::vector<PublicPath> out;
  std::unordered_set<std::string> seen;
  std::vector<std::shared_ptr<const store::Page>> catchAll;
  for (store::Page& p : *pages) {
    if (!listed(p, site)) continue;
    auto page = std::make_shared<const store::Page>(std::move(p));
    seen.insert(page->Path);
    out.push_back({page->Path, dateOf(page->UpdatedAt), page, false, nullptr});
    if (page->CatchAll) catchAll.push_back(std::move(page));
  }
  for (const auto& page : catchAll) {
    auto details = catchAllPaths(ctx, d, *page);
    if (!details) {
      log::Printf("sitemap {}: {}", page->Path, details.error().Message());
      continue;
    }
    for (DetailPath& dp : *details) {
      if (!seen.insert(dp.Path).second) continue;
      out.push_back({std::move(dp.Path), std::move(dp.LastMod), page, true, std::move(dp.Item)});
    }
  }
  return out;
}

namespace {

// One URL of a sitemap walk; the pointers last only for the call that
// gets it, the path as long as the walk's PathSet.
struct WalkURL {
  size_t PathAt = 0, PathLen = 0;  // in the walk's PathSet
  std::string_view LastMod;
  const store::Page& Page;  // the page, or the catch-all page of a detail path
  bool Detail = false;
  const store::Item* Item = nullptr;  // an item-scan path's entry: id, collection and group
};
using WalkFn = std::function<bool(const WalkURL&)>;

// The detail paths of a catch-all page handed to `emit` one by one as
// catchAllPaths finds them, until it answers false; the item scan reads
// each entry's field and group, not the entry. Answers whether to go on.
// A failure before the first path is logged and skips the page, as
// publicPaths does; one after it fails the walk, as what was handed on
// cannot be taken back.
Result<bool> walkDetails(const Context& ctx, const SitemapDeps& d, const store::Page& page,
                         const std::function<bool(std::string&&, std::string_view, const store::Item*)>& emit) {
  auto skip = [&](const Error& e) -> Result<bool> {
    log::Printf("sitemap {}: {}", page.Path, e.Message());
    return true;
  };
  auto full = store::GetPage(d.Store, page.ID);
  if (!full) return skip(full.error());
  auto src = content::parseSitemapSource(full->SitemapSource);
  if (!src) return skip(src.error());
  if (*src) {
    auto paths = d.Sources.Paths(ctx, *full, **src);
    if (!paths) return skip(paths.error());
    for (DetailPath& p : *paths) {
      if (!emit(std::move(p.Path), p.LastMod, nullptr)) return false;
    }
    return true;
  }
  bool more = true, handed = false;
  // Entries changed on one day share its text.
  int64_t day = -1;
  std::string lastmod;
  for (const auto& [slug, field] : itemCalls(*full)) {
    auto c = store::GetCollectionBySlug(d.Store, slug);
    if (!c) continue;
    store::Item item;
    item.CollectionID = c->ID;
    auto r = store::EachItemKey(d.Store, c->ID, field, [&](const store::ItemKey& k) {
      std::string path = k.Text ? DetailPathOf(full->Path, *k.Text)
                                : k.Data.empty() ? std::string() : dataPath(full->Path, k.Data, field);
      if (path.empty()) return true;
      item.ID = k.ID;
      item.TranslationGroup.assign(k.TranslationGroup);
      handed = true;
      if (k.UpdatedAt <= 0 || k.UpdatedAt / 86400 != day) {
        day = k.UpdatedAt > 0 ? k.UpdatedAt / 86400 : -1;
        lastmod = dateOf(k.UpdatedAt);
      }
      more = emit(std::move(path), lastmod, &item);
      return more;
    });
    if (!r) return handed ? Result<bool>(Fail(r.error())) : skip(r.error());
    if (!more) return false;
  }
  return true;
}

// The website's public paths in publicPaths' order, each handed to `fn`
// until it answers false, without a list of them: a sitemap file reads
// only up to its last URL, and the entries behind catch-all pages are
// not copied out of the store. `fn` may run while an entry listing holds
// the store and must not call it. Fails when the pages cannot be listed.
Result<void> walkSitemap(const Context& ctx, const SitemapDeps& d, const store::Page& site, PathSet& seen,
                         const WalkFn& fn) {
  // One page record at a time: a list of them for 100,000 pages took
  // most of the file's time to make and free.
  auto pages = store::ReadPageFlags(d.Store);
  if (!pages) return Fail(pages.error());
  store::PageListing::Reader rows(*pages);
  std::vector<store::Page> catchAll;
  size_t at = 0;
  for (size_t i = 0; i < pages->Size(); ++i) {
    const store::Page& p = rows.At(i);
    if (!listed(p, site)) continue;
    seen.insert(p.Path, at);
    if (!fn({at, p.Path.size(), dateOf(p.UpdatedAt), p, false, nullptr})) return Ok();
    if (p.CatchAll) catchAll.push_back(p);
  }
  for (const store::Page& page : catchAll) {
    auto more = walkDetails(ctx, d, page, [&](std::string&& path, std::string_view lastmod, const store::Item* it) {
      return !seen.insert(path, at) || fn({at, path.size(), lastmod, page, true, it});
    });
    if (!more) return Fail(more.error());
    if (!*more) return Ok();
  }
  return Ok();
}

// The URLs at positions [From, To) of a website's walk with their
// alternates, and how many URLs it has, counted up to Limit (where the
// walk stops). Their Loc is made by locs().
struct URLRange {
  size_t From = 0, To = SIZE_MAX, Limit = SIZE_MAX;
  std::vector<SitemapURL> URLs;
  size_t Count = 0;
  PathSet Paths;

  void locs(std::string_view base) {
    for (SitemapURL& u : URLs) {
      u.Loc.reserve(base.size() + u.PathLen);
      u.Loc.assign(base).append(Paths.view(u.PathAt, u.PathLen));
    }
  }
};

Result<void> readRange(const Context& ctx, const SitemapDeps& d, const store::Page& site, GroupLinks& groups,
                       URLRange& r) {
  // An entry's path comes while its listing holds the store, which the
  // translation lookup needs: grouped entries are looked up after the walk.
  std::vector<std::pair<size_t, store::Item>> grouped;
  auto walked = walkSitemap(ctx, d, site, r.Paths, [&](const WalkURL& u) {
    if (r.Count >= r.From && r.Count < r.To) {
      const bool later = u.Detail && u.Item != nullptr && !u.Item->TranslationGroup.empty();
      if (later) grouped.emplace_back(r.URLs.size(), *u.Item);
      r.URLs.push_back({"", std::string(u.LastMod), later ? nullptr : groups.of(u.Page, u.Detail, u.Item), u.PathAt,
                        u.PathLen});
    }
    return ++r.Count < r.Limit;
  });
  if (!walked) return walked;
  for (const auto& [i, item] : grouped) r.URLs[i].Alternates = groups.of(site, true, &item);
  return Ok();
}

size_t fileCount(size_t urls) { return (urls + kSitemapMaxURLs - 1) / kSitemapMaxURLs; }

// The text of numbered file i (from 1) of a list past kSitemapMaxURLs URLs.
std::string numberedFile(std::span<const SitemapURL> urls, size_t i) {
  const size_t from = (i - 1) * kSitemapMaxURLs;
  return urlSet(urls.subspan(from, std::min(kSitemapMaxURLs, urls.size() - from)));
}

// The number of "sitemap-N.xml" (N from 1, no leading zero), else 0.
size_t fileNumber(std::string_view name) {
  if (!name.starts_with("sitemap-") || !name.ends_with(".xml")) return 0;
  std::string_view digits = name.substr(8, name.size() - 12);
  if (digits.empty() || digits.size() > 6 || digits[0] == '0') return 0;
  size_t n = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return 0;
    n = n * 10 + static_cast<size_t>(ch - '0');
  }
  return n;
}

}  // namespace

Result<std::vector<api::StaticFile>> sitemapFiles(const Context& ctx, const SitemapDeps& d, const store::Page& site,
                                             std::string_view base) {
  GroupLinks groups(d.Renderer, site.ID, base);
  URLRange all;
  if (auto r = readRange(ctx, d, site, groups, all); !r) return Fail(r.error());
  all.locs(base);
  const std::vector<SitemapURL>& urls = all.URLs;
  std::vector<api::StaticFile> files;
  if (urls.size() <= kSitemapMaxURLs) {
    files.push_back({"sitemap.xml", urlSet(urls)});
    return files;
  }
  const size_t n = fileCount(urls.size());
  files.push_back({"sitemap.xml", sitemapIndex(base, n)});
  for (size_t i = 1; i <= n; ++i) files.push_back({"sitemap-" + std::to_string(i) + ".xml", numberedFile(urls, i)});
  return files;
}

Result<std::optional<std::string>> SitemapFile(const Context& ctx, const SitemapDeps& d, const store::Page& site,
                                               std::string_view base, std::string_view name) {
  const size_t number = fileNumber(name);
  if (name != "sitemap.xml" && number == 0) return std::optional<std::string>();
  GroupLinks groups(d.Renderer, site.ID, base);
  URLRange r;
  if (number == 0) {
    // A urlset when the website has at most one file of URLs, else the
    // index, which needs only their number.
    r.To = kSitemapMaxURLs;
    if (auto w = readRange(ctx, d, site, groups, r); !w) return Fail(w.error());
    if (r.Count <= kSitemapMaxURLs) {
      r.locs(base);
      return std::optional<std::string>(urlSet(r.URLs));
    }
    return std::optional<std::string>(sitemapIndex(base, fileCount(r.Count)));
  }
  // File N holds the URLs from (N-1)*max; the walk ends after them, or
  // after the first URL past one file, which makes the files numbered.
  r.From = (number - 1) * kSitemapMaxURLs;
  r.To = number * kSitemapMaxURLs;
  r.Limit = std::max(r.To, kSitemapMaxURLs + 1);
  if (auto w = readRange(ctx, d, site, groups, r); !w) return Fail(w.error());
  if (r.Count <= kSitemapMaxURLs || r.Count <= r.From) return std::optional<std::string>();
  r.locs(base);
  return std::optional<std::string>(urlSet(r.URLs));
}

std::string robotsTxt(const store::Page* site, std::string_view base) {
  std::string text;
  if (site != nullptr) {
    text.reserve(site->RobotsTxt.size());
    for (size_t i = 0; i < site->RobotsTxt.size(); ++i) {
      if (site->RobotsTxt[i] == '\r' && i + 1 < site->RobotsTxt.size() && site->RobotsTxt[i + 1] == '\n') continue;
      text += site->RobotsTxt[i];
    }
    text = std::string(TrimSpace(text));
  }
  if (text.empty()) text = "User-agent: *\nAllow: /";
  text += '\n';
  if (!base.empty() && site != nullptr && FindFoldASCII(text, "sitemap:") == std::string_view::npos) {
    text += "\nSitemap: ";
    text += base;
    text += "/sitemap.xml\n";
  }
  return text;
}

bool SitemapsAPI::serveSitemapFile(http::ResponseWriter& w, http::Request& r, std::string_view name) {
  store::Page none;
  auto at = d_.Site.publicBase(w, r, signedIn(r));
  if (!at) {
    internalError(w, at.error());
    return true;
  }
  const store::Page* site = at->Site.get();
  auto file = SitemapFile(r.Ctx(), d_.Lists, site != nullptr ? *site : none, at->Base, name);
  // The listing held every path of the website and its entries: hand the
  // allocator's free blocks back, or each worker thread keeps its own.
  TrimHeap();
  if (!file) {
    internalError(w, file.error());
    return true;
  }
  if (!*file) {
    d_.Site.serveNotFound(w, r, *at);
    return true;
  }
  w.Header().Set("Content-Type", "application/xml; charset=utf-8");
  w.Header().Set("Cache-Control", "no-cache");
  // Compressed only for a client that takes it: level 9 of a file of
  // 50,000 URLs takes some 60 ms.
  writeCompressed(w, r, **file, acceptsGzip(r) ? gzipBytes(**file) : std::nullopt);
  return true;
}

void SitemapsAPI::serveSitemap(http::ResponseWriter& w, http::Request& r) { serveSitemapFile(w, r, "sitemap.xml"); }

void SitemapsAPI::serveRobots(http::ResponseWriter& w, http::Request& r) {
  auto at = d_.Site.publicBase(w, r, signedIn(r));
  // Robots never fail: without a website the default text stands.
  PublicBase none{nullptr, api::requestBase(r, d_.Proxies), false};
  const PublicBase& base = at ? *at : none;
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("Cache-Control", "public, max-age=3600");
  if (!base.Canonical) w.Header().Set("Vary", "Host, X-Forwarded-Host, X-Forwarded-Proto");
  w.WriteHeader(200);
  w.Write(robotsTxt(base.Site.get(), base.Base));
}

}  // namespace kr::delivery
