// Internal helpers of the page-tree family of store files (pages, websites,
// languages, assets, imports). Not part of the store's interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "store/db.h"
#include "store/records_content.h"

namespace kr::store {

// Every walk up the parent links stops after this many steps, so that a
// stored loop can never hang a request.
inline constexpr int kMaxDepth = 64;

// What tree walks need of one page.
struct PageNode {
  std::optional<int64_t> parent;
  std::string slug;
  std::string lang;
  std::string group;
};
using PageIndex = std::unordered_map<int64_t, PageNode>;

// The whole-page columns of Page::Fields(), for the SELECT list of every
// whole-page query.
const std::string& pageColumns();
// Every page field but the blocks, the HTML and head as `body` reads them.
std::string pageListingColumns(std::string (*body)(const std::string& column));

Result<PageIndex> pageIndex(const Querier& q);
void scanPage(const Row& r, Page& p);
// Runs `sql` (selecting pageColumns()) and collects the pages.
Result<std::vector<Page>> queryPages(const Querier& q, std::string_view sql, std::initializer_list<Arg> args);

// Derived fields from the index: path, root_id, effective_lang.
std::string pathOf(const PageIndex& idx, int64_t id);
int64_t rootOf(const PageIndex& idx, int64_t id);
std::string effectiveLang(const PageIndex& idx, int64_t id);
void complete(const PageIndex& idx, Page& p);
// Ancestor ids, root first, at most kMaxDepth.
std::vector<int64_t> ancestorsOf(const PageIndex& idx, int64_t id);

// The columns of Asset::Fields() of the table aliased "a", for the SELECT
// list of every whole-asset query.
const std::string& assetColumns();

// An asset read with the place its link gives it, for putting links in
// order after the read: a query's sorter costs more to set up than the few
// links of a page or a snippet take to sort.
struct PlacedAsset {
  int64_t level = 0, sort = 0;  // ordered by level, then sort; ties as read
  Asset asset;
};
// Appends the assets in the order of their places, each not yet taken once.
void appendInPlaceOrder(std::vector<PlacedAsset>& placed, std::unordered_set<int64_t>& taken, std::vector<Asset>& out);

// A page's links joined with their assets, in loading order.
Result<std::vector<PageAsset>> pageAssets(const Querier& q, int64_t pageID);

// Trims and stores "null" (and for blocks "[]") as empty.
std::string normalizeSitemapSource(std::string_view s);
std::string normalizeBlocks(std::string_view s);

}  // namespace kr::store
