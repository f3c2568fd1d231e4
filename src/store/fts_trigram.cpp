// Our own FTS5 tokenizer registered as "trigram": overlapping windows of three
// code points over text folded as search folds it (util/fold.h), each token's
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
#include "util/fold.h"
#include "util/utf8.h"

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

// Each code point folds to exactly one (FoldRune), so a token's span is the
// bytes of its own three code points and a match is always one that a search
// excerpt can mark. case_sensitive keeps the text as it is.
void foldInto(const TrigramOptions& opt, std::string_view s, std::vector<Folded>& out) {
  for (size_t i = 0; i < s.size();) {
    const int start = static_cast<int>(i);
    char32_t cp = NextCodePoint(s, i);
    if (!opt.caseSensitive) {
      cp = opt.removeDiacritics ? FoldRune(cp) : static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
    }
    out.push_back({static_cast<utf8proc_int32_t>(cp), start, static_cast<int>(i)});
  }
}

int xTokenize(Fts5Tokenizer* p, void* pCtx, int, const char* pText, int nText,
              int (*xToken)(void*, int, const char*, int, int, int)) {
  const auto& opt = *reinterpret_cast<TrigramOptions*>(p);
  std::vector<Folded> f;
  f.reserve(static_cast<size_t>(nText));
  foldInto(opt, std::string_view(pText, static_cast<size_t>(nText)), f);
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
