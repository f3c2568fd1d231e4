// Splits a template text into text runs, `{{ }}` outputs and `{% %}` tags with
// their tokens. Comments vanish here; verbatim and comment blocks are read
// raw up to their end tags.
#include <array>
#include <cstring>

#include "tmpl/internal/engine.h"
#include "util/format.h"

namespace kr::tmpl {

// The single place that builds the position text which isPositioned later recognises, so the
// opening "name, line L, column C" must stay in step with that check.
kr::Error posError(std::string_view tpl, int line, int col, std::string_view near, std::string_view sender,
                   std::string_view msg, const kr::Error* cause) {
  std::string text = kr::Format("{}, line {}, column {}", tpl, line, col);
  if (!near.empty()) {
    text += ", near \"";
    // Cuts the quoted source to 40 bytes and turns line breaks into spaces, so that the message
    // stays on one line.
    for (char c : near.substr(0, 40)) text += c == '\n' ? ' ' : c;
    text += '"';
  }
  text += kr::Format(" ({}): {}", sender, msg);
  return cause ? kr::Error::WithCause(std::move(text), *cause) : kr::Error::Plain(std::move(text));
}

bool isPositioned(const kr::Error& e) {
  // Our texts open with "name, line L, column C"; a wrapper's prefix
  // ("component \"x\": ...") puts ": " before it.
  const std::string& m = e.Message();
  size_t l = m.find(", line ");
  if (l == std::string::npos || m.compare(0, l, m, 0, l) != 0) return false;
  // A ": " before the position means a wrapper put its own prefix in front, so the error counts as
  // unpositioned. A template name that itself contains ": " gets the same answer.
  if (std::string_view(m).substr(0, l).find(": ") != std::string_view::npos) return false;
  size_t i = l + 7;
  if (i >= m.size() || !(m[i] >= '0' && m[i] <= '9')) return false;
  while (i < m.size() && m[i] >= '0' && m[i] <= '9') ++i;
  return m.compare(i, 9, ", column ") == 0;
}

namespace {

constexpr bool isIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Letters, digits and "_", looked up in one step.
constexpr auto kIdentChar = [] {
  // Indexed by the byte as unsigned char. Bytes from 0x80 up stay false, so identifiers are ASCII
  // only.
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = isIdentStart(static_cast<char>(c)) || isDigit(static_cast<char>(c));
  return t;
}();
bool isTagSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

class Lexer {
 public:
  Lexer(std::string_view src, std::string_view name) : s_(src), name_(name) {}

  kr::Result<std::vector<Item>> run() {
    std::vector<Item> items;
    // Each "{" may open an item, with a text before it, and a text ends it.
    size_t opens = 0;
    for (const char* q = s_.data(); (q = static_cast<const char*>(std::memchr(q, '{', s_.data() + s_.size() - q))); ++q)
      ++opens;
    // An upper bound, so the vector never regrows: "a{{b}}c" has two "{", which reserves 5 places
    // for 3 items.
    items.reserve(2 * opens + 1);
    while (p_ < s_.size()) {
      size_t open = findOpen(p_);
      if (open > p_) {
        Item t;
        t.kind = Item::Kind::Text;
        t.line = line_;
        t.col = col_;
        t.text = s_.substr(p_, open - p_);
        advanceTo(open);
        items.push_back(std::move(t));
      }
      if (p_ >= s_.size()) break;
      int line = line_, col = col_;
      // In range, because findOpen returns a position before the end only when a second opener
      // character follows it.
      char k = s_[p_ + 1];
      if (k == '#') {
        // Searching starts after the opener, so the "#" of "{#}" cannot also serve as the start of
        // "#}".
        size_t end = s_.find("#}", p_ + 2);
        if (end == std::string_view::npos) return err(line, col, "{#", "unclosed comment: '#}' expected");
        advanceTo(end + 2);
        continue;
      }
      Item it;
      it.kind = k == '{' ? Item::Kind::Var : Item::Kind::Tag;
      it.line = line;
      it.col = col;
      advanceTo(p_ + 2);
      if (p_ < s_.size() && s_[p_] == '-') advanceTo(p_ + 1);  // accepted, trims nothing
      KR_TRY(tokens(it, k == '{' ? '}' : '%', line, col));
      if (it.kind == Item::Kind::Tag) {
        if (it.toks.empty()) return err(line, col, "{%", "empty tag");
        const Token& t0 = it.toks[0];
        if (t0.kind == TokKind::Identifier && (std::string_view(t0.val) == "verbatim" || std::string_view(t0.val) == "comment")) {
          // A comment passes an empty argument, so even {% comment "note" %} ends at a bare {%
          // endcomment %}. A verbatim tag given a name ends only at an end tag that repeats it.
          auto raw = rawUntil("end" + t0.val, t0.val == "verbatim" ? argsText(it) : std::string_view{});
          if (!raw) return err(line, col, t0.val, kr::Format("missing {{% end{} %}", t0.val));
          // The raw body becomes one Text item placed at the opening tag's position; an empty
          // body, like a comment block, leaves no item at all.
          if (t0.val == "verbatim" && !raw->empty()) {
            Item t;
            t.kind = Item::Kind::Text;
            t.line = line;
            t.col = col;
            t.text = *raw;
            items.push_back(std::move(t));
          }
          continue;
        }
      }
      items.push_back(std::move(it));
    }
    return items;
  }

 private:
  // Finds the next "{{", "{%" or "{#". A lone "{", as in a style sheet, stays text, and the
  // source's length is returned when no opener is left, so the rest becomes the last text run.
  size_t findOpen(size_t from) const {
    for (size_t i = s_.find('{', from); i != std::string_view::npos; i = s_.find('{', i + 1)) {
      if (i + 1 < s_.size() && (s_[i + 1] == '{' || s_[i + 1] == '%' || s_[i + 1] == '#')) return i;
    }
    return s_.size();
  }

  void advanceTo(size_t to) {
    for (; p_ < to; ++p_) {
      unsigned char c = s_[p_];
      if (c == '\n') {
        ++line_;
        col_ = 1;
      } else if ((c & 0xC0) != 0x80) {
        ++col_;
      }
    }
  }

  std::unexpected<kr::Error> err(int line, int col, std::string_view near, std::string_view msg) const {
    return std::unexpected(posError(name_, line, col, near, "lexer", msg));
  }

  // The verbatim tag's own arguments, matched by its end tag.
  std::string_view argsText(const Item& it) const { return it.toks.size() > 1 ? it.toks[1].val : std::string_view{}; }

  // Text up to the end tag named `end` (with the given argument); moves past it.
  std::optional<std::string_view> rawUntil(const std::string& end, std::string_view arg) {
    size_t start = p_;
    for (size_t i = s_.find("{%", p_); i != std::string_view::npos; i = s_.find("{%", i + 2)) {
      size_t q = i + 2;
      if (q < s_.size() && s_[q] == '-') ++q;
      while (q < s_.size() && std::strchr(" \t\r\n\f", s_[q]) && s_[q]) ++q;
      if (s_.compare(q, end.size(), end) != 0) continue;
      q += end.size();
      // The name must end here, or "endcommentary" would pass for "endcomment".
      if (q < s_.size() && (isIdentStart(s_[q]) || isDigit(s_[q]))) continue;
      size_t close = s_.find("%}", q);
      // With no "%}" after this point, no later candidate could be closed either, so the search
      // gives up. p_ has not moved on any failing path.
      if (close == std::string_view::npos) return std::nullopt;
      std::string_view rest = s_.substr(q, close - q);
      while (!rest.empty() && std::strchr(" \t\r\n\f-", rest.back())) rest.remove_suffix(1);
      while (!rest.empty() && std::strchr(" \t\r\n\f", rest.front())) rest.remove_prefix(1);
      // An end tag with another argument belongs to the body, which lets a named verbatim block
      // show a plain {% endverbatim %} as text.
      if (rest != arg) continue;
      std::string_view body = s_.substr(start, i - start);
      advanceTo(close + 2);
      return body;
    }
    return std::nullopt;
  }

  // Moves over ASCII text without line breaks.
  void skipSameLine(size_t to) {
    // Needs bytes that are one column each; a line break or a multi-byte character in the range
    // would put later positions off, and those go through advanceTo.
    col_ += static_cast<int>(to - p_);
    p_ = to;
  }

  // Reads tokens up to and past the closing mark. `line` and `col` are the opener's, used when the
  // mark is never found; errors inside a token carry the token's own position.
  kr::Result<void> tokens(Item& it, char close, int line, int col) {
    bool afterDot = false;
    it.toks.reserve(8);
    while (true) {
      while (p_ < s_.size() && isTagSpace(s_[p_])) {
        if (s_[p_] == '\n') {
          advanceTo(p_ + 1);
        } else {
          skipSameLine(p_ + 1);
        }
      }
      if (p_ >= s_.size())
        return err(line, col, close == '}' ? "{{" : "{%", close == '}' ? "unclosed output: '}}' expected" : "unclosed tag: '%}' expected");
      // Tested before any token is read, because "%" is also a valid symbol and would otherwise be
      // taken from "%}".
      if (s_[p_] == close && p_ + 1 < s_.size() && s_[p_ + 1] == '}') {
        advanceTo(p_ + 2);
        return {};
      }
      if (s_[p_] == '-' && p_ + 2 < s_.size() && s_[p_ + 1] == close && s_[p_ + 2] == '}') {
        advanceTo(p_ + 3);
        return {};
      }
      Token& t = it.toks.emplace_back();  // an error drops the item anyway
      t.line = line_;
      t.col = col_;
      size_t b = p_;
      char c = s_[p_];
      if (isIdentStart(c)) {
        size_t e = b + 1;
        while (e < s_.size() && kIdentChar[static_cast<unsigned char>(s_[e])]) ++e;
        t.kind = TokKind::Identifier;
        t.val.assign(s_.data() + b, e - b);
        skipSameLine(e);
      } else if (isDigit(c)) {
        size_t e = b + 1;
        while (e < s_.size() && isDigit(s_[e])) ++e;
        // After a dot, digits are an index and take no fraction: "a.1.2" gives a, ".", 1, ".", 2,
        // while "1.2" alone is one Number. "1." gives the Number 1 and then a ".".
        if (!afterDot && e + 1 < s_.size() && s_[e] == '.' && isDigit(s_[e + 1])) {
          e += 2;
          while (e < s_.size() && isDigit(s_[e])) ++e;
        }
        t.kind = TokKind::Number;
        t.val.assign(s_.data() + b, e - b);
        skipSameLine(e);
      } else if (c == '"' || c == '\'') {
        t.kind = TokKind::String;
        size_t e = b + 1;
        for (;; ++e) {
          // Plain stretches are appended whole; the loop stops only at the closing quote or a
          // backslash.
          size_t run = e;
          while (run < s_.size() && s_[run] != c && s_[run] != '\\') ++run;
          t.val.append(s_.substr(e, run - e));
          e = run;
          if (e >= s_.size()) return err(t.line, t.col, s_.substr(b, 20), "unterminated string");
          char d = s_[e];
          if (d == c) break;
          if (e + 1 < s_.size()) {
            // Only the quote and the backslash are escaped: "C:\new" keeps
            // its backslash, as site templates written for Django expect.
            char n = s_[++e];
            if (n != c && n != '\\') t.val += '\\';
            t.val += n;
          } else {
            t.val += d;
          }
        }
        // A string may hold line breaks and multi-byte characters, so its position is advanced
        // byte by byte.
        advanceTo(e + 1);
      } else {
        t.kind = TokKind::Symbol;
        char d = b + 1 < s_.size() ? s_[b + 1] : 0;
        // Two-character operators are joined here, so "<=" is one symbol. A single "&" is in no
        // list and is rejected below.
        bool pair = (d == '=' && (c == '=' || c == '!' || c == '<' || c == '>')) || (c == '&' && d == '&') ||
                    (c == '|' && d == '|');
        if (pair) {
          t.val.assign(s_.data() + b, 2);
        } else {
          // strchr also matches the terminating zero of its list, hence the separate test for a
          // NUL byte.
          if (!std::strchr("|:,().=<>+-*/%![]", c) || c == 0)
            return err(t.line, t.col, s_.substr(b, 1), kr::Format("unexpected character '{}'", c));
          t.val.assign(1, c);
        }
        skipSameLine(b + t.val.size());
      }
      afterDot = t.kind == TokKind::Symbol && t.val.size() == 1 && t.val[0] == '.';
    }
  }

  std::string_view s_;
  std::string_view name_;
  // p_, line_ and col_ describe the same spot and move together, through advanceTo or
  // skipSameLine.
  size_t p_ = 0;
  int line_ = 1, col_ = 1;
};

}  // namespace

// The Text items point into `src`, so the caller must keep it alive as long as they are used;
// `name` is needed only during the call.
kr::Result<std::vector<Item>> Lex(std::string_view src, std::string_view name) { return Lexer(src, name).run(); }

}  // namespace kr::tmpl
