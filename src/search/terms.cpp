// Terms, match expressions and excerpts; every comparison runs over folded
// code points, one per original code point, so positions carry over.
#include "search/terms.h"

#include <algorithm>
#include <limits>

#include "util/fold.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace kr::search {

namespace {

constexpr char32_t kQuotes[] = {U'"', U'\'', 0x201E, 0x201C, 0x201D, 0x201A, 0x2018, 0x2019, 0x00AB, 0x00BB};

bool isQuote(char32_t c) { return std::find(std::begin(kQuotes), std::end(kQuotes), c) != std::end(kQuotes); }

std::u32string runes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out.push_back(NextCodePoint(s, i));
  return out;
}

std::string utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) AppendUTF8(out, c);
  return out;
}

bool blank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (!IsUnicodeSpace(NextCodePoint(s, i))) return false;
  }
  return true;
}

}  // namespace

QueryTerms Terms(std::string_view q) {
  QueryTerms out;
  std::vector<std::u32string> folded;
  const std::u32string all = runes(q);
  size_t i = 0;
  while (i < all.size() && out.Terms.size() < kMaxTerms) {
    while (i < all.size() && IsUnicodeSpace(all[i])) ++i;
    size_t end = i;
    while (end < all.size() && !IsUnicodeSpace(all[end])) ++end;
    if (end == i) break;
    size_t a = i, b = end;
    i = end;
    while (a < b && isQuote(all[a])) ++a;
    while (b > a && isQuote(all[b - 1])) --b;
    if (a == b) continue;
    if (b - a < 3) {
      out.TooShort = true;
      continue;
    }
    std::u32string_view word(all.data() + a, b - a);
    std::u32string f;
    f.reserve(word.size());
    for (char32_t c : word) f.push_back(FoldRune(c));
    if (std::find(folded.begin(), folded.end(), f) != folded.end()) continue;
    folded.push_back(std::move(f));
    out.Terms.push_back(utf8(word));
  }
  return out;
}

std::string MatchExpr(const std::vector<std::string>& terms) {
  std::string out;
  for (const auto& t : terms) {
    if (!out.empty()) out += " AND ";
    out += '"';
    for (char c : t) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

namespace {

// The code points of a text and their folds, decoded only as far as asked:
// an excerpt needs the text up to its first hit and a little past it, and
// decoding and folding all of a 40 KB body for each hit was a quarter of a
// search.
class Runes {
 public:
  explicit Runes(std::string_view s) : s_(s) {}
  const std::u32string& src() const { return src_; }
  const std::u32string& folded() const { return folded_; }
  // Decodes until n code points are held or the text ends; the count held
  // (below n only when that is the whole text).
  size_t ensure(size_t n) {
    while (src_.size() < n && at_ < s_.size()) {
      const char32_t c = NextCodePoint(s_, at_);
      src_.push_back(c);
      folded_.push_back(FoldRune(c));
    }
    return src_.size();
  }
  // Where the folded text first holds t; npos when nowhere.
  size_t find(std::u32string_view t) {
    size_t from = 0;
    for (;;) {
      const std::u32string_view f(folded_);
      if (const auto at = f.find(t, from); at != std::u32string_view::npos) return at;
      if (at_ >= s_.size()) return std::u32string_view::npos;
      // No hit starts where the text held so far could not finish one.
      from = f.size() >= t.size() ? f.size() - t.size() + 1 : 0;
      ensure(std::max<size_t>(2 * src_.size(), 1024));
    }
  }

 private:
  std::string_view s_;
  size_t at_ = 0;  // bytes of s_ decoded
  std::u32string src_, folded_;
};

}  // namespace

std::string Excerpt(std::string_view body, const std::vector<std::string>& terms, std::string_view description) {
  Runes text(blank(body) ? description : body);
  const std::u32string& src = text.src();
  const std::u32string& folded = text.folded();

  // Each term's first hit; the earliest of them places the excerpt.
  std::vector<std::u32string> folds;
  std::vector<int64_t> firsts;
  int64_t first = std::numeric_limits<int64_t>::max();
  size_t longest = 0;
  for (const auto& term : terms) {
    std::u32string t = FoldRunes(term);
    if (t.empty()) continue;
    const auto at = text.find(t);
    if (at == std::u32string_view::npos) continue;
    first = std::min(first, static_cast<int64_t>(at));
    longest = std::max(longest, t.size());
    folds.push_back(std::move(t));
    firsts.push_back(static_cast<int64_t>(at));
  }

  int64_t start = 0;
  if (first != std::numeric_limits<int64_t>::max() && first > 60) {
    start = first - 60;
    for (int64_t p = start; p <= first - 41; ++p) {
      if (IsUnicodeSpace(src[static_cast<size_t>(p)])) {
        start = p + 1;
        break;
      }
    }
  }
  // One code point past the longest excerpt tells whether the text goes on.
  const auto held = static_cast<int64_t>(text.ensure(static_cast<size_t>(start) + kExcerptLen + 1));
  int64_t end = std::min<int64_t>(start + static_cast<int64_t>(kExcerptLen), held);
  const bool more = end < held;
  if (more) {
    for (int64_t p = end; p >= start + 91; --p) {
      if (IsUnicodeSpace(src[static_cast<size_t>(p)])) {
        end = p;
        break;
      }
    }
  }
  // A hit that starts before the end may reach past it.
  const auto n = static_cast<int64_t>(text.ensure(static_cast<size_t>(end) + longest));

  // Marked positions as a flag per code point (spans of different terms may
  // overlap). Each term's hits follow one another without overlap from its
  // first hit on, and only those starting before the end can show.
  std::vector<bool> marked(src.size(), false);
  for (size_t k = 0; k < folds.size(); ++k) {
    const std::u32string& t = folds[k];
    const int64_t len = static_cast<int64_t>(t.size());
    for (int64_t f = firsts[k]; f < end && f + len <= n;) {
      if (std::u32string_view(folded).substr(static_cast<size_t>(f), t.size()) == t) {
        std::fill(marked.begin() + f, marked.begin() + f + len, true);
        f += len;
      } else {
        ++f;
      }
    }
  }

  std::string out;
  out.reserve(static_cast<size_t>(end - start) * 2 + 32);
  if (start > 0) out += "\u2026 ";
  std::string run;  // the text since the last mark tag, escaped whole
  bool open = false;
  for (int64_t p = start; p < end; ++p) {
    const bool m = marked[static_cast<size_t>(p)];
    if (m != open) {
      AppendHTMLEscaped(out, run);
      run.clear();
      out += m ? "<mark>" : "</mark>";
      open = m;
    }
    AppendUTF8(run, src[static_cast<size_t>(p)]);
  }
  AppendHTMLEscaped(out, run);
  if (open) out += "</mark>";
  if (more) out += " \u2026";
  return out;
}

}  // namespace kr::search
