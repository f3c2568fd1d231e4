// Translation lists of pages and entries, hreflang alternates and head
// lines, the entry a detail page shows, and the translations() function.
#include "render/translations.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>

#include "render/data.h"
#include "render/internal/render.h"
#include "store/collections.h"
#include "store/errors.h"
#include "store/languages.h"
#include "store/pages.h"
#include "store/sites.h"
#include "util/fields.h"
#include "util/format.h"
#include "util/strings.h"
#include "util/url.h"

namespace kr::render {

namespace {

using tmpl::List;
using tmpl::Map;
using tmpl::Value;

using SiteMemo = std::map<int64_t, std::string>;

std::string siteBase(const Renderer& r, int64_t siteID, SiteMemo& memo) {
  if (auto it = memo.find(siteID); it != memo.end()) return it->second;
  std::string base;
  if (auto root = store::GetPageOutline(r.Store(), siteID); root && !root->Domains.empty()) {
    base = "https://" + root->Domains.substr(0, root->Domains.find('\n'));
  }
  memo.emplace(siteID, base);
  return base;
}

void sortByLang(std::vector<Translation>& ts) {
  std::stable_sort(ts.begin(), ts.end(), [](const Translation& a, const Translation& b) { return a.Lang < b.Lang; });
}

// The detail value as a path: its text form trimmed of white space, then of
// "/" at both ends. ItemPath and detailItem both use it, so that an entry's
// URL leads back to the entry.
std::optional<std::string> detailValue(const tmpl::Map& m, const std::string& field) {
  auto it = m.find(field);
  if (it == m.end() || it->second.IsNil()) return std::nullopt;
  const std::string text = textForm(it->second);
  std::string s(TrimSpace(text));
  size_t a = s.find_first_not_of('/');
  if (a == std::string::npos) return std::string();
  size_t b = s.find_last_not_of('/');
  return s.substr(a, b - a + 1);
}

// Translations read the groups of pages and entries, the collections' detail
// pages and the websites' roots.
void noteTranslationReads(Request& req) {
  noteRead(req, reads::kPageLists);
  noteRead(req, reads::kSomeCollection);
  noteRead(req, reads::kCollectionList);
}

std::string restPath(const Request& req) {
  std::string out;
  for (const auto& s : req.Rest) {
    if (&s != &req.Rest.front()) out += '/';
    out += s;
  }
  return out;
}

std::string defaultLang(const Renderer& r, const std::vector<Translation>& ts) {
  int64_t site = 0;
  bool one = true;
  for (const auto& t : ts) {
    if (!t.Published || t.SiteID == 0) continue;
    if (site != 0 && site != t.SiteID) one = false;
    site = t.SiteID;
  }
  if (site != 0 && one) {
    if (auto root = store::GetPageOutline(r.Store(), site); root && !root->EffectiveLang.empty()) return root->EffectiveLang;
  }
  auto roots = store::RootPages(r.Store());
  if (!roots || roots->empty()) return "";
  const store::Page& first = roots->front();
  if (!first.EffectiveLang.empty()) return first.EffectiveLang;
  return first.Lang.empty() ? std::string(kDefaultLang) : first.Lang;
}

std::optional<store::Item> detailItem(const Renderer& r, Request& req) {
  const auto& priv = RequestPrivate::of(req);
  if (priv.detailItemID != 0) {
    if (auto it = store::GetItemByID(r.Store(), priv.detailItemID)) return *it;
  }
  std::string rest = restPath(req);
  auto cols = store::ListCollections(r.Store());
  if (!cols) return std::nullopt;
  for (const auto& c : *cols) {
    if (c.DetailPageID != req.Page.ID || c.DetailField.empty()) continue;
    // The entries the address may name, not the whole collection: a
    // request for an address of no entry read every entry.
    std::optional<store::Item> found;
    auto match = [&](store::Item& it) {
      if (auto v = detailValue(ItemMap(it), c.DetailField); !v || *v != rest) return true;
      found = std::move(it);
      return false;
    };
    if (!store::EachItemTrimmedTo(r.Store(), c.ID, c.DetailField, rest, " \t\n\v\f\r/", match)) continue;
    if (found) return found;
  }
  return std::nullopt;
}

// The translations of what a request shows: on a detail page (a request
// with a remainder) those of the entry it shows, nothing when it shows none;
// else the page's. With `groupedOnly`, nothing as well for an entry or a
// saved page outside any group. The head's alternates and translations()
// both ask here, so that a page's switcher and its hreflang links agree.
std::optional<Result<std::vector<Translation>>> shownTranslations(const Renderer& r, Request& req, bool groupedOnly) {
  noteTranslationReads(req);
  if (!req.Rest.empty()) {
    auto item = detailItem(r, req);
    if (!item || (groupedOnly && item->TranslationGroup.empty())) return std::nullopt;
    return ItemTranslations(r, *item);
  }
  if (groupedOnly && (req.Page.TranslationGroup.empty() || req.Page.ID == 0)) return std::nullopt;
  return PageTranslations(r, req.Page);
}

// The address of a member as a page under `base` links to it: a member of
// the same website under that base (the host the request used, www kept), a
// member of another website under its own first domain with the base's
// scheme; without a base the member's own URL. "" when it has none.
std::string hrefOf(const Translation& t, int64_t siteID, std::string_view base) {
  if (t.SiteID == siteID && !base.empty()) return std::string(base) + t.Path;
  const size_t own = t.URL.find("://");
  if (own == std::string::npos || !(t.URL.starts_with("https://") || t.URL.starts_with("http://"))) return "";
  const size_t sep = base.find("://");
  if (sep == std::string_view::npos) return t.URL;
  return std::string(base.substr(0, sep)) + t.URL.substr(own);
}

int64_t itemIDOf(const Value& v) {
  if (const int64_t* i = v.AsInt()) return *i;
  if (v.kind() == Value::Kind::Float || v.kind() == Value::Kind::Decimal) return v.ToInt();
  if (auto m = v.AsMap()) {
    if (auto it = m->find("id"); it != m->end() && it->second.kind() != Value::Kind::Map) return itemIDOf(it->second);
  }
  return 0;
}

}  // namespace

const FieldTable<Translation>& Translation::Fields() {
  static const FieldTable<Translation> t{
      {"id", &Translation::ID},
      {"lang", &Translation::Lang},
      {"title", &Translation::Title},
      {"path", &Translation::Path},
      {"site_id", &Translation::SiteID},
      {"url", &Translation::URL},
      {"published", &Translation::Published},
      {"current", &Translation::Current},
      {"collection", &Translation::Collection, kOmitEmpty},
  };
  return t;
}

std::string ItemTitle(const store::Collection* c, const store::Item& item) {
  Map m = ItemMap(item);
  auto text = [&m](const std::string& key) -> const std::string* {
    auto it = m.find(key);
    if (it == m.end() || !it->second.IsString() || TrimSpace(*it->second.AsString()).empty()) return nullptr;
    return it->second.AsString();
  };
  for (const char* key : {"title", "titel", "name"}) {
    if (const std::string* t = text(key)) return *t;
  }
  if (c) {
    for (const auto& f : c->Fields) {
      if (f.Type != "text") continue;
      if (const std::string* t = text(f.Name)) return *t;
    }
  }
  return Format("#{}", item.ID);
}

std::pair<std::string, int64_t> ItemPath(const Renderer& r, const store::Collection* c, const store::Item& item) {
  if (!c || c->DetailPageID == 0 || c->DetailField.empty()) return {"", 0};
  auto v = detailValue(ItemMap(item), c->DetailField);
  if (!v || v->empty()) return {"", 0};
  auto page = store::GetPage(r.Store(), c->DetailPageID);
  if (!page) return {"", 0};
  std::string path = page->Path;
  if (path.ends_with('/')) path.pop_back();
  path += '/';
  AppendPathEscaped(path, *v);
  return {std::move(path), page->RootID};
}

Result<std::vector<Translation>> PageTranslations(const Renderer& r, const store::Page& page) {
  std::vector<store::Page> members;
  if (!page.TranslationGroup.empty()) {
    auto g = store::PageGroupMembers(r.Store(), page.TranslationGroup);
    if (!g) return Fail(g.error());
    members = std::move(*g);
  }
  if (members.empty()) members.push_back(page);
  SiteMemo memo;
  std::vector<Translation> out;
  for (const auto& p : members) {
    Translation t;
    t.ID = p.ID;
    t.Lang = p.EffectiveLang.empty() ? std::string(kDefaultLang) : p.EffectiveLang;
    t.Title = p.Title;
    t.Path = p.Path;
    t.SiteID = p.RootID;
    t.URL = siteBase(r, p.RootID, memo) + p.Path;
    t.Published = p.Published;
    t.Current = p.ID == page.ID;
    out.push_back(std::move(t));
  }
  sortByLang(out);
  return out;
}

Result<std::vector<Translation>> ItemTranslations(const Renderer& r, const store::Item& item) {
  std::vector<store::Item> members;
  if (!item.TranslationGroup.empty()) {
    auto g = store::ItemGroupMembers(r.Store(), item.TranslationGroup);
    if (!g) return Fail(g.error());
    members = std::move(*g);
  }
  if (members.empty()) members.push_back(item);
  SiteMemo memo;
  std::map<int64_t, std::optional<store::Collection>> cols;
  std::vector<Translation> out;
  for (const auto& it : members) {
    auto c = cols.find(it.CollectionID);
    if (c == cols.end()) {
      auto got = store::GetCollection(r.Store(), it.CollectionID);
      c = cols.emplace(it.CollectionID, got ? std::optional(std::move(*got)) : std::nullopt).first;
    }
    const store::Collection* col = c->second ? &*c->second : nullptr;
    Translation t;
    t.ID = it.ID;
    t.Title = ItemTitle(col, it);
    t.Published = it.Published;
    t.Current = it.ID == item.ID;
    if (col) {
      t.Lang = col->Lang;
      t.Collection = col->Slug;
      auto [path, site] = ItemPath(r, col, it);
      if (!path.empty()) {
        t.Path = path;
        t.SiteID = site;
        t.URL = siteBase(r, site, memo) + path;
      }
    }
    out.push_back(std::move(t));
  }
  sortByLang(out);
  return out;
}

std::vector<Alternate> Alternates(const Renderer& r, const std::vector<Translation>& ts, int64_t siteID,
                                  std::string_view base) {
  if (base.ends_with('/')) base.remove_suffix(1);
  std::vector<Alternate> out;
  std::map<std::string, std::string, std::less<>> byLang;
  for (const auto& t : ts) {
    if (!t.Published || t.Path.empty() || t.Lang.empty()) continue;
    std::string href = hrefOf(t, siteID, base);
    if (href.empty()) continue;
    out.push_back({t.Lang, href});
    byLang[t.Lang] = href;
  }
  if (out.size() < 2) return {};
  if (auto it = byLang.find(defaultLang(r, ts)); it != byLang.end()) out.push_back({"x-default", it->second});
  return out;
}

std::string hreflangTags(const Renderer& r, Request& req, const DocText& text) {
  // A page outside any translation group has no alternates: no need to
  // search the document for links of its own.
  if (req.Rest.empty() && (req.Page.TranslationGroup.empty() || req.Page.ID == 0)) return "";
  static const auto own = FoldedRE2(R"(<link\b[^>]*\bhreflang\s*=)");
  if (AnyMatch(text, *own)) return "";
  auto ts = shownTranslations(r, req, true);
  if (!ts || !*ts) return "";
  std::string out;
  for (const auto& a : Alternates(r, **ts, req.Page.RootID, req.Base)) {
    out += "<link rel=\"alternate\" hreflang=\"" + HTMLEscaped(a.Lang) + "\" href=\"" + HTMLEscaped(a.Href) + "\">\n";
  }
  return out;
}

void noteDetailItem(Request& req, const tmpl::Value& item, std::string_view value) {
  auto& priv = RequestPrivate::of(req);
  if (priv.detailItemID != 0 || req.Rest.empty() || value != restPath(req)) return;
  if (const Value* id = item.Find("id"); id && id->AsInt()) priv.detailItemID = *id->AsInt();
}

Result<tmpl::Value> templateTranslations(const Renderer& r, Request& req, std::span<const tmpl::Value> a) {
  Result<std::vector<Translation>> ts = std::vector<Translation>{};
  if (!a.empty() && !a[0].IsNil()) {
    int64_t id = itemIDOf(a[0]);
    if (id == 0) return Value(List{});
    noteTranslationReads(req);
    auto item = store::GetItemByID(r.Store(), id);
    if (!item) return Value(List{});
    ts = ItemTranslations(r, *item);
  } else {
    auto shown = shownTranslations(r, req, false);
    if (!shown) return Value(List{});
    ts = std::move(*shown);
  }
  if (!ts) return Fail(ts.error());
  const bool unpublished = req.Preview || req.Drafts;
  List out;
  for (const auto& t : *ts) {
    if (!t.Published && !t.Current && !unpublished) continue;
    std::string url;
    if (t.SiteID == req.Page.RootID) {
      url = t.Path;
    } else if (t.URL.starts_with("https://")) {
      url = t.URL;
    }
    if (url.empty() && !t.Current) continue;
    out.emplace_back(Map{{"lang", Value(t.Lang)},
                         {"title", Value(t.Title)},
                         {"url", Value(std::move(url))},
                         {"current", Value(t.Current)}});
  }
  return Value(std::move(out));
}

}  // namespace kr::render
