// The block pass of the usage lookup, over the site-wide block walks.
#include <map>
#include <tuple>
#include <utility>

#include "blocks/block_walks.h"
#include "medialib/files_usage.h"
#include "store/blocks.h"
#include "store/pages.h"

namespace kr::medialib {

namespace json = boost::json;

Result<void> BlockFileRefs(store::Store& st, const BlockFilesVisitor& visit) {
  // Titles and paths only label the places: a failed list leaves them empty.
  std::map<int64_t, std::pair<std::string, std::string>> pages;
  if (auto all = store::ListPages(st))
    for (const store::Page& p : *all) pages[p.ID] = {p.Title, p.Path};
  std::map<int64_t, std::string> globals;
  if (auto all = store::ListGlobalBlocks(st))
    for (const store::GlobalBlock& g : *all) globals[g.ID] = g.Name;

  blocks::SnippetCache snippets(st);
  return blocks::blockTrees(st, [&](const blocks::TreeOwner& o, const json::array& tree) {
    std::set<int64_t> held;
    blocks::TreeFileIDs(st, snippets, tree, held);
    if (held.empty()) return;
    FileRef owner{std::string(o.Kind), o.ID, "", "", ""};
    if (o.Kind == "page") {
      if (auto it = pages.find(o.ID); it != pages.end()) std::tie(owner.Title, owner.Path) = it->second;
    } else if (o.Kind == "item") {
      owner.Title = blocks::itemTitle(*o.Coll, *o.Item);
      owner.Collection = o.Coll->Slug;
    } else if (auto it = globals.find(o.ID); it != globals.end()) {
      owner.Title = it->second;
    }
    visit(owner, held);
  });
}

}  // namespace kr::medialib
