// The page tree: reading, creating, editing, moving, deleting and resolving pages.
//
// Each operation takes the store handle first and runs as described in
// store.h: on the unbound handle it commits by itself, on a bound one it
// joins that transaction; thread-safety is the handle's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "store/records_content.h"
#include "store/store.h"

namespace kr::store {

// Every page, root pages first, then children grouped by parent in sort
// order; completed, with links and local_modified, but without html, head
// and blocks.
Result<std::vector<Page>> ListPages(Store& st);
// ListPages without the asset links and local_modified (false): what walks
// over the tree and its flags need (sitemaps, the search index's paths),
// without reading and hashing the HTML of every imported page.
Result<std::vector<Page>> ListPageOutlines(Store& st);
// ListPageOutlines with only what a walk over the public paths reads: id,
// parent, slug, title, language, translation group, the publishing,
// catch-all, sitemap and noindex flags, notfound_page_id and the times; the
// other fields are empty.
Result<std::vector<Page>> ListPageFlags(Store& st);
// The whole page: completed, with its asset links and local_modified.
Result<Page> GetPage(Store& st, int64_t id);
// The page as ListPageOutlines has it: completed, without html, head and
// blocks, asset links and local_modified. What a render reads of a page it
// does not show (its website root, its ancestors): an imported page's HTML
// is most of its row, and its local-change flag hashes it.
Result<Page> GetPageOutline(Store& st, int64_t id);
// Children in sort order, completed, without html and blocks (head kept) and
// without links.
Result<std::vector<Page>> ChildPages(Store& st, int64_t parentID, bool publishedOnly);
// One child in a list of links, as its row holds it: the views last only
// for the call that gets it (they point into the row and into a buffer
// reused for the next child). Path, RootID and EffectiveLang are completed.
struct NavRow {
  int64_t ID = 0;
  std::optional<int64_t> ParentID;
  std::string_view Slug, Title, Description, MetaTitle, Lang;
  bool NoIndex = false, NoFollow = false, HideInNav = false;
  int64_t CreatedAt = 0, UpdatedAt = 0;
  std::string_view Path, EffectiveLang;
  int64_t RootID = 0;
};
using NavFn = std::function<void(const NavRow&)>;
// The children of ChildPages for lists of links, each handed to fn in sort
// order while the listing is read: no vector of pages, and a page's texts
// are copied only where fn keeps them. fn runs while the store's connection
// is held and must not call the store.
Result<void> EachNavPage(Store& st, int64_t parentID, bool publishedOnly, const NavFn& fn);
// EachNavPage below a page completed by this store (GetPage, ResolvePath),
// whose path, root and language its children derive from without reading
// its chain again.
Result<void> EachNavPageOf(Store& st, const Page& parent, bool publishedOnly, const NavFn& fn);
Result<Page> FindChildPage(Store& st, int64_t parentID, std::string_view slug);
// Inserts a non-root page at the end of its siblings; sets ID, Sort and the
// times. ErrRootPage without a parent, ErrSlugTaken on a sibling's slug.
Result<void> CreatePage(Store& st, Page& p);
// Writes the editable columns of the stored page p.ID (not parent, sort,
// default_site, translation group, import fields). ErrSlugTaken.
Result<void> UpdatePage(Store& st, Page& p);
// Moves a page below newParentID at `position` (negative or past the end:
// last) and renumbers the new siblings 0..n-1. ErrRootPage, ErrPageCycle,
// ErrSlugTaken, ErrNotFound.
Result<void> MovePage(Store& st, int64_t id, int64_t newParentID, int64_t position);
// Deletes the page with its subtree (a root takes its website along).
Result<void> DeletePage(Store& st, int64_t id);
// The page for a URL path below a website root; catch-all pages answer for
// deeper unmatched paths. The page is GetPage's but for local_modified
// (false), which hashes an imported page's content and no render shows.
// One turn at the connection: the walk reads the pages on the path by
// parent and slug, and the found page is completed from it.
Result<ResolvedPath> ResolvePath(Store& st, int64_t rootID, std::string_view path, bool publishedOnly);
// ResolvePath for a render: without the found page's asset links, which a
// render reads with the ones it inherits (EffectiveAssets).
Result<ResolvedPath> ResolvePageToRender(Store& st, int64_t rootID, std::string_view path, bool publishedOnly);
// Ancestor ids, root first; empty for a root or an unknown id.
Result<std::vector<int64_t>> Ancestors(Store& st, int64_t id);
// The website root of a page; the id itself when unknown.
Result<int64_t> RootOf(Store& st, int64_t id);
// Creates a first website when there is no root page.
Result<void> EnsureRootPage(Store& st);

}  // namespace kr::store
