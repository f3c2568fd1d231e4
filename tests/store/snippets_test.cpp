/*
 * Exercises the snippet functions of the store on the fixture's database, which is seeded with
 * three assets. Records go in through the store calls and are checked as structs, as JSON text or
 * by raw SQL through Q(). CreateSnippet writes the new ID, the timestamps and the final folder
 * back into the struct it is given, so later steps work on that same struct. SetSnippetAssets
 * replaces a snippet's whole link list, and reads return the links in the order in which they were
 * given.
 */
#include <gtest/gtest.h>

#include "store/records_material.h"
#include "store/snippets.h"
#include "support/store_fixture.h"
#include "util/fields.h"
#include "util/format.h"

namespace kr::store {
namespace {

class SnippetTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The assets have to exist before a test sets links, because links to unknown assets are
    // dropped. Their IDs 3, 9 and 5 let a test use link orders that differ from ID order.
    ASSERT_TRUE(Q().Exec(
        "INSERT INTO assets (id, name, kind, content, created_at, updated_at) VALUES"
        " (3, 'base.css', 'css', 'b{}', 1, 1), (9, 'app.js', 'js', 'go()', 1, 1), (5, 'x.css', 'css', '', 1, 1)"));
  }
  // Derives the content from the name, so a callback that sees only both texts can check that they
  // belong together: "card" gives "<p>card</p>". A failed creation is reported here but does not
  // stop the test.
  Snippet create(std::string name, std::string folder = "") {
    Snippet s;
    s.Name = std::move(name);
    s.Folder = std::move(folder);
    s.Content = "<p>" + s.Name + "</p>";
    auto r = store::CreateSnippet(*store_, s);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return s;
  }
  // Looks the snippet up by ID because a lookup by name leaves Assets absent. An absent list and
  // an empty one both give an empty vector here.
  std::vector<int64_t> linkIDs(int64_t snippetID) {
    auto s = store::GetSnippet(*store_, snippetID);
    EXPECT_TRUE(s);
    std::vector<int64_t> ids;
    if (s && s->Assets) {
      for (const auto& a : *s->Assets) ids.push_back(a.AssetID);
    }
    return ids;
  }
  // Only the asset ID counts when links are set; name and kind stay blank because a read takes
  // them from the asset row.
  static std::vector<SnippetAsset> links(std::initializer_list<int64_t> ids) {
    std::vector<SnippetAsset> out;
    for (int64_t id : ids) out.push_back({id, "", ""});
    return out;
  }
};

TEST_F(SnippetTest, EmptyListAndLinksAbsentByName) {
  auto none = store::ListSnippets(*store_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(ToJSON(*none), "[]");

  Snippet s = create("card");
  auto all = store::ListSnippets(*store_);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(ToJSON((*all)[0]),
            kr::Format("{\"id\":{},\"name\":\"card\",\"description\":\"\",\"folder\":\"\",\"content\":"
                       "\"\\u003cp\\u003ecard\\u003c/p\\u003e\",\"created_at\":{},\"updated_at\":{},\"assets\":[],"
                       "\"schema\":null,\"page_layout\":null}",
                       s.ID, s.CreatedAt, s.UpdatedAt));
  auto byName = store::GetSnippetByName(*store_, "card");
  ASSERT_TRUE(byName);
  // Absent means "not loaded" and differs from empty: the key is missing from the JSON, so a
  // reader cannot mistake it for a snippet without assets.
  EXPECT_FALSE(byName->Assets);
  EXPECT_EQ(ToJSON(*byName).find("assets"), std::string::npos);
  EXPECT_TRUE(SameError(store::GetSnippetByName(*store_, "Card").error(), ErrNotFound));
  EXPECT_TRUE(SameError(store::GetSnippet(*store_, s.ID + 1).error(), ErrNotFound));
}

TEST_F(SnippetTest, FolderRules) {
  // Without a folder, creation takes the text before the first slash of the name: "a/b/c" gives
  // "a", while "/teaser" has nothing before its slash and gives none. A given folder wins over the
  // name and loses its outer spaces and tabs.
  struct Case {
    std::string name, folder, want;
  } cases[] = {
      {"teile/footer", "", "teile"},
      {"a/b/c", "", "a"},
      {"/teaser", "", ""},
      {"teaser", "", ""},
      {"cards/x", "  Eigene \t", "Eigene"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Snippet s = create(c.name, c.folder);
    EXPECT_EQ(s.Folder, c.want);
    EXPECT_EQ(store::GetSnippet(*store_, s.ID)->Folder, c.want);
  }
  Snippet s = *store::GetSnippetByName(*store_, "teile/footer");
  // Blanks are trimmed to an empty folder. The name still starts with "teile/", so deriving again
  // would bring "teile" back and undo the user's choice.
  s.Folder = "  ";
  ASSERT_TRUE(store::UpdateSnippet(*store_, s));
  EXPECT_EQ(store::GetSnippet(*store_, s.ID)->Folder, "") << "an update derives no folder";
}

TEST_F(SnippetTest, MarksRoundTripAndBadTextReadsAbsent) {
  Snippet s;
  s.Name = "hero";
  BlockSchema schema;
  schema.Block = false;
  schema.Label = "Hero";
  BlockParam title;
  title.Field.Name = "titel";
  title.Field.Type = "text";
  // The default is held as JSON text and must appear in the output as a nested object, not as a
  // quoted string.
  title.Default = "{\"de\":\"Hallo\"}";
  BlockParam ref;
  ref.Field.Name = "ziel";
  ref.Field.Type = "reference";
  ref.Field.Collection = 4;
  ref.Design = true;
  schema.Params = {title, ref};
  // The second slot allows no listed type and has a maximum of 0; both keys are then left out of
  // the JSON, unlike an empty label of a parameter.
  schema.Slots = {BlockSlot{"default", "Inhalt", {"text"}, 3}, BlockSlot{"Aside", "Rand", {}, 0}};
  s.Schema = schema;
  s.PageLayout = PageLayout{"Standard", "", true};
  ASSERT_TRUE(store::CreateSnippet(*store_, s));

  auto got = store::GetSnippet(*store_, s.ID);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->Schema);
  EXPECT_FALSE(got->IsBlock()) << "block false makes no block type";
  EXPECT_EQ(ToJSON(*got->Schema),
            "{\"block\":false,\"label\":\"Hero\",\"description\":\"\",\"icon\":\"\",\"category\":\"\",\"params\":["
            "{\"name\":\"titel\",\"label\":\"\",\"type\":\"text\",\"required\":false,\"default\":{\"de\":\"Hallo\"}},"
            "{\"name\":\"ziel\",\"label\":\"\",\"type\":\"reference\",\"required\":false,\"collection\":4,"
            "\"design\":true}],\"slots\":[{\"name\":\"default\",\"label\":\"Inhalt\",\"allow\":[\"text\"],\"max\":3},"
            "{\"name\":\"Aside\",\"label\":\"Rand\"}]}");
  EXPECT_TRUE(got->Schema->Params[1].IsReference());
  ASSERT_TRUE(got->PageLayout);
  EXPECT_TRUE(got->PageLayout->Default);
  EXPECT_EQ(got->PageLayout->Label, "Standard");

  EXPECT_NE(got->Schema->Slot("default"), nullptr);
  EXPECT_EQ(got->Schema->Slot("aside"), nullptr) << "slot names are case-sensitive";
  EXPECT_EQ(got->Schema->Slot("Aside")->Label, "Rand");
  // The free functions take a pointer and accept null, so a failed lookup can be passed on without
  // a check of its own.
  EXPECT_EQ(Slot(nullptr, "default"), nullptr);
  EXPECT_FALSE(IsBlock(nullptr));

  got->Schema->Block = true;
  got->PageLayout.reset();
  ASSERT_TRUE(store::UpdateSnippet(*store_, *got));
  auto again = store::GetSnippet(*store_, s.ID);
  EXPECT_TRUE(IsBlock(&*again));
  EXPECT_FALSE(again->PageLayout);
  // A removed layout is stored as empty text, not as NULL; a NULL would not match this comparison.
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM snippets WHERE page_layout = ''"), 1);

  // Two kinds of bad text: the schema is valid JSON with a wrong type for "block", the layout is
  // no JSON. Neither may make the whole snippet unreadable.
  ASSERT_TRUE(Q().Exec("UPDATE snippets SET schema = '{\"block\":\"yes\"}', page_layout = 'nope' WHERE id = ?",
                       {s.ID}));
  auto bad = store::GetSnippet(*store_, s.ID);
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->Schema);
  EXPECT_FALSE(bad->PageLayout);
}

TEST_F(SnippetTest, NameTakenAndMissingRows) {
  Snippet a = create("a");
  Snippet dup;
  dup.Name = "a";
  auto r = store::CreateSnippet(*store_, dup);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsUniqueViolation(r.error()));

  Snippet b = create("b");
  b.Name = "a";
  auto u = store::UpdateSnippet(*store_, b);
  ASSERT_FALSE(u);
  EXPECT_TRUE(IsUniqueViolation(u.error()));
  // The refused rename leaves the stored row as it was, although the struct b already carries the
  // new name.
  EXPECT_EQ(store::GetSnippet(*store_, b.ID)->Name, "b");

  Snippet ghost;
  ghost.ID = 999;
  ghost.Name = "ghost";
  EXPECT_TRUE(SameError(store::UpdateSnippet(*store_, ghost).error(), ErrNotFound));
  EXPECT_TRUE(SameError(store::DeleteSnippet(*store_, 999).error(), ErrNotFound));
  ASSERT_TRUE(store::DeleteSnippet(*store_, a.ID));
  EXPECT_TRUE(SameError(store::GetSnippet(*store_, a.ID).error(), ErrNotFound));
}

TEST_F(SnippetTest, SetAssetsSkipsUnknownAndRepeats) {
  Snippet s = create("s");
  // The second 9 is a repeat and 42 is no asset, so 9 and 3 remain, with 3 at sort position 1.
  ASSERT_TRUE(store::SetSnippetAssets(*store_, s.ID, links({9, 3, 9, 42})));
  EXPECT_EQ(linkIDs(s.ID), (std::vector<int64_t>{9, 3}));
  EXPECT_EQ(*Q().QueryInt("SELECT sort FROM snippet_assets WHERE snippet_id = ? AND asset_id = 3", {s.ID}), 1);
  auto got = store::GetSnippet(*store_, s.ID);
  EXPECT_EQ(ToJSON((*got->Assets)[0]), "{\"asset_id\":9,\"name\":\"app.js\",\"kind\":\"js\"}");

  ASSERT_TRUE(store::SetSnippetAssets(*store_, s.ID, links({5})));
  EXPECT_EQ(linkIDs(s.ID), (std::vector<int64_t>{5}));

  // Deleting an asset removes it from the list; deleting the snippet removes its links.
  ASSERT_TRUE(Q().Exec("DELETE FROM assets WHERE id = 5"));
  EXPECT_TRUE(linkIDs(s.ID).empty());
  ASSERT_TRUE(store::SetSnippetAssets(*store_, s.ID, links({3})));
  ASSERT_TRUE(store::DeleteSnippet(*store_, s.ID));
  // Counts in the table itself, since a lookup of the deleted snippet could not reveal links left
  // behind.
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM snippet_assets"), 0);
}

TEST_F(SnippetTest, SetAssetsOfMissingSnippet) {
  // Nothing is left to insert for an empty list or for the unknown asset 42, so the missing
  // snippet goes unnoticed and the call succeeds.
  EXPECT_TRUE(store::SetSnippetAssets(*store_, 77, links({})));
  EXPECT_TRUE(store::SetSnippetAssets(*store_, 77, links({42})));
  Snippet s = create("keep");
  ASSERT_TRUE(store::SetSnippetAssets(*store_, s.ID, links({3})));
  // Asset 3 exists, so a row for snippet 77 is attempted and refused. The one row counted next is
  // the link of "keep".
  EXPECT_FALSE(store::SetSnippetAssets(*store_, 77, links({42, 3})));
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM snippet_assets"), 1);
}

TEST_F(SnippetTest, SetAssetsFailureInsideTxKeepsOldLinksAndOuterWork) {
  Snippet s = create("s");
  ASSERT_TRUE(store::SetSnippetAssets(*store_, s.ID, links({3, 9})));
  // The outer transaction returns success despite the inner failure and so commits. The links end
  // as 9, 3 and not as the earlier 3, 9, which shows that the first replacement survived.
  auto r = store_->WithTx(Context::Background(), [&](Store& tx) -> Result<void> {
    if (auto r = store::SetSnippetAssets(tx, s.ID, links({9, 3})); !r) return r;
    // A second replacement that fails on the foreign key undoes only itself.
    EXPECT_FALSE(store::SetSnippetAssets(tx, 12345, links({3})));
    return {};
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(linkIDs(s.ID), (std::vector<int64_t>{9, 3}));
}

TEST_F(SnippetTest, ListAttachesLinksByNameOrder) {
  // Created as b, a, c so that name order cannot be confused with creation order.
  Snippet b = create("b");
  Snippet a = create("a");
  create("c");
  ASSERT_TRUE(store::SetSnippetAssets(*store_, b.ID, links({3})));
  ASSERT_TRUE(store::SetSnippetAssets(*store_, a.ID, links({9, 5})));
  auto all = store::ListSnippets(*store_);
  ASSERT_TRUE(all);
  std::vector<std::string> names;
  std::vector<size_t> counts;
  for (const auto& s : *all) {
    names.push_back(s.Name);
    // The list is present even for "c", which has no links; its count is 0.
    ASSERT_TRUE(s.Assets);
    counts.push_back(s.Assets->size());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(counts, (std::vector<size_t>{2, 1, 0}));
  EXPECT_EQ((*all)[0].Assets->at(1).AssetID, 5);
}

TEST_F(SnippetTest, SnippetTextsByNameReadsEachNamedOnce) {
  create("card");
  create("cards/teaser");
  create("12");
  std::vector<std::string> got;
  // "Card" differs in case and "missing" does not exist, so neither reaches the callback, and the
  // second "card" adds no call. "12" checks that a name made of digits is still matched as text.
  auto r = store::SnippetTextsByName(*store_, {"cards/teaser", "Card", "missing", "card", "12", "card"},
                                     [&](std::string_view name, std::string_view content) {
                                       EXPECT_EQ(content, "<p>" + std::string(name) + "</p>");
                                       got.emplace_back(name);
                                     });
  ASSERT_TRUE(r);
  // Sorted first, so the test does not depend on the order of the callbacks.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"12", "card", "cards/teaser"}));
  EXPECT_TRUE(store::SnippetTextsByName(*store_, {}, [&](std::string_view, std::string_view) { FAIL(); }));
}

TEST_F(SnippetTest, SnippetsAssetsEachOnceAtFirstPlace) {
  Snippet a = create("A");
  Snippet b = create("B");
  ASSERT_TRUE(store::SetSnippetAssets(*store_, a.ID, links({9, 3})));
  ASSERT_TRUE(store::SetSnippetAssets(*store_, b.ID, links({5, 3})));
  // The order of the names decides: B brings 5 and 3, "missing" is skipped, A adds only 9 because
  // 3 is already there, and the second B adds nothing.
  auto got = store::SnippetsAssets(*store_, {"B", "missing", "A", "B"});
  ASSERT_TRUE(got);
  std::vector<int64_t> ids;
  for (const auto& x : *got) ids.push_back(x.ID);
  EXPECT_EQ(ids, (std::vector<int64_t>{5, 3, 9}));
  EXPECT_EQ((*got)[1].Content, "b{}");

  // With A first, its 9 and 3 lead and B adds only 5.
  got = store::SnippetsAssets(*store_, {"A", "B", "A"});
  ASSERT_TRUE(got);
  ids.clear();
  for (const auto& x : *got) ids.push_back(x.ID);
  EXPECT_EQ(ids, (std::vector<int64_t>{9, 3, 5}));

  auto none = store::SnippetsAssets(*store_, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace kr::store
