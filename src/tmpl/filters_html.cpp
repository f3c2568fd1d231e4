// Filters that read or write HTML: truncation that keeps tags balanced,
// links made from addresses in text, nested lists, numbered lines, JSON for
// script elements and escaping of list elements.
#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "tmpl/internal/engine.h"
#include "util/format.h"
#include "util/hex.h"
#include "util/json_writer.h"
#include "util/strings.h"

namespace kr::tmpl {

namespace {

using R = kr::Result<Value>;


// ---- truncation of HTML ----------------------------------------------------

struct TagParts {
  // Set when the tag starts with '/' or when only spaces and a final '/' follow its name.
  // truncateHTML uses both to decide whether an element stays open.
  bool closing = false, selfClosing = false;
  std::string name;  // lower case
};

// Reads "<...>" (one '>' at the end) as a start or end tag: an optional '/',
// a name of non-space characters, then spaces and '/' (self-closing) or a
// space and attributes. Nothing for text that is no tag ("< b>").
std::optional<TagParts> readTag(std::string_view m) {
  // Drops the angle brackets, so m must hold at least both of them. "<>" leaves an empty body, for
  // which no name is found.
  std::string_view body = m.substr(1, m.size() - 2);
  // Tries names of growing length and stops at the first one followed by the end, a space, or
  // spaces and a final '/'. The pair is the name's length in bytes and the self-closing flag: "br
  // /" gives {2, true} and "a href=x" gives {1, false}.
  auto split = [](std::string_view b) -> std::optional<std::pair<size_t, bool>> {
    for (size_t k = 1; k <= b.size(); ++k) {
      if (isPySpace(static_cast<unsigned char>(b[k - 1]))) return std::nullopt;
      std::string_view rest = b.substr(k);
      size_t sp = 0;
      while (sp < rest.size() && isPySpace(static_cast<unsigned char>(rest[sp]))) ++sp;
      // Must come before the plain space test below, which would also accept "br /" but report it
      // as not self-closing.
      if (sp + 1 == rest.size() && rest[sp] == '/') return std::pair{k, true};
      if (rest.empty() || isPySpace(static_cast<unsigned char>(rest[0]))) return std::pair{k, false};
    }
    return std::nullopt;
  };
  TagParts t;
  // A leading '/' is first taken as the mark of an end tag. If no name follows it, the whole body
  // is tried again as a start tag.
  auto s = !body.empty() && body[0] == '/' ? split(body.substr(1)) : std::nullopt;
  if (s) {
    t.closing = true;
    body.remove_prefix(1);
  } else {
    s = split(body);
  }
  if (!s) return std::nullopt;
  // Lower case lets "</b>" close "<B>" with a plain string comparison.
  t.name = LowerUTF8(body.substr(0, s->first));
  t.selfClosing = s->second;
  return t;
}

// These elements have no end tag, so truncateHTML must not put them on its list of open elements.
// The name has to be in lower case already, as readTag returns it.
bool isVoidTag(std::string_view n) {
  static constexpr std::string_view kVoid[] = {"br", "col", "link", "base", "img", "param", "area", "hr", "input"};
  for (auto v : kVoid)
    if (n == v) return true;
  return false;
}

// Truncates HTML after `length` characters (or words) of text, not counting
// tags, and closes the elements still open at the cut.
std::string truncateHTML(std::string_view text, int64_t length, bool words) {
  std::string_view ending = words ? " \u2026" : "\u2026";
  int64_t cutAt = words ? length : length - 1;  // the ellipsis counts as one character
  // All three are byte offsets: the scan position, the end of the last text kept, and the most
  // recent '>' found.
  size_t pos = 0, endText = 0, nextGt = 0;
  int64_t count = 0;
  std::vector<std::string> open;  // innermost first
  // Reads one piece of text beyond the limit, since only that shows that the text is too long.
  // Reaching the end with count <= length means nothing has to be cut.
  while (count <= length && pos < text.size()) {
    size_t start = pos;
    bool isText = false;
    if (words) {
      // Spaces and stray '>' separate words and are not counted. They still reach the output,
      // because the result is a prefix of the original bytes.
      while (start < text.size() && (isPySpace(static_cast<unsigned char>(text[start])) || text[start] == '>'))
        ++start;
      if (start >= text.size()) break;
    }
    if (text[start] == '<') {
      // Once a search fails, nextGt is npos, which is larger than any start, so later '<'
      // characters do not scan the rest of the text again.
      if (nextGt <= start) nextGt = text.find('>', start + 1);
      // In character mode "<>" is not a tag but two characters of text. In word mode it is passed
      // over as a tag, and readTag then finds no name in it.
      bool tag = nextGt != std::string_view::npos && (words || nextGt > start + 1);
      if (tag) {
        pos = nextGt + 1;
      } else if (words) {
        pos = start + 1;  // a lone '<' is neither text nor a tag
        continue;
      } else {
        pos = start + 1;
        isText = true;
      }
    } else if (words) {
      pos = start;
      // A '<' ends a word too, so "foo<b>bar</b>" counts as two words.
      while (pos < text.size() && !isPySpace(static_cast<unsigned char>(text[pos])) && text[pos] != '<' &&
             text[pos] != '>')
        ++pos;
      isText = true;
    } else {
      // Steps over UTF-8 continuation bytes, so a character counts once and the cut cannot fall
      // inside it.
      pos = start + 1;
      while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
      isText = true;
    }
    if (isText) {
      // Remembers the cut but reads on, as it is not yet known whether it will be needed. With a
      // character length of 1, cutAt is 0 and never matches, so endText stays 0 and a longer text
      // becomes just the ellipsis.
      if (++count == cutAt) endText = pos;
      continue;
    }
    // Tags after the cut are not in the output, so they must neither add to nor remove from the
    // elements to close.
    if (count >= cutAt) continue;
    auto t = readTag(text.substr(start, pos - start));
    // Declarations and comments ("<!") and processing instructions ("<?") have no end tag and
    // would otherwise get a bogus one at the cut.
    if (!t || t->selfClosing || isVoidTag(t->name) || t->name.starts_with('!') || t->name.starts_with('?')) continue;
    if (!t->closing) {
      // Kept innermost first, so the loop that writes the end tags can run from front to back. An
      // end tag removes only the front entry; one that does not match it is ignored.
      open.insert(open.begin(), std::move(t->name));
    } else if (!open.empty() && open.front() == t->name) {
      open.erase(open.begin());
    }
  }
  // Text that fits is returned as it came, with no end tags added even if it leaves elements open.
  if (count <= length) return std::string(text);
  std::string out(text.substr(0, endText));
  out += ending;
  for (const auto& t : open) out += "</" + t + ">";
  return out;
}

// Composes base letters with their combining marks, so that an accented letter counts as one
// character in the truncation. Text that utf8proc rejects, such as invalid UTF-8, is returned
// unchanged.
std::string nfc(std::string_view s) {
  utf8proc_uint8_t* p = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()),
                        &p, utf8proc_option_t(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return std::string(s);
  std::string out(reinterpret_cast<char*>(p), static_cast<size_t>(n));
  // utf8proc_map allocates the buffer with malloc, so the caller has to release it with free.
  std::free(p);
  return out;
}

R fTruncatecharsHTML(const FilterEnv&, const Value& in, const Value* a) {
  auto n = pyInt(*a);
  // An argument that does not read as a whole number leaves the value as it is and is not an
  // error. fUrlizetrunc differs here.
  if (!n) return in;
  return Value(truncateHTML(nfc(in.String()), *n, false));
}

R fTruncatewordsHTML(const FilterEnv&, const Value& in, const Value* a) {
  auto n = pyInt(*a);
  if (!n) return in;
  // Without this, a count of 0 would still produce an ellipsis for text that has words.
  if (*n <= 0) return Value("");
  return Value(truncateHTML(in.String(), *n, true));
}

// ---- urlize ----------------------------------------------------------------

// A numeric character reference as HTML decodes it: C1 controls read as
// Windows-1252, invalid code points as U+FFFD, forbidden ones as nothing.
void appendCharRef(std::string& out, int64_t cp) {
  static constexpr int32_t kC1[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                      0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
  // Runs first so that nothing out of range reaches the table or the encoder. This includes the
  // surrogates, which have no valid UTF-8 form.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    cp = 0xFFFD;
  } else if (cp == 0x0D) {
  } else if (cp >= 0x80 && cp <= 0x9F) {
    // The table is indexed from 0x80, so 0x80 itself reads entry 0 and becomes U+20AC.
    cp = kC1[cp - 0x80];
    if (cp <= 0x9F) return;  // the five undefined ones
  } else if ((cp >= 0x01 && cp <= 0x08) || cp == 0x0B || (cp >= 0x0E && cp <= 0x1F) || cp == 0x7F ||
             (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE) {
    return;
  }
  utf8proc_uint8_t buf[4];
  out.append(reinterpret_cast<const char*>(buf), utf8proc_encode_char(static_cast<int32_t>(cp), buf));
}

// Decodes the character references that can end a word of text; others stay.
std::string unescapeRefs(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  // Names match as prefixes and, except for "apos", without a semicolon, so "&amplitude" becomes
  // "&litude". No name here is a prefix of another, so their order does not matter.
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\u00a0"}};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    size_t j = i + 1;
    if (j < s.size() && s[j] == '#') {
      bool hex = j + 1 < s.size() && (s[j + 1] == 'x' || s[j + 1] == 'X');
      // b marks the first digit and k runs past the last. If they stay equal, as in "&#x;", there
      // is no number and the '&' is copied as plain text further down.
      size_t k = j + (hex ? 2 : 1), b = k;
      int64_t cp = 0;
      while (k < s.size() && (hex ? IsHexDigit(s[k]) : std::isdigit(static_cast<unsigned char>(s[k])))) {
        // Stops adding digits once the value is above the largest code point. A long run of digits
        // therefore cannot overflow, and the value stays large enough to become U+FFFD.
        if (cp <= 0x10FFFF) cp = cp * (hex ? 16 : 10) + HexValue(s[k]);
        ++k;
      }
      if (k > b) {
        if (k < s.size() && s[k] == ';') ++k;
        appendCharRef(out, cp);
        i = k;
        continue;
      }
    }
    bool done = false;
    for (auto [name, rep] : kNamed) {
      // j may equal s.size() when '&' is the last character. compare accepts that position and
      // simply finds no match.
      if (s.compare(j, name.size(), name) != 0) continue;
      size_t k = j + name.size();
      if (k < s.size() && s[k] == ';') {
        ++k;
      } else if (name == "apos") {
        continue;  // needs its semicolon
      }
      out += rep;
      i = k;
      done = true;
      break;
    }
    if (!done) out += s[i++];
  }
  return out;
}

// Moves wrapping brackets and trailing punctuation off the word's ends.
void trimPunctuation(std::string& lead, std::string& middle, std::string& trail) {
  static constexpr std::pair<char, char> kWrap[] = {{'(', ')'}, {'[', ']'}};
  // Bracket counts of `middle`, kept up to date as its ends move.
  int64_t count[256] = {};
  for (unsigned char ch : middle) ++count[ch];
  // Counting moved bytes avoids shifting the string for each opening bracket. Until they are
  // erased, the real start of the word is middle[front].
  size_t front = 0;  // bytes of `middle` already moved to `lead`
  bool hasRefs = middle.find('&') != std::string::npos;
  for (bool again = true; again;) {
    again = false;
    for (auto [o, c] : kWrap) {
      if (front < middle.size() && middle[front] == o) {
        ++front;
        --count[static_cast<unsigned char>(o)];
        lead += o;
        again = true;
      }
      // A closing bracket moves only when there is exactly one more of it than of its opener. In
      // "x.com/a_(b)" the counts are equal, so the bracket stays part of the address.
      if (front < middle.size() && middle.back() == c &&
          count[static_cast<unsigned char>(c)] == count[static_cast<unsigned char>(o)] + 1) {
        middle.pop_back();
        --count[static_cast<unsigned char>(c)];
        trail.insert(0, 1, c);
        again = true;
      }
    }
    if (front >= middle.size()) continue;
    if (!hasRefs) {
      if (std::string_view(".,:;!").find(middle.back()) == std::string_view::npos) continue;
      size_t keep = middle.find_last_not_of(".,:;!");
      // The search looks at the whole string, including the bytes before front, so its result is
      // clamped to front. Otherwise bytes already in lead would be moved to trail as well.
      keep = keep == std::string::npos || keep < front ? front : keep + 1;
      for (size_t k = keep; k < middle.size(); ++k) --count[static_cast<unsigned char>(middle[k])];
      trail.insert(0, middle.substr(keep));
      middle.resize(keep);
      again = true;
      continue;
    }
    middle.erase(0, front);
    front = 0;
    // The end is judged in decoded text, so the ';' that closes a reference such as "&amp;" is not
    // taken for trailing punctuation.
    std::string plain = unescapeRefs(middle);
    size_t keep = plain.find_last_not_of(".,:;!");
    keep = keep == std::string::npos ? 0 : keep + 1;
    if (keep == plain.size()) continue;
    // Positions are measured in the decoded text, as the reference does.
    size_t strip = plain.size() - keep;
    trail.insert(0, keep < middle.size() ? middle.substr(keep) : std::string());
    middle.resize(middle.size() > strip ? middle.size() - strip : 0);
    std::fill(std::begin(count), std::end(count), 0);
    for (unsigned char ch : middle) ++count[ch];
    again = true;
  }
  middle.erase(0, front);
}

// Only s is lowered, so the prefix p must be given in lower case.
bool startsWithNoCase(std::string_view s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (size_t i = 0; i < p.size(); ++i)
    if (LowerASCII(s[i]) != p[i]) return false;
  return true;
}

bool isWordChar(std::string_view s) {
  // Looks only at the first code point. An empty string or bytes that do not decode leave cp
  // negative, which is not a word character.
  int32_t cp = -1;
  eachCodePoint(s.substr(0, utf8Offset(s, 1)), [&](int32_t c, std::string_view) { cp = c; });
  if (cp == '_') return true;
  if (cp < 0) return false;
  auto cat = utf8proc_category(cp);
  // The range tests rely on utf8proc numbering the letter categories one after another, and the
  // number categories likewise.
  return (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) ||
         (cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO);
}

// http:// or https:// and a word character (or '[').
bool isHTTPURL(std::string_view m) {
  // n is the length of the matched prefix, and 0 means neither scheme was found.
  size_t n = startsWithNoCase(m, "https://") ? 8 : startsWithNoCase(m, "http://") ? 7 : 0;
  if (!n) return false;
  if (n < m.size() && m[n] == '[') ++n;
  return n < m.size() && isWordChar(m.substr(n));
}

// "www." or a name ending in one of the original top-level domains.
bool isBareURL(std::string_view m) {
  if (startsWithNoCase(m, "www.")) return true;
  // Anything starting with "http" is refused, even a name such as "httpbin.org"; full addresses
  // were tested by isHTTPURL before.
  if (m.empty() || startsWithNoCase(m, "http") || !isWordChar(m)) return false;
  size_t first = utf8Offset(m, 1);
  static constexpr std::string_view kTLD[] = {"com", "edu", "gov", "int", "mil", "net", "org"};
  // The search starts one byte past the first character, so at least two characters must come
  // before the dot: "ab.com" is accepted, "a.com" is not. Later dots are tried in turn, which
  // finds the ending in "docs.example.org/x".
  for (size_t dot = m.find('.', first + 1); dot != std::string_view::npos; dot = m.find('.', dot + 1)) {
    // An '@' before the dot means a mail address, which is left for isEmail.
    if (m.substr(first, dot - first).find('@') != std::string_view::npos) return false;
    for (auto t : kTLD) {
      if (!startsWithNoCase(m.substr(dot + 1), t)) continue;
      size_t end = dot + 1 + t.size();
      // The ending must be complete, so "example.community" does not pass on the strength of
      // "com".
      if (end == m.size() || m[end] == '/') return true;
    }
  }
  return false;
}

bool isEmail(std::string_view m) {
  // Requires exactly one '@' with text on both sides, then a domain of at most 63 characters that
  // contains a dot but does not start with one.
  size_t at = m.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == m.size() || m.find('@', at + 1) != std::string_view::npos)
    return false;
  std::string_view domain = m.substr(at + 1);
  if (utf8Len(domain) > 63) return false;
  return domain.find('.') != std::string_view::npos && domain[0] != '.';
}

// RFC 3492 Punycode of one label's code points.
std::string punycode(const std::vector<int32_t>& cps) {
  constexpr int64_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  // Values 0 to 25 become 'a' to 'z', and 26 to 35 become '0' to '9'.
  auto digit = [](int64_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); };
  auto adapt = [&](int64_t delta, int64_t points, bool first) {
    delta = first ? delta / damp : delta / 2;
    delta += delta / points;
    int64_t k = 0;
    for (; delta > ((base - tmin) * tmax) / 2; k += base) delta /= base - tmin;
    return k + (base - tmin + 1) * delta / (delta + skew);
  };
  std::string out;
  for (int32_t c : cps)
    if (c < 0x80) out += static_cast<char>(c);
  size_t basic = out.size(), h = basic;
  if (basic) out += '-';
  int64_t n = 128, delta = 0, bias = 72;
  while (h < cps.size()) {
    // Finds the smallest code point not yet written. One exists while h is below the size, because
    // h counts the characters already written.
    int64_t m = INT64_MAX;
    for (int32_t c : cps)
      if (c >= n && c < m) m = c;
    // Skips all positions for the code points between n and m. In "bücher" m is 252 and h is 5, so
    // delta becomes (252 - 128) * 6 = 744; the "b" before the "ü" makes it 745.
    delta += (m - n) * static_cast<int64_t>(h + 1);
    n = m;
    for (int32_t c : cps) {
      if (c < n) ++delta;
      if (c != n) continue;
      // Writes delta as a number of variable length, lowest digit first. For 745 and bias 72 the
      // first threshold is 1, giving 1 + 744 % 35 = 10, "k", with 21 left; then come "v" and "a".
      // A digit below its threshold ends the number.
      int64_t q = delta;
      for (int64_t k = base;; k += base) {
        int64_t t = k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
        if (q < t) break;
        out += digit(t + (q - t) % (base - t));
        q = (q - t) / (base - t);
      }
      out += digit(q);
      // The first distance in a label is damped much more strongly than later ones, which is why h
      // is compared with the count of ASCII characters.
      bias = adapt(delta, static_cast<int64_t>(h + 1), h == basic);
      delta = 0;
      ++h;
    }
    ++delta;
    ++n;
  }
  return out;
}

// A domain in its ASCII form: labels of other scripts folded and written in
// Punycode. Nothing when a label is empty or longer than 63 characters.
std::optional<std::string> asciiDomain(std::string_view d) {
  std::string out;
  size_t i = 0;
  while (true) {
    size_t dot = d.find('.', i);
    std::string_view label = d.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
    bool last = dot == std::string_view::npos;
    if (label.empty()) {
      if (!last || i == 0) return std::nullopt;  // only a final dot may end an empty label
      break;
    }
    std::string a;
    // Labels that are ASCII already are copied without folding, so their upper case letters
    // remain.
    if (std::all_of(label.begin(), label.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      a = std::string(label);
    } else {
      utf8proc_uint8_t* p = nullptr;
      auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(label.data()),
                            static_cast<utf8proc_ssize_t>(label.size()), &p,
                            utf8proc_option_t(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT | UTF8PROC_CASEFOLD));
      if (n < 0) return std::nullopt;
      std::string folded(reinterpret_cast<char*>(p), static_cast<size_t>(n));
      std::free(p);
      std::vector<int32_t> cps;
      eachCodePoint(folded, [&](int32_t c, std::string_view) { cps.push_back(c); });
      bool ascii = std::all_of(cps.begin(), cps.end(), [](int32_t c) { return c >= 0 && c < 0x80; });
      if (std::any_of(cps.begin(), cps.end(), [](int32_t c) { return c < 0; })) return std::nullopt;
      a = ascii ? folded : "xn--" + punycode(cps);
    }
    // The limit applies to the finished ASCII form, including "xn--", not to the label as typed.
    if (a.size() > 63) return std::nullopt;
    if (!out.empty() || i > 0) out += '.';
    out += a;
    if (last) break;
    i = dot + 1;
    // Keeps the final dot of a name such as "example.com.", which is valid and would otherwise be
    // read as an empty label.
    if (i == d.size()) {
      out += '.';
      break;
    }
  }
  return out;
}

// Percent-decoding; invalid UTF-8 that results becomes U+FFFD.
std::string unquote(std::string_view s) {
  std::string raw;
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits after it is copied as it stands, so "100%" survives.
    if (s[i] == '%' && i + 2 < s.size() && IsHexDigit(s[i + 1]) && IsHexDigit(s[i + 2])) {
      raw += static_cast<char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2]));
      i += 2;
    } else {
      raw += s[i];
    }
  }
  // The decoded bytes are checked as a whole, since one character can be spread over several
  // escapes.
  std::string out;
  eachCodePoint(raw, [&](int32_t cp, std::string_view b) { out += cp < 0 ? std::string_view("\uFFFD") : b; });
  return out;
}

// Decoding first means that "%20" and a plain space come out the same, and an address that is
// already quoted is not quoted twice.
std::string requote(std::string_view s) { return percentEncode(unquote(s), "!$&'()*+,;=:/?#[]@~"); }

std::string quotePlus(std::string_view s) {
  std::string out = percentEncode(s, " ");
  for (auto& c : out)
    if (c == ' ') c = '+';
  return out;
}

// The address a link points to, quoted where it is not quoted yet.
std::string smartQuote(std::string_view url) {
  std::string_view rest = url, scheme, netloc, path, query, fragment;
  size_t colon = rest.find(':');
  // Only text that has the form of a scheme, a letter followed by letters, digits, '+', '-' or
  // '.', is split off at the first colon.
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(rest[0])) &&
      std::all_of(rest.begin(), rest.begin() + colon,
                  [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; })) {
    scheme = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
  }
  if (rest.starts_with("//")) {
    size_t end = rest.find_first_of("/?#", 2);
    netloc = rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
    // end is npos when nothing follows the host. The min then removes all that is left.
    rest.remove_prefix(std::min(rest.size(), end));
    if ((netloc.find('[') == std::string_view::npos) != (netloc.find(']') == std::string_view::npos))
      return requote(url);
  }
  // The fragment has to be cut off before the query is searched for, because a '?' after the '#'
  // belongs to the fragment.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  path = rest;
  std::string host;
  if (!netloc.empty()) {
    auto a = asciiDomain(netloc);
    // When the host has no ASCII form, the address is quoted as one string and not taken apart.
    if (!a) return requote(url);
    host = std::move(*a);
  }
  std::string qs;
  // Rebuilds the query pair by pair. Empty parts are dropped, so "a=1&&b=2" becomes "a=1&b=2", and
  // a name without '=' gains one, so "a" becomes "a=".
  for (size_t i = 0; i <= query.size() && !query.empty();) {
    size_t amp = query.find('&', i);
    std::string_view part = query.substr(i, amp == std::string_view::npos ? std::string_view::npos : amp - i);
    if (!part.empty()) {
      size_t eq = part.find('=');
      auto plus = [](std::string_view v) {
        std::string s(v);
        for (auto& c : s)
          if (c == '+') c = ' ';
        return s;
      };
      // '+' becomes a space before decoding, so a plus sign written as "%2B" is not mistaken for
      // one. Decoding twice also undoes double quoting: "%2520" becomes "%20", then a space, and
      // is written as '+'.
      std::string k = unquote(unquote(plus(part.substr(0, eq))));
      std::string v = eq == std::string_view::npos ? "" : unquote(unquote(plus(part.substr(eq + 1))));
      if (!qs.empty()) qs += '&';
      qs += quotePlus(k) + "=" + quotePlus(v);
    }
    if (amp == std::string_view::npos) break;
    i = amp + 1;
  }
  std::string p = requote(path), out;
  if (!scheme.empty()) out = std::string(scheme) + ":";
  if (!host.empty() || (!scheme.empty() && !p.starts_with("//"))) {
    if (!p.empty() && p[0] != '/') p.insert(0, 1, '/');
    out += "//" + host;
  }
  out += p;
  if (!qs.empty()) out += "?" + qs;
  std::string f = requote(fragment);
  if (!f.empty()) out += "#" + f;
  return out;
}

bool isSplitChar(char c) { return isPySpace(static_cast<unsigned char>(c)) || c == '<' || c == '>' || c == '"' || c == '\''; }

// Words longer than this are never links (addresses are at most 2048
// characters); it keeps the trimming of one word cheap.
constexpr size_t kMaxLinkWord = 2048 + 64;

// Cuts the text into alternating runs of separators and words and copies every run that is no
// link. The tests go from full address to bare name to mail address, and the first match decides.
R urlize(const FilterEnv& env, const Value& in, std::optional<int64_t> limit) {
  std::string text = in.String();
  bool safeIn = in.IsSafe();
  // Input marked as safe already holds markup, so its text is copied without escaping. The href is
  // escaped in either case.
  bool escapeText = env.autoescape && !safeIn;
  auto esc = [&](std::string_view s) { return escapeText ? Escape(s) : std::string(s); };
  // Shortens only the visible text and never the href. A limit of 10 keeps 9 characters and the
  // ellipsis; limits of 1 or less leave the ellipsis alone. It runs before escaping, so it cannot
  // split a reference that escaping adds.
  auto trimURL = [&](const std::string& x) {
    if (!limit || static_cast<int64_t>(utf8Len(x)) <= *limit) return x;
    return x.substr(0, utf8Offset(x, static_cast<size_t>(std::max<int64_t>(0, *limit - 1)))) + "\u2026";
  };
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t j = i;
    bool sep = isSplitChar(text[i]);
    while (j < text.size() && isSplitChar(text[j]) == sep) ++j;
    std::string_view word(text.data() + i, j - i);
    i = j;
    // Each kind of link needs one of these three characters, so other words skip the costlier
    // tests.
    if (sep || word.find_first_of(".@:") == std::string_view::npos || word.size() > kMaxLinkWord) {
      out += esc(word);
    } else {
      std::string lead, middle(word), trail;
      trimPunctuation(lead, middle, trail);
      std::string url;
      bool nofollow = true;
      if (utf8Len(middle) <= 2048 && isHTTPURL(middle)) {
        // References are decoded here because Escape encodes the address again for the attribute.
        // Otherwise "&amp;" would be encoded twice.
        url = smartQuote(unescapeRefs(middle));
      } else if (utf8Len(middle) <= 2048 && isBareURL(middle)) {
        // A word with a colon is not tried as a mail address, so "mailto:" typed in the text is
        // left alone.
        url = smartQuote("http://" + unescapeRefs(middle));
      } else if (middle.find(':') == std::string::npos && isEmail(middle)) {
        size_t at = middle.rfind('@');
        if (auto d = asciiDomain(std::string_view(middle).substr(at + 1))) {
          // Only the domain is converted; the part before '@' is copied as typed. Without a valid
          // domain url stays empty and the word remains text.
          url = "mailto:" + middle.substr(0, at + 1) + *d;
          nofollow = false;
        }
      }
      if (url.empty()) {
        // Writes the original word and not its three trimmed parts, so text that is no link keeps
        // its form.
        out += esc(word);
      } else {
        out += esc(lead);
        out += "<a href=\"" + Escape(url) + "\"" + (nofollow ? " rel=\"nofollow\"" : "") + ">" + esc(trimURL(middle)) +
               "</a>";
        out += esc(trail);
      }
    }
    if (out.size() > env.limits.MaxValue) return fail("the text with links is too large");
  }
  // Marked as safe so that the link tags are not escaped when the value is output.
  return Value::Safe(std::move(out));
}

R fUrlize(const FilterEnv& env, const Value& in, const Value*) { return urlize(env, in, std::nullopt); }

R fUrlizetrunc(const FilterEnv& env, const Value& in, const Value* a) {
  auto n = pyInt(*a);
  if (!n) return fail("the length must be a whole number");
  return urlize(env, in, n);
}

// ---- lists and lines -------------------------------------------------------

// Items of a list as <li> elements; a list right after an item is that
// item's sublist.
kr::Result<void> listItems(const FilterEnv& env, const List& items, int tabs, std::string& out) {
  if (tabs > env.limits.MaxWidth) return fail("the list is nested too deeply");
  std::string indent(static_cast<size_t>(tabs), '\t');
  bool first = true;
  for (size_t i = 0; i < items.size(); ++i) {
    // A list with no item before it, such as the second of two lists in a row, is not a sublist
    // and is shown as an item itself.
    auto sub = i + 1 < items.size() ? items[i + 1].AsList() : nullptr;
    if (!first) out += '\n';
    first = false;
    out += indent + "<li>" + htmlOf(env, items[i]);
    // An empty sublist writes no <ul>, but it is still skipped below so that it does not appear as
    // an item.
    if (sub && !sub->empty()) {
      out += "\n" + indent + "<ul>\n";
      KR_TRY(listItems(env, *sub, tabs + 1, out));
      out += "\n" + indent + "</ul>\n" + indent;
    }
    out += "</li>";
    // Nested calls append to the same string, so this limits the size of the whole result and not
    // of one level.
    if (out.size() > env.limits.MaxValue) return fail("the list is too large");
    if (sub) ++i;
  }
  return {};
}

R fUnorderedList(const FilterEnv& env, const Value& in, const Value*) {
  std::string out;
  if (auto l = in.AsList()) {
    KR_TRY(listItems(env, *l, 1, out));
  } else if (auto* s = in.AsString()) {
    List chars;
    eachCodePoint(*s, [&](int32_t, std::string_view b) { chars.push_back(in.IsSafe() ? Value::Safe(std::string(b)) : Value(b)); });
    KR_TRY(listItems(env, chars, 1, out));
  }
  return Value::Safe(std::move(out));
}

R fLinenumbers(const FilterEnv& env, const Value& in, const Value*) {
  std::string s = in.String();
  size_t lines = static_cast<size_t>(std::count(s.begin(), s.end(), '\n')) + 1;
  // Numbers are padded to the width of the last one, so a text of 12 lines starts with "01. ".
  int width = static_cast<int>(std::to_string(lines).size());
  std::string out;
  size_t n = 1;
  // i may equal the size, which gives a numbered empty line after a final newline and "1. " for
  // empty text. The loop ends at the break.
  for (size_t i = 0; i <= s.size(); ++n) {
    size_t nl = s.find('\n', i);
    std::string_view line = std::string_view(s).substr(i, nl == std::string::npos ? std::string::npos : nl - i);
    std::string num = std::to_string(n);
    // n never exceeds lines, so num is at most width digits long and the subtraction cannot wrap.
    out.append(static_cast<size_t>(width) - num.size(), '0');
    out += num + ". ";
    if (env.autoescape && !in.IsSafe()) {
      AppendEscaped(out, line);
    } else {
      out += line;
    }
    if (out.size() > env.limits.MaxValue) return fail("the numbered text is too large");
    if (nl == std::string::npos) break;
    out += '\n';
    i = nl + 1;
  }
  return Value::Safe(std::move(out));
}

// ---- json_script, escapeseq ------------------------------------------------

kr::Result<void> writeJSON(kr::JSONWriter& w, const Value& v, int depth, const Limits& lim) {
  if (depth > lim.MaxDepth) return fail("the value is nested too deeply");
  switch (v.kind()) {
    case Value::Kind::Nil:
    case Value::Kind::Func: w.Null(); break;
    case Value::Kind::Bool: w.Bool(*v.AsBool()); break;
    case Value::Kind::Int: w.Int(*v.AsInt()); break;
    case Value::Kind::Float:
      // JSON has no form for infinity or NaN, so they are written as null.
      if (std::isfinite(*v.AsFloat())) {
        w.Double(*v.AsFloat());
      } else {
        w.Null();
      }
      break;
    // Written as an unquoted number from its own text, which avoids the rounding of a conversion
    // to double.
    case Value::Kind::Decimal: w.Raw(v.AsDecimal()->String()); break;
    case Value::Kind::List:
      w.BeginArray();
      for (const auto& e : *v.AsList()) KR_TRY(writeJSON(w, e, depth + 1, lim));
      w.EndArray();
      break;
    case Value::Kind::Map:
      w.BeginObject();
      for (const auto& [k, e] : *v.AsMap()) {
        w.Key(k);
        KR_TRY(writeJSON(w, e, depth + 1, lim));
      }
      w.EndObject();
      break;
    case Value::Kind::Time: w.String(formatTime(*v.AsTime(), "2006-01-02T15:04:05.999999999Z07:00")); break;
    default: w.String(v.String()); break;
  }
  // Tested after each value, nested ones included, so a large list or map stops soon after passing
  // the limit.
  if (w.str().size() > lim.MaxValue) return fail("the JSON text is too large");
  return {};
}

R fJSONScript(const FilterEnv& env, const Value& in, const Value* a) {
  kr::JSONWriter w;
  KR_TRY(writeJSON(w, in, 0, env.limits));
  // The id goes into a quoted attribute, so it is escaped unless it is already marked as safe.
  std::string id = a->IsSafe() ? a->String() : Escape(a->String());
  return Value::Safe("<script id=\"" + id + "\" type=\"application/json\">" + w.Take() + "</script>");
}

// Marks the elements as safe, not the list, so a later filter can join them without escaping them
// again. A string becomes a list of its characters; other kinds of value are returned unchanged.
R fEscapeseq(const FilterEnv&, const Value& in, const Value*) {
  List out;
  auto add = [&](const Value& e) { out.push_back(e.IsSafe() ? e : Value::Safe(Escape(e.String()))); };
  if (auto l = in.AsList()) {
    out.reserve(l->size());
    for (const auto& e : *l) add(e);
  } else if (auto* s = in.AsString()) {
    eachCodePoint(*s, [&](int32_t, std::string_view b) { add(Value(b)); });
  } else {
    return in;
  }
  return Value(std::move(out));
}

}  // namespace

// Filters registered with FilterArg::Required read their argument without a null test, so that
// setting must stay in step with the functions. Those with FilterArg::None ignore the argument.
void registerHTMLFilters() {
  registerBuiltinFilter("truncatechars_html", fTruncatecharsHTML, true, FilterArg::Required);
  registerBuiltinFilter("truncatewords_html", fTruncatewordsHTML, true, FilterArg::Required);
  registerBuiltinFilter("urlize", fUrlize, false, FilterArg::None);
  registerBuiltinFilter("urlizetrunc", fUrlizetrunc, false, FilterArg::Required);
  registerBuiltinFilter("unordered_list", fUnorderedList, false, FilterArg::None);
  registerBuiltinFilter("linenumbers", fLinenumbers, false, FilterArg::None);
  registerBuiltinFilter("json_script", fJSONScript, false, FilterArg::Required);
  registerBuiltinFilter("escapeseq", fEscapeseq, false, FilterArg::None);
}

}  // namespace kr::tmpl
