// Global blocks and the block trees of pages.
#include <boost/json/parse.hpp>
#include <cmath>
#include <limits>
#include <set>

#include "store/blocktree.h"
#include "util/strings.h"
#include "store/blocks.h"
#include "store/internal/store.h"
#include "store/internal/writes.h"
#include "store/records_material.h"
#include "util/fields.h"

namespace kr::store {

namespace json = boost::json;

// ---- Tree functions ----

std::optional<json::array> ParseBlocks(std::string_view text) {
  if (TrimSpace(text).empty()) return std::nullopt;
  json::parse_options opt;
  // Renderable trees nest about three JSON levels per block level, down to
  // 51 block levels; anything deeper is no tree.
  opt.max_depth = 256;
  boost::system::error_code ec;
  // With an error code passed in, malformed text or nesting beyond the limit is reported through
  // `ec` instead of thrown.
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec, {}, opt);
  if (ec || !v.is_array()) return std::nullopt;
  // `as_array` gives a reference, so without the move the whole tree would be copied into the
  // result.
  return std::move(v.as_array());
}

namespace {

// One body serves the const and the mutable walks, since `Array` carries the constness through to
// the visitor. The recursion goes as deep as the slots nest. A visitor may change the block it is
// given but must not add or remove elements of the list that holds it, because the loop is still
// iterating there.
template <class Array, class Visitor>
void walkTree(Array& tree, const Visitor& visit) {
  for (auto& el : tree) {
    auto* obj = el.if_object();
    if (!obj) continue;
    visit(*obj);
    // Looked up only after the visit, so slots the visitor has just set or replaced on this block
    // are the ones walked.
    auto it = obj->find("slots");
    if (it == obj->end()) continue;
    auto* slots = it->value().if_object();
    if (!slots) continue;
    for (auto& slot : *slots) {
      if (auto* list = slot.value().if_array()) walkTree(*list, visit);
    }
  }
}

// A positive id from the three number forms a reference may carry; a number
// beyond the 64-bit range names no row.
std::optional<int64_t> blockGlobalID(const json::object& block) {
  auto it = block.find("global");
  if (it == block.end()) return std::nullopt;
  const json::value& g = it->value();
  if (g.is_int64()) {
    if (g.get_int64() > 0) return g.get_int64();
    return std::nullopt;
  }
  if (g.is_uint64()) {
    // The parser picks the unsigned form only for numbers above the signed range, but a tree built
    // in code may hold a small id this way.
    if (g.get_uint64() > 0 && g.get_uint64() <= uint64_t(std::numeric_limits<int64_t>::max()))
      return int64_t(g.get_uint64());
    return std::nullopt;
  }
  if (g.is_double()) {
    double d = g.get_double();
    // Written as `!(d > 0)` so that NaN fails too. The upper bound is 2^63, the first double an
    // int64_t cannot hold; converting it would be undefined.
    if (!(d > 0) || d >= 9223372036854775808.0) return std::nullopt;
    return int64_t(std::trunc(d));
  }
  return std::nullopt;
}

}  // namespace

void WalkBlocks(json::array& tree, const BlockVisitor& visit) { walkTree(tree, visit); }
void WalkBlocks(const json::array& tree, const ConstBlockVisitor& visit) { walkTree(tree, visit); }
void WalkBlocks(json::value& tree, const BlockVisitor& visit) {
  if (auto* a = tree.if_array()) walkTree(*a, visit);
}
void WalkBlocks(const json::value& tree, const ConstBlockVisitor& visit) {
  if (auto* a = tree.if_array()) walkTree(*a, visit);
}

std::map<std::string, json::object*> BlocksByID(json::array& tree) {
  std::map<std::string, json::object*> out;
  walkTree(tree, [&](json::object& o) {
    // The key alone marks a reference, whatever its value, so an override can never land on a
    // reference that shares an id with a block.
    if (o.contains("global")) return;
    auto it = o.find("id");
    if (it == o.end()) return;
    auto* id = it->value().if_string();
    if (!id || id->empty()) return;
    out[std::string(*id)] = &o;
  });
  return out;
}

void ApplyOverrides(json::array& tree, const json::object* overrides) {
  if (!overrides || overrides->empty()) return;
  // The map's pointers stay good during the loop: adding `params` may move a block's own members,
  // but nested blocks sit in the separate storage of their slot arrays.
  for (auto& [id, block] : BlocksByID(tree)) {
    auto ov = overrides->find(id);
    if (ov == overrides->end()) continue;
    // Checked before `params` is touched, so an entry with nothing to apply does not add an empty
    // `params` to the block.
    const json::object* entry = ov->value().if_object();
    if (!entry || entry->empty()) continue;
    // Indexing inserts a null when the key is missing, and the next line turns that, or any other
    // non-object, into an empty object. Params {"a":1,"b":2} with the entry {"a":null,"b":[3]} end
    // as {"b":[3]}.
    json::value& params = (*block)["params"];
    if (!params.is_object()) params = json::object();
    json::object& p = params.as_object();
    for (const auto& [name, value] : *entry) {
      if (value.is_null()) {
        p.erase(name);
      } else {
        p[name] = value;
      }
    }
  }
}

std::vector<int64_t> GlobalRefs(const json::array& tree) {
  std::vector<int64_t> out;
  std::set<int64_t> taken;
  walkTree(tree, [&](const json::object& o) {
    auto id = blockGlobalID(o);
    // The set only detects repeats, while the vector keeps the visiting order: references 7, 3, 7
    // give 7, 3.
    if (id && taken.insert(*id).second) out.push_back(*id);
  });
  return out;
}

// ---- Global blocks ----

const FieldTable<GlobalBlock>& GlobalBlock::Fields() {
  static const FieldTable<GlobalBlock> t{
      {"id", &GlobalBlock::ID, kRowID},
      {"name", &GlobalBlock::Name},
      {"folder", &GlobalBlock::Folder},
      {"description", &GlobalBlock::Description},
      {"blocks", &GlobalBlock::Blocks, kRaw},
      {"created_at", &GlobalBlock::CreatedAt, kNoUpdate},
      {"updated_at", &GlobalBlock::UpdatedAt},
  };
  return t;
}

namespace {

// Listing and single reads share this text, built once from the field table, so a new field
// reaches both queries.
const std::string& globalBlockColumns() {
  static const std::string cols = GlobalBlock::Fields().ColumnList();
  return cols;
}

std::string globalBlocksText(std::string_view tree) {
  std::string_view t = TrimSpace(tree);
  // Only these exact spellings are folded; "[ ]" is stored as it stands.
  if (t.empty() || t == "null" || t == "[]") return "[]";
  return std::string(t);
}

GlobalBlock scanGlobalBlock(const Row& r) {
  GlobalBlock g = ScanRow<GlobalBlock>(r);
  if (TrimSpace(g.Blocks).empty()) g.Blocks = "[]";
  return g;
}

}  // namespace

Result<std::vector<GlobalBlock>> ListGlobalBlocks(Store& st) {
  std::vector<GlobalBlock> out;
  // The id breaks ties between equal folders and names, which keeps the order stable between
  // calls.
  auto r = db(st).Query("SELECT " + globalBlockColumns() + " FROM global_blocks ORDER BY folder, name, id", {},
                        [&](const Row& row) { out.push_back(scanGlobalBlock(row)); });
  if (!r) return Fail(r.error());
  return out;
}

Result<GlobalBlock> GetGlobalBlock(Store& st, int64_t id) {
  GlobalBlock g;
  auto r = db(st).QueryRow("SELECT " + globalBlockColumns() + " FROM global_blocks WHERE id = ?", {id},
                           [&](const Row& row) { g = scanGlobalBlock(row); });
  if (!r) return Fail(notFound(r.error()));
  return g;
}

Result<void> CreateGlobalBlock(Store& st, GlobalBlock& g) {
  g.Folder = std::string(TrimSpace(g.Folder));
  static const auto insert = RecordWrite<GlobalBlock>::Insert("global_blocks");
  g.Blocks = globalBlocksText(g.Blocks);
  // A single clock reading makes both times equal on a new row.
  g.CreatedAt = g.UpdatedAt = now();
  auto r = insert.Exec(db(st), g);
  if (!r) return Fail(r.error());
  // Set only after the insert succeeded; on failure the caller's record keeps its old ID but
  // already has the trimmed folder, normalized tree and new times.
  g.ID = r->lastInsertId;
  return {};
}

Result<void> UpdateGlobalBlock(Store& st, GlobalBlock& g) {
  g.Folder = std::string(TrimSpace(g.Folder));
  static const auto update = RecordWrite<GlobalBlock>::Update("global_blocks");
  g.Blocks = globalBlocksText(g.Blocks);
  g.UpdatedAt = now();
  return affected(update.Exec(db(st), g));
}

Result<void> DeleteGlobalBlock(Store& st, int64_t id) {
  return affected(db(st).Exec("DELETE FROM global_blocks WHERE id = ?", {id}));
}

Result<std::map<int64_t, std::string>> PageBlocks(Store& st) {
  std::map<int64_t, std::string> out;
  // This drops only the empty text: a page storing "[]" is still returned, and nothing here checks
  // that the text parses.
  auto r = db(st).Query("SELECT id, blocks FROM pages WHERE blocks != ''", {},
                        [&](const Row& row) { out.emplace(row.Int(0), row.Text(1)); });
  if (!r) return Fail(r.error());
  return out;
}

}  // namespace kr::store
