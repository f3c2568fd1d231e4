/*
 * Checks that opening a store brings an older database up to the current schema without losing or
 * altering what it holds. The upgrade tests share one pattern: build a database file at a chosen
 * version, fill it with raw SQL that fits that version, let Store::Open run the remaining
 * migrations, then query the result. The first handle lives in an inner block, so it is dropped
 * before the file is opened again. Other tests cover a new file, a reopened one, ids that must
 * stay retired, and upgrades or paths that fail.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>

#include "store/assets.h"
#include "store/batchlog.h"
#include "store/blocks.h"
#include "store/collections.h"
#include "store/files.h"
#include "store/migrations.h"
#include "store/pages.h"
#include "store/settings.h"
#include "store/sites.h"
#include "store/snippets.h"
#include "support/store_fixture.h"

namespace kr::store {
namespace {

std::shared_ptr<DB> buildAt(const std::string& path, int n) { return BuildAtVersion(path, n); }

int64_t version(const Querier& q) { return *q.QueryInt("SELECT version FROM schema_version"); }

TEST(Migrations, FreshDatabaseHasEveryTable) {
  TempDir dir;
  auto s = Store::Open(dir.File("korvane.db"));
  ASSERT_TRUE(s) << s.error().Message();
  auto q = StoreTestAccess::db(**s);
  EXPECT_EQ(version(q), Store::SchemaVersion());
  EXPECT_EQ(*q.QueryInt("SELECT COUNT(*) FROM schema_version"), 1);
  EXPECT_EQ(Store::SchemaVersion(), static_cast<int>(MigrationTexts().size()));

  std::set<std::string> tables;
  // The filter leaves out the shadow tables that SQLite's full-text search keeps beside
  // search_fts. That table itself stays in, because the pattern asks for at least one more
  // character after the name. The wanted set has sqlite_sequence because SQLite creates it once a
  // table uses AUTOINCREMENT.
  ASSERT_TRUE(q.Query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'search_fts_%'", {},
                      [&](const Row& r) { tables.insert(r.Text(0)); }));
  const std::set<std::string> want = {
      "schema_version", "settings", "batch_log", "batch_log_size", "users", "sessions", "api_tokens", "user_identities", "pages",
      "preview_links", "redirects", "not_found_log", "assets", "page_assets", "snippets", "snippet_assets",
      "global_blocks", "pens", "import_profiles", "collections", "collection_items", "collection_item_counts",
      "remote_sources",
      "connections", "folders", "files", "revisions", "trash", "activity_log", "workflows", "workflow_runs",
      "flow_nodes", "workflow_kv", "search_docs", "stats_search", "stats_pages", "stats_dims", "stats_seen",
      "stats_salt", "stats_downloads", "geo_ranges", "geo_sources", "search_fts", "search_index_state",
      "sqlite_sequence"};
  EXPECT_EQ(tables, want);

  // Column order of a rebuilt table follows its final declaration.
  std::string cols;
  ASSERT_TRUE(q.Query("SELECT name FROM pragma_table_info('user_identities')", {},
                      [&](const Row& r) { cols += r.Text(0) + ","; }));
  EXPECT_EQ(cols, "id,user_id,provider,issuer,subject,email,created_at,last_login_at,");
  // Foreign key enforcement is a per-connection switch in SQLite, so it has to be on for the
  // store's own connection; WAL mode is recorded in the file.
  EXPECT_EQ(*q.QueryInt("PRAGMA foreign_keys"), 1);
  std::string mode;
  ASSERT_TRUE(q.QueryRow("PRAGMA journal_mode", {}, [&](const Row& r) { mode = r.Text(0); }));
  EXPECT_EQ(mode, "wal");
}

// Entry counts and field indexes start from what an older database holds.
TEST(Migrations, EntryCountsAndFieldIndexesCoverExistingEntries) {
  TempDir dir;
  {
    auto db = buildAt(dir.File("korvane.db"), 54);
    // Collection 2 has a field list that is not JSON, and one entry holds broken data. The
    // migrations must get past both without failing the whole upgrade.
    ASSERT_TRUE(db->Plain().ExecScript(
        "INSERT INTO collections (id, slug, name, fields, created_at, updated_at) VALUES"
        " (1, 'a', 'A', '[{\"name\":\"slug\",\"label\":\"Slug\",\"type\":\"text\",\"required\":false}]', 0, 0),"
        " (2, 'b', 'B', 'not json', 0, 0);"
        "INSERT INTO collection_items (collection_id, data, sort, created_at, updated_at) VALUES"
        " (1, '{\"slug\":\"x\"}', 0, 0, 0), (1, 'broken', 1, 0, 0), (2, '{}', 0, 0, 0);"));
  }
  auto s = Store::Open(dir.File("korvane.db"));
  ASSERT_TRUE(s) << s.error().Message();
  auto q = StoreTestAccess::db(**s);
  // Entries count whether or not their data parses, so the broken one makes it 2 here. The index
  // checked below comes from the slug field in this collection's list.
  EXPECT_EQ(*q.QueryInt("SELECT n FROM collection_item_counts WHERE collection_id = 1"), 2);
  EXPECT_EQ(*q.QueryInt("SELECT n FROM collection_item_counts WHERE collection_id = 2"), 1);
  EXPECT_EQ(*q.QueryInt("SELECT COUNT(*) FROM sqlite_schema WHERE name = 'items_field_slug'"), 1);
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
    EXPECT_EQ(version(StoreTestAccess::db(**s)), Store::SchemaVersion());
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
  // Each entry counts its key, request hash and response, but not its status or time: 13 bytes for
  // a and 5 for b. The first response has 9 characters but 10 bytes, because its one non-ASCII
  // letter takes two in UTF-8.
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
  EXPECT_EQ(version(q), Store::SchemaVersion());
  std::map<int64_t, std::string> langs;
  ASSERT_TRUE(q.Query("SELECT id, lang FROM pages", {}, [&](const Row& r) { langs[r.Int(0)] = r.Text(1); }));
  // The language is taken from the lang attribute, here unquoted: the underscore becomes a hyphen
  // and the letters lower case. An attribute that merely ends in lang does not count, and a value
  // that is no language tag gives an empty string instead of stopping the migration.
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
  // The folder is the part of the name before the slash, while the name keeps its full text, as
  // the lookup keys show. A leading slash gives an empty folder, just like a name without a slash.
  EXPECT_EQ(folders["cards/teaser"], "cards");
  EXPECT_EQ(folders["/teaser"], "");
  EXPECT_EQ(folders["teaser"], "");
}

TEST(Migrations, IdentitiesKeepTheirIdsThrough46) {
  TempDir dir;
  {
    auto db = buildAt(dir.File("korvane.db"), 45);
    // Id 17 is far from the 1 that an empty table would hand out, so a rebuild that renumbered its
    // rows would lose it and the query by id below would find nothing.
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

// The tables whose ids references and URLs name.
constexpr std::string_view kNamedTables[] = {"pages", "assets", "snippets", "files", "collection_items",
                                             "global_blocks"};

// Columns with their declarations, and the indexes, of one table.
std::string shape(const Querier& q, std::string_view table) {
  // Everything goes into one flat string, so two versions compare with a single equality check.
  // Columns stay in declaration order, which makes a reordered column show up as a difference.
  std::string out;
  // The column notnull is quoted because SQLite reads the bare word as an operator; table, from
  // and to are quoted below as keywords too. COALESCE gives a column without a default a visible
  // NULL.
  EXPECT_TRUE(q.Query("SELECT name, type, \"notnull\", COALESCE(dflt_value, 'NULL'), pk FROM pragma_table_info(?)",
                      {table}, [&](const Row& r) {
                        out += r.Text(0) + " " + r.Text(1) + " " + r.Text(2) + " " + r.Text(3) + " " + r.Text(4) + ";";
                      }));
  EXPECT_TRUE(q.Query("SELECT name FROM pragma_index_list(?) ORDER BY name", {table},
                      [&](const Row& r) { out += " index " + r.Text(0); }));
  // Each key reads as parent table and column, then child column and delete rule. A rebuilt table
  // that pointed at another name or lost its rule would no longer match.
  EXPECT_TRUE(q.Query("SELECT \"table\", \"from\", \"to\", on_delete FROM pragma_foreign_key_list(?)", {table},
                      [&](const Row& r) {
                        out += " fk " + r.Text(0) + "." + r.Text(2) + " " + r.Text(1) + " " + r.Text(3);
                      }));
  return out;
}

TEST(Migrations, From48KeepsEveryIdRowAndLinkOfTheRebuiltTables) {
  TempDir dir;
  std::map<std::string, std::string> before;
  {
    auto db = buildAt(dir.File("korvane.db"), 48);
    auto q = db->Plain();
    for (std::string_view t : kNamedTables) before[std::string(t)] = shape(q, t);
    // The ids have gaps and the rows refer to each other: page 9 sits under 4, which sits under 1.
    // Renumbered or dropped rows would therefore break a link that is checked below.
    ASSERT_TRUE(q.ExecScript(
        "INSERT INTO pages (id, parent_id, slug, title, created_at, updated_at, lang) VALUES"
        " (1, NULL, '', 'root', 0, 0, 'de'), (4, 1, 'a', 'A', 0, 0, ''), (9, 4, 'b', 'B', 0, 0, '');"
        "INSERT INTO assets (id, name, kind, created_at, updated_at) VALUES (7, 'main', 'css', 0, 0);"
        "INSERT INTO snippets (id, name, created_at, updated_at) VALUES (5, 'card', 0, 0);"
        "INSERT INTO page_assets (page_id, asset_id) VALUES (9, 7);"
        "INSERT INTO snippet_assets (snippet_id, asset_id) VALUES (5, 7);"
        "INSERT INTO redirects (root_id, source, target, created_at) VALUES (1, '/old', '/new', 0);"
        "INSERT INTO not_found_log (root_id, path, first_at, last_at) VALUES (1, '/gone', 0, 0);"
        "INSERT INTO import_profiles (root_id, base, updated_at) VALUES (1, 'https://a.example', 0);"
        "INSERT INTO folders (id, name) VALUES (2, 'img');"
        "INSERT INTO files (id, folder_id, name, path, mime, size, created_at) VALUES (12, 2, 'a.png', 'a.png',"
        " 'image/png', 1, 0);"
        "INSERT INTO collections (id, slug, name, created_at, updated_at) VALUES (3, 'posts', 'Posts', 0, 0);"
        "INSERT INTO collection_items (id, collection_id, data, created_at, updated_at) VALUES"
        " (20, 3, '{\"t\":1}', 0, 0);"
        "INSERT INTO global_blocks (id, name, created_at, updated_at) VALUES (6, 'footer', 0, 0);"
        // The newest entry was deleted before the upgrade and waits in the trash.
        "INSERT INTO trash (kind, object_id, deleted_at) VALUES ('item', '21', 0);"));
  }
  auto s = Store::Open(dir.File("korvane.db"));
  ASSERT_TRUE(s) << s.error().Message();
  auto q = StoreTestAccess::db(**s);
  for (std::string_view t : kNamedTables) {
    std::string after = shape(q, t);
    // The indexes added since: a child looked up by its slug, a file by
    // the hash of its bytes, published and due entries.
    if (t == "pages") after.replace(after.find(" index pages_parent_slug"), 24, "");
    // The 24 is the length of the text to cut, 7 for the word index with its spaces and 17 for the
    // name. If the index is absent, find returns npos and replace throws, so these lines also
    // require the new indexes to exist.
    if (t == "files") after.replace(after.find(" index files_source_hash"), 24, "");
    if (t == "collection_items") {
      for (std::string_view index : {" index items_publish_due", " index items_published", " index items_unpublish_due"})
        after.replace(after.find(index), index.size(), "");
    }
    EXPECT_EQ(after, before[std::string(t)]) << t;
  }
  // With enforcement on, SQLite deletes a table's rows before dropping it, which would set off
  // cascades into tables such as page_assets. The counts below show that the dependent rows came
  // through, and this line that enforcement is on afterwards.
  EXPECT_EQ(*q.QueryInt("PRAGMA foreign_keys"), 1);
  // The first query picks page 1 by its id alone: its parent is NULL, and since a comparison with
  // NULL is not true, it could not match a pair in the list.
  const std::pair<std::string, int64_t> counts[] = {
      {"SELECT COUNT(*) FROM pages WHERE (id, parent_id) IN (VALUES (4, 1), (9, 4)) OR id = 1", 3},
      {"SELECT COUNT(*) FROM page_assets WHERE page_id = 9 AND asset_id = 7", 1},
      {"SELECT COUNT(*) FROM snippet_assets WHERE snippet_id = 5 AND asset_id = 7", 1},
      {"SELECT COUNT(*) FROM redirects WHERE root_id = 1", 1},
      {"SELECT COUNT(*) FROM not_found_log WHERE root_id = 1", 1},
      {"SELECT COUNT(*) FROM import_profiles WHERE root_id = 1", 1},
      {"SELECT COUNT(*) FROM files WHERE id = 12 AND folder_id = 2", 1},
      {"SELECT COUNT(*) FROM collection_items WHERE id = 20 AND data = '{\"t\":1}'", 1},
      {"SELECT COUNT(*) FROM global_blocks WHERE id = 6", 1},
      {"SELECT COUNT(*) FROM pages WHERE id = 1 AND lang = 'de'", 1},
  };
  for (const auto& [sql, want] : counts) EXPECT_EQ(*q.QueryInt(sql), want) << sql;

  // The cascades still hold, and the trashed entry's id is not given again.
  Item it;
  it.CollectionID = 3;
  ASSERT_TRUE(CreateItem(**s, it));
  // The highest entry in the table is 20, but the trash names 21, so counting has to go on from 21
  // and the next id is 22. Handing out 21 would give the trashed entry and the new one the same
  // id.
  EXPECT_EQ(it.ID, 22);
  // Pages 4 and 9 hang below page 1, and the other rows belong to one of these pages, so this one
  // delete must empty all five tables.
  ASSERT_TRUE(DeletePage(**s, 1));
  for (std::string_view t : {"pages", "page_assets", "redirects", "not_found_log", "import_profiles"}) {
    EXPECT_EQ(*q.QueryInt("SELECT COUNT(*) FROM " + std::string(t)), 0) << t;
  }
}

TEST(Migrations, IdsOfDeletedNewestObjectsAreNeverGivenAgain) {
  TempDir dir;
  auto s = Store::Open(dir.File("korvane.db"));
  ASSERT_TRUE(s) << s.error().Message();
  Store& st = **s;
  auto site = CreateSite(st, "Site", "");
  ASSERT_TRUE(site) << site.error().Message();
  const Page root = *site;
  Collection c;
  c.Slug = "posts";
  c.Name = "Posts";
  ASSERT_TRUE(CreateCollection(st, c));

  int n = 0;
  // Gives the different objects one interface, create returning the new id and remove taking it,
  // so that the loop below can run the same steps on each.
  struct Kind {
    std::string name;
    std::function<Result<int64_t>()> create;
    std::function<Result<void>(int64_t)> remove;
  };
  const Kind kinds[] = {
      {"page",
       [&]() -> Result<int64_t> {
         Page p;
         p.ParentID = root.ID;
         p.Slug = "p" + std::to_string(++n);
         p.Title = "P";
         if (auto r = CreatePage(st, p); !r) return Fail(r.error());
         return p.ID;
       },
       [&](int64_t id) { return DeletePage(st, id); }},
      {"entry",
       [&]() -> Result<int64_t> {
         Item it;
         it.CollectionID = c.ID;
         if (auto r = CreateItem(st, it); !r) return Fail(r.error());
         return it.ID;
       },
       [&](int64_t id) { return DeleteItem(st, c.ID, id); }},
      {"file",
       [&]() -> Result<int64_t> {
         File f;
         f.Name = "f.txt";
         f.Path = "f" + std::to_string(++n) + ".txt";
         f.Mime = "text/plain";
         if (auto r = CreateFile(st, f); !r) return Fail(r.error());
         return f.ID;
       },
       [&](int64_t id) { return DeleteFile(st, id); }},
      {"snippet",
       [&]() -> Result<int64_t> {
         Snippet sn;
         sn.Name = "s" + std::to_string(++n);
         if (auto r = CreateSnippet(st, sn); !r) return Fail(r.error());
         return sn.ID;
       },
       [&](int64_t id) { return DeleteSnippet(st, id); }},
      {"asset",
       [&]() -> Result<int64_t> {
         Asset a;
         a.Name = "a" + std::to_string(++n);
         a.Kind = "css";
         if (auto r = CreateAsset(st, a); !r) return Fail(r.error());
         return a.ID;
       },
       [&](int64_t id) { return DeleteAsset(st, id); }},
      {"global block",
       [&]() -> Result<int64_t> {
         GlobalBlock g;
         g.Name = "g";
         if (auto r = CreateGlobalBlock(st, g); !r) return Fail(r.error());
         return g.ID;
       },
       [&](int64_t id) { return DeleteGlobalBlock(st, id); }},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    // Removing the higher of two ids is the case that matters. A plain SQLite row id is one above
    // the largest present, so with 2 and 3 created and 3 deleted, 3 would come back.
    auto first = k.create(), newest = k.create();
    ASSERT_TRUE(first && newest);
    ASSERT_TRUE(k.remove(*newest));
    auto next = k.create();
    ASSERT_TRUE(next);
    EXPECT_GT(*next, *newest);
    // Across a reopen too: the high-water mark is stored.
    ASSERT_TRUE(k.remove(*next));
  }
  // Releases the store before its file is opened again. From here on st, and the lambdas in kinds
  // that hold it by reference, must not be used.
  s->reset();
  auto again = Store::Open(dir.File("korvane.db"));
  ASSERT_TRUE(again) << again.error().Message();
  Page p;
  p.ParentID = root.ID;
  p.Slug = "after";
  p.Title = "After";
  ASSERT_TRUE(CreatePage(**again, p));
  // The loop used root + 1, + 2 and + 3 and deleted the last two. Counting from the largest id
  // present would give root + 2; the stored mark gives root + 4.
  EXPECT_EQ(p.ID, root.ID + 4) << "the deleted newest pages keep their ids";
}

TEST(Migrations, FailingMigrationKeepsPreviousVersion) {
  TempDir dir;
  {
    auto db = buildAt(dir.File("korvane.db"), 44);
    // Adds by hand a column that migration 45 adds too, so that this step fails on a database that
    // is otherwise ready for it.
    ASSERT_TRUE(db->Plain().Exec("ALTER TABLE users ADD COLUMN email TEXT NOT NULL DEFAULT ''"));
  }
  auto s = Store::Open(dir.File("korvane.db"));
  ASSERT_FALSE(s);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test: the
  // message names the failed step before SQLite's own text.
  EXPECT_EQ(s.error().Message().rfind("migrate: migration 45: ", 0), 0u) << s.error().Message();
  EXPECT_NE(s.error().Message().find("duplicate column name: email"), std::string::npos);

  // DB::Open does not migrate, so the state left by the failed attempt can be read. The version
  // must still be 44, and the table that version 45 has must be absent.
  auto db = DB::Open(dir.File("korvane.db"));
  ASSERT_TRUE(db);
  EXPECT_EQ(version((*db)->Plain()), 44);
  EXPECT_EQ(*(*db)->Plain().QueryInt("SELECT COUNT(*) FROM sqlite_master WHERE name = 'user_identities'"), 0);
}

TEST(Migrations, UnopenablePathReportsMigrate) {
  // SQLite creates a missing file but not a missing directory, so the database cannot be opened.
  // Only the prefix is checked, as the rest of the message is free to vary.
  auto s = Store::Open("/nonexistent-dir/for/sure/korvane.db");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message().rfind("migrate: ", 0), 0u);
}

}  // namespace
}  // namespace kr::store
