// Fuzz target: the search index's tokenizer on any text. Every token is a
// window of three code points without white space over the bytes it names,
// ending in its tag byte, or the separator " " for the white space between
// two windows (never first, last or twice in a row), in order; the index
// holds what tokenizing the stored row again gives (as a delete does); and a
// document is found by a phrase of each of its first few words.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"
#include "store/migrations.h"
#include "util/fold.h"
#include "util/utf8.h"

namespace {

struct Tokenizer {
  std::shared_ptr<kr::store::DB> db;
  fts5_tokenizer tk{};
  void* ud = nullptr;
  Fts5Tokenizer* modes[3] = {};
};

Tokenizer& tokenizer() {
  static Tokenizer t = [] {
    Tokenizer t;
    auto db = kr::store::DB::Open(":memory:");
    if (!db || !kr::store::RegisterTrigramTokenizer(**db)) std::abort();
    t.db = *db;
    sqlite3* h = t.db->Handle();
    fts5_api* api = nullptr;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) std::abort();
    sqlite3_bind_pointer(st, 1, &api, "fts5_api_ptr", nullptr);
    sqlite3_step(st);
    sqlite3_finalize(st);
    if (api == nullptr || api->xFindTokenizer(api, "trigram", &t.ud, &t.tk) != SQLITE_OK) std::abort();
    const char* args[3][2] = {{"case_sensitive", "1"}, {"remove_diacritics", "0"}, {"remove_diacritics", "1"}};
    for (int i = 0; i < 3; ++i)
      if (t.tk.xCreate(t.ud, args[i], 2, &t.modes[i]) != SQLITE_OK) std::abort();
    if (sqlite3_exec(h, "CREATE VIRTUAL TABLE f USING fts5(body, tokenize = 'trigram remove_diacritics 1')", nullptr,
                     nullptr, nullptr) != SQLITE_OK)
      std::abort();
    return t;
  }();
  return t;
}

struct Token {
  std::string text;
  int start, end;
};

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) kr::NextCodePoint(s, i);
  return n;
}

bool hasSpace(std::string_view s) {
  for (size_t i = 0; i < s.size();)
    if (kr::IsUnicodeSpace(kr::NextCodePoint(s, i))) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Tokenizer& t = tokenizer();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (Fts5Tokenizer* mode : t.modes) {
    std::vector<Token> got;
    auto collect = [](void* ctx, int, const char* p, int n, int start, int end) {
      static_cast<std::vector<Token>*>(ctx)->push_back({std::string(p, static_cast<size_t>(n)), start, end});
      return SQLITE_OK;
    };
    if (t.tk.xTokenize(mode, &got, FTS5_TOKENIZE_DOCUMENT, text.data(), static_cast<int>(text.size()), collect) !=
        SQLITE_OK)
      std::abort();
    int last = -1;
    for (size_t i = 0; i < got.size(); ++i) {
      const Token& k = got[i];
      if (k.start <= last || k.end <= k.start || static_cast<size_t>(k.end) > text.size()) std::abort();
      last = k.start;
      const std::string_view span = text.substr(static_cast<size_t>(k.start), static_cast<size_t>(k.end - k.start));
      if (k.text == " ") {
        if (i == 0 || i + 1 == got.size() || got[i - 1].text == " ") std::abort();
        size_t at = 0;
        if (!kr::IsUnicodeSpace(kr::NextCodePoint(span, at))) std::abort();
      } else {
        // A window: three code points and the tag byte of their bytes.
        const std::string_view window = std::string_view(k.text).substr(0, k.text.size() - 1);
        if (k.text.empty() || static_cast<uint8_t>(k.text.back()) != kr::store::TrigramTag(window) ||
            codePoints(window) != 3 || codePoints(span) != 3 || hasSpace(span)) {
          std::abort();
        }
      }
    }
  }
  // Each of the first few words of three or more code points finds the row.
  sqlite3* h = t.db->Handle();
  if (sqlite3_exec(h, "DELETE FROM f", nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "delete: %s\n", sqlite3_errmsg(h));
    std::abort();
  }
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(h, "INSERT INTO f (rowid, body) VALUES (1, ?)", -1, &ins, nullptr);
  sqlite3_bind_text(ins, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  const int rc = sqlite3_step(ins);
  sqlite3_finalize(ins);
  if (rc != SQLITE_DONE) {
    std::fprintf(stderr, "insert: %s\n", sqlite3_errmsg(h));
    std::abort();
  }
  // The index holds what tokenizing the stored text gives, as a delete will.
  if (sqlite3_exec(h, "INSERT INTO f (f) VALUES ('integrity-check')", nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "integrity-check: %s\n", sqlite3_errmsg(h));
    std::abort();
  }
  // The text ends at a NUL byte, as FTS5 reads a row back.
  const std::string_view indexed = text.substr(0, text.find('\0'));
  std::vector<std::string> words;
  std::string word;
  size_t cps = 0;
  auto endWord = [&] {
    if (cps >= 3 && words.size() < 4) words.push_back(word);
    word.clear();
    cps = 0;
  };
  for (size_t i = 0; i < indexed.size();) {
    const size_t from = i;
    const char32_t cp = kr::NextCodePoint(indexed, i);
    if (kr::IsUnicodeSpace(cp)) {
      endWord();
      continue;
    }
    word.append(indexed.substr(from, i - from));  // as typed: the query is tokenized as the text was
    ++cps;
  }
  endWord();
  for (const std::string& w : words) {
    std::string phrase = "\"";
    for (char c : w) {
      if (c == '"') phrase += '"';
      phrase += c;
    }
    phrase += '"';
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(h, "SELECT COUNT(*) FROM f WHERE f MATCH ?", -1, &q, nullptr);
    sqlite3_bind_text(q, 1, phrase.data(), static_cast<int>(phrase.size()), SQLITE_TRANSIENT);
    const bool found = sqlite3_step(q) == SQLITE_ROW && sqlite3_column_int(q, 0) == 1;
    sqlite3_finalize(q);
    if (!found) std::abort();
  }
  return 0;
}
