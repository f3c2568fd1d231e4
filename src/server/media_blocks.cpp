// The block-tree passes of the usage scan, over the site-wide block walks.
#include <map>
#include <tuple>
#include <utility>

#include "server/block_walks.h"
#include "server/cleanup.h"
#include "server/files_usage.h"
#include "server/items_validate.h"
#include "store/blocks.h"
#include "store/blocktree.h"
#include "store/pages.h"

namespace kr::server {

namespace json = boost::json;

// Finds the files that the block trees of pages, collection items and global blocks refer to.
// blockFilePass only gathers ids, while blockFileRefs also reports who holds them: it loads the
// labels first, then walks each tree, collects the ids from parameters that a snippet's schema
// declares as image or file, and calls the visitor once for each tree that holds some.
Result<void> blockFilePass(store::Store& st, std::set<int64_t>& ids) { return blockFileIDs(st, ids); }

Result<void> blockFileRefs(store::Store& st, const BlockFilesVisitor& visit) {
  // Titles and paths only label the places: a failed list leaves them empty.
  std::map<int64_t, std::pair<std::string, std::string>> pages;
  if (auto all = store::ListPages(st))
    for (const store::Page& p : *all) pages[p.ID] = {p.Title, p.Path};
  std::map<int64_t, std::string> globals;
  if (auto all = store::ListGlobalBlocks(st))
    for (const store::GlobalBlock& g : *all) globals[g.ID] = g.Name;

  SnippetCache snippets(st);
  return blockTrees(st, [&](const TreeOwner& o, const json::array& tree) {
    std::set<int64_t> held;
    auto collect = [&](std::string_view type, const json::object* params) {
      const store::Snippet* s = type.empty() ? nullptr : snippets.get(type);
      // Only the schema tells which parameters hold files, so a block without a type, a known
      // snippet or parameters adds nothing.
      if (!s || !s->Schema || !params) return;
      for (const store::BlockParam& p : s->Schema->Params) {
        if (p.Field.Type != "image" && p.Field.Type != "file") continue;
        const json::value* v = params->if_contains(p.Field.Name);
        // The set counts a file once for each tree: image 7 used in two blocks of one page gives a
        // single entry.
        if (auto id = v ? refID(*v) : std::nullopt) held.insert(*id);
      }
    };
    store::WalkBlocks(tree, [&](const json::object& b) { walkParams(st, b, collect); });
    if (held.empty()) return;
    FileRef owner{std::string(o.Kind), o.ID, "", "", ""};
    if (o.Kind == "page") {
      if (auto it = pages.find(o.ID); it != pages.end()) std::tie(owner.Title, owner.Path) = it->second;
    } else if (o.Kind == "item") {
      owner.Title = itemTitle(*o.Coll, *o.Item);
      owner.Collection = o.Coll->Slug;
    } else if (auto it = globals.find(o.ID); it != globals.end()) {
      owner.Title = it->second;
    }
    visit(owner, held);
  });
}

}  // namespace kr::server
