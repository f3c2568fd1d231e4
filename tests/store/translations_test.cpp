/*
 * Checks how language tags are normalized and how pages and collection entries are linked as
 * translations of each other. A group is a shared id in the translation_group column, so the tests
 * link by setting it, unlink by setting the empty string and read it back through the member
 * lists. The last test asks, without writing, whether a planned change of language or parent would
 * give two members of a group the same language.
 */
#include <gtest/gtest.h>

#include "store/languages.h"
#include "store/pages.h"
#include "store/records_content.h"
#include "support/content_fixture.h"

namespace kr::store {
namespace {

using TranslationsTest = ContentTest;

TEST(Languages, NormalizeAndAttrs) {
  struct Norm {
    const char* in;
    const char* tag;
    bool valid;
  };
  // Blanks are trimmed, letters lowered and "_" becomes "-", so "  DE_at " gives "de-at". An
  // invalid tag still comes back as text, and the empty tag counts as valid.
  const Norm norms[] = {{"  DE_at ", "de-at", true}, {"english", "english", false},
                        {"zh-Hant", "zh-hant", true}, {"", "", true}};
  for (const auto& c : norms) {
    SCOPED_TRACE(c.in);
    auto t = NormalizeLang(c.in);
    EXPECT_EQ(t.tag, c.tag);
    EXPECT_EQ(t.valid, c.valid);
  }
  struct Attr {
    const char* in;
    const char* want;
  };
  // The attribute name must match in full, whatever its case, so xml:lang and data-lang do not
  // count. An invalid value such as klingon gives the same empty result as no attribute.
  const Attr attrs[] = {{"class=x LANG='EN_us'", "en-us"}, {"xml:lang='de'", ""},   {"lang=''", ""},
                        {"lang=klingon", ""},               {"lang = \"fr\"", "fr"}, {"data-lang=en", ""}};
  for (const auto& c : attrs) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(LangFromAttrs(c.in), c.want);
  }
  for (int i = 0; i < 20; ++i) {
    std::string g = NewTranslationGroup().value();
    ASSERT_EQ(g.size(), 16u);
    EXPECT_EQ(g.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos) << g;
  }
}

TEST_F(TranslationsTest, LinkUnlinkAndPrune) {
  int64_t root = Site();
  int64_t a = Child(root, "a");
  int64_t b = Child(root, "b");
  const std::string g = NewTranslationGroup().value();
  ASSERT_TRUE(store::SetPageGroups(*store_, g, {a, b}));
  auto members = store::PageGroupMembers(*store_, g);
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0].ID, a);
  EXPECT_EQ((*members)[1].Path, "/b");
  EXPECT_TRUE(store::PageGroupMembers(*store_, "")->empty());

  // Only b is named, yet a is unlinked too, since a group of one is not kept.
  ASSERT_TRUE(store::SetPageGroups(*store_, "", {b}));
  EXPECT_EQ(Get(a).TranslationGroup, "");
  EXPECT_EQ(Get(b).TranslationGroup, "");

  // An unknown id changes nothing.
  auto r = store::SetPageGroups(*store_, g, {a, 9999});
  // a comes first in the list, so a write that stopped halfway would show on it.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotFound));
  EXPECT_EQ(Get(a).TranslationGroup, "");

  // A page group and an entry group with the same id do not keep each other alive.
  ASSERT_TRUE(store::SetPageGroups(*store_, g, {a, b}));
  Exec("INSERT INTO collections (name, slug, created_at, updated_at) VALUES ('c', 'c', 1, 1)");
  Exec("INSERT INTO collection_items (collection_id, data, created_at, updated_at, translation_group)"
       " VALUES (1, '{}', 1, 1, '" + g + "')");
  // Now g is held by one page and one entry. Counted across both tables that would be two members;
  // counted per table each is alone, so the prune clears both.
  ASSERT_TRUE(store::DeletePage(*store_, b));
  ASSERT_TRUE(store::PruneTranslationGroups(*store_));
  EXPECT_EQ(Get(a).TranslationGroup, "");
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM collection_items WHERE translation_group != ''"), 0);

  Exec("INSERT INTO collection_items (collection_id, data, created_at, updated_at) VALUES (1, '{}', 1, 1)");
  ASSERT_TRUE(store::SetItemGroups(*store_, g, {1, 2}));
  EXPECT_EQ(*store::CollectionGroups(*store_, 1), std::vector<std::string>{g});
  auto items = store::ItemGroupMembers(*store_, g);
  ASSERT_TRUE(items) << items.error().Message();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].ID, 1);
  EXPECT_EQ((*items)[1].TranslationGroup, g);
  EXPECT_TRUE(store::ItemGroupMembers(*store_, "")->empty());
  EXPECT_EQ(store::GetItemByID(*store_, 2)->CollectionID, 1);
  EXPECT_TRUE(store::GetItemByID(*store_, 77).error().Is(ErrNotFound));
  EXPECT_TRUE(store::SetItemGroups(*store_, g, {77}).error().Is(ErrNotFound));
}

TEST_F(TranslationsTest, LangRootAndConflicts) {
  int64_t root = Site();
  Exec("UPDATE pages SET lang = 'de' WHERE id = " + std::to_string(root));
  int64_t en = Child(root, "en", true, false, "en");
  int64_t fr = Child(root, "fr", true, false, "fr");
  int64_t p = Child(root, "p");
  int64_t enPage = Child(en, "page");
  int64_t deep = Child(p, "deep");
  // The walk up stops at the nearest page with a language, en, and does not go on to the root's
  // de.
  EXPECT_EQ(*store::LangRoot(*store_, enPage), en);
  EXPECT_TRUE(store::LangRoot(*store_, 9999).error().Is(ErrNotFound));

  int64_t bare = Site("Bare");
  int64_t bareChild = Child(bare, "x");
  EXPECT_EQ(*store::LangRoot(*store_, bareChild), bare);

  const std::string g = NewTranslationGroup().value();
  // The group now holds p, which inherits de from the root, and enPage, which inherits en.
  ASSERT_TRUE(store::SetPageGroups(*store_, g, {p, enPage}));
  struct Case {
    const char* name;
    int64_t page;
    std::optional<std::string> lang;
    std::optional<int64_t> parent;
    std::string want;
  };
  // Moving p below en makes both members en, and so does setting the root to en, because p
  // inherits it. A change at deep cannot reach p above it, and the subtree of fr holds no member.
  const Case cases[] = {
      {"move below en", p, std::nullopt, en, "en"},
      {"move below fr", p, std::nullopt, fr, ""},
      {"own language of another member", p, "en", std::nullopt, "en"},
      {"ancestor gets it", root, "en", std::nullopt, "en"},
      {"ungrouped subtree", fr, "en", std::nullopt, ""},
      {"deep below the grouped page", deep, "en", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = store::PageLangConflict(*store_, c.page, c.lang, c.parent);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, c.want);
  }
  EXPECT_TRUE(store::PageLangConflict(*store_, 9999, "en", std::nullopt).error().Is(ErrNotFound));
  EXPECT_EQ(Get(p).Path, "/p");  // nothing changed
}

}  // namespace
}  // namespace kr::store
