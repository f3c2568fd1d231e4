// Our own FTS5 tokenizer registered as "trigram": overlapping windows of three
// code points over case-folded text with diacritics removed, each token's
// offsets pointing into the original text so highlight() shows what was
// stored. Registered on the connection before the migrations run, so it
// stands in for the built-in one of the same name.
#include <sqlite3.h>
#include <utf8proc.h>

#include <cstring>
#include <string>
#include <vector>

#include "store/db.h"
#include "store/migrations.h"

namespace kr::store {

namespace {

struct TrigramOptions {
  bool caseSensitive = false;
  bool removeDiacritics = false;
};

// One folded code point and the byte span of the original it comes from.
struct Folded {
  utf8proc_int32_t cp;
  int start;
  int end;
};

int xCreate(void*, const char** azArg, int nArg, Fts5Tokenizer** ppOut) {
  auto* opt = new TrigramOptions();
  for (int i = 0; i + 1 < nArg; i += 2) {
    const char* k = azArg[i];
    const char* v = azArg[i + 1];
    bool on = std::strcmp(v, "0") != 0;
    if (sqlite3_stricmp(k, "case_sensitive") == 0 && (std::strcmp(v, "0") == 0 || std::strcmp(v, "1") == 0)) {
      opt->caseSensitive = on;
    } else if (sqlite3_stricmp(k, "remove_diacritics") == 0 &&
               (std::strcmp(v, "0") == 0 || std::strcmp(v, "1") == 0 || std::strcmp(v, "2") == 0)) {
      opt->removeDiacritics = on;
    } else {
      delete opt;
      return SQLITE_ERROR;
    }
  }
  if (nArg % 2 != 0) {
    delete opt;
    return SQLITE_ERROR;
  }
  *ppOut = reinterpret_cast<Fts5Tokenizer*>(opt);
  return SQLITE_OK;
}

void xDelete(Fts5Tokenizer* p) { delete reinterpret_cast<TrigramOptions*>(p); }

void foldInto(const TrigramOptions& opt, const utf8proc_uint8_t* s, int n, std::vector<Folded>& out) {
  int options = 0;
  if (!opt.caseSensitive) options |= UTF8PROC_CASEFOLD;
  if (opt.removeDiacritics) options |= UTF8PROC_DECOMPOSE | UTF8PROC_STRIPMARK;
  int i = 0;
  while (i < n) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t len = utf8proc_iterate(s + i, n - i, &cp);
    if (len <= 0) {  // invalid byte: keep it as a replacement character
      cp = 0xFFFD;
      len = 1;
    }
    int start = i;
    int end = i + static_cast<int>(len);
    i = end;
    utf8proc_int32_t buf[16];
    utf8proc_ssize_t m = options ? utf8proc_decompose_char(cp, buf, 16, static_cast<utf8proc_option_t>(options), nullptr)
                                 : (buf[0] = cp, 1);
    if (m < 0 || m > 16) {
      buf[0] = cp;
      m = 1;
    }
    if (m == 0) {
      // A removed mark belongs to the character before it.
      if (!out.empty()) out.back().end = end;
      continue;
    }
    for (utf8proc_ssize_t k = 0; k < m; ++k) {
      // Several folded code points from one original share its span.
      out.push_back({buf[k], start, end});
    }
  }
}

int xTokenize(Fts5Tokenizer* p, void* pCtx, int, const char* pText, int nText,
              int (*xToken)(void*, int, const char*, int, int, int)) {
  const auto& opt = *reinterpret_cast<TrigramOptions*>(p);
  std::vector<Folded> f;
  f.reserve(static_cast<size_t>(nText));
  foldInto(opt, reinterpret_cast<const utf8proc_uint8_t*>(pText), nText, f);
  std::string tok;
  for (size_t i = 0; i + 3 <= f.size(); ++i) {
    tok.clear();
    for (size_t k = i; k < i + 3; ++k) {
      utf8proc_uint8_t enc[4];
      auto n = utf8proc_encode_char(f[k].cp, enc);
      tok.append(reinterpret_cast<char*>(enc), static_cast<size_t>(n));
    }
    int rc = xToken(pCtx, 0, tok.data(), static_cast<int>(tok.size()), f[i].start, f[i + 2].end);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

}  // namespace

Result<void> RegisterTrigramTokenizer(DB& db) {
  sqlite3* h = db.Handle();
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) {
    return Fail(Error::Plain(std::string("fts5 unavailable: ") + sqlite3_errmsg(h)));
  }
  sqlite3_bind_pointer(st, 1, &api, "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  sqlite3_finalize(st);
  if (!api) return Fail(Error::Plain("fts5 unavailable"));
  static fts5_tokenizer tokenizer = {xCreate, xDelete, xTokenize};
  if (api->xCreateTokenizer(api, "trigram", nullptr, &tokenizer, nullptr) != SQLITE_OK) {
    return Fail(Error::Plain("fts5: cannot register the trigram tokenizer"));
  }
  return {};
}

}  // namespace kr::store
