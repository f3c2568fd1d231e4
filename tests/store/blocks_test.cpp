/*
 * Checks block trees at two levels. The BlockTree tests work purely in memory: they parse JSON
 * text into an array, walk it, collect references and ids, and apply parameter overrides. The
 * GlobalBlockTest cases store such trees through the database functions and check what is
 * normalised on writing and on reading. The tree helper links parsing to the other in-memory
 * checks, and block builds the records for the stored ones.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "store/blocktree.h"
#include "util/fields.h"
#include "util/format.h"
#include "support/store_fixture.h"
#include "store/blocks.h"
#include "store/records_material.h"

namespace kr::store {
namespace {

namespace json = boost::json;

// Text that does not parse is reported as a failure and yields an empty array, so the calling test
// runs on without dereferencing an absent result.
json::array tree(std::string_view text) {
  auto t = ParseBlocks(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : json::array();
}

TEST(BlockTree, ParseBlocksAbsentUnlessArray) {
  // Absent covers blank text, broken JSON and valid JSON of another type. "[]" in quotes is a JSON
  // string and not an array.
  for (std::string_view text : {"", " \n\t", "null", "{\"id\":\"a\"}", "[1", "\"[]\"", "7"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseBlocks(text));
  }
  // An empty array is a present tree with no blocks, which callers can tell from an absent one.
  auto empty = ParseBlocks(" [] ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(BlockTree, ParseBlocksRefusesUnboundedNesting) {
  // The brackets balance, so the text is well-formed JSON and is refused for its depth alone.
  std::string deep(5000, '[');
  deep += std::string(5000, ']');
  EXPECT_FALSE(ParseBlocks(deep));
}

TEST(BlockTree, GlobalIDForms) {
  struct Case {
    std::string_view global;
    std::vector<int64_t> want;
  } cases[] = {
      {"7", {7}},     {"\"7\"", {}}, {"0", {}},   {"-3", {}},     {"true", {}}, {"null", {}},
      {"{}", {}},     {"7.9", {7}},  {"-0.5", {}}, {"1e30", {}}, {"18446744073709551615", {}},
      {"9223372036854775807", {9223372036854775807}},
  };
  // A reference must be a number that is positive after its fraction is cut: 7.9 gives 7, while
  // -0.5 becomes 0 and is dropped. 1e30 and 18446744073709551615 do not fit a signed 64-bit
  // integer and are dropped too, but its maximum, 9223372036854775807, is kept.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.global);
    auto t = tree(kr::Format("[{\"id\":\"r\",\"global\":{}}]", c.global));
    EXPECT_EQ(GlobalRefs(t), c.want);
  }
  EXPECT_TRUE(GlobalRefs(tree("[{\"id\":\"r\"}]")).empty());
}

TEST(BlockTree, GlobalRefsDistinctInVisitingOrder) {
  auto t = tree(R"([
    {"id":"a","global":4},
    {"id":"b","type":"section","slots":{"main":[
      {"id":"c","global":9},
      {"id":"d","global":4},
      "not a block",
      {"id":"e","type":"x","slots":{"inner":[{"id":"f","global":11}]}}
    ]}},
    {"id":"g","type":"x","slots":{"bad":{"id":"h","global":12}}},
    {"id":"i","type":"x","slots":[{"id":"j","global":13}]}
  ])");
  // The second 4 is not repeated, and the string among the blocks is skipped without ending the
  // walk. 12 and 13 are not reached, because a slot must hold an array and slots must be an
  // object.
  EXPECT_EQ(GlobalRefs(t), (std::vector<int64_t>{4, 9, 11}));
}

TEST(BlockTree, WalkIsPreOrderAndSkipsNonArrays) {
  auto t = tree(R"([{"id":"a","slots":{"s":[{"id":"b"},{"id":"c","slots":{"t":[{"id":"d"}]}}]}},{"id":"e"}])");
  std::string seen;
  // Each block is visited before its slots, so b precedes c, d follows its parent c, and e comes
  // last.
  WalkBlocks(t, [&](const json::object& o) { seen += o.at("id").as_string().c_str(); });
  EXPECT_EQ(seen, "abcde");

  json::value notTree = json::parse(R"({"id":"a"})");
  int calls = 0;
  // A single block object at the top is not a tree, so the callback must not run even though the
  // object has an id.
  WalkBlocks(notTree, [&](const json::object&) { calls++; });
  EXPECT_EQ(calls, 0);
}

TEST(BlockTree, BlocksByIDLeavesOutReferencesAndBadIDs) {
  // The mere presence of "global" makes a block a reference, so "off" is left out despite its
  // unusable value. Empty, numeric and missing ids are left out as well.
  auto t = tree(R"([
    {"id":"ref","global":3},
    {"id":"off","global":"x"},
    {"id":"","type":"x"},
    {"id":5,"type":"x"},
    {"type":"x"},
    {"id":"top","type":"x","slots":{"s":[{"id":"deep","type":"y"},{"id":"dup","type":"first"}]}},
    {"id":"dup","type":"last"}
  ])");
  auto byID = BlocksByID(t);
  std::vector<std::string> ids;
  for (const auto& [id, _] : byID) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"deep", "dup", "top"}));
  // With a duplicate id the block visited later wins, here the top-level one over the nested one.
  EXPECT_EQ(byID["dup"]->at("type").as_string(), "last");
}

TEST(BlockTree, ApplyOverridesChangesOnlyParams) {
  auto t = tree(R"([
    {"id":"b7f3k2","type":"hero","params":{"titel":"Alt","bild":17,"farbe":"rot"}},
    {"id":"np","type":"text"},
    {"id":"bad","type":"text","params":"oops"},
    {"id":"sec","type":"section","slots":{"main":[{"id":"inner","type":"text","params":{"list":[1,2]}}]}},
    {"id":"ref","global":5,"params":{"keep":1}}
  ])");
  // Overrides merge into params key by key: null removes "bild", and "farbe" stays because it is
  // not named. Values are replaced whole, so the list [1,2] becomes [3]. Missing params are
  // created and the string "oops" gives way to an object. The reference keeps its params, and an
  // entry that is no object or names no block has no effect.
  auto overrides = json::parse(R"({
    "b7f3k2":{"titel":"Neu","bild":null},
    "np":{"text":"hallo"},
    "bad":{"x":true},
    "inner":{"list":[3]},
    "ref":{"keep":2},
    "missing":{"a":1},
    "sec":"not an object",
    "unused":{}
  })").as_object();
  ApplyOverrides(t, &overrides);
  auto want = tree(R"([
    {"id":"b7f3k2","type":"hero","params":{"titel":"Neu","farbe":"rot"}},
    {"id":"np","type":"text","params":{"text":"hallo"}},
    {"id":"bad","type":"text","params":{"x":true}},
    {"id":"sec","type":"section","slots":{"main":[{"id":"inner","type":"text","params":{"list":[3]}}]}},
    {"id":"ref","global":5,"params":{"keep":1}}
  ])");
  // Comparing serialized text makes the order of members count as well as their values.
  EXPECT_EQ(json::serialize(t), json::serialize(want));
}

TEST(BlockTree, ApplyOverridesWithoutEntriesChangesNothing) {
  const std::string text = R"([{"id":"a","type":"x","params":{"p":1}},{"id":"b","type":"y"}])";
  auto t = tree(text);
  // All three calls act on the same tree, so a change made by any of them would show in the final
  // comparison.
  ApplyOverrides(t, nullptr);
  json::object empty;
  ApplyOverrides(t, &empty);
  auto other = json::parse(R"({"zzz":{"p":2}})").as_object();
  ApplyOverrides(t, &other);
  EXPECT_EQ(json::serialize(t), json::serialize(tree(text)));
}

using GlobalBlockTest = StoreTest;

GlobalBlock block(std::string name, std::string folder, std::string blocks = "") {
  GlobalBlock g;
  g.Name = std::move(name);
  g.Folder = std::move(folder);
  g.Blocks = std::move(blocks);
  return g;
}

TEST_F(GlobalBlockTest, CreateNormalisesTreeAndFolder) {
  // Each of these texts stands for an empty tree and is stored as "[]".
  for (std::string_view text : {"", "  ", "null", " [] ", "\nnull\n"}) {
    SCOPED_TRACE(text);
    GlobalBlock g = block("n", "  Kopf ", std::string(text));
    ASSERT_TRUE(store::CreateGlobalBlock(*store_, g));
    EXPECT_GT(g.ID, 0);
    EXPECT_GT(g.CreatedAt, 0);
    EXPECT_EQ(g.CreatedAt, g.UpdatedAt);
    auto got = store::GetGlobalBlock(*store_, g.ID);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Blocks, "[]");
    EXPECT_EQ(got->Folder, "Kopf");
  }
  // Text that is not JSON is accepted and stored with just its surrounding blanks trimmed.
  GlobalBlock junk = block("junk", "", "  {not json  ");
  ASSERT_TRUE(store::CreateGlobalBlock(*store_, junk));
  EXPECT_EQ(store::GetGlobalBlock(*store_, junk.ID)->Blocks, "{not json");
}

TEST_F(GlobalBlockTest, BlankStoredTreeReadsAsEmptyArray) {
  // Inserting by SQL goes round the normalising in CreateGlobalBlock, so the blank reaches the
  // table and the reading side has to turn it into "[]".
  ASSERT_TRUE(Q().Exec("INSERT INTO global_blocks (name, blocks, created_at, updated_at) VALUES ('b', ' ', 1, 1)"));
  auto all = store::ListGlobalBlocks(*store_);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Blocks, "[]");
}

TEST_F(GlobalBlockTest, UpdateListDeleteAndNotFound) {
  GlobalBlock a = block("b", "z"), b = block("a", "z"), c = block("q", ""), d = block("a", "z");
  for (auto* g : {&a, &b, &c, &d}) ASSERT_TRUE(store::CreateGlobalBlock(*store_, *g));

  a.Name = "renamed";
  a.Folder = " y ";
  a.Description = "d";
  a.Blocks = R"([{"id":"x","type":"t"}])";
  ASSERT_TRUE(store::UpdateGlobalBlock(*store_, a));
  auto got = store::GetGlobalBlock(*store_, a.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "renamed");
  EXPECT_EQ(got->Folder, "y");
  EXPECT_EQ(got->Description, "d");
  // The tree is embedded as JSON, not as an escaped string, so clients can read "blocks" without
  // parsing twice.
  EXPECT_EQ(ToJSON(*got), kr::Format("{\"id\":{},\"name\":\"renamed\",\"folder\":\"y\",\"description\":\"d\","
                                     "\"blocks\":[{\"id\":\"x\",\"type\":\"t\"}],\"created_at\":{},\"updated_at\":{}}",
                                     a.ID, got->CreatedAt, got->UpdatedAt));

  auto all = store::ListGlobalBlocks(*store_);
  ASSERT_TRUE(all);
  std::vector<int64_t> order;
  for (const auto& g : *all) order.push_back(g.ID);
  // Sorted by folder, then name, then id: c has the empty folder, a has moved to "y", and b and d
  // share both folder and name, so the earlier id comes first.
  EXPECT_EQ(order, (std::vector<int64_t>{c.ID, a.ID, b.ID, d.ID}));

  GlobalBlock ghost = block("x", "");
  ghost.ID = 999;
  EXPECT_TRUE(SameError(store::UpdateGlobalBlock(*store_, ghost).error(), ErrNotFound));
  ASSERT_TRUE(store::DeleteGlobalBlock(*store_, a.ID));
  EXPECT_TRUE(SameError(store::DeleteGlobalBlock(*store_, a.ID).error(), ErrNotFound));
  EXPECT_TRUE(SameError(store::GetGlobalBlock(*store_, a.ID).error(), ErrNotFound));
}

TEST_F(GlobalBlockTest, PageBlocksOnlyPagesWithATree) {
  ASSERT_TRUE(Q().Exec(
      "INSERT INTO pages (id, slug, title, blocks, created_at, updated_at) VALUES"
      " (1, '', 'root', '', 1, 1), (2, 'a', 'A', '[]', 1, 1), (3, 'b', 'B', '[{\"id\":\"x\"}]', 1, 1)"));
  auto m = store::PageBlocks(*store_);
  ASSERT_TRUE(m);
  // Page 1 has an empty text and is left out, while page 2 with "[]" is kept: an empty tree still
  // counts as a tree.
  EXPECT_EQ(*m, (std::map<int64_t, std::string>{{2, "[]"}, {3, "[{\"id\":\"x\"}]"}}));
}

}  // namespace
}  // namespace kr::store
