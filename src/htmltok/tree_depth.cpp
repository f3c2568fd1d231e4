#include "htmltok/tree_depth.h"

#include <algorithm>
#include <span>

#include <string>
#include <unordered_map>
#include <vector>

#include "htmltok/htmltok.h"

namespace kr::htmltok {

namespace {

// The parser's element sets, folded into one table of bits on first use
// (flagsOf) rather than built as sets by every start of the program.
using Name = std::string_view;
using Names = std::span<const Name>;

struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

constexpr Name kVoid[]{"area",    "base", "basefont", "bgsound", "br",   "col",  "embed", "frame",  "hr",    "image",
                       "isindex", "img",  "input",    "keygen",  "link", "meta", "param", "source", "track", "wbr"};
// The parser's "special" elements: most implied closes stop at them.
constexpr Name kSpecial[]{"address", "applet",   "area",     "article",  "aside",   "base",     "basefont", "bgsound",
                          "blockquote", "body",  "br",       "button",   "caption", "center",   "col",      "colgroup",
                          "dd",      "details",  "dir",      "div",      "dl",      "dt",       "embed",    "fieldset",
                          "figcaption", "figure", "footer",  "form",     "frame",   "frameset", "h1",       "h2",
                          "h3",      "h4",       "h5",       "h6",       "head",    "header",   "hgroup",   "hr",
                          "html",    "iframe",   "img",      "input",    "keygen",  "li",       "link",     "listing",
                          "main",    "marquee",  "menu",     "meta",     "nav",     "noembed",  "noframes", "noscript",
                          "object",  "ol",       "p",        "param",    "plaintext", "pre",    "script",   "search",
                          "section", "select",   "source",   "style",    "summary", "table",    "tbody",    "td",
                          "template", "textarea", "tfoot",   "th",       "thead",   "title",    "tr",       "track",
                          "ul",      "wbr",      "xmp",      "mi",       "mo",      "mn",       "ms",       "mtext",
                          "annotation-xml", "foreignobject", "desc"};
// Where "in scope" ends.
constexpr Name kScope[]{"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template",
                        "mi", "mo", "mn", "ms", "mtext", "annotation-xml", "foreignobject", "desc", "title"};
// Start tags that close an open p (table does only outside quirks mode,
// which the tokens alone do not tell).
constexpr Name kClosesP[]{"address", "article", "aside", "blockquote", "center", "details", "dialog", "dir",  "div",
                          "dl",      "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "main", "menu",
                          "nav",     "ol",       "p",     "search", "section", "summary", "ul",    "h1",   "h2",
                          "h3",      "h4",       "h5",    "h6",     "pre",     "listing", "form",  "plaintext",
                          "hr",      "xmp",      "li",    "dd",     "dt"};
constexpr Name kFormatting[]{"a",    "b", "big",   "code",   "em",     "font", "i",
                             "nobr", "s", "small", "strike", "strong", "tt",   "u"};
// Closing one of these forgets the formatting elements opened inside it.
constexpr Name kMarker[]{"applet", "marquee", "object", "td", "th", "caption", "template"};
// Start tags that leave svg or math content for HTML.
constexpr Name kBreakout[]{"b",      "big",  "blockquote", "body",  "br",   "center", "code",    "dd",   "div",
                           "dl",     "dt",   "em",         "embed", "h1",   "h2",     "h3",      "h4",   "h5",
                           "h6",     "head", "hr",         "i",     "img",  "li",     "listing", "menu", "meta",
                           "nobr",   "ol",   "p",          "pre",   "ruby", "s",      "small",   "span", "strong",
                           "strike", "sub",  "sup",        "table", "tt",   "u",      "ul",      "var"};
// End tags of elements that close whatever they hold while in scope.
constexpr Name kBlockEnd[]{"address", "article", "aside", "blockquote", "button", "center", "details", "dialog",
                           "dir",     "div",     "dl",    "fieldset",   "figcaption", "figure", "footer", "header",
                           "hgroup",  "listing", "main",  "menu",       "nav",    "ol",      "pre",    "search",
                           "section", "summary", "ul",    "applet",     "marquee", "object", "select", "template"};
constexpr Name kTablePart[]{"table", "tbody", "thead", "tfoot", "tr", "td", "th", "caption", "colgroup"};

// The sets above as bits, so that a tag name is looked up once.
enum : uint32_t {
  kIsVoid = 1,
  kIsSpecial = 2,
  kIsScope = 4,
  kIsClosesP = 8,
  kIsFormatting = 16,
  kIsMarker = 32,
  kIsBreakout = 64,
  kIsBlockEnd = 128,
  kIsTablePart = 256
};
uint32_t flagsOf(std::string_view n) {
  static const auto table = [] {
    std::unordered_map<std::string_view, uint32_t> m;
    for (auto [set, bit] : {std::pair{Names(kVoid), kIsVoid},
                            {Names(kSpecial), kIsSpecial},
                            {Names(kScope), kIsScope},
                            {Names(kClosesP), kIsClosesP},
                            {Names(kFormatting), kIsFormatting},
                            {Names(kMarker), kIsMarker},
                            {Names(kBreakout), kIsBreakout},
                            {Names(kBlockEnd), kIsBlockEnd},
                            {Names(kTablePart), kIsTablePart}}) {
      for (std::string_view x : set) m[x] |= bit;
    }
    return m;
  }();
  auto it = table.find(n);
  return it == table.end() ? 0 : it->second;
}

bool heading(std::string_view n) { return n.size() == 2 && n[0] == 'h' && n[1] >= '1' && n[1] <= '6'; }
bool section(std::string_view n) { return n == "tbody" || n == "thead" || n == "tfoot"; }

// How far an implied close looks down the stack; past it the element stays
// open, which only makes the count larger.
constexpr size_t kScan = 128;
constexpr size_t kNone = static_cast<size_t>(-1);

struct Open {
  std::string name;
  bool html;        // an HTML element (not svg or math content)
  bool foreign;     // what it holds is svg or math content
  bool formatting;  // reopened by the parser when closed by another element
  bool select;      // inside a select, where the parser drops most tags
  bool weak;        // a table part outside a table: the parser may have dropped it
  char ns;          // 'h' HTML, 's' svg, 'm' math
  uint64_t id = 0;  // a formatting element's entry in the list of them
  uint64_t serial = 0;
  bool special = false;  // of the parser's special elements
  bool scope = false;    // where "in scope" ends
  bool cols = false;     // a template whose content began with a col
  bool begun = false;    // a template whose content has begun
};

// The parser's list of active formatting elements: the ones it reopens.
struct Entry {
  std::string name;
  uint64_t id = 0;    // 0: a marker (a cell, caption, object, applet, marquee or template began)
  bool open = true;   // on the stack; else it waits to be reopened
  std::string attrs;  // the attributes as the parser compares them; "\x01" for unknown (never equal)
};

// A formatting element's attributes as one text, the same for the same
// set in any order: names with their values as written (references not
// decoded, so two spellings of one value differ, which only makes the
// count larger).
std::string attrKey(const Token* t) {
  if (t == nullptr) return "\x01";
  const std::vector<Attribute> all = Attributes(t->raw);  // the names below point into it
  std::vector<std::pair<std::string_view, std::string_view>> as;
  for (const Attribute& a : all)
    if (!a.duplicate) as.emplace_back(a.name, a.value);
  std::sort(as.begin(), as.end());
  std::string out;
  for (const auto& [n, v] : as) {
    out += n;
    out += '\0';
    out += v;
    out += '\0';
  }
  return out;
}

class Stack {
 public:
  size_t depth() const { return 2 + open_.size() + waiting_; }
  bool foreign() const { return !open_.empty() && open_.back().foreign; }
  bool empty() const { return open_.empty(); }
  uint64_t form = 0;  // the parser's form element pointer: its serial, 0 for none
  bool quirks = true;  // no doctype (or an old one): a table does not close a p
  Open& topOpen() { return open_.back(); }
  uint64_t topSerial() const { return open_.back().serial; }
  size_t size() const { return open_.size(); }
  const Open& top() const { return open_.back(); }
  const Open& at(size_t i) const { return open_[i]; }
  bool has(std::string_view n) const {
    auto it = count_.find(n);
    return it != count_.end() && it->second > 0;
  }

  // The nearest open element `want` accepts, looking down from the top past
  // at most kScan elements and stopping at one `stop` accepts.
  template <class Want, class Stop>
  size_t find(Want want, Stop stop) const {
    for (size_t k = 0; k < open_.size() && k < kScan; ++k) {
      const size_t i = open_.size() - 1 - k;
      if (want(open_[i])) return i;
      if (stop(open_[i])) return kNone;
    }
    return kNone;
  }

  void push(std::string name, bool formatting, const Token* t, bool weak = false) {
    const bool parentForeign = foreign();
    // Inside svg or math a new element takes its parent's namespace (an svg
    // in annotation-xml excepted).
    char ns = 'h';
    if (!parentForeign) {
      if (name == "svg") ns = 's';
      if (name == "math") ns = 'm';
    } else {
      ns = open_.back().ns;
      if (name == "svg" && open_.back().name == "annotation-xml") ns = 's';
    }
    const bool content = ns != 'h' && !integrationPoint(ns, name, t);
    const bool html = ns == 'h';
    const bool sel = html && (name == "select" || (name != "template" && inSelect()));
    // A cell, caption, object or template keeps the formatting elements
    // closed before it from being reopened inside it.
    const uint32_t f = flagsOf(name);
    if (html && (f & kIsMarker)) afe_.push_back(Entry{});
    uint64_t id = 0;
    if (formatting && html) {
      id = ++lastID_;
      std::string key = attrKey(t);
      noahsArk(name, key);
      afe_.push_back(Entry{name, id, true, std::move(key)});
    }
    ++count_[name];
    const bool special = f & kIsSpecial, scope = f & kIsScope;
    open_.push_back({std::move(name), html, content, formatting && html, sel, weak, ns, id, ++serial_, special, scope});
  }
  bool inSelect() const { return !open_.empty() && open_.back().select; }
  // The open select, and whether a table holds it (the parser's "in select
  // in table").
  size_t selectIndex() const {
    return find([](const Open& e) { return e.name == "select"; }, [](const Open& e) { return e.name == "template"; });
  }
  bool selectInTable(size_t sel) const {
    for (size_t k = 0; k < sel && k < kScan; ++k) {
      const std::string& n = open_[sel - 1 - k].name;
      if (n == "template") return false;
      if (n == "table") return true;
    }
    return false;
  }

  // Pops the elements above i, and i itself when `through`. A formatting
  // element closed by another element's tag waits to be reopened; one
  // closed by its own (`own` for i) leaves the list.
  void pop(size_t i, bool through, bool own) {
    if (i == kNone) return;
    const size_t end = through ? i : i + 1;
    while (open_.size() > end) {
      Open e = std::move(open_.back());
      open_.pop_back();
      --count_[e.name];
      const bool target = open_.size() == i;
      if (e.id != 0) {
        const size_t k = entry(e.id);
        if (target && own) {
          if (k != kNone) afe_.erase(afe_.begin() + static_cast<std::ptrdiff_t>(k));
        } else if (k != kNone) {
          afe_[k].open = false;
          ++waiting_;
        } else {
          ++waiting_;  // out of sight: counted for good
        }
      }
      // Closing a cell or caption, or an object, applet, marquee or template
      // by its own end tag, forgets the list back to the last marker; popped
      // along with something else, the latter leave their marker behind.
      const bool cell = e.name == "td" || e.name == "th" || e.name == "caption";
      if (e.html && (flagsOf(e.name) & kIsMarker) && (cell || (target && own))) clearToMarker();
    }
  }

  // The parser opens the formatting elements it closed implicitly again
  // (those after the last marker) before text and most elements.
  void reopen() {
    size_t from = afe_.size();
    for (size_t k = 0; from > 0 && k < kScan && afe_[from - 1].id != 0; ++k) --from;
    for (size_t k = from; k < afe_.size(); ++k) {
      if (afe_[k].open) continue;
      afe_[k].open = true;
      --waiting_;
      ++count_[afe_[k].name];
      open_.push_back({afe_[k].name, true, false, true, inSelect(), false, 'h', afe_[k].id, ++serial_, false, false});
    }
  }

  // The end tag of a formatting element: the last one of its name after the
  // last marker, when it waits to be reopened, leaves the list (true).
  bool forgetPending(std::string_view n) {
    for (size_t k = afe_.size(), seen = 0; k-- > 0 && afe_[k].id != 0 && seen < kScan; ++seen) {
      if (afe_[k].name != n) continue;
      if (afe_[k].open) return false;
      afe_.erase(afe_.begin() + static_cast<std::ptrdiff_t>(k));
      --waiting_;
      return true;
    }
    return false;
  }

  void popForeign() {
    // Down to an HTML element or an integration point.
    while (!open_.empty() && open_.back().foreign) pop(open_.size() - 1, true, true);
  }

 private:
  static bool integrationPoint(char ns, std::string_view n, const Token* t) {
    if (ns == 's') return n == "foreignobject" || n == "desc" || n == "title";
    if (n == "mi" || n == "mo" || n == "mn" || n == "ms" || n == "mtext") return true;
    if (n != "annotation-xml" || t == nullptr) return false;
    for (const Attribute& a : Attributes(t->raw)) {
      if (a.name != "encoding" || a.duplicate) continue;
      std::string v(a.value);
      for (char& c : v) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
      return v == "text/html" || v == "application/xhtml+xml";
    }
    return false;
  }

  // The parser keeps at most three equal formatting elements (name and
  // attributes) after the last marker: a fourth drops the earliest from the
  // list, so it is never reopened. Its element, when still open, no longer
  // waits to be reopened once closed.
  void noahsArk(const std::string& name, const std::string& key) {
    if (key == "\x01") return;
    size_t equal = 0, earliest = kNone;
    for (size_t k = afe_.size(), seen = 0; k-- > 0 && afe_[k].id != 0; ++seen) {
      if (seen >= kScan) return;  // too far back: the entries keep counting
      if (afe_[k].name == name && afe_[k].attrs == key) ++equal, earliest = k;
    }
    if (equal < 3) return;
    const Entry gone = std::move(afe_[earliest]);
    afe_.erase(afe_.begin() + static_cast<std::ptrdiff_t>(earliest));
    if (!gone.open) {
      --waiting_;
      return;
    }
    for (size_t k = 0; k < open_.size() && k < kScan; ++k) {
      Open& e = open_[open_.size() - 1 - k];
      if (e.id == gone.id) {
        e.id = 0;
        e.formatting = false;
        return;
      }
    }
  }

  size_t entry(uint64_t id) const {
    for (size_t k = afe_.size(), seen = 0; k-- > 0 && seen < kScan; ++seen) {
      if (afe_[k].id == id) return k;
    }
    return kNone;
  }
  void clearToMarker() {
    size_t k = afe_.size();
    for (size_t seen = 0; k > 0 && afe_[k - 1].id != 0; ++seen) {
      if (seen >= kScan) return;  // too far back: the entries keep counting
      --k;
    }
    if (k == 0) return;  // no marker
    for (size_t j = k; j < afe_.size(); ++j) {
      if (!afe_[j].open) --waiting_;
    }
    afe_.resize(k - 1);
  }

  std::vector<Open> open_;
  std::unordered_map<std::string, uint32_t, NameHash, std::equal_to<>> count_;
  std::vector<Entry> afe_;
  uint64_t lastID_ = 0;
  uint64_t serial_ = 0;
  size_t waiting_ = 0;  // formatting elements waiting to be reopened
};

// Whether a doctype leaves the parser in quirks mode, where a table does not
// close an open p: anything but the plain html doctype and the strict and
// XHTML public ones counts as quirks, which errs on the side of counting.
bool quirksDoctype(std::string_view raw) {
  std::string d;
  for (char c : raw) d += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  std::string squeezed;
  for (char c : d) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      if (!squeezed.empty() && squeezed.back() != ' ') squeezed += ' ';
    } else {
      squeezed += c;
    }
  }
  if (squeezed == "<!doctype html>" || squeezed == "<!doctype html >") return false;
  if (!squeezed.starts_with("<!doctype html public")) return true;
  const bool system = squeezed.find("http://www.w3.org/tr/") != std::string::npos;
  if (squeezed.find("//dtd xhtml 1.0 transitional//") != std::string::npos ||
      squeezed.find("//dtd xhtml 1.0 frameset//") != std::string::npos ||
      squeezed.find("//dtd xhtml 1.0 strict//") != std::string::npos ||
      squeezed.find("//dtd xhtml 1.1//") != std::string::npos || squeezed.find("//dtd html 4.01//") != std::string::npos)
    return false;
  if (system && (squeezed.find("//dtd html 4.01 transitional//") != std::string::npos ||
                 squeezed.find("//dtd html 4.01 frameset//") != std::string::npos))
    return false;
  return true;
}

bool fontBreaksOut(const Token& t) {
  for (const Attribute& a : Attributes(t.raw)) {
    if (a.name == "color" || a.name == "face" || a.name == "size") return true;
  }
  return false;
}

// Whether the tag stays open.
bool startTag(Stack& st, Token& t) {
  std::string& n = t.name;
  const uint32_t f = flagsOf(n);
  if (st.foreign()) {
    if (!(f & kIsBreakout) && !(n == "font" && fontBreaksOut(t))) {
      // Inside svg and math "/>" closes the element at once.
      if (t.kind == Kind::SelfClosingTag) return false;
      st.push(std::move(n), false, &t);
      return true;
    }
    st.popForeign();
  }
  if (n == "html" || n == "head" || n == "body") return true;
  if (st.inSelect()) {
    const size_t sel = st.selectIndex();
    const bool table = n == "caption" || n == "table" || section(n) || n == "tr" || n == "td" || n == "th";
    if (n == "select") {
      st.pop(sel, true, false);
      return true;
    }
    if (n == "input" || n == "keygen" || n == "textarea" || (table && st.selectInTable(sel))) {
      st.pop(sel, true, false);
    } else if (n == "option" || n == "optgroup") {
      auto any = [](const Open&) { return true; };
      auto never = [](const Open&) { return false; };
      if (!st.empty() && st.top().name == "option") st.pop(st.find(any, never), true, false);
      if (n == "optgroup" && !st.empty() && st.top().name == "optgroup") st.pop(st.find(any, never), true, false);
      st.push(std::move(n), false, &t);
      return true;
    } else if (n == "script" || n == "template") {
      st.push(std::move(n), false, &t);
      return true;
    } else {
      return true;  // dropped
    }
  }
  // The parser reopens formatting elements (after the closes a tag makes)
  // before text and the ordinary tags, not before blocks and table parts;
  // meanwhile they still count.
  const bool ruby = n == "rb" || n == "rp" || n == "rt" || n == "rtc";
  const bool reopens = (!(f & kIsSpecial) && !ruby) || n == "applet" || n == "marquee" || n == "object" || n == "select" ||
                       n == "input" || n == "button" || n == "xmp" || n == "keygen" || n == "img" || n == "embed" ||
                       n == "area" || n == "br" || n == "wbr" || n == "image";
  // Inside a template the parser picks its rules by the content's first
  // tag; here nothing there closes implicitly, which only counts more.
  if (st.has("template") && !st.inSelect()) {
    // Content that begins with a col takes only cols and templates: the
    // parser drops the rest, raw-text tags too (see TreeDepth).
    if (st.top().html && st.top().name == "template") {
      Open& tpl = st.topOpen();
      if (!tpl.begun) tpl.cols = n == "col";
      tpl.begun = true;
      if (tpl.cols && n != "col" && n != "template") return true;
    }
    if ((f & kIsVoid)) return false;
    // Rows and cells may get the parser's tbody and tr around them.
    if (n == "tr" || n == "td" || n == "th") st.push("tbody", false, nullptr, true);
    if (n == "td" || n == "th") st.push("tr", false, nullptr, true);
    const bool formatting = f & kIsFormatting;
    st.push(std::move(n), formatting, &t);
    return true;
  }
  if (n == "col" && st.has("table")) {
    // Inside a table a col closes what is open in it and goes into a
    // colgroup the parser inserts.
    const size_t i = st.find([](const Open& e) { return e.name == "table" && !e.weak; },
                             [](const Open& e) { return e.name == "html" || e.name == "template"; });
    if (i != kNone && (i + 1 == st.size() || st.top().name != "colgroup")) {
      st.pop(i, false, false);
      st.push("colgroup", false, nullptr);
    }
  }
  if ((f & kIsVoid)) {
    // An hr (and the old isindex, a form) closes an open p first.
    if ((n == "hr" || (n == "isindex" && st.form == 0)) && st.has("p")) {
      st.pop(st.find([](const Open& e) { return e.html && e.name == "p"; },
                     [](const Open& e) { return e.scope || e.name == "button"; }),
             true, false);
    }
    if (reopens) st.reopen();
    return false;
  }

  // HTML rules close HTML elements only.
  auto named = [](std::string_view want) { return [want](const Open& e) { return e.html && e.name == want; }; };
  auto scope = [](const Open& e) { return e.scope; };
  auto tableScope = [](const Open& e) { return e.name == "html" || e.name == "template"; };
  // A form while the parser's form is set (until a </form>) is dropped.
  const bool form = n == "form" && !st.has("template");
  if (form && st.form != 0) return true;
  // A column group holds only cols: anything else closes it first.
  if (!st.empty() && st.top().html && st.top().name == "colgroup" && n != "col" && n != "template")
    st.pop(st.size() - 1, true, false);
  if (((f & kIsClosesP) || (n == "table" && !st.quirks)) && st.has("p")) {
    st.pop(st.find(named("p"), [&](const Open& e) { return scope(e) || e.name == "button"; }), true, false);
  }
  auto listStop = [](const Open& e) {
    return e.special && e.name != "address" && e.name != "div" && e.name != "p";
  };
  if (n == "li") {
    st.pop(st.find(named("li"), listStop), true, false);
  } else if (n == "dd" || n == "dt") {
    st.pop(st.find([](const Open& e) { return e.name == "dd" || e.name == "dt"; }, listStop), true, false);
  } else if (heading(n)) {
    if (!st.empty() && heading(st.top().name)) st.pop(st.find([](const Open&) { return true; }, scope), true, false);
  } else if (n == "a" || n == "nobr") {
    st.pop(st.find(named(n), [](const Open& e) { return e.special; }), true, true);
  } else if (ruby && st.has("ruby") && st.find(named("ruby"), scope) != kNone) {
    // Inside a ruby the parser first closes what may be left open.
    auto implied = [&n](const Open& e) {
      return e.name == "dd" || e.name == "dt" || e.name == "li" || e.name == "optgroup" || e.name == "option" ||
             e.name == "p" || e.name == "rb" || e.name == "rp" || e.name == "rt" ||
             (e.name == "rtc" && (n == "rb" || n == "rtc"));
    };
    while (!st.empty() && implied(st.top())) st.pop(st.size() - 1, true, false);
  } else if (n == "button") {
    st.pop(st.find(named("button"), scope), true, false);
  } else if (n == "option" || n == "optgroup") {
    if (!st.empty() && st.top().name == "option") st.pop(st.find([](const Open&) { return true; }, scope), true, false);
  }
  const bool tablePart = n == "caption" || n == "colgroup" || section(n) || n == "tr" || n == "td" || n == "th";
  // Outside a table (and a template) the parser drops these.
  if (tablePart && !st.has("table") && !st.has("template")) return true;
  bool weak = false;
  if (n == "table" && st.has("table")) {
    // A table straight inside a table (not in a cell) ends the first one.
    const size_t i =
        st.find([](const Open& e) { return !e.weak && ((flagsOf(e.name) & kIsTablePart) && e.name != "colgroup"); },
                tableScope);
    if (i != kNone && st.at(i).name != "td" && st.at(i).name != "th" && st.at(i).name != "caption") {
      st.pop(st.find([](const Open& e) { return e.name == "table"; }, tableScope), true, false);
    }
  }
  if (n == "caption" || n == "colgroup" || section(n)) {
    const size_t i = st.find([](const Open& e) { return e.name == "table" && !e.weak; }, tableScope);
    weak = i == kNone;
    st.pop(i, false, false);
  } else if (n == "tr") {
    const size_t i =
        st.find([](const Open& e) { return !e.weak && (e.name == "table" || section(e.name)); }, tableScope);
    weak = i == kNone;
    if (i != kNone) {
      const bool bare = st.at(i).name == "table";
      st.pop(i, false, false);
      if (bare) st.push("tbody", false, nullptr);
    }
  } else if (n == "td" || n == "th") {
    const size_t i = st.find(
        [](const Open& e) { return !e.weak && (e.name == "tr" || e.name == "table" || section(e.name)); }, tableScope);
    weak = i == kNone;
    if (i != kNone) {
      const std::string at = st.at(i).name;
      st.pop(i, false, false);
      if (at == "table") st.push("tbody", false, nullptr);
      if (at != "tr") st.push("tr", false, nullptr);
    }
  }
  if (reopens) st.reopen();
  const bool formatting = (f & kIsFormatting);
  st.push(std::move(n), formatting, &t, weak);
  if (form) st.form = st.topSerial();
  return true;
}

// Whether the tag leaves a new element behind (a stray </p> or </br>).
bool endTag(Stack& st, const std::string& n) {
  if (n == "br") {
    // Read as <br>, which reopens formatting elements first.
    if (!st.foreign()) st.reopen();
    return true;
  }
  if (n == "html" || n == "head" || n == "body") return false;
  auto named = [&n](const Open& e) { return e.name == n; };
  auto namedHTML = [&n](const Open& e) { return e.html && e.name == n; };
  auto any = [](const Open&) { return true; };
  auto never = [](const Open&) { return false; };
  if (st.foreign()) {
    // svg and math content closes by name, down to the nearest HTML element.
    const size_t hit = st.find(named, [](const Open& e) { return e.html; });
    if (hit != kNone && !st.at(hit).html) {
      st.pop(hit, true, true);
      return false;
    }
  }
  if (st.inSelect()) {
    auto top = [&](std::string_view name) { return !st.empty() && st.top().name == name; };
    auto popTop = [&] { st.pop(st.find(any, never), true, true); };
    const size_t sel = st.selectIndex();
    if (n == "optgroup") {
      if (top("option")) popTop();
      if (top("optgroup")) popTop();
      return false;
    }
    if (n == "option") {
      if (top("option")) popTop();
      return false;
    }
    if (n == "select") {
      st.pop(sel, true, true);
      return false;
    }
    if ((flagsOf(n) & kIsTablePart) && n != "colgroup" && st.selectInTable(sel) && st.has(n)) {
      st.pop(sel, true, false);
    } else if (n != "template") {
      return false;  // dropped
    }
  }
  if (st.has("template")) {
    // Only the element on top, or the template itself, closes.
    if (!st.empty() && st.top().html && st.top().name == n) {
      st.pop(st.size() - 1, true, true);
      return false;
    }
    if (n == "template") st.pop(st.find(namedHTML, never), true, true);
    return n == "p";  // a stray </p> leaves an empty p
  }
  if ((flagsOf(n) & kIsFormatting) && st.forgetPending(n)) return false;
  if (n == "form" && !st.has("template")) {
    // Only the form the parser points at closes, once, and only when in
    // scope: the elements that may be left open on top of it close, and it
    // leaves the stack; what else it holds stays open (and counted).
    const uint64_t form = st.form;
    st.form = 0;
    const size_t f = form == 0 ? kNone
                               : st.find([form](const Open& e) { return e.serial == form; },
                                         [](const Open& e) { return e.scope; });
    if (f == kNone) return false;
    auto implied = [](const Open& e) {
      return e.name == "dd" || e.name == "dt" || e.name == "li" || e.name == "optgroup" || e.name == "option" ||
             e.name == "p" || e.name == "rb" || e.name == "rp" || e.name == "rt" || e.name == "rtc";
    };
    while (st.size() > f + 1 && implied(st.top())) st.pop(st.size() - 1, true, false);
    if (st.size() == f + 1) st.pop(f, true, true);
    return false;
  }
  const bool anyHeading = heading(n);
  if (!st.has(n) && !anyHeading) return n == "p";
  auto scope = [](const Open& e) { return e.scope; };
  size_t i = kNone;
  if (n == "p") {
    i = st.find(namedHTML, [&](const Open& e) { return scope(e) || e.name == "button"; });
  } else if (n == "li") {
    i = st.find(namedHTML, [&](const Open& e) { return scope(e) || e.name == "ol" || e.name == "ul"; });
  } else if (n == "dd" || n == "dt") {
    i = st.find(namedHTML, scope);
  } else if (anyHeading) {
    i = st.find([](const Open& e) { return e.html && heading(e.name); }, scope);
  } else if (n == "form" || n == "frameset") {
    // A form in a template, or a frameset, closes only on top.
    if (!st.empty() && st.top().name == n) i = st.find(any, never);
  } else if ((flagsOf(n) & kIsTablePart)) {
    i = st.find(namedHTML, [&](const Open& e) {
      return e.name == "html" || e.name == "template" || (n != "table" && e.name == "table");
    });
    // A part the parser may have dropped closes only itself.
    if (i != kNone && st.at(i).weak && i + 1 != st.size()) i = kNone;
  } else if ((flagsOf(n) & kIsBlockEnd)) {
    i = st.find(namedHTML, scope);
  } else {
    i = st.find(namedHTML, [](const Open& e) { return e.special; });
  }
  st.pop(i, true, true);
  return n == "p" && i == kNone;
}

}  // namespace

size_t TreeDepth(std::string_view html, size_t stopAbove) { return MeasureTree(html, stopAbove).depth; }

TreeLoad MeasureTree(std::string_view html, size_t stopAbove) {
  // noscript content is markup to the tree builder, which runs no scripts.
  const Options opts{.NoscriptIsMarkup = true};
  Tokenizer tz(html, opts);
  Stack st;
  size_t deepest = st.depth();
  size_t startTags = 0;
  size_t base = 0;  // where the tokenizer's input begins in html
  for (Token t = tz.Next(); t.kind != Kind::EndOfInput; t = tz.Next()) {
    switch (t.kind) {
      case Kind::Doctype:
        st.quirks = quirksDoctype(t.raw);
        break;
      case Kind::Text:
        if (!st.foreign()) st.reopen();
        break;
      case Kind::StartTag:
      case Kind::SelfClosingTag: {
        ++startTags;
        // In svg and math a title, style or script holds markup, not text,
        // and in a select such a tag (bar script and textarea) is dropped,
        // as it may be in a template: the tokenizer starts again after the
        // tag, reading what follows as markup.
        const bool restart = t.kind == Kind::StartTag && IsRawTextElement(t.name) &&
                             (st.foreign() || (!st.empty() && st.top().cols) ||
                              (st.inSelect() && t.name != "script" && t.name != "textarea"));
        const size_t after = base + t.offset + t.raw.size();
        // A void or self-closed element is a leaf one level below; the old
        // isindex becomes a form holding a label holding an input.
        const size_t leaf = t.name == "isindex" && !st.foreign() ? 3 : 1;
        if (!startTag(st, t)) deepest = std::max(deepest, st.depth() + leaf);
        if (restart) {
          base = after;
          tz = Tokenizer(html.substr(after), opts);
        }
        break;
      }
      case Kind::EndTag:
        if (endTag(st, t.name)) deepest = std::max(deepest, st.depth() + 1);
        break;
      default:
        break;
    }
    deepest = std::max(deepest, st.depth());
    if (deepest > stopAbove) return {deepest, startTags};
  }
  return {deepest, startTags};
}

}  // namespace kr::htmltok
