#include <gtest/gtest.h>

#include <set>
#include <string>

#include "store/batchlog.h"
#include "store/migrations.h"
#include "store/settings.h"
#include "support/store_fixture.h"

namespace kr::store {
namespace {

// Builds a database that has received exactly the first n migrations.
std::shared_ptr<DB> buildAt(const std::string& path, int n) {
  auto db = DB::Open(path);
  EXPECT_TRUE(db);
  EXPECT_TRUE(RegisterTrigramTokenizer(**db));
  auto q = (*db)->Plain();
  EXPECT_TRUE(q.ExecScript("CREATE TABLE schema_version (version INTEGER NOT NULL)"));
  auto texts = MigrationTexts();
  for (int i = 0; i < n; ++i) {
    auto r = q.ExecScript(texts[static_cast<size_t>(i)]);
    EXPECT_TRUE(r) << "migration " << i + 1 << ": " << (r ? "" : r.error().Message());
  }
  EXPECT_TRUE(q.Exec("INSERT INTO schema_version (version) VALUES (?)", {n}));
  return *db;
}

int64_t version(const Querier& q) { return *q.QueryInt("SELECT version FROM schema_version"); }

TEST(Migrations, FreshDatabaseHasEveryTable) {
  TempDir dir;
  auto s = Store::Open(dir.File("korvane.db"));
  ASSERT_TRUE(s) << s.error().Message();
  auto q = StoreTestAccess::db(**s);
  EXPECT_EQ(version(q), 48);
  EXPECT_EQ(*q.QueryInt("SELECT COUNT(*) FROM schema_version"), 1);
  EXPECT_EQ(Store::SchemaVersion(), 48);

  std::set<std::string> tables;
  ASSERT_TRUE(q.Query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'search_fts_%'", {},
                      [&](const Row& r) { tables.insert(r.Text(0)); }));
  const std::set<std::string> want = {
      "schema_version", "settings", "batch_log", "batch_log_size", "users", "sessions", "api_tokens", "user_identities", "pages",
      "preview_links", "redirects", "not_found_log", "assets", "page_assets", "snippets", "snippet_assets",
      "global_blocks", "pens", "import_profiles", "collections", "collection_items", "remote_sources",
      "connections", "folders", "files", "revisions", "trash", "activity_log", "workflows", "workflow_runs",
      "flow_nodes", "workflow_kv", "search_docs", "stats_search", "stats_pages", "stats_dims", "stats_seen",
      "stats_salt", "stats_downloads", "geo_ranges", "geo_sources", "search_fts"};
  EXPECT_EQ(tables, want);
  EXPECT_EQ(want.size(), 42u);

  // Column order of a rebuilt table follows its final declaration.
  std::string cols;
  ASSERT_TRUE(q.Query("SELECT name FROM pragma_table_info('user_identities')", {},
                      [&](const Row& r) { cols += r.Text(0) + ","; }));
  EXPECT_EQ(cols, "id,user_id,provider,issuer,subject,email,created_at,last_login_at,");
  EXPECT_EQ(*q.QueryInt("PRAGMA foreign_keys"), 1);
  std::string mode;
  ASSERT_TRUE(q.QueryRow("PRAGMA journal_mode", {}, [&](const Row& r) { mode = r.Text(0); }));
  EXPECT_EQ(mode, "wal");
}

TEST(Migrations, ReopenAppliesNothing) {
  TempDir dir;
  {
    auto s = Store::Open(dir.File("korvane.db"));
    ASSERT_TRUE(s);
    ASSERT_TRUE(store::SetSetting(**s, "k", "v"));
  }
  {
    // A migration that ran again would fail (duplicate tables), so success
    // with the data intact shows nothing was applied.
    auto s = Store::Open(dir.File("korvane.db"));
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(*store::Setting(**s, "k"), "v");
    EXPECT_EQ(version(StoreTestAccess::db(**s)), 48);
  }
}

TEST(Migrations, FromVersion46CountsTheBatchLog) {
  TempDir dir;
  {
    auto db = buildAt(dir.File("korvane.db"), 46);
    ASSERT_TRUE(db->Plain().ExecScript(
        "INSERT INTO batch_log (key, request_hash, status, response, created_at) VALUES"
        " ('a', 'h1', 200, '{\"x\":\"\u00fc\"}', 1), ('b', 'h2', 200, '{}', 2);"));
  }
  auto s = Store::Open(dir.File("korvane.db"));
  ASSERT_TRUE(s) << s.error().Message();
  auto n = store::GetBatchLogSize(**s);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(n->Entries, 2);
  EXPECT_EQ(n->Bytes, (1 + 2 + 10) + (1 + 2 + 2));  // bytes, not characters
}

TEST(Migrations, FromVersion34BackfillsLanguages) {
  TempDir dir;
  {
    auto db = buildAt(dir.File("korvane.db"), 34);
    ASSERT_TRUE(db->Plain().ExecScript(
        "INSERT INTO pages (id, parent_id, slug, title, created_at, updated_at, html_attrs) VALUES"
        " (1, NULL, '', 'r', 0, 0, 'lang=en_US'),"
        " (2, 1, 'a', 'a', 0, 0, 'data-lang=\"en\"'),"
        " (3, 1, 'b', 'b', 0, 0, 'lang=\"not a tag!\"'),"
        " (4, 1, 'c', 'c', 0, 0, 'class=\"x\"');"));
  }
  auto s = Store::Open(dir.File("korvane.db"));
  ASSERT_TRUE(s) << s.error().Message();
  auto q = StoreTestAccess::db(**s);
  EXPECT_EQ(version(q), 48);
  std::map<int64_t, std::string> langs;
  ASSERT_TRUE(q.Query("SELECT id, lang FROM pages", {}, [&](const Row& r) { langs[r.Int(0)] = r.Text(1); }));
  EXPECT_EQ(langs[1], "en-us");
  EXPECT_EQ(langs[2], "");
  EXPECT_EQ(langs[3], "");
  EXPECT_EQ(langs[4], "");
}

TEST(Migrations, SnippetFoldersAndImportProfiles) {
  TempDir dir;
  {
    auto db = buildAt(dir.File("korvane.db"), 6);
    ASSERT_TRUE(db->Plain().ExecScript(
        "INSERT INTO pages (id, slug, title, created_at, updated_at) VALUES (1, '', 'r', 0, 0), (2, '', 's', 0, 0);"
        "INSERT INTO import_profiles (root_id, base, updated_at) VALUES (1, 'https://a.example', 5),"
        " (2, 'https://b.example', 6);"
        "INSERT INTO snippets (name, created_at, updated_at) VALUES ('cards/teaser', 0, 0), ('/teaser', 0, 0),"
        " ('teaser', 0, 0);"));
  }
  auto s = Store::Open(dir.File("korvane.db"));
  ASSERT_TRUE(s) << s.error().Message();
  auto q = StoreTestAccess::db(**s);
  EXPECT_EQ(*q.QueryInt("SELECT COUNT(*) FROM import_profiles"), 2);
  // After the rebuild one root may hold several bases.
  EXPECT_TRUE(q.Exec("INSERT INTO import_profiles (root_id, base, updated_at) VALUES (1, 'https://c.example', 7)"));
  std::map<std::string, std::string> folders;
  ASSERT_TRUE(q.Query("SELECT name, folder FROM snippets", {}, [&](const Row& r) { folders[r.Text(0)] = r.Text(1); }));
  EXPECT_EQ(folders["cards/teaser"], "cards");
  EXPECT_EQ(folders["/teaser"], "");
  EXPECT_EQ(folders["teaser"], "");
}

TEST(Migrations, IdentitiesKeepTheirIdsThrough46) {
  TempDir dir;
  {
    auto db = buildAt(dir.File("korvane.db"), 45);
    ASSERT_TRUE(db->Plain().ExecScript(
        "INSERT INTO users (id, username, password_hash, created_at) VALUES (3, 'u', 'h', 0);"
        "INSERT INTO user_identities (id, user_id, provider, subject, created_at) VALUES (17, 3, 'p', 's', 0);"));
  }
  auto s = Store::Open(dir.File("korvane.db"));
  ASSERT_TRUE(s) << s.error().Message();
  auto q = StoreTestAccess::db(**s);
  std::string issuer = "unset";
  ASSERT_TRUE(q.QueryRow("SELECT issuer FROM user_identities WHERE id = 17", {},
                         [&](const Row& r) { issuer = r.Text(0); }));
  EXPECT_EQ(issuer, "");
}

TEST(Migrations, FailingMigrationKeepsPreviousVersion) {
  TempDir dir;
  {
    auto db = buildAt(dir.File("korvane.db"), 44);
    ASSERT_TRUE(db->Plain().Exec("ALTER TABLE users ADD COLUMN email TEXT NOT NULL DEFAULT ''"));
  }
  auto s = Store::Open(dir.File("korvane.db"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message().rfind("migrate: migration 45: ", 0), 0u) << s.error().Message();
  EXPECT_NE(s.error().Message().find("duplicate column name: email"), std::string::npos);

  auto db = DB::Open(dir.File("korvane.db"));
  ASSERT_TRUE(db);
  EXPECT_EQ(version((*db)->Plain()), 44);
  EXPECT_EQ(*(*db)->Plain().QueryInt("SELECT COUNT(*) FROM sqlite_master WHERE name = 'user_identities'"), 0);
}

TEST(Migrations, UnopenablePathReportsMigrate) {
  auto s = Store::Open("/nonexistent-dir/for/sure/korvane.db");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message().rfind("migrate: ", 0), 0u);
}

}  // namespace
}  // namespace kr::store
