// Freshly migrated databases shared by the test processes of a build, for
// fixtures that start each test from a copy of one.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "store/db.h"
#include "store/migrations.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace kr::store {

// The path of a freshly migrated database shared by the test processes of
// this build, with what `seed` adds: migrating takes most of a store test's
// time (and a password hash most of the rest), so it is done once and each
// test starts from a copy. Keyed by the migration texts and `name`, so a
// schema change makes a new one; `name` says what the seed adds and changes
// with it.
inline std::string SeededTemplate(const std::string& name, const std::function<void(Store&)>& seed) {
  std::string all;
  for (auto t : MigrationTexts()) all += t;
  all += name;
  auto file = std::filesystem::temp_directory_path() /
              ("kr-template-" + std::to_string(std::hash<std::string>{}(all)) + ".db");
  if (std::filesystem::exists(file)) return file.string();
  test::TempDir work;
  {
    auto s = Store::Open(work.File("korvane.db"));
    EXPECT_TRUE(s) << s.error().Message();
    if (s) {
      if (seed) seed(**s);
      EXPECT_TRUE((*s)->Close());
    }
  }
  // Rename is atomic, so concurrent test processes never see half a file.
  auto staged = file.string() + "." + std::to_string(::getpid());
  std::filesystem::copy_file(work.File("korvane.db"), staged, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::rename(staged, file);
  return file.string();
}

// A freshly migrated database, as above, with nothing added.
inline std::string MigratedTemplate() {
  static const std::string path = SeededTemplate("", {});
  return path;
}

// Builds a database that has received exactly the first n migrations (an
// older release's), for tests of what a start does with one.
inline std::shared_ptr<DB> BuildAtVersion(const std::string& path, int n) {
  auto db = DB::Open(path);
  EXPECT_TRUE(db);
  if (!db) return nullptr;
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

}  // namespace kr::store
