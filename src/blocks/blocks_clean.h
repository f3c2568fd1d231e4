// Block trees as outside input: cleanBlocks tests a submitted tree against
// the block types (snippets with a block schema), the global blocks it
// references and the limits, and gives the canonical tree that callers store
// in place of the submitted one (only the grammar's keys, ids valid and
// unique, parameters in their stored form, no empty slots or overrides).
// CanonicalJSON writes it so that equal trees are equal bytes.
//
// Every function reads through the store it is given: inside an apply
// operation the transaction's handle, so that lookups see the transaction's
// own changes. A refusal is a coded block.* error with the path into the tree
// in its params (callers answer 400); a store failure met on the way comes
// back unchanged. Thread-safety: stateless; each call makes its own state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"
#include "store/records_library.h"
#include "store/records_material.h"
#include "store/store_fwd.h"
#include "util/json_tree.h"

namespace kr::blocks {

class SnippetCache;

inline constexpr size_t kMaxTreeBytes = 1048576;  // compact JSON of a submitted tree
inline constexpr int kMaxTreeDepth = 10;          // nesting levels, the top array being 1

// Compact JSON with object members in ascending byte order of their keys,
// "<", ">" and "&" escaped, every number written as a double.
std::string CanonicalJSON(const JSONValue& v);
void AppendCanonical(std::string& out, const JSONValue& v);

// Parses JSON as deep as a request body may nest (kMaxJSONDepth).
std::optional<JSONValue> ParseJSON(std::string_view text);

// A submitted tree as a list: absent (nullptr) or null give an empty list, an
// array itself, a text blank after trimming an empty list or else the text
// decoded as an array. Any other value is refused as block.treeInvalid, a text
// nested past what the parse reads as block.tooDeep.
Result<JSONArray> blocksInput(const JSONValue* v);
// Raw JSON bytes: blank or "null" give an empty list, else a decoded array.
Result<JSONArray> BlocksInputRaw(std::string_view raw);

// Absent, null, an empty array or a text blank after trimming.
bool emptyValue(const JSONValue* v);

// "b" and 6 random characters of [a-z0-9], not in `ids`. When the random
// source fails, ids come from `fallback`, a counter of the run, so the draw
// always ends.
std::string newBlockID(const std::set<std::string, std::less<>>& ids, uint64_t& fallback);

// The cleaned tree; `owner` is the id of the global block that owns it, 0 for
// every other owner (a non-zero owner adds the cycle test).
Result<JSONArray> cleanBlocks(store::Store& st, const JSONValue* tree, int64_t owner);
Result<JSONArray> CleanBlocksRaw(store::Store& st, std::string_view raw, int64_t owner);
// A page's tree, cleaned and encoded; an empty tree gives "[]".
Result<std::string> cleanPageBlocks(store::Store& st, std::string_view raw);

// A coded refusal of the tree in entry field `f`, naming the field.
Error FieldTreeErr(const store::Field& f, const Error& e);

// Cleans the blocks fields of an entry's data in place (null for an empty
// tree); with `given`, only the fields named in it. Errors name the field.
Result<void> checkItemBlocks(store::Store& st, const store::Collection& c, JSONObject& data,
                             const std::set<std::string, std::less<>>* given);

// One parameter value in its stored form, through the entry validator as a
// one-field, optional entry; the validator's error otherwise.
Result<JSONValue> CleanParamValue(const store::BlockParam& p, const JSONValue& v);

// Trees served in place of the stored ones (global id -> tree).
using TreeCache = std::map<int64_t, JSONArray>;
// A global block's tree: from the cache, else the stored one; empty when it
// cannot be read or parsed.
JSONArray globalTree(store::Store& st, int64_t id, const TreeCache* cache);
// The first type that `allow` lacks among the blocks the list places at its
// own level, following references not yet in `visited`; "?" for a block
// without a text type; "" when all are allowed.
std::string globalDisallowed(store::Store& st, const JSONArray& list, const std::vector<std::string>& allow,
                             std::set<int64_t>& visited, const TreeCache* cache);
// Whether the references lead back to global block `owner`.
Result<bool> globalCycle(store::Store& st, int64_t owner, const std::vector<int64_t>& refs);

}  // namespace kr::blocks
