// The trash: entries of deletes, restores with their events and refusals,
// purging with media, and the expiry after 30 days.
#include <gtest/gtest.h>

#include "content/content_family.h"
#include "content/trash_api.h"
#include "support/trash_files.h"
#include "store/files.h"
#include "store/redirects.h"
#include "store/trash.h"
#include "util/time.h"

namespace kr::content {
namespace {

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
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Kind, "page");
  EXPECT_EQ(all[0].Title, "p (/p)");
  EXPECT_EQ(all[0].ObjectID, std::to_string(p));
  EXPECT_EQ(all[0].Author, "Token \xE2\x80\x9Ewriter\xE2\x80\x9C");
  EXPECT_NE(list.body.find(R"("info":{"pages":3)"), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("\"expires_at\":" + std::to_string(all[0].DeletedAt + 2592000)), std::string::npos);
  for (const char* hidden : {"tables", "media", "rows", "snapshot"}) EXPECT_EQ(list.body.find(hidden), std::string::npos);

  clearEvents();
  Answer back = call("POST", "/api/v1/trash/" + std::to_string(all[0].ID) + "/restore");
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(member(back.body, "title"), R"x("p (/p)")x");
  EXPECT_EQ(announced(), (std::vector<std::string>(3, "content.changed page restored")));
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(call("POST", "/api/v1/trash/" + std::to_string(all[0].ID) + "/restore").status, 404);
}

TEST_F(TrashTest, AWebsiteComesBackWithItsRedirects) {
  int64_t root = site("Gone");
  store::Redirect r;
  r.RootID = root;
  r.Source = "/old";
  r.Target = "/new";
  ASSERT_TRUE(store::CreateRedirect(*store_, r));
  ASSERT_EQ(call("DELETE", "/api/v1/pages/" + std::to_string(root)).status, 204);
  EXPECT_NE(call("GET", "/api/v1/trash").body.find(R"("site":true)"), std::string::npos);
  auto id = entries()[0].ID;
  Answer back = call("POST", "/api/v1/trash/" + std::to_string(id) + "/restore");
  ASSERT_EQ(back.status, 200) << back.body;
  auto redirects = store::ListRedirects(*store_, num(back.body, "id"));
  ASSERT_TRUE(redirects);
  ASSERT_EQ(redirects->size(), 1u);
  EXPECT_EQ((*redirects)[0].Source, "/old");
}

TEST_F(TrashTest, AMissingParentRefusesTheRestoreAndKeepsTheEntry) {
  int64_t root = site();
  int64_t parent = page(root, "parent");
  int64_t child = page(parent, "child");
  ASSERT_EQ(call("DELETE", "/api/v1/pages/" + std::to_string(child)).status, 204);
  ASSERT_EQ(call("DELETE", "/api/v1/pages/" + std::to_string(parent)).status, 204);
  auto all = entries();
  ASSERT_EQ(all.size(), 2u);
  Answer a = call("POST", "/api/v1/trash/" + std::to_string(all[1].ID) + "/restore");  // the child, older
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.code(), "trash.parentMissing");
  EXPECT_EQ(entries().size(), 2u);
  EXPECT_EQ(call("POST", "/api/v1/trash/x/restore").code(), "common.invalidParam");
}

TEST_F(TrashTest, PurgingAFileRemovesItsMediaUnlessAnotherFileHasThePath) {
  std::vector<std::string> removed;
  ServerTestAccess::remover(family<TrashAPI>()) = [&](const Context&, const store::File& f) -> Result<void> {
    removed.push_back(f.Path);
    return Ok();
  };
  int64_t lone = trashFile(file("2026/01/lone.jpg", false));
  int64_t shared = trashFile(file("2026/01/shared.jpg", false));
  file("2026/01/shared.jpg", false);  // a current file took the path again

  EXPECT_EQ(call("DELETE", "/api/v1/trash/" + std::to_string(lone)).status, 204);
  EXPECT_EQ(call("DELETE", "/api/v1/trash/" + std::to_string(shared)).status, 204);
  EXPECT_EQ(removed, std::vector<std::string>{"2026/01/lone.jpg"});
  EXPECT_EQ(call("DELETE", "/api/v1/trash/" + std::to_string(lone)).status, 404);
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

}  // namespace
}  // namespace kr::content
