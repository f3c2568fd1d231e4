// The template context of a render: the page, route and site maps, the
// preview flag, the clock values and the template functions, each bound to
// the renderer and the request.
#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <ctime>
#include <stdexcept>

#include "render/internal/render.h"
#include "store/assets.h"
#include "store/blocktree.h"
#include "store/files.h"
#include "store/languages.h"
#include "store/pages.h"
#include "util/fields.h"
#include "util/format.h"

namespace kr::render {

namespace {

using tmpl::Func;
using tmpl::List;
using tmpl::Map;
using tmpl::Value;
using Args = std::span<const Value>;

// Pairs of arguments as key -> value texts; an unpaired last one is ignored.
std::map<std::string, std::string> kvArgs(Args a) {
  std::map<std::string, std::string> out;
  for (size_t i = 0; i + 1 < a.size(); i += 2) out[a[i].String()] = a[i + 1].String();
  return out;
}

// Splits a trailing boolean off as the include-hidden flag.
bool hiddenArg(Args& a) {
  if (a.empty() || !a.back().AsBool()) return false;
  bool flag = *a.back().AsBool();
  a = a.first(a.size() - 1);
  return flag;
}

std::string today(int64_t now) {
  time_t t = static_cast<time_t>(now);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[16];
  strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

Map siteMap(const Renderer& r, Request& req) {
  const auto& root = siteRoot(r, req);
  if (!root) return Map{{"id", Value(req.Page.RootID)}};
  Map m = pageMap(*root);
  List domains;
  std::string_view d = root->Domains;
  while (!d.empty()) {
    size_t nl = d.find('\n');
    domains.emplace_back(d.substr(0, nl));
    if (nl == std::string_view::npos) break;
    d.remove_prefix(nl + 1);
    if (d.empty()) domains.emplace_back("");
  }
  m["domain"] = domains.empty() ? Value("") : domains.front();
  m["domains"] = Value(std::move(domains));
  std::string favicon;
  if (const auto& f = siteFavicon(r, req)) favicon = r.MediaURL(&req, *f)(f->Path);
  m["favicon"] = Value(std::move(favicon));
  return m;
}

// The file named by a template argument: nothing for an absent or empty
// argument and for a missing file.
Result<std::optional<store::File>> argFile(const Renderer& r, Request& req, Args a) {
  if (a.empty() || a[0].IsNil() || a[0].String().empty()) return std::nullopt;
  noteRead(req, reads::File(a[0].ToInt()));
  auto f = store::GetFile(r.Store(), a[0].ToInt());
  if (!f) {
    if (f.error().Is(store::ErrNotFound)) return std::nullopt;
    return Fail(f.error());
  }
  return std::move(*f);
}

template <class P>
Map pageMapOf(P&& p);

// Listed pages as page maps, hidden ones only when asked.
Result<tmpl::Value> pageList(auto each, bool hidden) {
  List out;
  auto r = each([&](const store::NavRow& n) {
    if (!n.HideInNav || hidden) out.emplace_back(pageMapOf(n));
  });
  if (!r) return Fail(r.error());
  return Value(std::move(out));
}

// Pages of fewer levels than this take their children's paths and
// languages from their own (the store's walks up stop at 64 steps).
constexpr long kShallowPage = 48;

struct Funcs {
  const Renderer* r;
  Request* req;
  bool publishedOnly;

  Result<Value> children(int64_t parent, bool hidden) const {
    noteRead(*req, reads::kPageLists);
    // The page's own children are completed from the page, without reading
    // its chain again; so are the root's in nav(). Only a page the store
    // completed has what they need, and far from the depth where the
    // store's walks stop.
    const store::Page& page = req->Page;
    if (parent == page.ID && parent != 0 && page.RootID != 0 && page.Path.starts_with('/') &&
        std::count(page.Path.begin(), page.Path.end(), '/') < kShallowPage) {
      return pageList([&](const store::NavFn& fn) { return store::EachNavPageOf(r->Store(), page, publishedOnly, fn); },
                      hidden);
    }
    return childPages(*r, parent, publishedOnly, hidden);
  }

  // The website root's children, completed from the root as this render
  // read it.
  Result<Value> nav(bool hidden) const {
    const auto& root = siteRoot(*r, *req);
    if (!root) return children(req->Page.RootID, hidden);
    noteRead(*req, reads::kPageLists);
    return pageList([&](const store::NavFn& fn) { return store::EachNavPageOf(r->Store(), *root, publishedOnly, fn); },
                    hidden);
  }

  Value currentWithLang() const {
    Map m = pageMap(req->Page);
    m["lang"] = Value(pageLang(*r, req->Page));
    return Value(std::move(m));
  }

  Result<Value> langRoot(Args a) const {
    const store::Page& page = req->Page;
    int64_t id = 0;
    if (!a.empty()) {
      id = a[0].ToInt();
    } else {
      if (!page.Lang.empty() && page.ID != 0) return currentWithLang();
      id = page.ParentID ? *page.ParentID : page.ID;
      if (id == 0) id = page.RootID;
    }
    if (id == 0) return Value(Map{});
    noteRead(*req, reads::kPageLists);
    auto root = store::LangRoot(r->Store(), id);
    if (!root) return Fail(root.error().Wrap(Format("lang_root({})", id)));
    if (*root == page.ID && page.ID != 0) return currentWithLang();
    auto p = store::GetPage(r->Store(), *root);
    if (!p) return Fail(p.error().Wrap(Format("lang_root({})", id)));
    return Value(pageMap(std::move(*p)));
  }

  Result<Value> workflow(Args a) const {
    const auto& hook = r->options().Workflow;
    if (!hook) return Fail(Error::Plain("workflow(): not available"));
    noteRead(*req, reads::kEverything);
    req->limitCache(std::chrono::seconds(60));
    std::string path = a.empty() ? "" : a[0].String();
    auto v = hook(req->Ctx, path, kvArgs(a.empty() ? a : a.subspan(1)), req->Preview);
    if (!v) return Fail(v.error());
    // The hook may hand the same remembered answer to concurrent renders:
    // Normalize builds a new tree and leaves the shared one as it is.
    return Normalize(*v);
  }

  Result<Value> search(Args a) const {
    const auto& hook = r->options().Search;
    if (!hook) return Fail(Error::Plain("search(): not available"));
    req->NoCache = true;
    noteRead(*req, reads::kEverything);
    QueryValues fixed;
    for (auto& [k, v] : kvArgs(a)) fixed[k] = {v};
    auto res = hook(*req, fixed);
    if (!res) return Fail(res.error());
    boost::system::error_code ec;
    boost::json::value j = boost::json::parse(res->JSON, ec);
    if (!req->Preview && !req->Drafts) req->Searches.push_back(*res);
    Value out = ec ? Value(Map{}) : Normalize(fromJSON(j));
    searchHitItems(*r, *req, out, publishedOnly);
    return out;
  }

  Result<Value> image(Args a) const {
    auto f = argFile(*r, *req, a);
    if (!f) return Fail(f.error());
    if (!*f) return Value::Safe("");
    std::string sizes = a.size() > 1 ? a[1].String() : "";
    if (sizes.empty()) sizes = "100vw";
    std::string cls = a.size() > 2 ? a[2].String() : "";
    return Value::Safe(imageTag(**f, sizes, cls, r->MediaURL(req, **f), imageFieldAttr(*req, a[0])));
  }
};

Value fn(std::function<Result<Value>(Args)> f) { return Value(Func(std::move(f))); }

}  // namespace

Result<tmpl::Value> childPages(const Renderer& r, int64_t parent, bool publishedOnly, bool hidden) {
  return pageList([&](const store::NavFn& fn) { return store::EachNavPage(r.Store(), parent, publishedOnly, fn); },
                  hidden);
}

namespace {

// The fields a page map shows, in the map's (sorted) order of their keys.
// The keys are the page's field-table keys, but for two of the map's own:
// "hidden" (HideInNav) and "lang" (the language rule of pageMapOf).
enum Slot : uint8_t {
  kCreatedAt,
  kDescription,
  kHidden,
  kID,
  kLang,
  kMetaTitle,
  kNoFollow,
  kNoIndex,
  kParentID,
  kPath,
  kSlug,
  kTitle,
  kUpdatedAt,
  kSlots
};

// A page map with every key and nil values, copied for each page: a copy
// takes the tree as it is, where inserting searches and rebalances it, and
// listings build one map per page. The values are set by walking the copy
// in slot order, so the keys must sort as the slots do: a renamed field
// that changes the order is refused at the first render (reorder Slot).
const Map& pageKeys() {
  static const Map keys = [] {
    using store::Page;
    const auto& t = Page::Fields();
    std::array<std::string, kSlots> names;
    names[kCreatedAt] = t.KeyOf(&Page::CreatedAt);
    names[kDescription] = t.KeyOf(&Page::Description);
    names[kHidden] = "hidden";
    names[kID] = t.KeyOf(&Page::ID);
    names[kLang] = "lang";
    names[kMetaTitle] = t.KeyOf(&Page::MetaTitle);
    names[kNoFollow] = t.KeyOf(&Page::NoFollow);
    names[kNoIndex] = t.KeyOf(&Page::NoIndex);
    names[kParentID] = t.KeyOf(&Page::ParentID);
    names[kPath] = t.KeyOf(&Page::Path);
    names[kSlug] = t.KeyOf(&Page::Slug);
    names[kTitle] = t.KeyOf(&Page::Title);
    names[kUpdatedAt] = t.KeyOf(&Page::UpdatedAt);
    Map m;
    for (const auto& n : names) {
      if (n.empty()) throw std::logic_error("page map: a field it shows has no JSON key");
      if (!m.empty() && !(m.rbegin()->first < n)) throw std::logic_error("page map: keys out of Slot order: " + n);
      m.emplace_hint(m.end(), n, Value());
    }
    return m;
  }();
  return keys;
}

// The page map of a page or a listed row, its texts copied or, from a page
// that is going away, moved.
template <class P>
Map pageMapOf(P&& p) {
  auto text = [](auto& s) -> std::string {
    if constexpr (std::is_rvalue_reference_v<P&&>) {
      return std::move(s);
    } else {
      return std::string(s);
    }
  };
  std::string lang = !p.EffectiveLang.empty() ? text(p.EffectiveLang)
                     : !p.Lang.empty()        ? text(p.Lang)
                                              : std::string(kDefaultLang);
  Map m = pageKeys();
  auto at = m.begin();
  Value values[] = {Value(p.CreatedAt), Value(text(p.Description)), Value(p.HideInNav), Value(p.ID),
                    Value(std::move(lang)), Value(text(p.MetaTitle)), Value(p.NoFollow), Value(p.NoIndex),
                    p.ParentID ? Value(*p.ParentID) : Value(), Value(text(p.Path)), Value(text(p.Slug)),
                    Value(text(p.Title)), Value(p.UpdatedAt)};  // in Slot order
  static_assert(std::size(values) == kSlots);
  for (auto& v : values) (at++)->second = std::move(v);
  return m;
}

}  // namespace

std::span<const std::string_view> TemplateFunctions() {
  // The functions buildContext sets up (a test keeps the two in step).
  static constexpr std::string_view names[] = {
      "asset_url", "block_field", "children",      "data",      "file",      "image",
      "item",      "korvanebooking", "korvaneforms", "lang_root", "language_name", "nav",
      "not_found", "search",    "translations",  "workflow",
  };
  return names;
}

tmpl::Map pageMap(const store::Page& p) { return pageMapOf(p); }
tmpl::Map pageMap(store::Page&& p) { return pageMapOf(std::move(p)); }

tmpl::Map buildContext(const Renderer& r, Request& req) {
  auto& priv = RequestPrivate::of(req);
  Map query;
  for (const auto& [k, vs] : req.Query) {
    if (!vs.empty()) query[k] = Value(vs.front());
  }
  bool publishedOnly = !req.Preview && !req.Drafts;

  Map page = pageMap(req.Page);
  auto tree = std::make_shared<List>();
  if (auto blocks = store::ParseBlocks(req.Page.Blocks)) {
    tree->reserve(blocks->size());
    for (const auto& b : *blocks) tree->push_back(fromJSON(b));
  } else {
    tree->reserve(1);  // an identity of its own
  }
  Value blocks(tree);
  if (req.Preview) {
    priv.blockSources[blocks.Identity()] = "page.blocks";
    priv.held.push_back(blocks);
  }
  page["blocks"] = blocks;
  page["lang"] = Value(pageLang(r, req.Page));

  List rest;
  std::string slug;
  for (const auto& s : req.Rest) {
    if (!slug.empty() || !rest.empty()) slug += '/';
    slug += s;
    rest.emplace_back(s);
  }
  int64_t now = r.Now();

  Map ctx;
  ctx["page"] = Value(std::move(page));
  ctx["route"] = Value(Map{{"path", Value(req.Path)},
                           {"rest", Value(std::move(rest))},
                           {"slug", Value(std::move(slug))},
                           {"query", Value(std::move(query))}});
  ctx["preview"] = Value(req.Preview || req.Drafts);
  ctx["today"] = Value(today(now));
  ctx["now"] = Value(tmpl::Time::Local(now));

  Funcs f{&r, &req, publishedOnly};
  ctx["data"] = fn([f](Args a) {
    return data(*f.r, f.req->Ctx, f.req, a.empty() ? "" : a[0].String(), kvArgs(a.empty() ? a : a.subspan(1)),
                f.publishedOnly);
  });
  ctx["item"] = fn([f](Args a) { return templateItem(*f.r, *f.req, a, f.publishedOnly); });
  ctx["translations"] = fn([f](Args a) { return templateTranslations(*f.r, *f.req, a); });
  ctx["workflow"] = fn([f](Args a) { return f.workflow(a); });
  ctx["search"] = fn([f](Args a) { return f.search(a); });
  // The form service's address is a setting.
  ctx["korvaneforms"] = fn([f](Args a) -> Result<Value> {
    noteRead(*f.req, reads::kEverything);
    return embedForms(*f.r, *f.req, a.empty() ? "" : a[0].String(), "data-korvaneforms", "form");
  });
  ctx["korvanebooking"] = fn([f](Args a) -> Result<Value> {
    noteRead(*f.req, reads::kEverything);
    return embedForms(*f.r, *f.req, a.empty() ? "" : a[0].String(), "data-korvaneforms-booking",
                      "appointment booking");
  });
  ctx["language_name"] =
      fn([](Args a) -> Result<Value> { return Value(LanguageName(a.empty() ? "" : a[0].String())); });
  ctx["not_found"] = fn([f](Args) -> Result<Value> {
    f.req->NotFound = true;
    return Value("");
  });
  ctx["children"] = fn([f](Args a) {
    bool hidden = hiddenArg(a);
    return f.children(a.empty() ? f.req->Page.ID : a[0].ToInt(), hidden);
  });
  ctx["nav"] = fn([f](Args a) {
    bool hidden = hiddenArg(a);
    return f.nav(hidden);
  });
  ctx["lang_root"] = fn([f](Args a) { return f.langRoot(a); });
  ctx["asset_url"] = fn([f](Args a) -> Result<Value> {
    int64_t id = a.empty() ? 0 : a[0].ToInt();
    noteRead(*f.req, reads::kAssets);
    auto asset = store::GetAsset(f.r->Store(), id);
    if (!asset) return Fail(asset.error().Wrap(Format("asset {}", id)));
    return Value(AssetURL(*asset));
  });
  ctx["file"] = fn([f](Args a) -> Result<Value> {
    auto file = argFile(*f.r, *f.req, a);
    if (!file) return Fail(file.error());
    if (!*file) return Value();
    return Value(fileMap(**file, f.r->MediaURL(f.req, **file)));
  });
  ctx["image"] = fn([f](Args a) { return f.image(a); });
  ctx["block_field"] = fn([f](Args a) -> Result<Value> {
    return Value::Safe(a.empty() ? "" : blockFieldAttr(*f.req, a[0].String()));
  });

  ctx["site"] = Value(siteMap(r, req));
  return ctx;
}

}  // namespace kr::render
