/*
 * Checks that pens survive the trip through the database: default resources are kept as empty
 * text, other resources as JSON, and stored text that does not decode still reads as usable
 * defaults. CreatePen fills in the caller's Pen, so the tests take ID and UUID from the object
 * they passed in. Reads and changes then go by UUID, while raw SQL through Q() goes by the numeric
 * id to see or alter what the store's functions would hide.
 */
#include <gtest/gtest.h>

#include <set>

#include "store/pens.h"
#include "store/records_material.h"
#include "support/store_fixture.h"
#include "util/fields.h"

namespace kr::store {
namespace {

using PenTest = StoreTest;

// Reads the column itself, because GetPen turns empty text back into defaults and so cannot show
// whether anything was stored. A missing row also leaves the text empty, which is why the query's
// success is expected separately.
std::string storedResources(Querier q, int64_t id) {
  std::string text;
  EXPECT_TRUE(q.QueryRow("SELECT resources FROM pens WHERE id = ?", {id}, [&](const Row& r) { text = r.Text(0); }));
  return text;
}

TEST_F(PenTest, DefaultResourcesStoreNothing) {
  Pen p;
  p.Title = "Demo";
  // An empty language counts as the default: creation sets it to "js" in the caller's object, and
  // the column still stays empty.
  p.Resources.Lang = "";
  ASSERT_TRUE(store::CreatePen(*store_, p));
  EXPECT_EQ(storedResources(Q(), p.ID), "");
  EXPECT_EQ(p.Resources.Lang, "js");

  auto got = store::GetPen(*store_, p.UUID);
  ASSERT_TRUE(got);
  EXPECT_EQ(ToJSON(got->Resources), "{\"css\":[],\"js\":[],\"imports\":[],\"lang\":\"js\",\"jsx_import_source\":\"\"}");
  EXPECT_EQ(ToJSON(*got), ToJSON(p)) << "the created record equals what a read returns";
}

TEST_F(PenTest, NonDefaultResourcesStoreTheirJSON) {
  Pen p;
  p.Resources.Lang = "jsx";
  ASSERT_TRUE(store::CreatePen(*store_, p));
  // One value off the default is enough to have the whole object written, empty lists included.
  EXPECT_EQ(storedResources(Q(), p.ID),
            "{\"css\":[],\"js\":[],\"imports\":[],\"lang\":\"jsx\",\"jsx_import_source\":\"\"}");

  // Starting from fresh resources drops "jsx" again, so the JSON expected below has the default
  // "js" beside the new values.
  p.Resources = PenResources{};
  p.Resources.CSS = {"https://cdn.example/a.css"};
  p.Resources.JS = {PenScript{"https://cdn.example/m.js", true}};
  p.Resources.Imports = {PenImport{"react", "https://cdn.example/react.js"}};
  p.Resources.JSXImportSource = "preact";
  p.Title = "neu";
  p.Public = true;
  p.ShowCode = true;
  ASSERT_TRUE(store::UpdatePen(*store_, p));
  auto got = store::GetPen(*store_, p.UUID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Title, "neu");
  EXPECT_TRUE(got->Public);
  EXPECT_TRUE(got->ShowCode);
  EXPECT_EQ(ToJSON(got->Resources),
            "{\"css\":[\"https://cdn.example/a.css\"],\"js\":[{\"url\":\"https://cdn.example/m.js\",\"module\":true}],"
            "\"imports\":[{\"name\":\"react\",\"url\":\"https://cdn.example/react.js\"}],\"lang\":\"js\","
            "\"jsx_import_source\":\"preact\"}");
}

TEST_F(PenTest, StoredResourcesReadLeniently) {
  struct Case {
    std::string stored;
    std::string wantLang;
    size_t wantJS;
  } cases[] = {
      {"{\"css\":null,\"js\":[{\"url\":\"u\"}],\"lang\":\"tsx\"}", "tsx", 1},
      {"{\"lang\":\"\"}", "js", 0},
      {"{\"lang\":null}", "js", 0},
      {"not json", "js", 0},
      {"[1,2]", "js", 0},
  };
  Pen p;
  ASSERT_TRUE(store::CreatePen(*store_, p));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // Written with SQL because the store's own encoder would not produce these texts. The same row
    // is reused, so each case replaces the one before.
    ASSERT_TRUE(Q().Exec("UPDATE pens SET resources = ? WHERE id = ?", {c.stored, p.ID}));
    auto got = store::GetPen(*store_, p.UUID);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->Resources.CSS.empty());
    EXPECT_EQ(got->Resources.Lang, c.wantLang);
    EXPECT_EQ(got->Resources.JS.size(), c.wantJS);
    // A stored null list must go out as an empty array, not as null.
    EXPECT_NE(ToJSON(*got).find("\"css\":[]"), std::string::npos);
  }
}

TEST_F(PenTest, UUIDsAreRandomVersion4AndReplaceTheCallers) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    Pen p;
    // Were the caller's value kept, the second round would already repeat it; the lookup after the
    // loop confirms that no pen has it.
    p.UUID = "11111111-1111-1111-1111-111111111111";
    ASSERT_TRUE(store::CreatePen(*store_, p));
    const std::string& u = p.UUID;
    ASSERT_EQ(u.size(), 36u) << u;
    for (size_t k = 0; k < u.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(u[k], '-') << u;
      } else {
        EXPECT_TRUE((u[k] >= '0' && u[k] <= '9') || (u[k] >= 'a' && u[k] <= 'f')) << u;
      }
    }
    // Counting from 0, character 14 is the version digit and character 19 holds the variant bits
    // 10, which leaves 8, 9, a or b.
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    EXPECT_TRUE(seen.insert(u).second);
    EXPECT_TRUE(store::GetPen(*store_, u));
  }
  EXPECT_TRUE(SameError(store::GetPen(*store_, "11111111-1111-1111-1111-111111111111").error(), ErrNotFound));
}

TEST_F(PenTest, ListOrderAndUnknownUUID) {
  Pen a, b, c;
  for (Pen* p : {&a, &b, &c}) ASSERT_TRUE(store::CreatePen(*store_, *p));
  // The times are set by hand since three creations may share a second. With a and b both at 500,
  // the higher id b comes first; c has the highest id but the older time 400, so it is last.
  ASSERT_TRUE(Q().Exec("UPDATE pens SET updated_at = 500 WHERE id IN (?, ?)", {a.ID, b.ID}));
  ASSERT_TRUE(Q().Exec("UPDATE pens SET updated_at = 400 WHERE id = ?", {c.ID}));
  auto all = store::ListPens(*store_);
  ASSERT_TRUE(all);
  std::vector<int64_t> ids;
  for (const auto& p : *all) ids.push_back(p.ID);
  EXPECT_EQ(ids, (std::vector<int64_t>{b.ID, a.ID, c.ID}));

  Pen ghost;
  ghost.UUID = "nope";
  EXPECT_TRUE(SameError(store::UpdatePen(*store_, ghost).error(), ErrNotFound));
  EXPECT_TRUE(SameError(store::DeletePen(*store_, "nope").error(), ErrNotFound));
  ASSERT_TRUE(store::DeletePen(*store_, a.UUID));
  EXPECT_TRUE(SameError(store::GetPen(*store_, a.UUID).error(), ErrNotFound));
  EXPECT_EQ(store::ListPens(*store_)->size(), 2u);
}

}  // namespace
}  // namespace kr::store
