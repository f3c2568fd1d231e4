// The trash: entries of deletes, restores with their events and refusals,
// purging with media, and the expiry after 30 days.
#include <gtest/gtest.h>

#include "content/content_family.h"
#include "content/items_family.h"
#include "content/trash_api.h"
#include "support/trash_files.h"
#include "store/files.h"
#include "store/languages.h"
#include "store/redirects.h"
#include "store/trash.h"
#include "util/time.h"

namespace kr::content {
namespace {

// Deletes objects, then works on the resulting entries: lists, restores, purges or ages them,
// checking answers, store rows and announced events. A delete answers 204, so the tests learn an
// entry's ID by reading the trash from the store, newest deletion first. Event checks clear the
// log just before the restore, or events of the setup would be counted too. The translation tests
// use a second fixture, which also renders pages, because a restored link must show in the head as
// well as in the API lists.
class TrashTest : public test::TrashFiles<ContentFamilyTest> {
 protected:
  std::vector<store::TrashEntry> entries() { return *store::ListTrash(*store_); }
};

TEST_F(TrashTest, APageWithItsSubpagesComesBackWhole) {
  int64_t root = site();
  int64_t p = page(root, "p");
  page(p, "one");
  page(p, "two");
  ASSERT_EQ(call("DELETE", "/api/v1/pages/" + std::to_string(p)).status, 204);

  Answer list = call("GET", "/api/v1/trash");
  ASSERT_EQ(list.status, 200);
  auto all = entries();
  // One entry stands for three pages: the subtree goes into the trash as a unit, filed under the
  // ID of the page that was deleted.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Kind, "page");
  EXPECT_EQ(all[0].Title, "p (/p)");
  EXPECT_EQ(all[0].ObjectID, std::to_string(p));
  // The escaped bytes are UTF-8 for the German quotation marks U+201E and U+201C around the
  // token's name.
  EXPECT_EQ(all[0].Author, "Token \xE2\x80\x9Ewriter\xE2\x80\x9C");
  EXPECT_NE(list.body.find(R"("info":{"pages":3)"), std::string::npos) << list.body;
  // 2592000 is 30 * 86400, so the expiry is the moment of deletion plus 30 days in seconds.
  EXPECT_NE(list.body.find("\"expires_at\":" + std::to_string(all[0].DeletedAt + 2592000)), std::string::npos);
  // These words are searched in the whole answer, so no title or slug used in this test may
  // contain one of them.
  for (const char* hidden : {"tables", "media", "rows", "snapshot"}) EXPECT_EQ(list.body.find(hidden), std::string::npos);

  clearEvents();
  Answer back = call("POST", "/api/v1/trash/" + std::to_string(all[0].ID) + "/restore");
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(member(back.body, "title"), R"x("p (/p)")x");
  // One event for each page brought back: p, one and two.
  EXPECT_EQ(announced(), (std::vector<std::string>(3, "content.changed page restored")));
  // A restore uses up its entry, which is why the same call gives 404 the second time.
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(call("POST", "/api/v1/trash/" + std::to_string(all[0].ID) + "/restore").status, 404);
}

TEST_F(TrashTest, AWebsiteComesBackWithItsRedirects) {
  int64_t root = site("Gone");
  store::Redirect r;
  r.RootID = root;
  r.Source = "/old";
  r.Target = "/new";
  // The redirect hangs on the website through RootID and has no delete call of its own; it must
  // travel inside the website's entry.
  ASSERT_TRUE(store::CreateRedirect(*store_, r));
  ASSERT_EQ(call("DELETE", "/api/v1/pages/" + std::to_string(root)).status, 204);
  EXPECT_NE(call("GET", "/api/v1/trash").body.find(R"("site":true)"), std::string::npos);
  auto id = entries()[0].ID;
  Answer back = call("POST", "/api/v1/trash/" + std::to_string(id) + "/restore");
  ASSERT_EQ(back.status, 200) << back.body;
  // Looked up under the ID from the restore's answer, so the check doesn't depend on the website
  // keeping its former ID.
  auto redirects = store::ListRedirects(*store_, num(back.body, "id"));
  ASSERT_TRUE(redirects);
  ASSERT_EQ(redirects->size(), 1u);
  EXPECT_EQ((*redirects)[0].Source, "/old");
}

TEST_F(TrashTest, AMissingParentRefusesTheRestoreAndKeepsTheEntry) {
  int64_t root = site();
  int64_t parent = page(root, "parent");
  int64_t child = page(parent, "child");
  // The child has to go first. Deleting the parent first would take the child along in one entry,
  // and there would be no separate child to restore.
  ASSERT_EQ(call("DELETE", "/api/v1/pages/" + std::to_string(child)).status, 204);
  ASSERT_EQ(call("DELETE", "/api/v1/pages/" + std::to_string(parent)).status, 204);
  auto all = entries();
  ASSERT_EQ(all.size(), 2u);
  Answer a = call("POST", "/api/v1/trash/" + std::to_string(all[1].ID) + "/restore");  // the child, older
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.code(), "trash.parentMissing");
  // A refused restore must leave the entry in place, so that it can be tried again once the parent
  // is back.
  EXPECT_EQ(entries().size(), 2u);
  EXPECT_EQ(call("POST", "/api/v1/trash/x/restore").code(), "common.invalidParam");
}

TEST_F(TrashTest, PurgingAFileRemovesItsMediaUnlessAnotherFileHasThePath) {
  std::vector<std::string> removed;
  // Stands in for the removal of media and records each path, so no real file is needed. The
  // lambda holds a reference to the local vector, which therefore has to outlive the purges below.
  ServerTestAccess::remover(family<TrashAPI>()) = [&](const Context&, const store::File& f) -> Result<void> {
    removed.push_back(f.Path);
    return Ok();
  };
  int64_t lone = trashFile(file("2026/01/lone.jpg", false));
  int64_t shared = trashFile(file("2026/01/shared.jpg", false));
  file("2026/01/shared.jpg", false);  // a current file took the path again

  EXPECT_EQ(call("DELETE", "/api/v1/trash/" + std::to_string(lone)).status, 204);
  EXPECT_EQ(call("DELETE", "/api/v1/trash/" + std::to_string(shared)).status, 204);
  // Both purges succeed, but the shared path is still used by a current file, whose media would
  // vanish if it were removed here.
  EXPECT_EQ(removed, std::vector<std::string>{"2026/01/lone.jpg"});
  EXPECT_EQ(call("DELETE", "/api/v1/trash/" + std::to_string(lone)).status, 404);
  // Both entries are gone by now: emptying an empty trash is a success with a count of 0, unlike
  // the 404 for a single entry that is missing.
  Answer empty = call("DELETE", "/api/v1/trash");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{\"deleted\":0}\n");
}

TEST_F(TrashTest, EntriesExpireAfterThirtyDays) {
  int64_t root = site();
  int64_t young = page(root, "young");
  int64_t old = page(root, "old");
  ASSERT_EQ(call("DELETE", "/api/v1/pages/" + std::to_string(young)).status, 204);
  ASSERT_EQ(call("DELETE", "/api/v1/pages/" + std::to_string(old)).status, 204);
  // Taken once and used for both ages and the nightly run, so the entries are exactly 29 and 31
  // days old however long the test takes.
  const int64_t now = NowUnix();
  exec("UPDATE trash SET deleted_at = " + std::to_string(now - 29 * 86400) + " WHERE object_id = '" +
       std::to_string(young) + "'");
  exec("UPDATE trash SET deleted_at = " + std::to_string(now - 31 * 86400) + " WHERE object_id = '" +
       std::to_string(old) + "'");
  ASSERT_TRUE(family<TrashAPI>().trashNightly(now));
  auto left = entries();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].ObjectID, std::to_string(young));
}

// The languages of a translation list answer, the current one starred.
std::string langs(const std::string& body) {
  auto doc = JSONDoc::Parse(body);
  // The marker and the body end up in the comparison, so a failed call shows its error text
  // instead of an empty list.
  if (!doc || doc->Root().kind() != JSONView::Kind::Array) return "<not a list> " + body;
  std::string out;
  for (size_t i = 0; i < doc->Root().Size(); ++i) {
    JSONView t = doc->Root().Item(i);
    // Each language is followed by a space, the last one too: a German page linked with an English
    // one reads "de* en " from the German side.
    out += std::string(t.Find("lang")->AsString()) + (t.Find("current")->AsBool() ? "* " : " ");
  }
  return out;
}

// A deleted translation comes back linked: both lists name both, the head
// links both again, and the partner's change is announced.
class TrashTranslationsTest : public ItemsTest {
 protected:
  // Renders the page as a visitor would get it and returns its hreflang links as one string, empty
  // when there are none. `rest` holds the path segments below the page, which select an entry on a
  // catch-all page.
  std::string head(int64_t page, std::vector<std::string> rest = {}) {
    render::Request req;
    req.Page = *store::GetPage(*store_, page);
    req.Path = req.Page.Path;
    req.Rest = std::move(rest);
    auto doc = renderer_->RenderPage(req);
    if (!doc) return "error: " + doc.error().Message();
    std::string out;
    // Each piece runs from hreflang to the end of its tag and so includes the href. Searching on
    // from at + 1 keeps the loop from finding the same link again.
    for (size_t at = doc->find("hreflang=\""); at != std::string::npos; at = doc->find("hreflang=\"", at + 1))
      out += doc->substr(at, doc->find('>', at) - at) + " ";
    return out;
  }
  // Restores the newest entry and returns the notes as raw JSON: "[]" means that nothing was lost
  // on the way back.
  std::string restoreLast() {
    auto all = *store::ListTrash(*store_);
    Answer a = call("POST", "/api/v1/trash/" + std::to_string(all.at(0).ID) + "/restore");
    EXPECT_EQ(a.status, 200) << a.body;
    return member(a.body, "notes");
  }
};

TEST_F(TrashTranslationsTest, PagesAndEntriesComeBackLinked) {
  int64_t root = site("Site", "d.example");
  int64_t events = page(root, "events");
  // The language is set on the page in between; events-en names none itself and is still listed as
  // "en".
  int64_t eventsEn = page(page(root, "en", R"(,"lang":"en")"), "events-en");
  const std::string list = "/api/v1/pages/" + std::to_string(events) + "/translations";
  const std::string listEn = "/api/v1/pages/" + std::to_string(eventsEn) + "/translations";
  ASSERT_EQ(call("POST", list, R"({"page_id":)" + std::to_string(eventsEn) + "}").status, 200);
  ASSERT_EQ(call("DELETE", "/api/v1/pages/" + std::to_string(events)).status, 204);
  EXPECT_EQ(langs(get(listEn)), "en* ");
  // A page without a partner gets no language links at all, not even one to itself.
  EXPECT_EQ(head(eventsEn), "");

  clearEvents();
  EXPECT_EQ(restoreLast(), "[]");
  EXPECT_EQ(announced(), (std::vector<std::string>{"content.changed page restored", "content.changed page updated"}));
  EXPECT_EQ(langs(get(list)), "de* en ");
  EXPECT_EQ(langs(get(listEn)), "de en* ");
  // Both pages must carry the same set, each naming itself and the other; x-default points to the
  // German page.
  const std::string links = R"(hreflang="de" href="https://d.example/events" hreflang="en" href="https://d.example/en/events-en" )"
                            R"(hreflang="x-default" href="https://d.example/events" )";
  EXPECT_EQ(head(events), links);
  EXPECT_EQ(head(eventsEn), links);

  // Deleted again, and the English page linked with another German one
  // meanwhile: the restore brings the page back alone and says so.
  ASSERT_EQ(call("DELETE", "/api/v1/pages/" + std::to_string(events)).status, 204);
  int64_t other = page(root, "termine");
  ASSERT_EQ(call("POST", listEn, R"({"page_id":)" + std::to_string(other) + "}").status, 200);
  // The English page now has "termine" as its German partner, so the old link can't be renewed
  // without breaking the new one.
  EXPECT_EQ(restoreLast(), R"(["translations_dropped"])");
  EXPECT_EQ(langs(get(list)), "de* ");
  EXPECT_EQ(langs(get(listEn)), "de en* ");

  // Entries, with detail pages for their head links.
  auto news = [&](const std::string& slug, const std::string& lang, int64_t detail) {
    store::Collection c = collection(slug, {"slug:text"});
    c.Lang = lang;
    c.DetailPageID = detail;
    c.DetailField = "slug";
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a lambda that returns
    // a value.
    EXPECT_TRUE(store::UpdateCollection(*store_, c));
    return c;
  };
  int64_t newsDe = page(root, "news", R"(,"catch_all":true)");
  int64_t newsEn = page(page(root, "en2", R"(,"lang":"en")"), "news", R"(,"catch_all":true)");
  store::Collection de = news("news-de", "de", newsDe), en = news("news-en", "en", newsEn);
  auto a = create(de, R"({"data":{"slug":"fest"},"published":true})");
  auto b = create(en, R"({"data":{"slug":"fair"},"published":true})");
  ASSERT_TRUE(a && b);
  const std::string items = "/api/v1/collections/news-de/items/" + std::to_string(a->ID) + "/translations";
  const std::string itemsEn = "/api/v1/collections/news-en/items/" + std::to_string(b->ID) + "/translations";
  ASSERT_EQ(call("POST", items, R"({"collection":"news-en","item_id":)" + std::to_string(b->ID) + "}").status, 200);
  // The entry is deleted through the apply function inside a transaction, not over HTTP, and must
  // still land in the trash.
  ASSERT_TRUE(tx([&](api::ApplyCtx& ax) { return collections::applyDeleteItem(ax, de, a->ID); }));
  EXPECT_EQ(langs(get(itemsEn)), "en* ");

  clearEvents();
  EXPECT_EQ(restoreLast(), "[]");
  EXPECT_EQ(announced(), (std::vector<std::string>{"content.changed item restored", "content.changed item updated"}));
  EXPECT_EQ(langs(get(items)), "de* en ");
  EXPECT_EQ(langs(get(itemsEn)), "de en* ");
  // "fair" is the slug of the English entry, the links lead to the detail pages of both
  // collections.
  EXPECT_EQ(head(newsEn, {"fair"}),
            R"(hreflang="de" href="https://d.example/news/fest" hreflang="en" href="https://d.example/en2/news/fair" )"
            R"(hreflang="x-default" href="https://d.example/news/fest" )");
}

}  // namespace
}  // namespace kr::content
