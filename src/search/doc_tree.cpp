// The extraction tree's two builders. The simple one follows the parser's
// tree-building rules only where they are plain, and answers "not sure" at
// everything else, so that a page it accepts gets the parser's tree.
#include "search/internal/doc_tree.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "htmltok/htmltok.h"
#include "util/hex.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace kr::search {

namespace {

bool oneOf(std::string_view n, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), n) != set.end();
}

bool isHeading(std::string_view n) { return n.size() == 2 && n[0] == 'h' && n[1] >= '1' && n[1] <= '6'; }

// A fixed map from tag names, looked up several times per tag: open
// addressing, at most a quarter full. Through
// std::unordered_map its hashing and compares were a third of the builder's
// time.
template <class V>
class NameTable {
 public:
  explicit NameTable(const std::unordered_map<std::string_view, V>& m) {
    size_t n = 64;
    while (n < m.size() * 4) n *= 2;
    slots_.resize(n);
    mask_ = n - 1;
    for (const auto& [k, v] : m) {
      size_t i = hash(k) & mask_;
      while (!slots_[i].name.empty()) i = (i + 1) & mask_;
      slots_[i] = Slot{k, v};
    }
  }
  const V* find(std::string_view n) const {
    for (size_t i = hash(n) & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.name.empty()) return nullptr;
      if (s.name == n) return &s.value;
    }
  }

 private:
  static size_t hash(std::string_view n) {
    const uint32_t h = Fnv1a(n);
    return h ^ (h >> 15);
  }
  struct Slot {
    std::string_view name;  // empty: a free slot (no tag name is empty)
    V value{};
  };
  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

}  // namespace

DocNode ElementNode(std::string_view n) {
  // One look-up per element: building the tree makes one for every tag.
  static const auto table = [] {
    std::unordered_map<std::string_view, DocNode> m;
    auto flag = [&](uint16_t f, std::initializer_list<std::string_view> names) {
      for (std::string_view x : names) m[x].Flags |= f;
    };
    flag(kNodeBlock, {"h1", "h2", "h3", "h4", "h5", "h6", "p", "div", "br", "li", "td", "th", "tr", "section",
                      "article", "blockquote", "pre", "dt", "dd", "figcaption", "option", "label", "button", "hr"});
    flag(kNodeSkipped, {"head", "script", "style", "noscript", "template", "iframe", "object", "svg"});
    flag(kNodeChrome, {"nav", "header", "footer", "aside"});
    for (auto [name, tag] : {std::pair{"html", DocTag::Html}, {"head", DocTag::Head}, {"body", DocTag::Body},
                             {"title", DocTag::Title}, {"main", DocTag::Main}, {"meta", DocTag::Meta},
                             {"h1", DocTag::H1}}) {
      m[name].Tag = tag;
    }
    return NameTable<DocNode>(m);
  }();
  const DocNode* d = table.find(n);
  return d != nullptr ? *d : DocNode{};
}

namespace {

// Adds n as the last child of parent; its id.
uint32_t appendNode(DocTree& t, uint32_t parent, DocNode n) {
  const auto id = static_cast<uint32_t>(t.Nodes.size());
  n.Parent = parent;
  t.Nodes.push_back(n);
  DocNode& p = t.Nodes[parent];
  if (p.Last != 0) {
    t.Nodes[p.Last].Next = id;
  } else {
    p.First = id;
  }
  p.Last = id;
  return id;
}

// ---- Character references ----

// Every reference that may stand without its semicolon (the standard's
// legacy ones), then the common ones that need it; one code point each.
struct Ref {
  std::string_view name;
  char32_t cp;
  bool legacy;
};
constexpr Ref kRefs[] = {
    {"AElig", 0xC6, true}, {"AMP", 0x26, true}, {"Aacute", 0xC1, true}, {"Acirc", 0xC2, true}, {"Agrave", 0xC0,
    true}, {"Aring", 0xC5, true}, {"Atilde", 0xC3, true}, {"Auml", 0xC4, true}, {"COPY", 0xA9, true}, {"Ccedil",
    0xC7, true}, {"ETH", 0xD0, true}, {"Eacute", 0xC9, true}, {"Ecirc", 0xCA, true}, {"Egrave", 0xC8, true},
    {"Euml", 0xCB, true}, {"GT", 0x3E, true}, {"Iacute", 0xCD, true}, {"Icirc", 0xCE, true}, {"Igrave", 0xCC, true},
    {"Iuml", 0xCF, true}, {"LT", 0x3C, true}, {"Ntilde", 0xD1, true}, {"Oacute", 0xD3, true}, {"Ocirc", 0xD4, true},
    {"Ograve", 0xD2, true}, {"Oslash", 0xD8, true}, {"Otilde", 0xD5, true}, {"Ouml", 0xD6, true}, {"QUOT", 0x22,
    true}, {"REG", 0xAE, true}, {"THORN", 0xDE, true}, {"Uacute", 0xDA, true}, {"Ucirc", 0xDB, true}, {"Ugrave",
    0xD9, true}, {"Uuml", 0xDC, true}, {"Yacute", 0xDD, true}, {"aacute", 0xE1, true}, {"acirc", 0xE2, true},
    {"acute", 0xB4, true}, {"aelig", 0xE6, true}, {"agrave", 0xE0, true}, {"amp", 0x26, true}, {"aring", 0xE5,
    true}, {"atilde", 0xE3, true}, {"auml", 0xE4, true}, {"brvbar", 0xA6, true}, {"ccedil", 0xE7, true}, {"cedil",
    0xB8, true}, {"cent", 0xA2, true}, {"copy", 0xA9, true}, {"curren", 0xA4, true}, {"deg", 0xB0, true}, {"divide",
    0xF7, true}, {"eacute", 0xE9, true}, {"ecirc", 0xEA, true}, {"egrave", 0xE8, true}, {"eth", 0xF0, true},
    {"euml", 0xEB, true}, {"frac12", 0xBD, true}, {"frac14", 0xBC, true}, {"frac34", 0xBE, true}, {"gt", 0x3E,
    true}, {"iacute", 0xED, true}, {"icirc", 0xEE, true}, {"iexcl", 0xA1, true}, {"igrave", 0xEC, true}, {"iquest",
    0xBF, true}, {"iuml", 0xEF, true}, {"laquo", 0xAB, true}, {"lt", 0x3C, true}, {"macr", 0xAF, true}, {"micro",
    0xB5, true}, {"middot", 0xB7, true}, {"nbsp", 0xA0, true}, {"not", 0xAC, true}, {"ntilde", 0xF1, true},
    {"oacute", 0xF3, true}, {"ocirc", 0xF4, true}, {"ograve", 0xF2, true}, {"ordf", 0xAA, true}, {"ordm", 0xBA,
    true}, {"oslash", 0xF8, true}, {"otilde", 0xF5, true}, {"ouml", 0xF6, true}, {"para", 0xB6, true}, {"plusmn",
    0xB1, true}, {"pound", 0xA3, true}, {"quot", 0x22, true}, {"raquo", 0xBB, true}, {"reg", 0xAE, true}, {"sect",
    0xA7, true}, {"shy", 0xAD, true}, {"sup1", 0xB9, true}, {"sup2", 0xB2, true}, {"sup3", 0xB3, true}, {"szlig",
    0xDF, true}, {"thorn", 0xFE, true}, {"times", 0xD7, true}, {"uacute", 0xFA, true}, {"ucirc", 0xFB, true},
    {"ugrave", 0xF9, true}, {"uml", 0xA8, true}, {"uuml", 0xFC, true}, {"yacute", 0xFD, true}, {"yen", 0xA5, true},
    {"yuml", 0xFF, true}, {"Alpha", 0x391, false}, {"Beta", 0x392, false}, {"Chi", 0x3A7, false}, {"Dagger", 0x2021,
    false}, {"Delta", 0x394, false}, {"Epsilon", 0x395, false}, {"Eta", 0x397, false}, {"Gamma", 0x393, false},
    {"Iota", 0x399, false}, {"Kappa", 0x39A, false}, {"Lambda", 0x39B, false}, {"Mu", 0x39C, false}, {"Nu", 0x39D,
    false}, {"OElig", 0x152, false}, {"Omega", 0x3A9, false}, {"Omicron", 0x39F, false}, {"Phi", 0x3A6, false},
    {"Pi", 0x3A0, false}, {"Prime", 0x2033, false}, {"Psi", 0x3A8, false}, {"Rho", 0x3A1, false}, {"Scaron", 0x160,
    false}, {"Sigma", 0x3A3, false}, {"Tau", 0x3A4, false}, {"Theta", 0x398, false}, {"Upsilon", 0x3A5, false},
    {"Xi", 0x39E, false}, {"Yuml", 0x178, false}, {"Zeta", 0x396, false}, {"alefsym", 0x2135, false}, {"alpha",
    0x3B1, false}, {"and", 0x2227, false}, {"ang", 0x2220, false}, {"apos", 0x27, false}, {"ast", 0x2A, false},
    {"asymp", 0x2248, false}, {"bdquo", 0x201E, false}, {"beta", 0x3B2, false}, {"bsol", 0x5C, false}, {"bull",
    0x2022, false}, {"cap", 0x2229, false}, {"check", 0x2713, false}, {"chi", 0x3C7, false}, {"circ", 0x2C6, false},
    {"clubs", 0x2663, false}, {"colon", 0x3A, false}, {"comma", 0x2C, false}, {"cong", 0x2245, false}, {"crarr",
    0x21B5, false}, {"cross", 0x2717, false}, {"cup", 0x222A, false}, {"dagger", 0x2020, false}, {"darr", 0x2193,
    false}, {"delta", 0x3B4, false}, {"diams", 0x2666, false}, {"dollar", 0x24, false}, {"empty", 0x2205, false},
    {"emsp", 0x2003, false}, {"ensp", 0x2002, false}, {"epsilon", 0x3B5, false}, {"equals", 0x3D, false}, {"equiv",
    0x2261, false}, {"eta", 0x3B7, false}, {"euro", 0x20AC, false}, {"excl", 0x21, false}, {"exist", 0x2203, false},
    {"fnof", 0x192, false}, {"forall", 0x2200, false}, {"frasl", 0x2044, false}, {"gamma", 0x3B3, false}, {"ge",
    0x2265, false}, {"grave", 0x60, false}, {"hArr", 0x21D4, false}, {"harr", 0x2194, false}, {"hearts", 0x2665,
    false}, {"hellip", 0x2026, false}, {"image", 0x2111, false}, {"infin", 0x221E, false}, {"iota", 0x3B9, false},
    {"isin", 0x2208, false}, {"kappa", 0x3BA, false}, {"lArr", 0x21D0, false}, {"lambda", 0x3BB, false}, {"lang",
    0x27E8, false}, {"larr", 0x2190, false}, {"lceil", 0x2308, false}, {"lcub", 0x7B, false}, {"ldquo", 0x201C,
    false}, {"le", 0x2264, false}, {"lfloor", 0x230A, false}, {"lowbar", 0x5F, false}, {"loz", 0x25CA, false},
    {"lpar", 0x28, false}, {"lrm", 0x200E, false}, {"lsaquo", 0x2039, false}, {"lsqb", 0x5B, false}, {"lsquo",
    0x2018, false}, {"mdash", 0x2014, false}, {"minus", 0x2212, false}, {"mu", 0x3BC, false}, {"nabla", 0x2207,
    false}, {"ndash", 0x2013, false}, {"ne", 0x2260, false}, {"ni", 0x220B, false}, {"notin", 0x2209, false},
    {"nsub", 0x2284, false}, {"nu", 0x3BD, false}, {"num", 0x23, false}, {"oelig", 0x153, false}, {"oline", 0x203E,
    false}, {"omega", 0x3C9, false}, {"omicron", 0x3BF, false}, {"oplus", 0x2295, false}, {"or", 0x2228, false},
    {"otimes", 0x2297, false}, {"part", 0x2202, false}, {"percnt", 0x25, false}, {"period", 0x2E, false}, {"permil",
    0x2030, false}, {"perp", 0x22A5, false}, {"phi", 0x3C6, false}, {"pi", 0x3C0, false}, {"piv", 0x3D6, false},
    {"plus", 0x2B, false}, {"prime", 0x2032, false}, {"prod", 0x220F, false}, {"prop", 0x221D, false}, {"psi",
    0x3C8, false}, {"quest", 0x3F, false}, {"rArr", 0x21D2, false}, {"radic", 0x221A, false}, {"rang", 0x27E9,
    false}, {"rarr", 0x2192, false}, {"rceil", 0x2309, false}, {"rcub", 0x7D, false}, {"rdquo", 0x201D, false},
    {"real", 0x211C, false}, {"rfloor", 0x230B, false}, {"rho", 0x3C1, false}, {"rlm", 0x200F, false}, {"rpar",
    0x29, false}, {"rsaquo", 0x203A, false}, {"rsqb", 0x5D, false}, {"rsquo", 0x2019, false}, {"sbquo", 0x201A,
    false}, {"scaron", 0x161, false}, {"sdot", 0x22C5, false}, {"semi", 0x3B, false}, {"sigma", 0x3C3, false},
    {"sigmaf", 0x3C2, false}, {"sim", 0x223C, false}, {"sol", 0x2F, false}, {"spades", 0x2660, false}, {"star",
    0x2606, false}, {"starf", 0x2605, false}, {"sub", 0x2282, false}, {"sube", 0x2286, false}, {"sum", 0x2211,
    false}, {"sup", 0x2283, false}, {"supe", 0x2287, false}, {"tau", 0x3C4, false}, {"there4", 0x2234, false},
    {"theta", 0x3B8, false}, {"thetasym", 0x3D1, false}, {"thinsp", 0x2009, false}, {"tilde", 0x2DC, false},
    {"trade", 0x2122, false}, {"uarr", 0x2191, false}, {"upsih", 0x3D2, false}, {"upsilon", 0x3C5, false},
    {"verbar", 0x7C, false}, {"weierp", 0x2118, false}, {"xi", 0x3BE, false}, {"zeta", 0x3B6, false}, {"zwj",
    0x200D, false}, {"zwnj", 0x200C, false}
};

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Whether the parser keeps this code point as it is: NUL, surrogates,
// controls and noncharacters it replaces, drops or flags.
bool plainCodePoint(uint32_t cp) {
  if (cp == '\t' || cp == '\n' || cp == '\f') return true;
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp > 0x10FFFF) return false;
  if ((cp >= 0xD800 && cp <= 0xDFFF) || (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE) return false;
  return true;
}

// Decodes the references of a text (or attribute value) into out; false
// where the reading is not certain without the standard's whole table.
bool decodeRefs(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, amp - i));
    size_t j = amp + 1;
    if (j < s.size() && s[j] == '#') {
      const bool hex = j + 1 < s.size() && (s[j + 1] == 'x' || s[j + 1] == 'X');
      size_t k = j + (hex ? 2 : 1);
      const size_t digits = k;
      uint32_t cp = 0;
      while (k < s.size() && (hex ? IsHexDigit(s[k]) : (s[k] >= '0' && s[k] <= '9'))) {
        if (cp > 0x10FFFF) return false;
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(HexValue(s[k]));
        ++k;
      }
      if (k == digits) {  // "&#" or "&#x" with no digit: not a reference
        out.append(s.substr(amp, k - amp));
        i = k;
        continue;
      }
      // The C1 range reads as Windows-1252, as the standard's table has it.
      static constexpr uint16_t kC1[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                           0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                           0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                           0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
      if (cp >= 0x80 && cp <= 0x9F) cp = kC1[cp - 0x80];
      if (k >= s.size() || s[k] != ';' || !plainCodePoint(cp)) return false;
      AppendUTF8(out, cp);
      i = k + 1;
      continue;
    }
    size_t k = j;
    while (k < s.size() && isAlnum(s[k])) ++k;
    if (k == j) {  // a lone ampersand
      out += '&';
      i = j;
      continue;
    }
    const std::string_view run = s.substr(j, k - j);
    if (k < s.size() && s[k] == ';') {
      const Ref* r = std::find_if(std::begin(kRefs), std::end(kRefs), [&](const Ref& x) { return x.name == run; });
      if (r == std::end(kRefs)) return false;
      AppendUTF8(out, r->cp);
      i = k + 1;
      continue;
    }
    // Without a semicolon only a legacy name can match, as a prefix of the run.
    for (const Ref& r : kRefs)
      if (r.legacy && run.starts_with(r.name)) return false;
    out.append(s.substr(amp, k - amp));
    i = k;
  }
  return true;
}

// Whether the parser reads these bytes as they are: valid UTF-8, no NUL, no
// control character, no noncharacter (all of which it replaces or drops).
bool plainBytes(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Eight printable ASCII bytes at a time: no high bit, none below 0x20,
    // none 0x7F (the rest go byte by byte).
    if (i + 8 <= s.size()) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      constexpr uint64_t kOnes = 0x0101010101010101u, kHigh = 0x8080808080808080u;
      const uint64_t low = (w - kOnes * 0x20) & ~w;               // a byte below 0x20
      const uint64_t del = ((w ^ (kOnes * 0x7F)) - kOnes) & ~(w ^ (kOnes * 0x7F));  // a byte 0x7F
      if (((w | low | del) & kHigh) == 0) {
        i += 8;
        continue;
      }
    }
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if ((b < 0x20 && b != '\t' && b != '\n' && b != '\f' && b != '\r') || b == 0x7F) return false;
      ++i;
      continue;
    }
    const size_t at = i;
    const char32_t cp = NextCodePoint(s, i);
    if (cp == 0xFFFD && !(i - at == 3 && s.compare(at, 3, "\xEF\xBF\xBD") == 0)) return false;  // invalid bytes
    if (!plainCodePoint(cp)) return false;
  }
  return true;
}

// ---- The simple tree builder ----

enum class Mode { Initial, BeforeHead, InHead, AfterHead, InBody };

struct Open {
  uint32_t node;
  std::string name;
  bool foreign;
  uint64_t active = 0;  // its entry in the list of active formatting elements
  uint32_t bits = 0;    // bitsOf(name), looked up once
};

// An entry of the parser's list of active formatting elements: the ones it
// reopens around what follows when they were closed by others.
struct Reopenable {
  std::string name;
  uint64_t id = 0;  // 0: a marker (a cell, caption, applet, marquee or object began)
  bool open = true;  // on the stack; else it waits to be reopened
};

// The tree builder's sets of tag names, as bits looked up once per name (a
// chain of comparisons per set was a fifth of the builder's time). They are
// the sets of the parser we follow, which predates the standard's latest
// (main is not special to it, search and dialog are names it does not know).
enum : uint32_t {
  kFormatting = 1,
  kMarker = 2,
  kSpecial = 4,
  kScopeEnd = 8,
  kVoid = 16,
  kHeadContent = 32,
  kTablePart = 64,
  kTableContext = 128,
  kSection = 256,
  kClosesP = 512,
  kBreakout = 1024,  // ends svg or math content
  kWalked = 2048,    // its meaning to the walk would hang on the parser's reading of svg or math
  kKeepsFormatting = 4096,  // a start tag in a body that does not reopen closed formatting elements
  kRefused = 8192,          // a start tag in a body that the parser drops or that is left to it
};

uint32_t bitsOf(std::string_view n) {
  static const auto table = [] {
    std::unordered_map<std::string_view, uint32_t> m;
    auto add = [&](uint32_t bit, std::initializer_list<std::string_view> names) {
      for (std::string_view x : names) m[x] |= bit;
    };
    const std::initializer_list<std::string_view> headings = {"h1", "h2", "h3", "h4", "h5", "h6"};
    add(kFormatting, {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt", "u"});
    add(kMarker, {"applet", "marquee", "object", "td", "th", "caption", "template"});
    add(kSpecial, headings);
    add(kSpecial, {"address", "applet", "area", "article", "aside", "base", "basefont", "bgsound", "blockquote",
                   "body", "br", "button", "caption", "center", "col", "colgroup", "dd", "details", "dir", "div",
                   "dl", "dt", "embed", "fieldset", "figcaption", "figure", "footer", "form", "frame", "frameset",
                   "head", "header", "hgroup", "hr", "html", "iframe", "img", "input", "keygen", "li", "link",
                   "listing", "marquee", "menu", "meta", "nav", "noembed", "noframes", "noscript", "object",
                   "ol", "p", "param", "plaintext", "pre", "script", "section", "select", "source",
                   "style", "summary", "table", "tbody", "td", "template", "textarea", "tfoot", "th", "thead",
                   "title", "tr", "track", "ul", "wbr", "xmp"});
    add(kScopeEnd, {"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template"});
    add(kVoid, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "hr", "image", "img", "input", "keygen",
                "link", "meta", "param", "source", "track", "wbr"});
    add(kHeadContent, {"base", "basefont", "bgsound", "link", "meta", "title", "style", "script", "noframes"});
    add(kTablePart, {"caption", "col", "colgroup", "tbody", "td", "tfoot", "th", "thead", "tr"});
    add(kTableContext, {"table", "tbody", "thead", "tfoot", "tr"});
    add(kSection, {"tbody", "thead", "tfoot"});
    add(kClosesP, headings);
    add(kClosesP, {"address", "article", "aside", "blockquote", "center", "details", "dir", "div", "dl",
                   "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "main", "menu", "nav", "ol", "p",
                   "section", "summary", "ul", "pre", "listing", "form", "hr", "xmp", "li", "dd", "dt"});
    add(kBreakout, headings);
    add(kBreakout, {"b", "big", "blockquote", "body", "br", "center", "code", "dd", "div", "dl", "dt", "em", "embed",
                    "head", "hr", "i", "img", "li", "listing", "menu", "meta", "nobr", "ol", "p", "pre", "ruby", "s",
                    "small", "span", "strong", "strike", "sub", "sup", "table", "tt", "u", "ul", "var", "font"});
    add(kWalked, {"title", "main", "meta", "body", "h1", "html", "head"});
    for (auto& [name, bits] : m)
      if (bits & (kClosesP | kTablePart | kHeadContent)) bits |= kKeepsFormatting;
    add(kKeepsFormatting, {"li", "dd", "dt", "plaintext", "pre", "listing", "form", "table", "hr", "textarea",
                           "iframe", "noembed", "param", "source", "track", "rb", "rtc", "rp", "rt", "html", "body",
                           "frameset", "template", "head", "frame", "isindex"});
    m["xmp"] &= ~kKeepsFormatting;
    add(kRefused, {"html", "body", "frameset", "template", "plaintext", "isindex", "frame", "head"});
    return NameTable<uint32_t>(m);
  }();
  const uint32_t* b = table.find(n);
  return b != nullptr ? *b : 0;
}

bool voidElement(std::string_view n) { return bitsOf(n) & kVoid; }
bool headContent(std::string_view n) { return bitsOf(n) & kHeadContent; }
bool section(std::string_view n) { return bitsOf(n) & kSection; }
bool breakout(std::string_view n) { return bitsOf(n) & kBreakout; }
bool walkedTag(std::string_view n) { return bitsOf(n) & kWalked; }

// The parser tells elements apart by its table of tag names: two names it
// does not know count as one (an end tag of any such name closes an open
// element of any other name it does not know), and its reading holds.
bool sameTag(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return gumbo_tagn_enum(a.data(), static_cast<unsigned>(a.size())) == GUMBO_TAG_UNKNOWN &&
         gumbo_tagn_enum(b.data(), static_cast<unsigned>(b.size())) == GUMBO_TAG_UNKNOWN;
}

constexpr size_t kNone = static_cast<size_t>(-1);

// "<!DOCTYPE html>" in any letter case and spacing, which puts the parser
// in standards mode; any other doctype is left as quirks.
bool standardsDoctype(std::string_view raw) {
  std::string s;
  for (char c : raw) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      if (!s.empty() && s.back() != ' ') s += ' ';
      continue;
    }
    s += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  return s == "<!doctype html>" || s == "<!doctype html >";
}

class Builder {
 public:
  explicit Builder(std::string_view html) : in_(html) {
    tree_.Nodes.emplace_back();
    tree_.Nodes[0].Tag = DocTag::Document;
  }

  std::optional<DocTree> Run() {
    if (!plainBytes(in_)) return std::nullopt;
    htmltok::Tokenizer tok(in_, htmltok::Options{.NoscriptIsMarkup = true});
    for (;;) {
      htmltok::Token t = tok.Next();
      if (t.kind == htmltok::Kind::EndOfInput) {
        if (!t.raw.empty()) return std::nullopt;  // a tag cut off by the end
        if (mode_ != Mode::InBody && (afterHeadRaw_ || !startBody())) return std::nullopt;
        break;
      }
      if (!step(t) || failed_) return std::nullopt;
    }
    return std::move(tree_);
  }

 private:
  // ---- tree and stack ----

  uint32_t append(uint32_t parent, DocNode n) { return appendNode(tree_, parent, n); }
  uint32_t current() const { return open_.empty() ? 0 : open_.back().node; }
  std::string_view top() const { return open_.back().name; }
  uint32_t topBits() const { return open_.back().bits; }
  bool topIs(std::string_view n) const { return !open_.empty() && open_.back().name == n; }

  // An element of the tag's name and attributes under `parent`.
  uint32_t element(uint32_t parent, const htmltok::Token& t, std::string_view name) {
    DocNode n = ElementNode(name);
    if (t.raw.size() > t.name.size() + 2 && steersSearch(t.raw, n)) attributes(t, n);  // more than "<name>"
    return append(parent, n);
  }
  // Whether the tag may hold an attribute that attributes() reads (a meta,
  // or a name holding "data-" or "hidden": each d is looked at). Most tags
  // have only classes, ids and links, whose reading cost more than the
  // rest of their element.
  static bool steersSearch(std::string_view raw, const DocNode& n) {
    if (n.Tag == DocTag::Meta) return true;
    for (const char d : {'d', 'D'}) {
      for (size_t i = raw.find(d); i != std::string_view::npos; i = raw.find(d, i + 1)) {
        if (EqualFoldASCII(raw.substr(i, 5), "data-") || (i >= 2 && EqualFoldASCII(raw.substr(i - 2, 6), "hidden"))) {
          return true;
        }
      }
    }
    return false;
  }
  void attributes(const htmltok::Token& t, DocNode& n) {
    std::string_view metaName, content;
    bool hasName = false, hasContent = false;
    std::string buf;
    auto value = [&](const htmltok::Attribute& a) -> std::string_view {
      if (a.value.find('&') == std::string_view::npos) return a.value;
      if (!decodeRefs(a.value, buf)) {
        failed_ = true;
        return {};
      }
      return tree_.Owned.emplace_back(std::move(buf));
    };
    for (const htmltok::Attribute& a : htmltok::Attributes(t.raw)) {
      if (a.duplicate) continue;
      if (a.name == "hidden" || a.name == "data-nosearch") n.Flags |= kNodeSkipped;
      if (a.name == "data-search") n.Flags |= kNodeRegion;
      if (a.name == "aria-hidden" && value(a) == "true") n.Flags |= kNodeSkipped;
      if (n.Tag == DocTag::Meta && a.name == "name") {
        metaName = value(a);
        hasName = true;
      }
      if (n.Tag == DocTag::Meta && a.name == "content") {
        content = value(a);
        hasContent = true;
      }
    }
    if (hasName && hasContent && EqualFoldASCII(metaName, "description")) {
      n.Flags |= kNodeDescription;
      n.Text = content;
    }
  }
  bool push(uint32_t node, std::string_view name, bool foreign = false) {
    Open o{node, std::string(name), foreign, 0, bitsOf(name)};
    if (!foreign && (o.bits & kFormatting)) {
      o.active = ++serial_;
      active_.push_back(Reopenable{o.name, o.active});
    } else if (!foreign && (o.bits & kMarker)) {
      active_.push_back(Reopenable{});
    }
    open_.push_back(std::move(o));
    return open_.size() + 1 <= kMaxSimpleDepth;  // the document's html counts too
  }
  Reopenable* activeEntry(uint64_t id) {
    for (auto& a : active_)
      if (a.id == id && id != 0) return &a;
    return nullptr;
  }
  void dropActive(uint64_t id) {
    std::erase_if(active_, [&](const Reopenable& a) { return a.id == id && id != 0; });
  }
  // The last entry of this name since the last marker.
  Reopenable* lastActive(std::string_view n) {
    for (size_t k = active_.size(); k-- > 0;) {
      if (active_[k].id == 0) return nullptr;
      if (active_[k].name == n) return &active_[k];
    }
    return nullptr;
  }
  // Pops the stack down to and including `at`. A formatting element closed
  // this way stays in the list, to be reopened around what follows (unless
  // a cell or another marker closes with it); one with an attribute that
  // steers the search is left to the parser, and so is a form closed this
  // way, which the parser keeps as the form.
  bool popTo(size_t at) {
    for (size_t i = open_.size(); i-- > at;) {
      const Open& o = open_[i];
      if (o.foreign) continue;
      if (o.name == "form") return false;
      if (o.bits & kMarker) {
        while (!active_.empty()) {
          const bool wasMarker = active_.back().id == 0;
          active_.pop_back();
          if (wasMarker) break;
        }
      }
      if (Reopenable* a = activeEntry(o.active)) {
        if ((tree_.Nodes[o.node].Flags & (kNodeSkipped | kNodeRegion)) || ++reopened_ > kMaxReopened) return false;
        a->open = false;
      }
      if (o.name == "select") inSelect_ = false;
    }
    open_.resize(at);
    return true;
  }
  // Reopens the formatting elements closed by others since the last marker
  // or the last that is open, in their order, each inside the one before.
  bool reopen() {
    size_t k = active_.size();
    while (k > 0 && active_[k - 1].id != 0 && !active_[k - 1].open) --k;
    for (; k < active_.size(); ++k) {
      Reopenable& a = active_[k];
      a.open = true;
      open_.push_back(Open{append(current(), ElementNode(a.name)), a.name, false, a.id, bitsOf(a.name)});
      if (open_.size() + 1 > kMaxSimpleDepth) return false;
    }
    return true;
  }
  // The end of formatting element `n` (the parser's adoption agency): one
  // waiting to be reopened is forgotten; an open one, where no special
  // element stands above it, closes with everything above it; without an
  // entry the end tag is any other's.
  bool endFormatting(std::string_view n) {
    Reopenable* a = lastActive(n);
    if (a == nullptr) return anyOtherEnd(n);
    const uint64_t id = a->id;
    if (!a->open) {
      dropActive(id);
      return true;
    }
    size_t at = open_.size();
    while (at-- > 0 && open_[at].active != id) {
    }
    for (size_t i = at + 1; i < open_.size(); ++i)
      if (open_[i].bits & kSpecial) return false;
    dropActive(id);  // it ends here, and is not reopened
    return popTo(at);
  }
  // Any other end tag: the nearest open element of the name, unless a
  // special one stands above it.
  bool anyOtherEnd(std::string_view n) {
    const size_t at = find([&](const Open& x) { return sameTag(x.name, n); }, [](const Open& x) { return x.bits & kSpecial; });
    return at == kNone || popTo(at);
  }
  // The open element `want` accepts, looking down from the top and stopping
  // at one `stop` accepts.
  template <class Want, class Stop>
  size_t find(Want want, Stop stop) const {
    for (size_t k = open_.size(); k-- > 0;) {
      if (want(open_[k])) return k;
      if (stop(open_[k])) return kNone;
    }
    return kNone;
  }
  size_t inScope(std::string_view n, std::initializer_list<std::string_view> more = {}) const {
    return find([&](const Open& x) { return x.name == n; },
                [&](const Open& x) { return (x.bits & kScopeEnd) || oneOf(x.name, more); });
  }
  bool any(std::string_view n) const {
    return find([&](const Open& x) { return x.name == n; }, [](const Open&) { return false; }) != kNone;
  }
  // Closes an open p in button scope with what stands above it.
  bool closeP() {
    const size_t p = inScope("p", {"button"});
    return p == kNone || popTo(p);
  }

  // ---- texts ----

  bool text(const htmltok::Token& t) {
    std::string_view s = t.raw;
    if (skipLF_) {
      skipLF_ = false;
      if (s.starts_with("\r\n")) {
        s.remove_prefix(2);
      } else if (!s.empty() && (s[0] == '\n' || s[0] == '\r')) {
        s.remove_prefix(1);
      }
    }
    const bool space = s.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
    if (mode_ != Mode::InBody) {
      if (t.rawText) return appendText(current(), s, rcdata_);
      if (space) return true;
      if (!startBody()) return false;
    }
    if (s.empty()) return true;
    if (!open_.empty() && open_.back().foreign && t.rawText && s.find_first_of("<&") != std::string_view::npos) {
      return false;  // markup the parser reads inside svg or math
    }
    const bool inTable = !open_.empty() && !open_.back().foreign && ((topBits() & kTableContext) || top() == "colgroup");
    if (inTable && !space) return false;  // text the parser moves out of a table
    if (!t.rawText && !inTable && !inSelect_ && !(!open_.empty() && open_.back().foreign) && !reopen()) return false;
    return appendText(current(), s, rcdata_ || !t.rawText);
  }
  bool appendText(uint32_t parent, std::string_view s, bool decode) {
    if (s.empty()) return true;
    DocNode n;
    n.IsText = true;
    if (decode && s.find('&') != std::string_view::npos) {
      std::string buf;
      if (!decodeRefs(s, buf)) return false;
      n.Text = tree_.Owned.emplace_back(std::move(buf));
    } else {
      n.Text = s;
    }
    append(parent, n);
    return true;
  }

  // ---- the head ----

  bool startHtml(const htmltok::Token* t = nullptr) {
    html_ = t ? element(0, *t, "html") : element(0, {}, "html");
    mode_ = Mode::BeforeHead;
    return push(html_, "html");
  }
  bool startHead(const htmltok::Token* t) {
    if (mode_ == Mode::Initial && !startHtml()) return false;
    head_ = t ? element(html_, *t, "head") : element(html_, {}, "head");
    mode_ = Mode::InHead;
    return push(head_, "head");
  }
  bool startBody(const htmltok::Token* t = nullptr) {
    if (mode_ == Mode::Initial || mode_ == Mode::BeforeHead) {
      if (!startHead(nullptr)) return false;
    }
    if (mode_ == Mode::InHead) endHead();
    const uint32_t b = t ? element(html_, *t, "body") : element(html_, {}, "body");
    mode_ = Mode::InBody;
    return push(b, "body");
  }
  void endHead() {
    if (topIs("head")) open_.pop_back();
    mode_ = Mode::AfterHead;
  }
  // A head element (title, meta, script, ...) under `parent`; a raw one's
  // text and end tag follow.
  bool headElement(uint32_t parent, const htmltok::Token& t) {
    const uint32_t e = element(parent, t, t.name);
    if (voidElement(t.name)) return true;
    rcdata_ = t.name == "title";
    return push(e, t.name);
  }

  bool headStep(const htmltok::Token& t) {
    using K = htmltok::Kind;
    const bool start = t.kind == K::StartTag || t.kind == K::SelfClosingTag;
    const std::string_view n = t.name;
    if (t.kind == K::Doctype || t.kind == K::Comment) return true;
    if (start && n == "html") {
      if (mode_ != Mode::Initial) return false;  // its attributes join the first
      return startHtml(&t);
    }
    if (mode_ == Mode::Initial) {
      if (!startHtml()) return false;
    }
    if (mode_ == Mode::BeforeHead) {
      if (start && n == "head") return startHead(&t);
      if (t.kind == K::EndTag && !oneOf(n, {"head", "body", "html", "br"})) return true;
      if (!startHead(nullptr)) return false;
    }
    if (mode_ == Mode::InHead) {
      if (start && headContent(n)) return headElement(head_, t);
      if (start && (n == "noscript" || n == "template")) return false;
      if (start && n == "head") return true;
      if (t.kind == K::EndTag) {
        if (topIs(n) && n != "head") {  // a raw element's end
          open_.pop_back();
          return true;
        }
        if (n == "head") {
          endHead();
          return true;
        }
        if (!oneOf(n, {"body", "html", "br"})) return true;
      }
      endHead();
    }
    // After the head.
    if (start && n == "body") return startBody(&t);
    if (start && n == "frameset") return false;
    if (start && headContent(n)) {
      // Back into the head.
      afterHeadRaw_ = !voidElement(n);
      return headElement(head_, t);
    }
    if (t.kind == K::EndTag && afterHeadRaw_ && topIs(n)) {
      open_.pop_back();
      afterHeadRaw_ = false;
      return true;
    }
    if (start && (n == "head" || n == "template" || n == "noscript")) return n == "head";
    if (t.kind == K::EndTag && !oneOf(n, {"body", "html", "br"})) return true;
    if (!startBody()) return false;
    return bodyStep(t);
  }

  // ---- the body ----

  bool step(const htmltok::Token& t) {
    if (!seenContent_ && t.kind == htmltok::Kind::Doctype) quirks_ = !standardsDoctype(t.raw);
    if (t.kind != htmltok::Kind::Comment &&
        !(t.kind == htmltok::Kind::Text && t.raw.find_first_not_of(" \t\n\f\r") == std::string_view::npos)) {
      seenContent_ = true;
    }
    // Whether the tokenizer and the parser agree on the content after
    // "<script/>" is not worth knowing.
    if (t.kind == htmltok::Kind::SelfClosingTag && htmltok::IsRawTextElement(t.name)) return false;
    if (t.kind == htmltok::Kind::Text) {
      if (afterHeadRaw_) return appendText(current(), t.raw, rcdata_);
      return text(t);
    }
    if (mode_ != Mode::InBody) return headStep(t);
    return bodyStep(t);
  }

  bool bodyStep(const htmltok::Token& t) {
    using K = htmltok::Kind;
    skipLF_ = false;
    if (t.kind == K::Doctype) return true;
    if (t.kind == K::Comment) {
      // CDATA inside svg or math is text to the parser, and there an empty
      // end tag "</>" makes it miss the element's own end tag.
      return !(!open_.empty() && open_.back().foreign && (t.raw.starts_with("<![CDATA[") || t.raw == "</>"));
    }
    if (!open_.empty() && open_.back().foreign) return foreignStep(t);
    if (t.kind == K::EndTag) return endTag(t.name);
    return startTag(t);
  }

  bool foreignStep(const htmltok::Token& t) {
    using K = htmltok::Kind;
    const std::string_view n = t.name;
    if (t.kind == K::EndTag) {
      // Here the parser matches the end tag's whole text, not its name:
      // "</g >" or "</g/>" leaves the g open.
      if (!topIs(n) || t.raw.size() != n.size() + 3 || n.find('\v') != std::string_view::npos) return false;
      open_.pop_back();
      return true;
    }
    if (breakout(n) || walkedTag(n) || oneOf(top(), {"foreignobject", "desc", "title", "annotation-xml", "mi", "mo",
                                                     "mn", "ms", "mtext"})) {
      return false;
    }
    const uint32_t e = element(current(), t, n);
    if (tree_.Nodes[e].Flags & kNodeRegion) return false;
    if (t.kind == K::SelfClosingTag) return true;
    rcdata_ = false;
    return push(e, n, true);
  }

  bool startTag(const htmltok::Token& t) {
    const std::string_view n = t.name;
    if (inSelect_ && !oneOf(n, {"option", "optgroup"})) return false;
    if (open_.empty()) return false;
    // Inside a table (not in one of its cells) only table parts are plain.
    if ((topBits() & kTableContext) || top() == "colgroup") return tableStart(t);
    const uint32_t b = bitsOf(n);  // once: a start tag asks a dozen questions of its name
    if (b & kTablePart) {
      // In a cell or a caption a table part closes it first; elsewhere it is dropped.
      const size_t cell = find([](const Open& x) { return oneOf(x.name, {"td", "th", "caption"}); },
                               [](const Open& x) { return oneOf(x.name, {"table", "html", "template"}); });
      if (cell == kNone) return find([](const Open& x) { return x.name == "table"; },
                                     [](const Open& x) { return x.name == "html"; }) == kNone;
      if (!popTo(cell)) return false;
      return tableStart(t);
    }
    if (b & kRefused) {
      return n == "frame" || n == "head";  // dropped in a body
    }
    if (n == "image" || n == "math" || n == "svg") {
      if (!reopen()) return false;
      return n == "image" ? voidIn(current(), t, "img") : foreignRoot(t);
    }
    if (b & kHeadContent) {
      const uint32_t e = element(current(), t, n);
      if (b & kVoid) return true;
      rcdata_ = n == "title";
      return push(e, n);
    }
    if ((b & kClosesP) && !closeP()) return false;
    if (isHeading(n) && isHeading(top())) open_.pop_back();
    if (n == "li" || n == "dd" || n == "dt") {
      auto same = [&](const Open& x) { return n == "li" ? x.name == "li" : (x.name == "dd" || x.name == "dt"); };
      const size_t at =
          find(same, [](const Open& x) { return (x.bits & kSpecial) && !oneOf(x.name, {"address", "div", "p"}); });
      if (at != kNone && !popTo(at)) return false;
    }
    if (n == "form") {
      if (form_) return false;
      form_ = true;
    }
    if ((n == "button" && any("button")) || (n == "nobr" && any("nobr"))) return false;
    if (n == "a" && lastActive("a") != nullptr && !endFormatting("a")) return false;  // an a since the last marker ends first
    if (oneOf(n, {"rb", "rtc", "rp", "rt"}) && any("ruby")) return false;
    if (n == "table" && inScope("p", {"button"}) != kNone && (quirks_ || !closeP())) return false;
    if (n == "option" || n == "optgroup") {
      if (topIs("option")) open_.pop_back();
      if (inSelect_ && n == "optgroup" && topIs("optgroup")) open_.pop_back();
    }
    if (n == "select") {
      if (inSelect_) return false;
      inSelect_ = true;
    }
    if (!(b & kKeepsFormatting) && !reopen()) return false;
    if (b & kVoid) return voidIn(current(), t, n);
    const uint32_t e = element(current(), t, n);
    rcdata_ = n == "textarea" || n == "title";
    skipLF_ = n == "pre" || n == "listing" || n == "textarea";
    return push(e, n);
  }
  bool voidIn(uint32_t parent, const htmltok::Token& t, std::string_view name) {
    element(parent, t, name);
    return true;
  }
  bool foreignRoot(const htmltok::Token& t) {
    const uint32_t e = element(current(), t, t.name);
    if (tree_.Nodes[e].Flags & kNodeRegion) return false;
    if (t.kind == htmltok::Kind::SelfClosingTag) return true;
    return push(e, t.name, true);
  }

  // A start tag where the current element is a table, its section or row, or
  // a column group.
  bool tableStart(const htmltok::Token& t) {
    const std::string_view n = t.name;
    if (topIs("colgroup")) {
      if (n == "col") return voidIn(current(), t, "col");
      open_.pop_back();
      return startTag(t);
    }
    if (n == "script" || n == "style") {
      const uint32_t e = element(current(), t, n);
      rcdata_ = false;
      return push(e, n);
    }
    const std::string_view at = top();
    if (at == "table") {
      if (n == "caption") return push(element(current(), t, n), n);
      if (n == "colgroup") return push(element(current(), t, n), n);
      if (n == "col") {
        const uint32_t g = append(current(), ElementNode("colgroup"));
        return voidIn(g, t, "col");
      }
      if (section(n)) return push(element(current(), t, n), n);
      if (n == "tr" || n == "td" || n == "th") {
        if (!push(append(current(), ElementNode("tbody")), "tbody")) return false;
        return tableStart(t);
      }
      return false;
    }
    if (topBits() & kSection) {
      if (n == "tr") return push(element(current(), t, n), n);
      if (n == "td" || n == "th") {
        if (!push(append(current(), ElementNode("tr")), "tr")) return false;
        return tableStart(t);
      }
      if (section(n) || oneOf(n, {"caption", "col", "colgroup"})) {
        open_.pop_back();
        return tableStart(t);
      }
      return false;
    }
    // A row.
    if (n == "td" || n == "th") return push(element(current(), t, n), n);
    if (n == "tr" || section(n) || oneOf(n, {"caption", "col", "colgroup"})) {
      open_.pop_back();
      return tableStart(t);
    }
    return false;
  }

  bool endTag(std::string_view n) {
    if (inSelect_) return selectEnd(n);
    if (n == "body" || n == "html") return true;  // the body goes on with what follows
    const uint32_t b = bitsOf(n);
    if (topIs(n) && !(b & kFormatting)) {  // the plain case: the element that is open
      if (n == "form") form_ = false;
      if (n == "select") inSelect_ = false;
      if (b & kMarker) popTo(open_.size() - 1);
      else open_.pop_back();
      return true;
    }
    if (oneOf(n, {"table", "tbody", "thead", "tfoot", "tr", "td", "th", "caption", "colgroup"})) {
      const size_t at = find([&](const Open& x) { return x.name == n; },
                             [&](const Open& x) { return oneOf(x.name, {"table", "html", "template"}) && x.name != n; });
      return at == kNone || popTo(at);
    }
    if ((topBits() & kTableContext) || topIs("colgroup")) return false;
    if (n == "br") return reopen() && voidIn(current(), {}, "br");
    if (n == "p") {
      if (inScope("p", {"button"}) != kNone) return popTo(inScope("p", {"button"}));
      voidIn(current(), {}, "p");  // the parser makes an empty p
      return true;
    }
    if (n == "form") return !any(n);
    if (b & kFormatting) return endFormatting(n);
    if (n == "li") {
      const size_t at = inScope("li", {"ol", "ul"});
      return at == kNone || popTo(at);
    }
    if (n == "dd" || n == "dt") {
      const size_t at = inScope(n);
      return at == kNone || popTo(at);
    }
    if (isHeading(n)) {
      const size_t at = find([](const Open& x) { return isHeading(x.name); }, [](const Open& x) { return x.bits & kScopeEnd; });
      return at == kNone || popTo(at);
    }
    if (oneOf(n, {"address", "article", "aside", "blockquote", "button", "center", "details", "dir", "div", "dl",
                  "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "listing", "main", "menu", "nav",
                  "ol", "pre", "section", "summary", "ul", "applet", "marquee", "object"})) {
      const size_t at = inScope(n);
      return at == kNone || popTo(at);
    }
    return anyOtherEnd(n);
  }

  bool selectEnd(std::string_view n) {
    if (n == "option") {
      if (topIs("option")) open_.pop_back();
      return true;
    }
    if (n == "optgroup") {
      if (topIs("option") && open_.size() >= 2 && open_[open_.size() - 2].name == "optgroup") open_.pop_back();
      if (topIs("optgroup")) open_.pop_back();
      return true;
    }
    if (n != "select") return false;
    const size_t at = find([](const Open& x) { return x.name == "select"; }, [](const Open&) { return false; });
    return at != kNone && popTo(at);
  }

  std::string_view in_;
  DocTree tree_;
  std::vector<Open> open_;
  Mode mode_ = Mode::Initial;
  uint32_t html_ = 0, head_ = 0;
  bool rcdata_ = false;        // the open raw element's text holds references
  bool skipLF_ = false;        // a newline right after pre, listing or textarea is dropped
  bool afterHeadRaw_ = false;  // a raw element put back into the head is open
  bool form_ = false, inSelect_ = false;
  bool failed_ = false;
  bool quirks_ = true;  // until a "<!DOCTYPE html>" opens the page
  bool seenContent_ = false;
  std::vector<Reopenable> active_;
  uint64_t serial_ = 0;
  // Formatting elements closed by others: each may be reopened many times.
  size_t reopened_ = 0;
  static constexpr size_t kMaxReopened = 256;
};

}  // namespace

std::optional<DocTree> BuildSimpleTree(std::string_view html) { return Builder(html).Run(); }

DocTree TreeFromParser(const GumboNode* doc, std::shared_ptr<void> keep) {
  DocTree t;
  t.Keep = std::move(keep);
  t.Nodes.emplace_back();
  t.Nodes[0].Tag = DocTag::Document;
  auto add = [&](uint32_t parent, DocNode n) { return appendNode(t, parent, n); };
  // The parser turns an overflowing numeric character reference into a
  // lone byte that is not UTF-8; such texts are kept with the bytes
  // replaced, so the index and the excerpts stay valid text.
  auto text = [&](const char* s) -> std::string_view {
    const std::string_view v(s);
    if (ValidUTF8(v)) return v;
    std::string& out = t.Owned.emplace_back();
    out.reserve(v.size() + 8);
    for (size_t i = 0; i < v.size();) AppendUTF8(out, NextCodePoint(v, i));
    return out;
  };
  // Children are converted in order with an explicit stack of pending ones.
  struct Item {
    const GumboNode* node;
    uint32_t parent;
  };
  std::vector<Item> stack;
  auto pushKids = [&](const GumboVector& kids, uint32_t parent) {
    for (unsigned i = kids.length; i-- > 0;) stack.push_back({static_cast<const GumboNode*>(kids.data[i]), parent});
  };
  pushKids(doc->v.document.children, 0);
  while (!stack.empty()) {
    const Item it = stack.back();
    stack.pop_back();
    const GumboNode* n = it.node;
    switch (n->type) {
      case GUMBO_NODE_TEXT: case GUMBO_NODE_WHITESPACE: case GUMBO_NODE_CDATA: {
        DocNode d;
        d.IsText = true;
        d.Text = text(n->v.text.text);
        add(it.parent, d);
        continue;
      }
      case GUMBO_NODE_ELEMENT: case GUMBO_NODE_TEMPLATE:
        break;
      default:
        continue;
    }
    const GumboElement& e = n->v.element;
    DocNode d = ElementNode(e.tag == GUMBO_TAG_UNKNOWN ? std::string_view() : gumbo_normalized_tagname(e.tag));
    if (n->type == GUMBO_NODE_TEMPLATE) d.Flags |= kNodeSkipped;
    auto attr = [&](const char* name) { return gumbo_get_attribute(&e.attributes, name); };
    if (attr("hidden") != nullptr || attr("data-nosearch") != nullptr) d.Flags |= kNodeSkipped;
    if (attr("data-search") != nullptr) d.Flags |= kNodeRegion;
    if (const GumboAttribute* ah = attr("aria-hidden"); ah != nullptr && std::string_view(ah->value) == "true") {
      d.Flags |= kNodeSkipped;
    }
    if (d.Tag == DocTag::Meta) {
      const GumboAttribute* name = attr("name");
      const GumboAttribute* content = attr("content");
      if (name != nullptr && content != nullptr && EqualFoldASCII(name->value, "description")) {
        d.Flags |= kNodeDescription;
        d.Text = text(content->value);
      }
    }
    pushKids(e.children, add(it.parent, d));
  }
  return t;
}

}  // namespace kr::search
