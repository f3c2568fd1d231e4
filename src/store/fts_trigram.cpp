// Our own FTS5 tokenizer registered as "trigram": overlapping windows of three
// code points over text folded as search folds it (util/fold.h), each token's
// offsets pointing into the original text so highlight() shows what was
// stored. Registered on the connection before the migrations run, so it
// stands in for the built-in one of the same name.
//
// Windows that hold white space are left out: a search splits its query at
// white space, so no query ever looks one up, and they were three of every
// seven tokens of ordinary text (the index's work is per token). In their
// place each run of white space between two windows is one separator token,
// a lone space, which no three-code-point window equals: windows of one run
// keep consecutive positions, and two runs never do, so a word still
// matches only where it stands, never across a gap ("abc bcd" is no match
// for "abcd"). A phrase over white space matches any run of it.
//
// Each window's token ends in one more byte, a hash of the window (never 0,
// never text): the index's table of pending tokens hashes a token with a
// function that keeps few bits of three bytes, so plain windows filled a
// quarter of its slots in chains of seven (sqlite3-doc's text), and walking
// them was over a third of an index build. With the byte the chains are
// about one long. Windows stay apart (the byte follows the window's own
// bytes), and a query's windows get the same byte from the same code.
#include <sqlite3.h>
#include <utf8proc.h>

#include <cstring>
#include <string_view>

#include "store/db.h"
#include "store/migrations.h"
#include "util/fold.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace kr::store {

namespace {

struct TrigramOptions {
  bool caseSensitive = false;
  bool removeDiacritics = false;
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

// One code point of a window: its folded UTF-8 bytes and where its original
// bytes start.
struct Slot {
  char bytes[4];
  int len;
  int start;
};

// The UTF-8 bytes of cp (at most U+10FFFF) into out, their count returned.
int encode(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// An ASCII byte that is neither white space nor the lead of a longer code point.
constexpr bool asciiWord(unsigned char b) {
  return b < 0x80 && b != ' ' && (b < '\t' || b > '\r');
}
constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Each code point folds to exactly one (FoldRune), so a token's span is the
// bytes of its own three code points and a match is always one that a search
// excerpt can mark. case_sensitive keeps the text as it is.
//
// Every code point is folded once, into a ring of the last three of the
// current run (white space ends a run); each window is put together on the
// stack with its tag. Nothing is allocated: FTS5 copies a token before the
// callback returns.
int xTokenize(Fts5Tokenizer* p, void* pCtx, int, const char* pText, int nText,
              int (*xToken)(void*, int, const char*, int, int, int)) {
  const auto& opt = *reinterpret_cast<TrigramOptions*>(p);
  std::string_view s(pText, nText > 0 ? static_cast<size_t>(nText) : 0);
  // FTS5 passes a row's text up to its first NUL when it deletes or checks
  // the row, all of it when it inserts it: both must give the same tokens.
  s = s.substr(0, s.find('\0'));
  Slot ring[3];
  size_t seen = 0;  // code points of the current run
  bool emitted = false;
  // The white space since the last window, written as one separator just
  // before the next window: none at either end, one for a run of any length.
  bool gap = false;
  int gapStart = 0, gapEnd = 0;
  for (size_t i = 0; i < s.size();) {
    if (seen == 0 && !opt.caseSensitive) {
      // A run that begins with ASCII: its ASCII part is windowed straight
      // from the bytes, without the ring (most text is ASCII; this halves
      // the tokenizer's own time on it). The ring gets the part's last two
      // bytes for the windows from its first other code point on.
      size_t j = i;
      while (j < s.size() && asciiWord(static_cast<unsigned char>(s[j]))) ++j;
      const size_t n = j - i;
      if (n >= 3) {
        if (gap) {
          if (int rc = xToken(pCtx, 0, " ", 1, gapStart, gapEnd); rc != SQLITE_OK) return rc;
          gap = false;
        }
        char lower[3] = {asciiLower(s[i]), asciiLower(s[i + 1]), 0};
        for (size_t k = i + 2; k < j; ++k) {
          lower[2] = asciiLower(s[k]);
          char tok[4] = {lower[0], lower[1], lower[2], static_cast<char>(TrigramTag(std::string_view(lower, 3)))};
          if (int rc = xToken(pCtx, 0, tok, 4, static_cast<int>(k - 2), static_cast<int>(k + 1)); rc != SQLITE_OK)
            return rc;
          lower[0] = lower[1];
          lower[1] = lower[2];
        }
        emitted = true;
      }
      for (size_t k = n >= 2 ? j - 2 : i; k < j; ++k) {
        Slot& kept = ring[(k - i) % 3];
        kept.bytes[0] = asciiLower(s[k]);
        kept.len = 1;
        kept.start = static_cast<int>(k);
      }
      seen = n;
      i = j;
      if (i >= s.size()) break;
    }
    Slot& slot = ring[seen % 3];
    slot.start = static_cast<int>(i);
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t cp = b;
    if (b < 0x80) {
      ++i;
    } else {
      cp = NextCodePoint(s, i);
    }
    if (IsUnicodeSpace(cp)) {
      if (emitted && !gap) gapStart = slot.start;
      gap = emitted;
      gapEnd = static_cast<int>(i);
      seen = 0;
      continue;
    }
    if (b < 0x80) {
      const bool upper = b >= 'A' && b <= 'Z' && !opt.caseSensitive;
      slot.bytes[0] = static_cast<char>(upper ? b + ('a' - 'A') : b);
      slot.len = 1;
    } else {
      if (!opt.caseSensitive) {
        cp = opt.removeDiacritics ? FoldRune(cp)
                                  : static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
      }
      slot.len = encode(cp, slot.bytes);
    }
    if (++seen < 3) continue;
    if (gap) {
      if (int rc = xToken(pCtx, 0, " ", 1, gapStart, gapEnd); rc != SQLITE_OK) return rc;
      gap = false;
    }
    const Slot& a = ring[seen % 3];  // the oldest of the three
    const Slot& m = ring[(seen + 1) % 3];
    const int end = static_cast<int>(i);
    char tok[13];
    std::memcpy(tok, a.bytes, static_cast<size_t>(a.len));
    std::memcpy(tok + a.len, m.bytes, static_cast<size_t>(m.len));
    std::memcpy(tok + a.len + m.len, slot.bytes, static_cast<size_t>(slot.len));
    const int n = a.len + m.len + slot.len;
    tok[n] = static_cast<char>(TrigramTag(std::string_view(tok, static_cast<size_t>(n))));
    if (int rc = xToken(pCtx, 0, tok, n + 1, a.start, end); rc != SQLITE_OK) return rc;
    emitted = true;
  }
  return SQLITE_OK;
}

}  // namespace

uint8_t TrigramTag(std::string_view window) {
  return static_cast<uint8_t>(1 + (Fnv1a(window) >> 8) % 255);
}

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
