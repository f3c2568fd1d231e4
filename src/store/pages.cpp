// The page tree: reading, completing, creating, editing, moving, deleting
// and resolving pages.
#include <algorithm>
#include <unordered_set>

#include "store/internal/content.h"
#include "store/pages.h"
#include "store/records_content.h"
#include "store/internal/store.h"
#include "store/internal/writes.h"
#include "util/fields.h"
#include "util/strings.h"

namespace kr::store {

const FieldTable<PageAsset>& PageAsset::Fields() {
  static const FieldTable<PageAsset> t{
      {"asset_id", &PageAsset::AssetID},
      {"inherit", &PageAsset::Inherit},
      {"name", &PageAsset::Name},
      {"kind", &PageAsset::Kind},
  };
  return t;
}

const FieldTable<Page>& Page::Fields() {
  static const FieldTable<Page> t{
      {"id", &Page::ID, kRowID},
      {"parent_id", &Page::ParentID, kNoUpdate},  // MovePage
      {"slug", &Page::Slug},
      {"title", &Page::Title},
      {"html", &Page::HTML},
      {"head", &Page::Head},
      {"description", &Page::Description},
      {"meta_title", &Page::MetaTitle},
      {"html_attrs", &Page::HTMLAttrs},
      {"body_attrs", &Page::BodyAttrs},
      {"published", &Page::Published},
      {"publish_at", &Page::PublishAt},
      {"unpublish_at", &Page::UnpublishAt},
      {"catch_all", &Page::CatchAll},
      {"no_cache", &Page::NoCache},
      {"sitemap_exclude", &Page::SitemapExclude},
      {"noindex", &Page::NoIndex},
      {"nofollow", &Page::NoFollow},
      {"hide_in_nav", &Page::HideInNav},
      // A website's own settings: CreatePage makes child pages only.
      {"domains", &Page::Domains, kNoInsert},
      {"default_site", &Page::DefaultSite, kNoWrite},  // SetDefaultSite
      {"notfound_page_id", &Page::NotFoundPageID, kNoInsert},
      {"favicon_file_id", &Page::FaviconFileID, kNoInsert},
      {"og_image_file_id", &Page::OGImageFileID},
      {"robots_txt", &Page::RobotsTxt, kNoInsert},
      {"root_id", &Page::RootID, kDerived},
      {"lang", &Page::Lang},
      {"effective_lang", &Page::EffectiveLang, kDerived},
      {"translation_group", &Page::TranslationGroup, kNoWrite},  // the translation operations
      // Import bookkeeping (MarkPageImported).
      {"source_url", &Page::SourceURL, kNoWrite},
      {"source_hash", &Page::SourceHash, kNoJSON | kNoWrite},
      {"imported_hash", &Page::ImportedHash, kNoJSON | kNoWrite},
      {"import_root", &Page::ImportRoot, kNoWrite},
      {"local_modified", &Page::LocalModified, kDerived},
      {"sort", &Page::Sort, kNoUpdate},  // MovePage
      {"created_at", &Page::CreatedAt, kNoUpdate},
      {"updated_at", &Page::UpdatedAt},
      {"path", &Page::Path, kDerived},
      {"assets", &Page::Assets, kDerived | kOmitEmpty},
      {"sitemap_source", &Page::SitemapSource, kRaw | kOmitEmpty},
      {"blocks", &Page::Blocks, kRaw | kOmitEmpty},
  };
  return t;
}

const std::string& pageColumns() {
  static const std::string cols = Page::Fields().ColumnList();
  return cols;
}

namespace {

// The columns of a child listing: the page without its HTML and blocks,
// which listings leave out and which are most of a page's bytes.
const std::string& listingColumns() {
  static const std::string cols = [] {
    std::string out;
    for (const auto& f : Page::Fields().Entries()) {
      if (f.Column().empty() || f.Column() == "html" || f.Column() == "blocks") continue;
      if (!out.empty()) out += ", ";
      out += f.Column();
    }
    return out;
  }();
  return cols;
}

// The columns of a navigation listing: what a page shows in a list of
// links; eachNav reads them by position. The parent id is the listing's own.
// Measured: on a page listing 100 children, matching every column by name
// through the field table took an eighth of the whole render.
constexpr std::string_view kNavColumns =
    "id, slug, title, description, meta_title, noindex, nofollow, hide_in_nav, lang, created_at, updated_at";

}  // namespace

std::string pageListingColumns(std::string (*body)(const std::string& column)) {
  std::string out;
  for (const auto& f : Page::Fields().Entries()) {
    const auto& c = f.Column();
    if (c.empty() || c == "blocks") continue;
    if (!out.empty()) out += ", ";
    out += c == "html" || c == "head" ? body(c) : c;
  }
  return out;
}

namespace {

// The columns of an outline: the listing's, with an empty HTML and head.
const std::string& outlineColumns() {
  static const std::string cols = pageListingColumns([](const std::string& c) { return "'' AS " + c; });
  return cols;
}

std::string pageSelect(std::string_view rest) {
  std::string sql = "SELECT ";
  sql += pageColumns();
  sql += " FROM pages ";
  sql += rest;
  return sql;
}

// How many levels chainIndex reads with plain joins before it walks on.
constexpr int kJoinedLevels = 6;

// The page and its ancestors only (enough to complete that one page), read
// with one query instead of the whole index. Measured: a recursive query
// costs twice a join of a few levels (its queue is a temporary table), so
// the first levels are joined and only a deeper chain is walked recursively.
Result<PageIndex> chainIndex(const Querier& q, int64_t id) {
  static const std::string joined = [] {
    std::string cols, from = " FROM pages p0";
    for (int i = 0; i < kJoinedLevels; ++i) {
      std::string p = "p" + std::to_string(i);
      if (i > 0) {
        cols += ", ";
        from += " LEFT JOIN pages " + p + " ON " + p + ".id = p" + std::to_string(i - 1) + ".parent_id";
      }
      cols += p + ".id, " + p + ".parent_id, " + p + ".slug, " + p + ".lang, " + p + ".translation_group";
    }
    return "SELECT " + cols + from + " WHERE p0.id = ?";
  }();
  PageIndex idx;
  bool deeper = false;
  auto r = q.Query(joined, {id}, [&](const Row& row) {
    for (int i = 0; i < kJoinedLevels; ++i) {
      const int c = i * 5;
      if (row.IsNull(c)) return;
      idx.try_emplace(row.Int(c), PageNode{row.OptInt(c + 1), row.Text(c + 2), row.Text(c + 3), row.Text(c + 4)});
      if (row.IsNull(c + 1)) return;
    }
    deeper = true;
  });
  if (!r) return Fail(r.error());
  if (!deeper) return idx;
  idx.clear();
  r = q.Query(
      "WITH RECURSIVE up(id, parent_id, slug, lang, translation_group, n) AS ("
      " SELECT id, parent_id, slug, lang, translation_group, 0 FROM pages WHERE id = ?"
      " UNION ALL SELECT p.id, p.parent_id, p.slug, p.lang, p.translation_group, up.n + 1"
      " FROM pages p JOIN up ON p.id = up.parent_id WHERE up.n < ?)"
      " SELECT id, parent_id, slug, lang, translation_group FROM up",
      {id, kMaxDepth}, [&](const Row& row) {
        idx.try_emplace(row.Int(0), PageNode{row.OptInt(1), row.Text(2), row.Text(3), row.Text(4)});
      });
  if (!r) return Fail(r.error());
  return idx;
}

Result<bool> slugTaken(const Querier& q, std::optional<int64_t> parent, std::string_view slug, int64_t exclude) {
  auto n = q.QueryInt("SELECT COUNT(*) FROM pages WHERE parent_id IS ? AND slug = ? AND id != ?",
                      {parent, slug, exclude});
  if (!n) return Fail(n.error());
  return *n > 0;
}

}  // namespace

std::string normalizeSitemapSource(std::string_view s) {
  std::string t(TrimSpace(s));
  return t == "null" ? "" : t;
}

std::string normalizeBlocks(std::string_view s) {
  std::string t(TrimSpace(s));
  return t == "null" || t == "[]" ? "" : t;
}

Result<PageIndex> pageIndex(const Querier& q) {
  PageIndex idx;
  auto r = q.Query("SELECT id, parent_id, slug, lang, translation_group FROM pages", {}, [&](const Row& row) {
    idx.emplace(row.Int(0), PageNode{row.OptInt(1), row.Text(2), row.Text(3), row.Text(4)});
  });
  if (!r) return Fail(r.error());
  return idx;
}

void scanPage(const Row& r, Page& p) {
  ScanRow(r, p);
  if (p.Blocks.empty()) p.Blocks = "[]";
}

Result<std::vector<Page>> queryPages(const Querier& q, std::string_view sql, std::initializer_list<Arg> args) {
  std::vector<Page> out;
  auto r = q.Query(sql, args, [&](const Row& row) {
    out.emplace_back();
    scanPage(row, out.back());
  });
  if (!r) return Fail(r.error());
  return out;
}

std::string pathOf(const PageIndex& idx, int64_t id) {
  std::vector<const std::string*> slugs;
  int64_t cur = id;
  for (int step = 0; step < kMaxDepth; ++step) {
    auto it = idx.find(cur);
    if (it == idx.end() || !it->second.parent) break;
    slugs.push_back(&it->second.slug);
    cur = *it->second.parent;
  }
  std::string path;
  for (auto s = slugs.rbegin(); s != slugs.rend(); ++s) {
    path += '/';
    path += **s;
  }
  return path.empty() ? "/" : path;
}

int64_t rootOf(const PageIndex& idx, int64_t id) {
  int64_t cur = id;
  for (int step = 0; step < kMaxDepth; ++step) {
    auto it = idx.find(cur);
    if (it == idx.end() || !it->second.parent) break;
    cur = *it->second.parent;
  }
  return cur;
}

std::string effectiveLang(const PageIndex& idx, int64_t id) {
  std::optional<int64_t> cur = id;
  for (int n = 0; n < kMaxDepth && cur; ++n) {
    auto it = idx.find(*cur);
    if (it == idx.end()) break;
    if (!it->second.lang.empty()) return it->second.lang;
    cur = it->second.parent;
  }
  return std::string(kDefaultLang);
}

void complete(const PageIndex& idx, Page& p) {
  p.Path = pathOf(idx, p.ID);
  p.RootID = rootOf(idx, p.ID);
  p.EffectiveLang = effectiveLang(idx, p.ID);
}

std::vector<int64_t> ancestorsOf(const PageIndex& idx, int64_t id) {
  std::vector<int64_t> up;
  int64_t cur = id;
  for (int step = 0; step < kMaxDepth; ++step) {
    auto it = idx.find(cur);
    if (it == idx.end() || !it->second.parent) break;
    cur = *it->second.parent;
    up.push_back(cur);
  }
  std::reverse(up.begin(), up.end());
  return up;
}

Result<std::vector<PageAsset>> pageAssets(const Querier& q, int64_t pageID) {
  // Sorted here rather than by the query: its sorter costs more to set up
  // than a page's few links take to sort.
  std::vector<std::pair<int64_t, PageAsset>> links;
  auto r = q.Query(
      "SELECT pa.asset_id, pa.inherit, a.name, a.kind, pa.sort AS link_sort FROM page_assets pa"
      " JOIN assets a ON a.id = pa.asset_id WHERE pa.page_id = ?",
      {pageID}, [&](const Row& row) { links.emplace_back(row.Int(4), ScanRow<PageAsset>(row)); });
  if (!r) return Fail(r.error());
  std::stable_sort(links.begin(), links.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PageAsset> out;
  out.reserve(links.size());
  for (auto& l : links) out.push_back(std::move(l.second));
  return out;
}

// ---- Store operations ----

namespace {

// The pages of the listing query `select` in one read unit, each finished
// by `finish` as its row is read (after `first`, in the same unit), then
// completed from the list itself: it holds every page, so it is its own
// index, and no second read is needed.
template <class First, class Finish>
Result<std::vector<Page>> listPages(Store& st, const std::string& select, First first, Finish finish) {
  auto pages = readUnit(st, [&](const Querier& q) -> Result<std::vector<Page>> {
    KR_TRY(first(q));
    std::vector<Page> out;
    auto r = q.Query(select, {}, [&](const Row& row) {
      Page& p = out.emplace_back();
      scanPage(row, p);
      finish(p);
    });
    if (!r) return Fail(r.error());
    return out;
  });
  if (!pages) return pages;
  PageIndex idx;
  idx.reserve(pages->size());
  for (const auto& p : *pages) idx.emplace(p.ID, PageNode{p.ParentID, p.Slug, p.Lang, p.TranslationGroup});
  for (auto& p : *pages) complete(idx, p);
  return pages;
}

}  // namespace

Result<std::vector<Page>> ListPageOutlines(Store& st) {
  static const std::string all = "SELECT " + outlineColumns() + " FROM pages ORDER BY parent_id NULLS FIRST, sort, id";
  return listPages(st, all, [](const Querier&) { return Result<void>{}; },
                   [](Page& p) { std::string().swap(p.Blocks); });  // as ListPages leaves it
}

namespace {

// The page of `select` (by id), completed from its chain.
Result<Page> readPage(Store& st, int64_t id, const std::string& select) {
  Page p;
  auto r = db(st).QueryRow(select, {id}, [&](const Row& row) { scanPage(row, p); });
  if (!r) return Fail(notFound(r.error()));
  if (!p.ParentID) {
    // A website root is its own chain.
    complete(PageIndex{{p.ID, PageNode{std::nullopt, p.Slug, p.Lang, p.TranslationGroup}}}, p);
  } else {
    auto idx = chainIndex(db(st), id);
    if (!idx) return Fail(idx.error());
    complete(*idx, p);
  }
  return p;
}

// GetPage without the local-change flag, which hashes an imported page's
// content: a render never shows it.
Result<Page> getPageToRender(Store& st, int64_t id) {
  static const std::string byID = pageSelect("WHERE id = ?");
  auto p = readPage(st, id, byID);
  if (!p) return p;
  auto links = pageAssets(db(st), id);
  if (!links) return Fail(links.error());
  p->Assets = std::move(*links);
  return p;
}

}  // namespace

Result<Page> GetPage(Store& st, int64_t id) {
  auto p = getPageToRender(st, id);
  if (p) p->LocalModified = p->LocallyModified();
  return p;
}

Result<Page> GetPageOutline(Store& st, int64_t id) {
  static const std::string byID = "SELECT " + outlineColumns() + " FROM pages WHERE id = ?";
  auto p = readPage(st, id, byID);
  if (p) std::string().swap(p->Blocks);  // as ListPageOutlines leaves it
  return p;
}

namespace {

// Whether a walk up from a child of `id` would stop at the step bound
// instead of at a root (a deep tree, or a stored loop of parent links):
// such children cannot take their fields from the parent's.
bool childWalkBounded(const PageIndex& idx, int64_t id) {
  int64_t cur = id;
  for (int step = 0; step + 1 < kMaxDepth; ++step) {
    auto it = idx.find(cur);
    if (it == idx.end() || !it->second.parent) return false;
    cur = *it->second.parent;
  }
  return true;
}

}  // namespace

Result<std::vector<Page>> ChildPages(Store& st, int64_t parentID, bool publishedOnly) {
  static const std::string all = "SELECT " + listingColumns() + " FROM pages WHERE parent_id = ? ORDER BY sort, id";
  static const std::string published =
      "SELECT " + listingColumns() + " FROM pages WHERE parent_id = ? AND published = 1 ORDER BY sort, id";
  std::vector<Page> pages;
  auto rows = db(st).Query(publishedOnly ? published : all, {parentID},
                           [&](const Row& row) { scanPage(row, pages.emplace_back()); });
  if (!rows) return Fail(rows.error());
  if (pages.empty()) return pages;
  auto idx = chainIndex(db(st), parentID);
  if (!idx) return Fail(idx.error());
  const bool atBound = childWalkBounded(*idx, parentID);
  // Siblings share the parent's chain: its path, root and language are
  // worked out once instead of walking the chain again for every child.
  std::string base = pathOf(*idx, parentID);
  if (base == "/") base.clear();
  const int64_t root = rootOf(*idx, parentID);
  const std::string lang = effectiveLang(*idx, parentID);
  for (auto& p : pages) {
    p.Blocks.clear();
    if (atBound) {
      // At the depth bound the walks stop early: complete each child by them.
      idx->insert_or_assign(p.ID, PageNode{p.ParentID, p.Slug, p.Lang, p.TranslationGroup});
      complete(*idx, p);
      continue;
    }
    p.Path = base + '/' + p.Slug;
    p.RootID = root;
    p.EffectiveLang = p.Lang.empty() ? lang : p.Lang;
  }
  return pages;
}

namespace {

// What children take from their parent: where their paths start (without a
// trailing "/"), their website root and the language they default to.
struct ChildBase {
  std::string path;
  int64_t root = 0;
  std::string lang;
};

// Hands each child row to fn, completed from `base`, or, with `walk` (the
// parent's chain at the depth bound, where walks stop early), by walking
// from the child as complete() would.
Result<void> eachNav(Store& st, int64_t parentID, bool publishedOnly, const ChildBase& base, PageIndex* walk,
                     const NavFn& fn) {
  static const std::string all = [] {
    std::string s = "SELECT ";
    s += kNavColumns;
    return s + " FROM pages WHERE parent_id = ? ORDER BY sort, id";
  }();
  static const std::string published = [] {
    std::string s = "SELECT ";
    s += kNavColumns;
    return s + " FROM pages WHERE parent_id = ? AND published = 1 ORDER BY sort, id";
  }();
  NavRow n;
  n.ParentID = parentID;
  n.RootID = base.root;
  std::string path = base.path, lang;
  const size_t stem = path.size();
  return db(st).Query(publishedOnly ? published : all, {parentID}, [&](const Row& r) {
    n.ID = r.Int(0);
    n.Slug = r.TextView(1);
    n.Title = r.TextView(2);
    n.Description = r.TextView(3);
    n.MetaTitle = r.TextView(4);
    n.NoIndex = r.Bool(5);
    n.NoFollow = r.Bool(6);
    n.HideInNav = r.Bool(7);
    n.Lang = r.TextView(8);
    n.CreatedAt = r.Int(9);
    n.UpdatedAt = r.Int(10);
    if (walk) {
      walk->insert_or_assign(n.ID, PageNode{parentID, std::string(n.Slug), std::string(n.Lang), ""});
      path = pathOf(*walk, n.ID);
      n.RootID = rootOf(*walk, n.ID);
      lang = effectiveLang(*walk, n.ID);
      n.EffectiveLang = lang;
    } else {
      path.resize(stem);
      path += '/';
      path += n.Slug;
      n.EffectiveLang = n.Lang.empty() ? std::string_view(base.lang) : n.Lang;
    }
    n.Path = path;
    fn(n);
  });
}

}  // namespace

Result<void> EachNavPage(Store& st, int64_t parentID, bool publishedOnly, const NavFn& fn) {
  // The chain comes first: rows are handed on while the listing is read.
  auto idx = chainIndex(db(st), parentID);
  if (!idx) return Fail(idx.error());
  if (childWalkBounded(*idx, parentID)) return eachNav(st, parentID, publishedOnly, {}, &*idx, fn);
  // Siblings share the parent's chain: its path, root and language are
  // worked out once instead of walking the chain again for every child.
  ChildBase base{pathOf(*idx, parentID), rootOf(*idx, parentID), effectiveLang(*idx, parentID)};
  if (base.path == "/") base.path.clear();
  return eachNav(st, parentID, publishedOnly, base, nullptr, fn);
}

Result<void> EachNavPageOf(Store& st, const Page& parent, bool publishedOnly, const NavFn& fn) {
  return eachNav(st, parent.ID, publishedOnly,
                 ChildBase{parent.Path == "/" ? "" : parent.Path, parent.RootID, parent.EffectiveLang}, nullptr, fn);
}

Result<Page> FindChildPage(Store& st, int64_t parentID, std::string_view slug) {
  auto id = db(st).QueryInt("SELECT id FROM pages WHERE parent_id = ? AND slug = ?", {parentID, slug});
  if (!id) return Fail(notFound(id.error()));
  return GetPage(st, *id);
}

Result<void> CreatePage(Store& st, Page& p) {
  if (!p.ParentID) return Fail(ErrRootPage);
  auto unit = begin(st);
  if (!unit) return Fail(unit.error());
  Querier q = (*unit)->Q();
  auto taken = slugTaken(q, p.ParentID, p.Slug, 0);
  if (!taken) return Fail(taken.error());
  if (*taken) return Fail(ErrSlugTaken);
  auto sort = q.QueryInt("SELECT COALESCE(MAX(sort), 0) + 1 FROM pages WHERE parent_id = ?", {*p.ParentID});
  if (!sort) return Fail(sort.error());
  static const auto insert = RecordWrite<Page>::Insert("pages");
  p.Sort = *sort;
  p.CreatedAt = p.UpdatedAt = now();
  p.SitemapSource = normalizeSitemapSource(p.SitemapSource);
  p.Blocks = normalizeBlocks(p.Blocks);
  auto r = insert.Exec(q, p);
  if (!r) return Fail(r.error());
  if (auto c = (*unit)->Commit(); !c) return c;
  p.ID = r->lastInsertId;
  p.TranslationGroup.clear();
  if (p.Blocks.empty()) p.Blocks = "[]";
  return Ok();
}

Result<void> UpdatePage(Store& st, Page& p) {
  auto unit = begin(st);
  if (!unit) return Fail(unit.error());
  Querier q = (*unit)->Q();
  std::optional<int64_t> parent;
  auto found = q.QueryRow("SELECT parent_id FROM pages WHERE id = ?", {p.ID},
                          [&](const Row& row) { parent = row.OptInt(0); });
  if (!found) return Fail(notFound(found.error()));
  if (parent) {
    auto taken = slugTaken(q, parent, p.Slug, p.ID);
    if (!taken) return Fail(taken.error());
    if (*taken) return Fail(ErrSlugTaken);
  } else {
    p.Slug.clear();
  }
  static const auto update = RecordWrite<Page>::Update("pages");
  p.UpdatedAt = now();
  p.Domains = NormalizeDomains(p.Domains);
  p.SitemapSource = normalizeSitemapSource(p.SitemapSource);
  p.Blocks = normalizeBlocks(p.Blocks);
  auto r = update.Exec(q, p);
  if (p.Blocks.empty()) p.Blocks = "[]";
  if (auto a = affected(r); !a) return a;
  return (*unit)->Commit();
}

Result<void> MovePage(Store& st, int64_t id, int64_t newParentID, int64_t position) {
  auto idx = pageIndex(db(st));
  if (!idx) return Fail(idx.error());
  auto self = idx->find(id);
  if (self == idx->end()) return Fail(ErrNotFound);
  if (!self->second.parent) return Fail(ErrRootPage);
  if (!idx->contains(newParentID)) return Fail(ErrNotFound);
  // Up from the new parent: meeting the page means its own subtree. A chain
  // that loops without reaching a root is refused the same way rather than
  // walked forever (the tree may be deeper than any fixed step limit).
  std::unordered_set<int64_t> seen;
  for (std::optional<int64_t> cur = newParentID; cur;) {
    if (*cur == id || !seen.insert(*cur).second) return Fail(ErrPageCycle);
    auto it = idx->find(*cur);
    if (it == idx->end()) break;
    cur = it->second.parent;
  }
  auto taken = slugTaken(db(st), newParentID, self->second.slug, id);
  if (!taken) return Fail(taken.error());
  if (*taken) return Fail(ErrSlugTaken);

  auto unit = begin(st);
  if (!unit) return Fail(unit.error());
  Querier q = (*unit)->Q();
  std::vector<int64_t> siblings;
  auto r = q.Query("SELECT id FROM pages WHERE parent_id = ? AND id != ? ORDER BY sort, id", {newParentID, id},
                   [&](const Row& row) { siblings.push_back(row.Int(0)); });
  if (!r) return r;
  const auto n = static_cast<int64_t>(siblings.size());
  if (position < 0 || position > n) position = n;
  siblings.insert(siblings.begin() + position, id);
  for (size_t i = 0; i < siblings.size(); ++i) {
    auto u = q.Exec("UPDATE pages SET parent_id = ?, sort = ? WHERE id = ?",
                    {newParentID, static_cast<int64_t>(i), siblings[i]});
    if (!u) return Fail(u.error());
  }
  return (*unit)->Commit();
}

Result<void> DeletePage(Store& st, int64_t id) {
  auto unit = begin(st);
  if (!unit) return Fail(unit.error());
  Querier q = (*unit)->Q();
  // Preview links have no foreign key; drop those of the subtree so that a
  // page that later gets one of these ids is not opened by them.
  auto links = q.Exec(
      "DELETE FROM preview_links WHERE page_id IN (WITH RECURSIVE sub(id) AS (SELECT ?"
      " UNION SELECT p.id FROM pages p JOIN sub ON p.parent_id = sub.id) SELECT id FROM sub)",
      {id});
  if (!links) return Fail(links.error());
  if (auto a = affected(q.Exec("DELETE FROM pages WHERE id = ?", {id})); !a) return a;
  return (*unit)->Commit();
}

Result<std::vector<int64_t>> Ancestors(Store& st, int64_t id) {
  auto idx = chainIndex(db(st), id);
  if (!idx) return Fail(idx.error());
  return ancestorsOf(*idx, id);
}

Result<int64_t> RootOf(Store& st, int64_t id) {
  auto idx = chainIndex(db(st), id);
  if (!idx) return Fail(idx.error());
  return rootOf(*idx, id);
}

Result<void> EnsureRootPage(Store& st) {
  auto n = db(st).QueryInt("SELECT COUNT(*) FROM pages WHERE parent_id IS NULL");
  if (!n) return Fail(n.error());
  if (*n > 0) return Ok();
  const int64_t t = now();
  // Not a record write: the first root from fixed texts, every other column at its default.
  auto r = db(st).Exec(
      "INSERT INTO pages (parent_id, slug, title, html, published, created_at, updated_at)"
      " VALUES (NULL, '', 'Startseite', ?, 1, ?, ?)",
      {"<main>\n  <h1>{{ page.title }}</h1>\n  <p>Welcome to KorvaneCMS.</p>\n</main>\n", t, t});
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace kr::store
