// Cleaning of submitted block trees.
#include "blocks/blocks_clean.h"
#include "blocks/errors.h"

#include <boost/json/parse.hpp>
#include <algorithm>
#include <cmath>

#include "apierr/text.h"
#include "api/apply.h"
#include "blocks/block_walks.h"
#include "blocks/field_values.h"
#include "store/blocks.h"
#include "store/blocktree.h"
#include "store/errors.h"
#include "util/crypto.h"
#include "util/fields.h"
#include "util/json_canonical.h"
#include "util/json_writer.h"
#include "util/strings.h"

namespace kr::blocks {

namespace json = boost::json;

// ---- encoding and input forms ----

// Numbers as the doubles a block tree holds; HTML-safe strings.
void AppendCanonical(std::string& out, const json::value& v) { AppendCanonicalJSON(out, v, {JSONEscape::HTML, true}); }

std::string CanonicalJSON(const json::value& v) {
  std::string out;
  AppendCanonical(out, v);
  return out;
}

namespace {

// The empty path stands for the whole tree, so messages read "blocks: ..." at the top and "block
// 0.slots.main.1: ..." further in. The "path" parameter of an error carries the bare path without
// this wording.
std::string label(std::string_view path) { return path.empty() ? "blocks" : "block " + std::string(path); }

// Raised from two places: with an empty path when the parser itself gives up on the nesting, and
// with the list's path when BlockValidator::list counts too many block levels.
Error tooDeepErr(std::string_view path) {
  return Error::Of(kTooDeep,
                    label(path) + ": blocks nested more than " + std::to_string(kMaxTreeDepth) + " levels deep",
                    {{"path", ParamText(path)}, {"max", ParamInt(kMaxTreeDepth)}});
}

Error notATree() { return Error::Of(kTreeInvalid, "blocks must be a list of blocks", {{"path", ParamText("")}}); }

// Trees come inside request bodies, so the parse reads as deep as a body may
// nest; any text deeper than that is far past the block depth limit.
json::value parseBounded(std::string_view text, boost::system::error_code& ec) {
  json::parse_options opt;
  // Each block level costs three JSON levels (list, block object, slots object). The list at block
  // level 10 therefore opens at JSON depth 28, its blocks at 29 and their params at 30, which
  // leaves almost nothing of Boost.JSON's default limit of 32 for nested parameter values.
  opt.max_depth = kMaxJSONDepth;
  return json::parse(text, ec, {}, opt);
}

// A submitted tree's text decoded. A text refused for its nesting is a tree
// too deep, not something other than a tree.
Result<json::value> treeValue(std::string_view t) {
  boost::system::error_code ec;
  json::value v = parseBounded(t, ec);
  if (ec == json::error::too_deep) return Fail(tooDeepErr(""));
  if (ec) return Fail(notATree());
  return v;
}

// Adds the array test to treeValue. CleanBlocksRaw calls treeValue directly instead, because there
// a decoded JSON string may still hold a tree that blocksInput decodes.
Result<json::array> treeText(std::string_view t) {
  auto v = treeValue(t);
  if (!v) return Fail(v.error());
  if (!v->is_array()) return Fail(notATree());
  return std::move(v->get_array());
}

}  // namespace

// No value means that the text did not parse, which includes an empty text. The text "null" does
// parse and gives a value holding null, so callers must test the two separately.
std::optional<json::value> ParseJSON(std::string_view text) {
  boost::system::error_code ec;
  json::value v = parseBounded(text, ec);
  if (ec) return std::nullopt;
  return v;
}

Result<json::array> blocksInput(const json::value* v) {
  if (v == nullptr || v->is_null()) return json::array{};
  if (v->is_array()) return v->get_array();
  if (v->is_string()) {
    std::string_view t = TrimSpace(v->get_string());
    if (t.empty()) return json::array{};
    // Only one layer of text is decoded: a string holding "[]" gives an empty list, while a string
    // holding another quoted string, or the word null, is refused because the result is not an
    // array.
    return treeText(t);
  }
  return Fail(notATree());
}

Result<json::array> BlocksInputRaw(std::string_view raw) {
  std::string_view t = TrimSpace(raw);
  if (t.empty() || t == "null") return json::array{};
  return treeText(t);
}

// Only these forms count as empty. The values false, 0 and {} count as given, so a required
// parameter set to false does not fall back to its default in cleanParams.
bool emptyValue(const json::value* v) {
  if (v == nullptr || v->is_null()) return true;
  if (v->is_array()) return v->get_array().empty();
  if (v->is_string()) return TrimSpace(v->get_string()).empty();
  return false;
}

// ---- ids ----

namespace {

constexpr std::string_view kIDChars = "abcdefghijklmnopqrstuvwxyz0123456789";

// Ids are compared as submitted, without trimming, so "a b" or an id with a leading space fails
// here and settleID replaces it. Upper case, "_" and "-" pass although generated ids do not use
// them.
bool idValid(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

// The n-th id of a run whose random source failed: "b" and n in base 36.
std::string counterID(uint64_t n) {
  constexpr std::string_view digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string id = "b000000";
  // Fills the six digits from the right: n = 37 gives 1 in the last place and 1 in the one before,
  // so "b000011". Digits beyond the sixth are dropped, so ids repeat after 36^6 values of n.
  for (size_t i = 6; i >= 1 && n > 0; --i, n /= digits.size()) id[i] = digits[n % digits.size()];
  return id;
}

}  // namespace

std::string newBlockID(const std::set<std::string, std::less<>>& ids, uint64_t& fallback) {
  // A byte of 252 or more is drawn again, so that each character is uniform.
  for (int attempt = 0; attempt < 64; ++attempt) {
    // Six accepted bytes are enough; 24 are drawn so that a round falls short only if at least 19
    // of them are refused. Since 252 is 7 times 36, the bytes 0 to 251 map evenly onto the 36
    // characters, while 252 to 255 would favour the first four.
    auto bytes = RandomBytes(24);
    if (!bytes) break;
    std::string id = "b";
    for (unsigned char c : *bytes) {
      if (c >= 252) continue;
      id += kIDChars[c % kIDChars.size()];
      if (id.size() == 7) break;
    }
    if (id.size() == 7 && !ids.contains(id)) return id;
  }
  // Reached when the random source fails or after 64 rounds without a free id. The counter also
  // advances past taken ids, so a later call in the same run goes on where this one stopped.
  for (;;) {
    std::string id = counterID(fallback++);
    if (!ids.contains(id)) return id;
  }
}

// ---- parameters ----

Result<json::value> CleanParamValue(const store::BlockParam& p, const json::value& v) {
  // Builds a collection of one field around the value so that parameters follow the same rules as
  // entry fields.
  store::Collection one;
  one.Fields.push_back(p.Field);
  // The requirement is lifted here because the callers decide about it: cleanParams makes its own
  // test with its own error, and overrides does not demand a value at all.
  one.Fields.back().Required = false;
  json::object data;
  data[p.Field.Name] = v;
  auto out = cleanItemData(one, &data);
  if (!out) return Fail(out.error());
  return (*out)[p.Field.Name];
}

// ---- global blocks ----

json::array globalTree(store::Store& st, int64_t id, const TreeCache* cache) {
  if (cache) {
    // A cached tree wins over the stored one, even when it is empty, so a caller can judge a tree
    // that the store does not hold yet.
    if (auto it = cache->find(id); it != cache->end()) return it->second;
  }
  auto g = store::GetGlobalBlock(st, id);
  if (!g) return {};
  return store::ParseBlocks(g->Blocks).value_or(json::array{});
}

// Looks only at the list's own level and does not descend into the slots of ordinary blocks, since
// those have their own slot rules. A reference is replaced by the blocks it brings: with allow =
// {text}, a list holding global 5, which holds text and global 7, which holds hero, gives "hero".
std::string globalDisallowed(store::Store& st, const json::array& list, const std::vector<std::string>& allow,
                             std::set<int64_t>& visited, const TreeCache* cache) {
  for (const json::value& e : list) {
    if (!e.is_object()) continue;
    const json::object& o = e.get_object();
    if (const json::value* g = o.if_contains("global"); g && !g->is_null()) {
      auto id = refID(*g);
      // A block already in `visited` has been judged or is being judged further up the call chain,
      // so skipping it loses no finding and ends the recursion on circular references.
      if (!id || !visited.insert(*id).second) continue;
      if (std::string bad = globalDisallowed(st, globalTree(st, *id, cache), allow, visited, cache); !bad.empty())
        return bad;
      continue;
    }
    const json::value* t = o.if_contains("type");
    if (!t || !t->is_string()) return "?";
    std::string_view type = t->get_string();
    if (std::find(allow.begin(), allow.end(), type) == allow.end()) return std::string(type);
  }
  return {};
}

// Depth-first walk with an explicit stack, starting from the references of the submitted tree, not
// from the owner's stored one. For owner 3 with refs {5}, where 5 refers to 7 and 7 to 3, it pops
// 5, 7 and then 3, and reports the cycle.
Result<bool> globalCycle(store::Store& st, int64_t owner, const std::vector<int64_t>& refs) {
  std::vector<int64_t> stack(refs.begin(), refs.end());
  std::set<int64_t> visited;
  while (!stack.empty()) {
    int64_t id = stack.back();
    stack.pop_back();
    if (id == owner) return true;
    // Two blocks may share a third without forming a cycle; the shared one is read once. The same
    // test ends the walk on a loop that does not pass through the owner.
    if (!visited.insert(id).second) continue;
    auto g = store::GetGlobalBlock(st, id);
    if (!g) {
      // A reference to a block that no longer exists ends this branch only. Any other store error
      // ends the test, since "no cycle" could not be concluded from a partial walk.
      if (g.error().Is(store::ErrNotFound)) continue;
      return Fail(g.error());
    }
    if (auto tree = store::ParseBlocks(g->Blocks))
      for (int64_t r : store::GlobalRefs(*tree)) stack.push_back(r);
  }
  return false;
}

// ---- the cleaning run ----

namespace {

std::string entryPath(std::string_view path, size_t i) {
  return path.empty() ? std::to_string(i) : std::string(path) + "." + std::to_string(i);
}

Error invalid(std::string_view path, std::string_view what) {
  return Error::Of(kTreeInvalid, label(path) + ": " + std::string(what), {{"path", ParamText(path)}});
}

// The state of one cleaning run.
class BlockValidator {
 public:
  explicit BlockValidator(store::Store& st) : st_(st), snippets_(st) {}

  // list and block call each other down the tree, with `level` growing by one for each slot
  // entered. `slot` is the definition of the slot that holds the list, or null for the top list,
  // which has no slot limits.
  Result<json::array> list(const json::value* v, const std::string& path, int level, const store::BlockSlot* slot) {
    if (v == nullptr || v->is_null()) return json::array{};
    if (!v->is_array()) return Fail(invalid(path, "expected a list of blocks"));
    const json::array& a = v->get_array();
    // An empty list is accepted below the limit because it adds no block, and block() leaves empty
    // slots out of the result anyway.
    if (!a.empty() && level > kMaxTreeDepth) return Fail(tooDeepErr(path));
    // A Max of 0 or less means no limit. A reference counts as one entry here, however many blocks
    // its global block holds.
    if (slot && slot->Max > 0 && int64_t(a.size()) > slot->Max)
      return Fail(Error::Of(kSlotMax,
                             label(path) + ": slot " + Quote(slot->Name) + " allows at most " +
                                 std::to_string(slot->Max) + " blocks",
                             {{"path", ParamText(path)}, {"slot", ParamText(slot->Name)}, {"max", ParamInt(slot->Max)}}));
    json::array out;
    out.reserve(a.size());
    for (size_t i = 0; i < a.size(); ++i) {
      auto e = block(a[i], entryPath(path, i), level, slot);
      if (!e) return Fail(e.error());
      out.emplace_back(std::move(*e));
    }
    return out;
  }

  // Complete only after list() has returned for the top list. An id appears once for each
  // reference to it; globalCycle copes with the duplicates.
  const std::vector<int64_t>& refs() const { return refs_; }

 private:
  Result<json::object> block(const json::value& v, const std::string& path, int level, const store::BlockSlot* slot) {
    if (!v.is_object()) return Fail(invalid(path, "expected an object"));
    const json::object& o = v.get_object();
    // Settled before the slots are cleaned, so ids are given out in document order: a block keeps
    // its id and a later or nested block with the same one gets a new id.
    std::string id = settleID(o.if_contains("id"));
    // A non-null "global" decides the form of the entry, and a "type" beside it is ignored. A null
    // "global" is treated as absent.
    if (const json::value* g = o.if_contains("global"); g && !g->is_null()) return reference(o, *g, id, path, slot);

    const json::value* tv = o.if_contains("type");
    std::string type = tv && tv->is_string() ? std::string(TrimSpace(tv->get_string())) : std::string();
    if (type.empty())
      return Fail(Error::Of(kTypeMissing, label(path) + ": type missing", {{"path", ParamText(path)}}));
    const store::Snippet* s = snippets_.get(type);
    Params pt{{"path", ParamText(path)}, {"type", ParamText(type)}};
    if (!s)
      return Fail(Error::Of(kTypeUnknown, label(path) + ": block type " + Quote(type) + " does not exist", pt));
    if (!s->IsBlock())
      return Fail(Error::Of(kNotABlock, label(path) + ": snippet " + Quote(type) + " is not a block", pt));
    // An empty Allow list admits every block type. The type compared is the trimmed one, which is
    // also what gets stored.
    if (slot && !slot->Allow.empty() && std::find(slot->Allow.begin(), slot->Allow.end(), type) == slot->Allow.end()) {
      pt["slot"] = ParamText(slot->Name);
      return Fail(Error::Of(kSlotNotAllowed,
                             label(path) + ": block " + Quote(type) + " is not allowed in slot " + Quote(slot->Name), pt));
    }
    const store::BlockSchema& schema = *s->Schema;
    auto params = cleanParams(schema, o.if_contains("params"), path);
    if (!params) return Fail(params.error());
    // The result is built from nothing instead of editing the input, so keys outside the grammar
    // drop out. "params" is written even when empty, while "slots" appears only with content.
    json::object out;
    out["id"] = id;
    out["type"] = type;
    out["params"] = std::move(*params);
    if (const json::value* sv = o.if_contains("slots"); sv && !sv->is_null()) {
      if (!sv->is_object()) return Fail(invalid(path, "slots must be an object"));
      json::object slots;
      for (const auto& kv : sv->get_object()) {
        std::string_view name = kv.key();
        // An unknown slot name is refused even if its value is null or empty, because the name is
        // looked up before the list is read.
        const store::BlockSlot* def = schema.Slot(name);
        if (!def)
          return Fail(Error::Of(kSlotUnknown,
                                 label(path) + ": block " + Quote(type) + " has no slot " + Quote(name),
                                 {{"path", ParamText(path)}, {"slot", ParamText(name)}, {"type", ParamText(type)}}));
        auto l = list(&kv.value(), path + ".slots." + std::string(name), level + 1, def);
        if (!l) return Fail(l.error());
        if (!l->empty()) slots[name] = std::move(*l);
      }
      if (!slots.empty()) out["slots"] = std::move(slots);
    }
    return out;
  }

  // Cleans an entry that points to a global block. The referenced tree is not copied into the
  // result and does not count towards the depth limit, which covers only the submitted tree.
  Result<json::object> reference(const json::object& o, const json::value& g, const std::string& id,
                                 const std::string& path, const store::BlockSlot* slot) {
    auto gid = refID(g);
    if (!gid) return Fail(invalid(path, "global must be the ID of a global block"));
    auto stored = store::GetGlobalBlock(st_, *gid);
    if (!stored) {
      if (!stored.error().Is(store::ErrNotFound)) return Fail(stored.error());
      return Fail(Error::Of(kGlobalUnknown,
                             label(path) + ": global block " + std::to_string(*gid) + " does not exist",
                             {{"path", ParamText(path)}, {"id", ParamInt(*gid)}}));
    }
    json::array tree = store::ParseBlocks(stored->Blocks).value_or(json::array{});
    if (slot && !slot->Allow.empty()) {
      // Starts with the referenced block itself, whose tree is already being searched, so a
      // reference back to it is not followed again. With no cache, nested references are read from
      // the store.
      std::set<int64_t> visited{*gid};
      if (std::string bad = globalDisallowed(st_, tree, slot->Allow, visited, nullptr); !bad.empty())
        return Fail(Error::Of(kGlobalNotAllowed,
                               label(path) + ": global block " + std::to_string(*gid) + " contains " + Quote(bad) +
                                   ", which is not allowed in slot " + Quote(slot->Name),
                               {{"path", ParamText(path)},
                                {"slot", ParamText(slot->Name)},
                                {"id", ParamInt(*gid)},
                                {"type", ParamText(bad)}}));
    }
    refs_.push_back(*gid);
    json::object out;
    out["id"] = id;
    // Stored as a double like the other numbers of a block tree.
    out["global"] = double(*gid);
    if (const json::value* ov = o.if_contains("overrides"); ov && !ov->is_null()) {
      auto cleaned = overrides(tree, *ov, path);
      if (!cleaned) return Fail(cleaned.error());
      if (!cleaned->empty()) out["overrides"] = std::move(*cleaned);
    }
    return out;
  }

  // Walks the schema's parameters, not the submitted ones, so unknown names drop out and each
  // declared parameter is tested even if "params" is absent.
  Result<json::object> cleanParams(const store::BlockSchema& schema, const json::value* pv, const std::string& path) {
    if (pv && !pv->is_null() && !pv->is_object()) return Fail(invalid(path, "params must be an object"));
    const json::object* given = pv && pv->is_object() ? &pv->get_object() : nullptr;
    json::object out;
    for (const store::BlockParam& p : schema.Params) {
      const std::string& name = p.Field.Name;
      auto required = [&] {
        return Error::Of(kParamRequired, label(path) + ": parameter " + Quote(name) + " is required",
                          {{"path", ParamText(path)}, {"param", ParamText(name)}});
      };
      const json::value* v = given ? given->if_contains(name) : nullptr;
      // Declared outside the branch below because `v` may point into it until CleanParamValue has
      // run.
      std::optional<json::value> def;
      if (emptyValue(v)) {
        // An empty optional parameter is left out, and its default is not written into the tree.
        // Defaults are filled in for required parameters only.
        if (!p.Field.Required) continue;
        if (!p.Default.empty()) def = ParseJSON(p.Default);
        // A default that does not parse, or is itself empty, does not satisfy the requirement. A
        // usable one still passes through CleanParamValue like a submitted value.
        if (!def || emptyValue(&*def)) return Fail(required());
        v = &*def;
      }
      auto c = CleanParamValue(p, *v);
      if (!c)
        return Fail(Error::Of(kParamInvalid,
                               label(path) + ": parameter " + Quote(name) + ": " + c.error().Message(),
                               {{"path", ParamText(path)}, {"param", ParamText(name)}, {"error", ParamText(c.error().Message())}}));
      // A value that passed emptyValue can still clean to null, so the requirement is tested a
      // second time on the result.
      if (c->is_null()) {
        if (p.Field.Required) return Fail(required());
        continue;
      }
      out[name] = std::move(*c);
    }
    return out;
  }

  Result<json::object> overrides(json::array& tree, const json::value& ov, const std::string& path) {
    if (!ov.is_object()) return Fail(invalid(path, "overrides must be an object"));
    // The index is used to reach blocks inside `tree`, so the tree must stay unchanged while the
    // loop runs.
    auto index = store::BlocksByID(tree);
    json::object out;
    for (const auto& kv : ov.get_object()) {
      std::string_view inner = kv.key();
      auto it = index.find(std::string(inner));
      // An override for a block that the global block does not contain is dropped without an
      // error, before its value is looked at. The same holds below for a block whose type is not a
      // block snippet.
      if (it == index.end()) continue;
      const json::value* tv = it->second->if_contains("type");
      const store::Snippet* s = tv && tv->is_string() ? snippets_.get(tv->get_string()) : nullptr;
      if (!s || !s->IsBlock()) continue;
      if (!kv.value().is_object())
        return Fail(invalid(path, "overrides." + std::string(inner) + " must be an object"));
      const json::object& given = kv.value().get_object();
      json::object cleaned;
      for (const store::BlockParam& p : s->Schema->Params) {
        const json::value* v = given.if_contains(p.Field.Name);
        if (!v) continue;
        // Unlike in cleanParams, an explicit null is kept as an override, even for a required
        // parameter; only an absent name leaves no trace in the result.
        if (v->is_null()) {
          cleaned[p.Field.Name] = nullptr;
          continue;
        }
        auto c = CleanParamValue(p, *v);
        if (!c) {
          // The "path" parameter points at the override, for example "2.overrides.b1", while the
          // message names the referencing block, "block 2".
          std::string at = path + ".overrides." + std::string(inner);
          return Fail(Error::Of(kParamInvalid,
                                 label(path) + ": override " + Quote(p.Field.Name) + " of block " + std::string(inner) +
                                     ": " + c.error().Message(),
                                 {{"path", ParamText(at)}, {"param", ParamText(p.Field.Name)}, {"error", ParamText(c.error().Message())}}));
        }
        cleaned[p.Field.Name] = std::move(*c);
      }
      if (!cleaned.empty()) out[inner] = std::move(cleaned);
    }
    return out;
  }

  // A missing, non-text, malformed or already used id is replaced instead of refused. Each id
  // returned is recorded at once, so a later submitted id that equals a generated one is replaced
  // too.
  std::string settleID(const json::value* v) {
    std::string id = v && v->is_string() ? std::string(v->get_string()) : std::string();
    if (!idValid(id) || ids_.contains(id)) id = newBlockID(ids_, fallback_);
    ids_.insert(id);
    return id;
  }

  store::Store& st_;
  SnippetCache snippets_;
  // Ids taken in the submitted tree only; ids inside referenced global blocks are not added.
  std::set<std::string, std::less<>> ids_;
  std::vector<int64_t> refs_;
  uint64_t fallback_ = 0;
};

Result<json::array> cleanList(store::Store& st, const json::value* tree, size_t submittedBytes, int64_t owner) {
  // Tested before any cleaning, so an oversized tree costs no lookups. A size of exactly
  // kMaxTreeBytes passes.
  if (submittedBytes > kMaxTreeBytes)
    return Fail(Error::Of(kTreeTooLarge, "block tree too large (max. " + std::to_string(kMaxTreeBytes) + " bytes)",
                           {{"max", ParamInt(kMaxTreeBytes)}}));
  auto input = blocksInput(tree);
  if (!input) return Fail(input.error());
  BlockValidator bv(st);
  json::value top(std::move(*input));
  auto out = bv.list(&top, "", 1, nullptr);
  if (!out) return Fail(out.error());
  // Runs after the cleaning because it needs the complete list of references that the validator
  // gathered.
  if (owner != 0) {
    auto cyc = globalCycle(st, owner, bv.refs());
    if (!cyc) return Fail(cyc.error());
    if (*cyc)
      return Fail(Error::Of(kGlobalCycle, "global block " + std::to_string(owner) + " would contain itself",
                             {{"id", ParamInt(owner)}}));
  }
  return out;
}

}  // namespace

Result<json::array> cleanBlocks(store::Store& st, const json::value* tree, int64_t owner) {
  size_t size = 0;
  if (tree) {
    std::string enc;
    // The size is that of the canonical encoding, so whitespace in the request does not count but
    // added escapes do. A tree submitted as text is measured as a JSON string, including its
    // escaped quotes.
    AppendCanonical(enc, *tree);
    size = enc.size();
  }
  return cleanList(st, tree, size, owner);
}

Result<json::array> CleanBlocksRaw(store::Store& st, std::string_view raw, int64_t owner) {
  std::string_view t = TrimSpace(raw);
  if (t.empty() || t == "null") return cleanList(st, nullptr, 0, owner);
  auto parsed = treeValue(t);
  if (!parsed) return Fail(parsed.error());
  return cleanBlocks(st, &*parsed, owner);
}

Result<std::string> cleanPageBlocks(store::Store& st, std::string_view raw) {
  auto tree = CleanBlocksRaw(st, raw, 0);
  if (!tree) return Fail(tree.error());
  return CanonicalJSON(*tree);
}

// Keeps the code and parameters of the tree error and adds "field" with the field's name; the
// message uses the label if there is one. An error without a code row comes back unchanged.
Error FieldTreeErr(const store::Field& f, const Error& e) {
  Params p = e.ParamsMap();
  p["field"] = ParamText(f.Name);
  const std::string& lbl = f.Label.empty() ? f.Name : f.Label;
  const ErrorCode* row = e.Row();
  return row ? Error::Of(*row, "field " + Quote(lbl) + ": " + e.Message(), std::move(p)) : e;
}

Result<void> checkItemBlocks(store::Store& st, const store::Collection& c, json::object& data,
                             const std::set<std::string, std::less<>>* given) {
  for (const store::Field& f : c.Fields) {
    if (f.Type != "blocks") continue;
    json::value* v = data.if_contains(f.Name);
    // A field that is absent, null or not named in `given` keeps its value without being cleaned.
    if (!v || v->is_null() || (given && !given->contains(f.Name))) continue;
    auto tree = cleanBlocks(st, v, 0);
    if (!tree) return Fail(tree.error().Coded() ? FieldTreeErr(f, tree.error()) : tree.error());
    // Fields are replaced one by one, so after an error in a later field `data` already holds the
    // cleaned trees of earlier ones.
    if (tree->empty()) *v = nullptr;
    else *v = std::move(*tree);
  }
  return Ok();
}

}  // namespace kr::blocks
