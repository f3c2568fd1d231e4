// Writes a database's full-text index as another build would: on a
// connection of its own, "trigram" is bound to SQLite's word tokenizer, whose
// tokens no query of this build's tokenizer matches. For tests of how an
// index written by an older release is mended.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace kr::test {

// Tokenizes every row of search_fts again with the foreign tokenizer. With
// `touchDocs` the documents' rows are written too, as the other build's
// indexer writes them (that is what a start notices).
inline void TokenizeAsAnotherBuild(const std::string& dbPath, bool touchDocs) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(db, 10000);
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr), SQLITE_OK);
  sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  sqlite3_finalize(st);
  ASSERT_NE(api, nullptr);
  void* ud = nullptr;
  fts5_tokenizer words{};
  ASSERT_EQ(api->xFindTokenizer(api, "unicode61", &ud, &words), SQLITE_OK);
  ASSERT_EQ(api->xCreateTokenizer(api, "trigram", ud, &words, nullptr), SQLITE_OK);
  std::string sql = "INSERT INTO search_fts (search_fts) VALUES ('rebuild');";
  if (touchDocs) sql += "UPDATE search_docs SET title = title;";
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

}  // namespace kr::test
