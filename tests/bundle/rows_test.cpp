// Rows of an uploaded bundle that do not fit the local tables: each is the
// sender's fault, answered 400 bundle.rowInvalid naming its table and row,
// found before the backup is written and before anything changes.
#include <gtest/gtest.h>

#include <filesystem>

#include "accounts/accounts_api.h"
#include "bundle/bundle_instance.h"
#include "bundle/bundles_api.h"
#include "bundle/zip_craft.h"
#include "importer/import_family.h"
#include "storage/storage.h"
#include "store/db.h"
#include "store/pages.h"
#include "util/json_reader.h"
#include "support/json_member.h"

namespace kr::bundle {
namespace rows_test {
namespace {

using testing::CraftEntry;
using testing::CraftZip;

// A bundle of the local schema with these entries.
std::string bundleOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  // The manifest goes in first and the caller's entries follow in the order given, names
  // unaltered. Its schema number is taken from the store at run time, so a new migration does not
  // make these bundles differ from the local schema and the tests still reach the row checks.
  std::vector<CraftEntry> es;
  es.push_back({"manifest.json",
                R"({"format":"korvanecms-bundle","version":1,"schema":)" + std::to_string(store::Store::SchemaVersion()) +
                    "}"});
  for (const auto& [n, d] : entries) es.push_back({n, d});
  return CraftZip(es);
}

// A test calls seed() first, then upload(), and reads the outcome from two sides: backups() shows
// whether a backup file was left on disk, fingerprint() whether the store's content moved. A
// refused upload must leave both as they were.
class BundleRowsTest : public server::ImportFamilyTest {
 protected:
  std::vector<api::FamilyEntry> families() override {
    // Adds to the base fixture's list instead of replacing it, so what the base registers stays
    // available to the tests.
    std::vector<api::FamilyEntry> all = ImportFamilyTest::families();
    all.push_back(api::Entry<accounts::AccountsAPI>());
    all.push_back(api::Entry<BundlesAPI>());
    return all;
  }
  void seed() {
    // The fixture content gives the store something to lose: an upload that wiped or replaced rows
    // before failing would show in the fingerprint.
    auto r = store_->RawDB().Plain().ExecScript(testing::readBytes(std::string(KR_FIXTURES) + "/bundle/content.sql"));
    // ASSERT_TRUE returns from the function it stands in, which is why seed() returns void; a
    // failure here ends seed() and marks the test failed, but does not leave the calling test.
    ASSERT_TRUE(r) << r.error().Message();
  }
  test::Answer upload(const std::string& body) {
    return serveBody("POST", "/api/v1/bundle", body, {bearer(writeToken_)});
  }
  std::vector<std::string> backups() {
    std::vector<std::string> out;
    // With an error code the iterator does not throw when the folder is missing: it equals the end
    // iterator, the loop is skipped and the result is empty. A folder that was never created thus
    // counts as no backups.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.File("backups"), ec)) out.push_back(e.path().filename());
    return out;
  }
  std::string fingerprint() {
    auto f = Fingerprint(Context::Background(), *store_);
    // The function returns a string, so ASSERT_TRUE would not compile here. A failed fingerprint
    // is recorded as a test failure and yields "", so two failures comparing equal cannot pass
    // unnoticed.
    EXPECT_TRUE(f);
    return f.value_or("");
  }
};

// A complete valid root page: empty slug and no parent_id. Cases put it before the row under test,
// so that the row they break is the only thing wrong.
constexpr const char* kRoot = R"({"id":1,"slug":"","title":"Home","created_at":1,"updated_at":1})";
constexpr const char* kAsset = R"({"id":7,"name":"a.css","kind":"css","created_at":1,"updated_at":1})";

TEST_F(BundleRowsTest, BadRowsAreRefusedWithTheirTableAndRowBeforeTheBackup) {
  seed();
  // Opens the array with the valid root as row 0; a case appends its own rows and the closing
  // bracket. The first row a case adds is therefore row 1.
  const std::string page = std::string("[") + kRoot + ",";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    const char* table;
    // Counted from 0 within the table's array. In "dangling parent" the root is row 0, page 2 is
    // row 1 and page 9, whose parent 8 does not exist, is row 2.
    int row;
    const char* why;  // the start of params.error
  } cases[] = {
      {"id 1e30", {{"tables/pages.json", page + R"({"id":1e30,"slug":"a","title":"A","created_at":1,"updated_at":1}])"}},
       "pages", 1, "column id holds 1e30"},
      {"id 2^64", {{"tables/pages.json", page + R"({"id":18446744073709551616,"slug":"a","title":"A","created_at":1,"updated_at":1}])"}},
       "pages", 1, "column id holds 18446744073709551616"},
      {"text id", {{"tables/pages.json", page + R"({"id":"2","slug":"a","title":"A","created_at":1,"updated_at":1}])"}},
       "pages", 1, "column id holds a text"},
      {"text parent id", {{"tables/pages.json", page + R"({"id":2,"parent_id":"x","slug":"a","title":"A","created_at":1,"updated_at":1}])"}},
       "pages", 1, "column parent_id holds a text"},
      {"no created_at", {{"tables/pages.json", page + R"({"id":2,"parent_id":1,"slug":"a","title":"A","updated_at":1}])"}},
       "pages", 1, "column created_at is missing"},
      {"null title", {{"tables/pages.json", page + R"({"id":2,"parent_id":1,"slug":"a","title":null,"created_at":1,"updated_at":1}])"}},
       "pages", 1, "column title is null"},
      {"number as a text", {{"tables/snippets.json", R"([{"id":1,"name":5,"created_at":1,"updated_at":1}])"}},
       "snippets", 0, "column name holds a number"},
      {"boolean as a text", {{"tables/pens.json", R"([{"id":1,"uuid":true,"created_at":1,"updated_at":1}])"}},
       "pens", 0, "column uuid holds a boolean"},
      {"text as a time", {{"tables/workflows.json", R"([{"id":1,"name":"w","created_at":"yesterday","updated_at":1}])"}},
       "workflows", 0, "column created_at holds a text"},
      {"array", {{"tables/pages.json", std::string("[") + R"({"id":1,"slug":[],"title":"Home","created_at":1,"updated_at":1}])"}},
       "pages", 0, "column slug holds an array"},
      {"out of range", {{"tables/pages.json", std::string("[") + R"({"id":1,"slug":"","title":"Home","sort":1e400,"created_at":1,"updated_at":1}])"}},
       "pages", 0, "column sort holds 1e400"},
      {"names no column", {{"tables/pages.json", page + R"({"nope":1}])"}}, "pages", 1, "names no column"},
      {"null row", {{"tables/pages.json", page + "null]"}}, "pages", 1, "names no column"},
      {"dangling page_assets", {{"tables/pages.json", page + R"({"id":2,"parent_id":1,"slug":"a","title":"A","created_at":1,"updated_at":1}])"},
                                {"tables/assets.json", std::string("[") + kAsset + "]"},
                                {"tables/page_assets.json", R"([{"page_id":2,"asset_id":7},{"page_id":2,"asset_id":77}])"}},
       "page_assets", 1, "refers to a assets row"},
      {"dangling parent", {{"tables/pages.json", page + R"({"id":2,"parent_id":1,"slug":"a","title":"A","created_at":1,"updated_at":1},)"
                                                        R"({"id":9,"parent_id":8,"slug":"b","title":"B","created_at":1,"updated_at":1}])"}},
       "pages", 2, "refers to a pages row"},
      {"id twice", {{"tables/pages.json", page + R"({"id":1,"slug":"x","title":"X","created_at":1,"updated_at":1}])"}},
       "pages", 1, "UNIQUE constraint failed: pages.id"},
      {"failed check", {{"tables/assets.json", R"([{"id":7,"name":"a","kind":"exe","created_at":1,"updated_at":1}])"}},
       "assets", 0, "CHECK constraint failed"},
  };
  // Taken once, after seeding, and compared after every case. The cases share one store, so a case
  // that changed anything would also fail those after it.
  const std::string before = fingerprint();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = upload(bundleOf(c.entries));
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(test::JSONMember(a.body, "code"), "bundle.rowInvalid") << a.body;
    // params is itself an object, so its text is passed through JSONMember again to reach table,
    // row and error.
    const std::string params = test::JSONMember(a.body, "params");
    EXPECT_EQ(test::JSONMember(params, "table"), c.table) << a.body;
    EXPECT_EQ(test::JSONMember(params, "row"), std::to_string(c.row)) << a.body;
    // Only the start is compared, since the message may go on after it with details such as the
    // constraint's text.
    EXPECT_TRUE(test::JSONMember(params, "error").starts_with(c.why)) << a.body;
    // For "id 1e30" the message has to begin "invalid bundle: tables/pages.json: row 1: ".
    EXPECT_TRUE(test::JSONMember(a.body, "error").starts_with("invalid bundle: tables/" + std::string(c.table) + ".json: row " +
                                                   std::to_string(c.row) + ": "))
        << a.body;
    EXPECT_EQ(backups(), std::vector<std::string>{}) << "a backup was written";
    EXPECT_EQ(fingerprint(), before);
  }

  // The entry of a table this schema does not have is no row of a table
  // and is ignored, as every entry the format does not name.
  auto ok = upload(bundleOf({{"tables/pages.json", std::string("[") + kRoot + "]"}, {"tables/nope.json", R"([{"id":1}])"}}));
  EXPECT_EQ(ok.status, 200) << ok.body;
  // Exactly one backup: the accepted upload wrote it, and none of the refused ones before it did.
  // This upload has to come after the loop, which expects an empty folder each time.
  EXPECT_EQ(backups().size(), 1u);
}

// Stored bundles may hold lone surrogate escapes and stray bytes in their
// texts: both are read as U+FFFD, not refused. A row that is no JSON names
// the offset in its table's entry.
TEST_F(BundleRowsTest, TextsWithBrokenCharactersImportAndBrokenJSONNamesItsOffset) {
  seed();
  const std::string title = "A\\ud800B\xff" "C";
  auto ok = upload(bundleOf({{"tables/pages.json", R"([{"id":1,"slug":"","title":")" + title +
                                                       R"(","created_at":1,"updated_at":1}])"}}));
  // Fatal, because the page read below is only meaningful once the import has gone through.
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto page = store::GetPage(*store_, 1);
  ASSERT_TRUE(page) << page.error().Message();
  // Each broken character becomes one U+FFFD, the bytes EF BF BD, and the letters around it stay.
  // The split before "B" again keeps a hex digit out of the escape.
  EXPECT_EQ(page->Title, "A\xef\xbf\xbd" "B\xef\xbf\xbd" "C");

  auto bad = upload(bundleOf({{"tables/pages.json", std::string("[") + kRoot + R"(, {"id":2,"title":"\u12"}])"}}));
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(test::JSONMember(bad.body, "code"), "bundle.tableInvalid") << bad.body;
  const std::string params = test::JSONMember(bad.body, "params");
  EXPECT_EQ(test::JSONMember(params, "error"), "invalid JSON at offset 85: in \\u hexadecimal character escape") << bad.body;
}

TEST_F(BundleRowsTest, MediaNamesTooLongForTheDiskAreRefusedBeforeTheBackup) {
  seed();
  const std::string longName(300, 'n');
  // 200 folders of 11 characters each and a 5-character file name make 2205 characters. Each part
  // is short, so this key can only be refused for its whole length or depth.
  const std::string deep = [] {
    std::string k;
    for (int i = 0; i < 200; ++i) k += "abcdefghij/";
    return k + "x.txt";
  }();
  // The keys cover a long name alone, a long name inside a folder, a name one character over the
  // limit, and a long path of short names.
  for (const std::string& key : {longName, "a/" + longName + ".jpg", std::string(201, 'x'), deep}) {
    // Traces the length rather than the key, which would flood the output; the four lengths, 300,
    // 306, 201 and 2205, tell the cases apart.
    SCOPED_TRACE(key.size());
    auto a = upload(bundleOf({{"tables/pages.json", std::string("[") + kRoot + "]"}, {"media/" + key, "x"}}));
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(test::JSONMember(a.body, "code"), "bundle.pathInvalid") << a.body;
    EXPECT_EQ(backups(), std::vector<std::string>{});
  }
  // The longest name the bounds allow goes in.
  auto ok = upload(bundleOf({{"tables/pages.json", std::string("[") + kRoot + "]"}, {"media/" + std::string(200, 'x'), "x"}}));
  EXPECT_EQ(ok.status, 200) << ok.body;
}

}  // namespace
}  // namespace rows_test
}  // namespace kr::bundle
