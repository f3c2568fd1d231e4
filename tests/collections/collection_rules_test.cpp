// The rules of collection definitions that need no store: the feed
// settings.
#include <gtest/gtest.h>

#include <functional>
#include <string_view>

#include "collections/collection_rules.h"

namespace kr::collections {
namespace {

// A collection with a detail page and the fields the feed roles are tried on.
store::Collection blogCollection() {
  // The detail page and detail field are set, so a feed on this collection is accepted until a
  // case takes something away.
  store::Collection c;
  c.Slug = "posts";
  c.Name = "Posts";
  c.DetailPageID = 12;
  c.DetailField = "slug";
  // The three types matter: a text field for title, a date field for date and a markdown field for
  // summary. Swapping them gives the refusals below.
  for (auto [name, type] : {std::pair{"title", "text"}, {"when", "date"}, {"intro", "markdown"}}) {
    store::Field f;
    f.Name = name;
    f.Type = type;
    c.Fields.push_back(f);
  }
  return c;
}

store::CollectionFeed feedOf(const char* titleField) {
  store::CollectionFeed f;
  f.Enabled = true;
  f.TitleField = titleField;
  return f;
}

// Each case changes a fresh collection and runs cleanFeed once. The part after the loop runs it
// repeatedly on one collection, so it also has to accept values it has already cleaned.
TEST(CleanFeed, NormalisesAndRefusesSettings) {
  struct Case {
    const char* name;
    std::function<void(store::Collection&)> change;
    const char* code;     // "" for none
    const char* message;  // the refusal's text
    // Expected parameters are JSON text, so a string keeps its quotes: "\"when\"" stands for when.
    const char* role;
    const char* field;
  };
  auto feed = [](store::Collection& c) -> store::CollectionFeed& {
    if (!c.Feed) c.Feed = feedOf("title");
    return *c.Feed;
  };
  const Case cases[] = {
      {"no feed settings", [](store::Collection& c) { c.Feed.reset(); }, "", "", "", ""},
      {"valid feed", [&](store::Collection& c) { feed(c).SummaryField = "intro"; }, "", "", "", ""},
      {"disabled feed skips the field checks",
       [&](store::Collection& c) {
         // With the feed enabled, the unknown title field and the missing detail page would each
         // be refused.
         feed(c).Enabled = false;
         feed(c).TitleField = "nope";
         c.DetailPageID = 0;
       },
       "", "", "", ""},
      {"no detail page", [](store::Collection& c) { c.DetailPageID = 0; }, "collection.feedNeedsDetailPage",
       "a feed needs a detail page (detail_page_id)", "", ""},
      {"singleton", [](store::Collection& c) { c.Singleton = true; }, "collection.feedNeedsDetailPage",
       "a feed needs a detail page (detail_page_id)", "", ""},
      {"title field missing", [&](store::Collection& c) { feed(c).TitleField = "  "; },
       "collection.feedFieldInvalid", "feed: field for \"title\" required", "\"title\"", "\"\""},
      {"date field as summary", [&](store::Collection& c) { feed(c).SummaryField = "when"; },
       "collection.feedFieldInvalid", "feed: field \"when\" cannot be used as summary", "\"summary\"", "\"when\""},
      {"unknown field as image", [&](store::Collection& c) { feed(c).ImageField = "photo"; },
       "collection.feedFieldInvalid", "feed: field \"photo\" cannot be used as image", "\"image\"", "\"photo\""},
      {"first failing role wins",
       [&](store::Collection& c) {
         // Both roles are wrong here: date gets a text field, summary a date field. The error
         // names date, so date has to be checked before summary.
         feed(c).DateField = "title";
         feed(c).SummaryField = "when";
       },
       "collection.feedFieldInvalid", "feed: field \"title\" cannot be used as date", "\"date\"", "\"title\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::Collection col = blogCollection();
    // The blanks are deliberate: the valid feed passes only if the name is trimmed before it is
    // looked up among the fields.
    col.Feed = feedOf(" title ");
    col.Feed->Title = " Mein Blog ";
    c.change(col);
    auto r = cleanFeed(col);
    if (std::string_view(c.code).empty()) {
      EXPECT_TRUE(r) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code(), c.code);
    EXPECT_EQ(r.error().Message(), c.message);
    // Refusals about the detail page carry no role, and at() would throw on a missing key.
    if (std::string_view(c.role).empty()) continue;
    EXPECT_EQ(r.error().ParamsMap().at("role"), c.role);
    EXPECT_EQ(r.error().ParamsMap().at("field"), c.field);
  }

  store::Collection col = blogCollection();
  col.Feed = feedOf(" title ");
  col.Feed->Title = " Mein Blog ";
  col.Feed->Description = "\tAbout\n";
  col.Feed->DateField = " when ";
  // Limit is clamped to 0 through 100: -5 becomes 0, 7 stays, 500 becomes 100.
  for (auto [given, stored] : {std::pair<int64_t, int64_t>{-5, 0}, {0, 0}, {7, 7}, {100, 100}, {500, 100}}) {
    col.Feed->Limit = given;
    ASSERT_TRUE(cleanFeed(col));
    EXPECT_EQ(col.Feed->Limit, stored) << given;
  }
  // Only the ends are trimmed, tabs and newlines included; the blank inside the title stays.
  EXPECT_EQ(col.Feed->Title, "Mein Blog");
  EXPECT_EQ(col.Feed->Description, "About");
  EXPECT_EQ(col.Feed->TitleField, "title");
  EXPECT_EQ(col.Feed->DateField, "when");
}

}  // namespace
}  // namespace kr::collections
