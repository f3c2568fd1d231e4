// The whole-site walks over block trees.
#include "blocks/block_walks.h"

#include <algorithm>
#include <tuple>

#include "blocks/blocks_clean.h"
#include "blocks/field_values.h"
#include "store/blocks.h"
#include "store/blocktree.h"
#include "store/collections.h"
#include "store/pages.h"
#include "store/snippets.h"
#include "util/fields.h"

namespace kr::blocks {

namespace json = boost::json;

// Walks the block trees of pages, collection entries and global blocks, and answers questions
// about the whole site from them. blockTrees does the reading and hands each tree to a callback;
// the usage search, the slot check and the file search are such callbacks. Block types are looked
// up through a SnippetCache that lives for one run, so a type used on many pages is read once. A
// store error can arrive after some trees were visited, so results gathered up to then are
// incomplete.
const FieldTable<BlockUsage>& BlockUsage::Fields() {
  static const FieldTable<BlockUsage> t{
      {"kind", &BlockUsage::Kind},
      {"id", &BlockUsage::ID},
      {"title", &BlockUsage::Title},
      {"path", &BlockUsage::Path},
      {"collection", &BlockUsage::Collection, kOmitEmpty},
  };
  return t;
}

// The pointer stays valid as long as the cache does: map nodes do not move when others are added,
// and no entry is replaced or erased.
const store::Snippet* SnippetCache::get(std::string_view name) {
  auto it = cache_.find(name);
  if (it == cache_.end()) {
    auto s = store::GetSnippetByName(st_, name);
    it = cache_.emplace(std::string(name), s ? std::optional<store::Snippet>(std::move(*s)) : std::nullopt).first;
  }
  return it->second ? &*it->second : nullptr;
}

namespace {

// Data that does not parse, or is not an object, reads as an empty object, so one bad entry does
// not stop a walk.
json::object itemData(const store::Item& it) {
  auto v = ParseJSON(it.Data);
  return v && v->is_object() ? std::move(v->get_object()) : json::object{};
}

// The view points into `o`, which must outlive it. A missing key and a value that is not a string
// both read as empty.
std::string_view textOf(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view{};
}

// The schema of a block's type (block flag not tested), or nullptr.
const store::BlockSchema* schemaOf(SnippetCache& snippets, const json::object& o) {
  std::string_view type = textOf(o, "type");
  const store::Snippet* s = type.empty() ? nullptr : snippets.get(type);
  return s && s->Schema ? &*s->Schema : nullptr;
}

}  // namespace

Result<void> blockTrees(store::Store& st, const TreeVisitor& visit) {
  auto pages = store::PageBlocks(st);
  if (!pages) return Fail(pages.error());
  // A tree that cannot be parsed is visited as an empty one instead of ending the walk.
  for (const auto& [id, text] : *pages)
    visit({"page", id, nullptr, nullptr}, store::ParseBlocks(text).value_or(json::array{}));

  auto colls = store::ListCollections(st);
  if (!colls) return Fail(colls.error());
  for (const store::Collection& c : *colls) {
    std::vector<std::string_view> fields;
    for (const store::Field& f : c.Fields)
      if (f.Type == "blocks") fields.push_back(f.Name);
    // Entries are loaded only for collections that can hold trees.
    if (fields.empty()) continue;
    auto items = store::ListItems(st, c.ID, false);
    if (!items) return Fail(items.error());
    for (const store::Item& it : *items) {
      json::object data = itemData(it);
      for (std::string_view f : fields) {
        const json::value* v = data.if_contains(f);
        // An entry with two blocks fields is visited twice with the same owner. The collection and
        // entry pointers lead into local lists, so a visitor must not keep them.
        if (v && v->is_array()) visit({"item", it.ID, &c, &it}, v->get_array());
      }
    }
  }

  auto globals = store::ListGlobalBlocks(st);
  if (!globals) return Fail(globals.error());
  for (const store::GlobalBlock& g : *globals)
    visit({"global", g.ID, nullptr, nullptr}, store::ParseBlocks(g.Blocks).value_or(json::array{}));
  return Ok();
}

Result<std::vector<BlockUsage>> globalUsage(store::Store& st, int64_t id) {
  std::vector<BlockUsage> out;
  std::set<std::string> seen;
  // Titles are loaded at the first hit that needs them. If that read fails, the map stays unset,
  // the usage keeps an empty title, and the next hit tries again.
  std::optional<std::map<int64_t, std::pair<std::string, std::string>>> pages;  // id -> title, path
  std::optional<std::map<int64_t, std::string>> names;
  auto r = blockTrees(st, [&](const TreeOwner& o, const json::array& tree) {
    auto refs = store::GlobalRefs(tree);
    if (std::find(refs.begin(), refs.end(), id) == refs.end()) return;
    if (o.Kind == "global" && o.ID == id) return;
    std::string key = std::string(o.Kind) + ":" + std::to_string(o.ID);
    if (o.Coll) key += ":" + o.Coll->Slug;
    // The key, such as "item:7:news", makes an entry count once even when several of its blocks
    // fields refer to the global block.
    if (!seen.insert(key).second) return;
    BlockUsage u{std::string(o.Kind), o.ID, {}, {}, {}};
    if (o.Kind == "item") {
      u.Title = itemTitle(*o.Coll, *o.Item);
      u.Collection = o.Coll->Slug;
      if (o.Coll->DetailPageID != 0 && !o.Coll->DetailField.empty()) {
        auto detail = store::GetPage(st, o.Coll->DetailPageID);
        json::object data = itemData(*o.Item);
        const json::value* v = data.if_contains(o.Coll->DetailField);
        if (detail && v && !v->is_null()) {
          std::string text = PlainText(*v);
          if (!text.empty()) {
            std::string base = detail->Path;
            // Avoids a double slash: a detail page at "/" and the value "spring" give "/spring",
            // and "/news" gives "/news/spring".
            if (base.ends_with('/')) base.pop_back();
            u.Path = base + "/" + text;
          }
        }
      }
    } else if (o.Kind == "page") {
      if (!pages) {
        if (auto all = store::ListPages(st)) {
          pages.emplace();
          for (const store::Page& p : *all) (*pages)[p.ID] = {p.Title, p.Path};
        }
      }
      if (pages)
        if (auto it = pages->find(o.ID); it != pages->end()) std::tie(u.Title, u.Path) = it->second;
    } else {
      if (!names) {
        if (auto all = store::ListGlobalBlocks(st)) {
          names.emplace();
          for (const store::GlobalBlock& g : *all) (*names)[g.ID] = g.Name;
        }
      }
      if (names)
        if (auto it = names->find(o.ID); it != names->end()) u.Title = it->second;
    }
    out.push_back(std::move(u));
  });
  if (!r) return Fail(r.error());
  return out;
}

Result<int64_t> globalNowNotAllowed(store::Store& st, int64_t id, const json::array& tree) {
  // Holds the new tree under its id. Only the check of the state after the change gets this cache;
  // the check of today's state gets nullptr and so does not see the new tree.
  TreeCache cache{{id, tree}};
  SnippetCache snippets(st);
  int64_t count = 0;
  auto r = blockTrees(st, [&](const TreeOwner& o, const json::array& stored) {
    // The block's own stored tree is about to be replaced, so the new one is walked in its place.
    const json::array& t = (o.Kind == "global" && o.ID == id) ? tree : stored;
    store::WalkBlocks(t, [&](const json::object& b) {
      const store::BlockSchema* schema = schemaOf(snippets, b);
      const json::value* slots = b.if_contains("slots");
      if (!schema || !slots || !slots->is_object()) return;
      for (const auto& kv : slots->get_object()) {
        const store::BlockSlot* def = schema->Slot(kv.key());
        // An empty Allow list means the slot is not restricted, so nothing placed in it can break.
        if (!def || def->Allow.empty() || !kv.value().is_array()) continue;
        for (const json::value& e : kv.value().get_array()) {
          if (!e.is_object()) continue;
          const json::value* g = e.get_object().if_contains("global");
          auto c = g ? refID(*g) : std::nullopt;
          if (!c) continue;
          std::set<int64_t> after{*c}, today{*c};
          std::string d = globalDisallowed(st, globalTree(st, *c, &cache), def->Allow, after, &cache);
          if (d.empty()) continue;
          // Counts references, not owners. If a slot allows only "text" and the global block
          // changes from "text" to "image", each such reference adds one; if it held "image"
          // already, the reference adds nothing.
          if (globalDisallowed(st, globalTree(st, *c, nullptr), def->Allow, today, nullptr).empty()) ++count;
        }
      }
    });
  });
  if (!r) return Fail(r.error());
  return count;
}

void TreeFileIDs(store::Store& st, SnippetCache& snippets, const json::array& tree, std::set<int64_t>& ids) {
  auto collect = [&](std::string_view type, const json::object* params) {
    const store::Snippet* s = type.empty() ? nullptr : snippets.get(type);
    if (!s || !s->Schema || !params) return;
    for (const store::BlockParam& p : s->Schema->Params) {
      if (p.Field.Type != "image" && p.Field.Type != "file") continue;
      const json::value* v = params->if_contains(p.Field.Name);
      if (auto id = v ? refID(*v) : std::nullopt) ids.insert(*id);
    }
  };
  // One callback serves both cases of walkParams: a block's own parameters, and the overrides of a
  // global reference, which are read against the inner block's type.
  store::WalkBlocks(tree, [&](const json::object& b) { walkParams(st, b, collect); });
}

Result<void> blockFileIDs(store::Store& st, std::set<int64_t>& ids) {
  SnippetCache snippets(st);
  // One cache serves all trees. Ids are added to what the set already holds, and some may have
  // been added before an error is returned.
  return blockTrees(st, [&](const TreeOwner&, const json::array& tree) { TreeFileIDs(st, snippets, tree, ids); });
}

// For a global reference only the overrides are reported. The inner blocks' own parameters belong
// to the global block's tree, which blockTrees visits by itself.
void walkParams(store::Store& st, const json::object& block, const ParamVisitor& visit) {
  if (const json::value* g = block.if_contains("global"); g && !g->is_null()) {
    auto id = refID(*g);
    const json::value* ov = block.if_contains("overrides");
    if (!id || !ov || !ov->is_object() || ov->get_object().empty()) return;
    auto stored = store::GetGlobalBlock(st, *id);
    if (!stored) return;
    json::array tree = store::ParseBlocks(stored->Blocks).value_or(json::array{});
    // The index points into `tree`, which therefore has to live until the loop ends.
    auto index = store::BlocksByID(tree);
    for (const auto& kv : ov->get_object()) {
      auto it = index.find(std::string(kv.key()));
      // An override whose inner block no longer exists is skipped, as there is no type to read it
      // by.
      if (it == index.end() || !kv.value().is_object() || kv.value().get_object().empty()) continue;
      visit(textOf(*it->second, "type"), &kv.value().get_object());
    }
    return;
  }
  const json::value* p = block.if_contains("params");
  visit(textOf(block, "type"), p && p->is_object() ? &p->get_object() : nullptr);
}

// With id 7 and no usable text the title is "#7". An empty "title" does not end the search; the
// next key is tried.
std::string itemTitle(const store::Collection& c, const store::Item& it) {
  json::object data = itemData(it);
  for (std::string_view key : {"title", "titel", "name"})
    if (std::string_view t = textOf(data, key); !t.empty()) return std::string(t);
  for (const store::Field& f : c.Fields)
    if (f.Type == "text")
      if (std::string_view t = textOf(data, f.Name); !t.empty()) return std::string(t);
  return "#" + std::to_string(it.ID);
}

}  // namespace kr::blocks
