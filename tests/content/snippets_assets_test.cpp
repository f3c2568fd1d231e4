// Snippets and assets: the name rules, block-type schema events, and asset
// writes with their trash entry.
#include <gtest/gtest.h>

#include "content/content_family.h"
#include "store/trash.h"

namespace kr::content {
namespace {

class SnippetsAssetsTest : public ContentFamilyTest {
 protected:
  // Uses EXPECT because ASSERT returns without a value and cannot stand in a function that returns
  // one.
  int64_t snippet(const std::string& name) {
    Answer a = call("POST", "/api/v1/snippets", R"({"name":")" + name + R"(","content":"x"})");
    EXPECT_EQ(a.status, 201) << a.body;
    return num(a.body, "id");
  }
  std::string snippetPath(int64_t id) { return "/api/v1/snippets/" + std::to_string(id); }
};

TEST_F(SnippetsAssetsTest, SnippetNamesAndMarks) {
  // Taken up front so that the row with the padded name below has something to collide with.
  snippet("cards/teaser");
  struct Case {
    const char* body;
    int status;
    const char* code;
  };
  // The rows share one store, so names created by earlier rows stay taken. A slash is allowed
  // inside a name but not at its start, and a space inside is refused, while spaces around the
  // name are trimmed before the lookup: "  cards/teaser  " therefore meets the existing
  // "cards/teaser" and gives 409, not 400.
  const Case cases[] = {
      {R"({"name":"/teaser"})", 400, "snippet.nameInvalid"},
      {R"({"name":".hidden"})", 400, "snippet.nameInvalid"},
      {R"({"name":"a b"})", 400, "snippet.nameInvalid"},
      {R"({"name":"  cards/teaser  "})", 409, "common.nameOrSlugTaken"},
      {R"({"name":"block","schema":{"block":true,"label":"B"}})", 201, ""},
      {R"({"name":"layout","page_layout":{"label":"L"}})", 201, ""},
      {R"({"name":"bad","schema":{"block":true,"params":[{"name":"id","type":"text"}]}})", 400, "block.paramNameInvalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = call("POST", "/api/v1/snippets", c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    // Compared for the 201 rows too, so a created snippet must answer without an error code.
    EXPECT_EQ(a.code(), c.code);
  }
}

TEST_F(SnippetsAssetsTest, BlockTypeChangesAreAnnouncedAsSchemaEvents) {
  int64_t id = snippet("hero");
  // Turns the snippet into a block type by SQL, so that the first request below already finds one
  // in place.
  exec("UPDATE snippets SET schema = '{\"block\":true,\"label\":\"Hero\"}' WHERE id = " + std::to_string(id));
  struct Case {
    const char* body;
    std::vector<std::string> schema;  // "action name" of the one schema event
  };
  // The rows act on the same snippet in turn. A new template leaves the type alone; a rename is
  // reported as the old name deleted and the new one created; dropping the schema then deletes
  // "banner", the name the second row gave it.
  const Case cases[] = {
      {R"({"content":"only the template"})", {}},
      {R"({"name":"banner"})", {"deleted hero", "created banner"}},
      {R"({"schema":null})", {"deleted banner"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    clearEvents();
    Answer a = call("PUT", snippetPath(id), c.body);
    ASSERT_EQ(a.status, 200) << a.body;
    std::vector<std::string> got;
    int schemaEvents = 0;
    // Changes are collected over all schema events while the events are counted apart, so that a
    // rename split into two events would fail even though its list of changes looks right.
    for (const api::Event& e : events_) {
      if (e.Name != api::kSchemaChanged) continue;
      ++schemaEvents;
      for (const api::Change& ch : e.Changes) got.push_back(ch.Action + " " + ch.Name);
    }
    EXPECT_EQ(got, c.schema);
    EXPECT_LE(schemaEvents, 1);
  }
  clearEvents();
  ASSERT_EQ(call("DELETE", snippetPath(id)).status, 204);
  // The last row took the schema away, so the snippet is no block type any more and its deletion
  // brings no schema event.
  EXPECT_EQ(announced(), std::vector<std::string>{"content.changed snippet deleted"});
  EXPECT_EQ(store::ListTrash(*store_)->size(), 1u);
  EXPECT_EQ(call("DELETE", snippetPath(id)).status, 404);
}

TEST_F(SnippetsAssetsTest, AssetsKeepTheirKindAndTakeTheirLinksAlong) {
  // The kind is matched by exact case, and a name of spaces is empty once trimmed; both get the
  // same code.
  EXPECT_EQ(call("POST", "/api/v1/assets", R"({"name":"x","kind":"CSS"})").code(), "asset.nameKindRequired");
  EXPECT_EQ(call("POST", "/api/v1/assets", R"({"name":" ","kind":"css"})").code(), "asset.nameKindRequired");
  Answer css = call("POST", "/api/v1/assets", R"({"name":" main ","kind":"css","content":"a{}"})");
  ASSERT_EQ(css.status, 201);
  EXPECT_EQ(member(css.body, "name"), R"("main")");
  const std::string path = "/api/v1/assets/" + std::to_string(num(css.body, "id"));

  // A kind sent with an update is ignored rather than refused: the request succeeds, the content
  // is taken and the asset stays css.
  Answer up = call("PUT", path, R"({"kind":"js","content":"b{}"})");
  ASSERT_EQ(up.status, 200);
  EXPECT_EQ(member(up.body, "kind"), R"("css")");
  EXPECT_EQ(call("PUT", path, R"({"name":""})").code(), "common.nameRequired");
  // The base is the version the writer loaded. 1 is not the asset's current updated_at, so the
  // write is turned down.
  EXPECT_EQ(call("PUT", path, R"({"content":"c","base_updated_at":1})").code(), "common.conflict");

  int64_t page1 = page(site(), "p");
  ASSERT_EQ(call("PUT", "/api/v1/pages/" + std::to_string(page1) + "/assets",
                 "[{\"asset_id\":" + std::to_string(num(css.body, "id")) + "}]")
                .status,
            200);
  // A delete that fails in the store leaves no trash entry behind.
  exec("CREATE TRIGGER keep_assets BEFORE DELETE ON assets BEGIN SELECT RAISE(ABORT, 'kept'); END");
  EXPECT_EQ(call("DELETE", path).status, 500);
  // The delete and its trash entry stand or fall together, so when the trigger aborts the delete
  // the entry goes too.
  EXPECT_TRUE(store::ListTrash(*store_)->empty());
  exec("DROP TRIGGER keep_assets");

  EXPECT_EQ(call("DELETE", path).status, 204);
  // Deleting the asset also removes its link, and a page without links leaves the member out
  // instead of giving an empty list.
  EXPECT_EQ(member(get("/api/v1/pages/" + std::to_string(page1)), "assets"), "<absent>");
  EXPECT_EQ(call("GET", path).status, 404);
  EXPECT_EQ(call("DELETE", path).status, 404);
}

// Writers that loaded the same version race for it: the base check and the
// write are one transaction, so exactly one of them wins and every other one
// hears of the conflict.
TEST_F(SnippetsAssetsTest, SimultaneousAssetUpdatesWithOneBaseLetExactlyOneWin) {
  Answer css = call("POST", "/api/v1/assets", R"({"name":"main","kind":"css","content":"a{}"})");
  ASSERT_EQ(css.status, 201);
  const std::string path = "/api/v1/assets/" + std::to_string(num(css.body, "id"));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // A base in the past, so that a write in this second really changes it.
    const int64_t base = 1000 + round;
    // Gives the asset a known version for the round: 1000, then 1001, then 1002. The winner moves
    // updated_at to the present, and from then on the same base no longer matches for the others.
    exec("UPDATE assets SET updated_at = " + std::to_string(base));
    // Each writer puts its own index into the content, such as "w3", so the stored value tells who
    // wrote it.
    auto answers = together(8, [&](size_t i) {
      return call("PUT", path, R"({"content":"w)" + std::to_string(i) + R"(","base_updated_at":)" + std::to_string(base) + "}");
    });
    EXPECT_EQ(countStatus(answers, 200), 1u);
    // One and seven make up all eight answers, so no writer may fail in another way, such as with
    // a busy database.
    EXPECT_EQ(countStatus(answers, 409), 7u);
    for (size_t i = 0; i < answers.size(); ++i)
      if (answers[i].status == 200) {
        // The content must be that of the writer who was told 200; anything else would mean that a
        // refused write had still gone through.
        EXPECT_EQ(member(get(path), "content"), "\"w" + std::to_string(i) + "\"");
      }
  }
}

}  // namespace
}  // namespace kr::content
