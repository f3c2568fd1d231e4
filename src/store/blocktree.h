// Block trees: the JSON arrays of blocks that pages, entries and global blocks
// hold, and the functions every subsystem uses to look into them.
//
// A tree is an array of objects. A block has `id`, `type`, `params` (name ->
// value) and `slots` (slot name -> tree); a reference to a global block has
// `id`, `global` (a positive integer) and optionally `overrides` (block id
// inside the referenced tree -> params to change, null clearing one).
// Elements that are not objects, a `slots` that is not an object and a slot
// that is not an array are passed over everywhere.
//
// Kept apart from store.h so that only the users of trees pay for Boost.JSON.
// The functions hold no state and are thread-safe on distinct trees;
// ApplyOverrides and the mutable walk change the tree they are given.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_tree.h"

namespace kr::store {

// The decoded tree, a fresh copy on every call; absent when the text is blank
// or not a JSON array (a decoding error is not reported).
std::optional<JSONArray> ParseBlocks(std::string_view text);

// Calls the visitor for every object of the tree, each block before the
// blocks of its slots (references are visited like blocks). Slots of one
// block come in no fixed order; within one slot the list order holds. A tree
// that is not an array visits nothing.
using BlockVisitor = std::function<void(JSONObject&)>;
using ConstBlockVisitor = std::function<void(const JSONObject&)>;
void WalkBlocks(JSONArray& tree, const BlockVisitor& visit);
void WalkBlocks(const JSONArray& tree, const ConstBlockVisitor& visit);
void WalkBlocks(JSONValue& tree, const BlockVisitor& visit);
void WalkBlocks(const JSONValue& tree, const ConstBlockVisitor& visit);

// Every block of the tree at any slot depth by its id: objects with a
// non-empty string `id` and no `global` key. For a repeated id the block
// visited last wins. The pointers live as long as the tree is not reshaped.
std::map<std::string, JSONObject*> BlocksByID(JSONArray& tree);

// Merges a reference's overrides into the referenced tree in place: for each
// block of the tree whose id has a non-empty object entry, a null value
// deletes that parameter and any other value replaces it whole. Only params
// change; references inside the tree are not entered.
void ApplyOverrides(JSONArray& tree, const JSONObject* overrides);

// The distinct global-block ids referenced directly by the tree, in visiting
// order; empty when none.
std::vector<int64_t> GlobalRefs(const JSONArray& tree);

}  // namespace kr::store
