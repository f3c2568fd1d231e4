// A bundle instance for the reader's and the import's tests: a store from
// the migrated template and a media directory in a temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "bundle/bundle.h"
#include "storage/storage.h"
#include "store/db.h"
#include "store/store.h"
#include "support/store_fixture.h"

namespace kr::bundle::testing {

// Gives a test one throwaway instance and drives the bundle code on it. The constructor copies a
// migrated database into a temporary directory and opens the store there, and seed() then loads
// the SQL fixture and three small objects. exportBundle() collects the archive in a string, and
// import() opens such a string and writes it into the same store and media directory. The
// fingerprints, objects(), count() and text() read the state back, so a test can compare it before
// and after. Failed setup is reported through gtest, while import() hands its Result to the test.
inline std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An instance: a store and a media directory.
struct Instance {
  // Declared before the store and the media, so it is destroyed after them: both work on paths
  // inside it.
  store::TempDir dir;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<storage::Local> media;

  Instance() {
    // From the migrated template: migrating anew took most of each case.
    std::filesystem::copy_file(store::MigratedTemplate(), dir.File("korvane.db"));
    auto s = store::Store::Open(dir.File("korvane.db"));
    EXPECT_TRUE(s) << s.error().Message();
    st = std::move(*s);
    media = std::make_unique<storage::Local>(dir.File("media"));
  }
  void sql(const std::string& script) {
    auto r = st->RawDB().Plain().ExecScript(script);
    // ASSERT_TRUE leaves this helper alone: the test is marked as failed, but its next statement
    // still runs.
    ASSERT_TRUE(r) << r.error().Message();
  }
  void seed() {
    // One transaction: a commit per statement would wait for the disk each time.
    sql("BEGIN;\n" + readBytes(std::string(KR_FIXTURES) + "/bundle/content.sql") + "\nCOMMIT;");
    put("2026/01/photo.jpg", "JPEG!");
    put("2026/01/photo-w5.jpg", "small");
    put("docs/a.txt", "hello");
  }
  void put(const std::string& key, const std::string& data) {
    storage::BytesReader r(data);
    auto ok = media->Put(Context::Background(), key, r);
    ASSERT_TRUE(ok) << ok.error().Message();
  }
  std::string get(const std::string& key) {
    auto r = storage::ReadAll(Context::Background(), *media, key);
    // A failed read becomes a value of its own, so a comparison of two instances shows it.
    return r ? *r : "<missing>";
  }
  std::map<std::string, std::string> objects() {
    std::map<std::string, std::string> out;
    (void)media->Walk(Context::Background(), [&](const std::string& k, const storage::Info&) -> Result<void> {
      out[k] = get(k);
      return Ok();
    });
    return out;
  }
  std::string exportBundle(bool withMedia = true) {
    std::string out;
    ExportOptions o;
    // A null Media makes an export without media, which the manifest marks with no_media.
    o.Media = withMedia ? media.get() : nullptr;
    o.Commit = "abc123";
    auto m = Export(Context::Background(), *st, o, [&](std::string_view b) {
      out.append(b);
      return true;
    });
    EXPECT_TRUE(m) << m.error().Message();
    return out;
  }
  Result<ImportResult> import(const std::string& bundle, bool keep = false, bool live = false, bool withMedia = true) {
    auto a = Archive::Open(MemorySource(bundle));
    // An archive that does not open looks to the caller like a failed import, so tests check one
    // Result.
    if (!a) return Fail(a.error());
    ImportOptions o;
    o.Media = withMedia ? media.get() : nullptr;
    o.KeepItems = keep;
    o.LiveFromBundle = live;
    return Import(Context::Background(), *st, *a, o);
  }
  std::string fingerprint() {
    auto f = Fingerprint(Context::Background(), *st);
    EXPECT_TRUE(f) << f.error().Message();
    return f ? *f : "";
  }
  std::string contentFingerprint() {
    auto f = ContentFingerprint(Context::Background(), *st);
    EXPECT_TRUE(f) << f.error().Message();
    return f ? *f : "";
  }
  int64_t count(const std::string& sql) {
    auto n = st->RawDB().Plain().QueryInt(sql);
    EXPECT_TRUE(n) << sql;
    // No COUNT gives -1, so a failed query cannot pass for an empty table.
    return n ? *n : -1;
  }
  std::string text(const std::string& sql) {
    // A NULL column reads as the word NULL, while a query without a row leaves the text empty.
    std::string out;
    (void)st->RawDB().Plain().QueryRow(sql, {}, [&](const store::Row& r) { out = r.IsNull(0) ? "NULL" : r.Text(0); });
    return out;
  }
};

}  // namespace kr::bundle::testing
