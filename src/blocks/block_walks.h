// Walks over every block tree of the site: page trees, entry fields of type
// blocks and global blocks. They answer whole-site questions (where a global
// block is used, which restricted slots a changed global block would break,
// which files block parameters name) and know nothing of HTTP, so the media
// library and the global-block routes share them.
//
// Every function takes the store it must read through: the server's store
// for plain reads, the transaction-bound one inside a write, so that the walk
// sees the transaction's own changes. A failing store read of the walk itself
// is returned; failures inside a callback (an unreadable snippet or global
// block) count as "nothing there" and are never reported.
// Thread-safety: stateless apart from the caller's SnippetCache, which
// belongs to one call on one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"
#include "store/records_library.h"
#include "store/records_material.h"
#include "store/store_fwd.h"
#include "util/fields_fwd.h"
#include "util/json_tree_fwd.h"

namespace kr::blocks {

// Block types by name for one run: each name is read at most once; an
// unreadable or missing snippet is remembered as nullptr.
class SnippetCache {
 public:
  explicit SnippetCache(store::Store& st) : st_(st) {}
  const store::Snippet* get(std::string_view name);

 private:
  store::Store& st_;
  std::map<std::string, std::optional<store::Snippet>, std::less<>> cache_;
};

// One place where a global block is referenced.
struct BlockUsage {
  std::string Kind;  // "page", "item" or "global"
  int64_t ID = 0;
  std::string Title;
  std::string Path;
  std::string Collection;  // an entry's collection slug; omitted when empty

  static const FieldTable<BlockUsage>& Fields();
};

// The owner of one tree: kind "page", "item" or "global" and its id; for an
// entry also its collection and record (nullptr for the other kinds).
struct TreeOwner {
  std::string_view Kind;
  int64_t ID = 0;
  const store::Collection* Coll = nullptr;
  const store::Item* Item = nullptr;
};
using TreeVisitor = std::function<void(const TreeOwner& owner, const JSONArray& tree)>;

// Calls back once per tree: pages (non-empty trees), then entries of the
// collections with blocks fields (collections by name, entries by sort, each
// field whose value is an array), then global blocks in store order.
Result<void> blockTrees(store::Store& st, const TreeVisitor& visit);

// The places that reference global block `id` (its own tree excluded), each
// owner once: pages, then entries, then other global blocks.
Result<std::vector<BlockUsage>> globalUsage(store::Store& st, int64_t id);

// How many references in restricted slots anywhere on the site would place a
// disallowed type once global block `id` holds `tree`, counting only those
// that are fine today.
Result<int64_t> globalNowNotAllowed(store::Store& st, int64_t id, const JSONArray& tree);

// Adds the ids that image and file parameters (and overrides) hold.
Result<void> blockFileIDs(store::Store& st, std::set<int64_t>& ids);
// The same for one tree.
void TreeFileIDs(store::Store& st, SnippetCache& snippets, const JSONArray& tree, std::set<int64_t>& ids);

// Calls back with (block type, params) for each parameter object of one
// block: its own params (nullptr when it has none), or for a global reference
// each usable override together with the inner block's type.
using ParamVisitor = std::function<void(std::string_view type, const JSONObject* params)>;
void walkParams(store::Store& st, const JSONObject& block, const ParamVisitor& visit);

// An entry's display title: title, titel or name, else the first non-empty
// text field, else "#" and the id.
std::string itemTitle(const store::Collection& c, const store::Item& it);

}  // namespace kr::blocks
