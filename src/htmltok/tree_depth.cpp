#include "htmltok/tree_depth.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "htmltok/htmltok.h"

namespace kr::htmltok {

namespace {

using Names = std::unordered_set<std::string_view>;

const Names kVoid{"area", "base",  "basefont", "bgsound", "br",     "col",   "embed", "frame", "hr", "image", "isindex",
                  "img",  "input", "keygen",   "link",    "meta",   "param", "source", "track", "wbr"};
// The parser's "special" elements: most implied closes stop at them.
const Names kSpecial{"address", "applet",   "area",     "article",  "aside",   "base",     "basefont", "bgsound",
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
const Names kScope{"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template",
                   "mi", "mo", "mn", "ms", "mtext", "annotation-xml", "foreignobject", "desc", "title"};
// Start tags that close an open p (table does only outside quirks mode,
// which the tokens alone do not tell).
const Names kClosesP{"address", "article", "aside", "blockquote", "center", "details", "dialog", "dir",  "div",
                     "dl",      "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "main", "menu",
                     "nav",     "ol",       "p",     "search", "section", "summary", "ul",    "h1",   "h2",
                     "h3",      "h4",       "h5",    "h6",     "pre",     "listing", "form",  "plaintext",
                     "hr",      "xmp",      "li",    "dd",     "dt"};
const Names kFormatting{"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt", "u"};
// Closing one of these forgets the formatting elements opened inside it.
const Names kMarker{"applet", "marquee", "object", "td", "th", "caption", "template"};
// Start tags that leave svg or math content for HTML.
const Names kBreakout{"b",  "big", "blockquote", "body", "br", "center", "code", "dd",   "div",     "dl",    "dt",
                      "em", "embed", "h1", "h2",   "h3",   "h4",     "h5",   "h6",  "head", "hr",      "i",     "img",
                      "li", "listing", "menu", "meta", "nobr", "ol", "p", "pre", "ruby", "s", "small", "span",
                      "strong", "strike", "sub", "sup", "table", "tt", "u", "ul", "var"};
// End tags of elements that close whatever they hold while in scope.
const Names kBlockEnd{"address", "article", "aside", "blockquote", "button", "center", "details", "dialog",
                      "dir",     "div",     "dl",    "fieldset",   "figcaption", "figure", "footer", "header",
                      "hgroup",  "listing", "main",  "menu",       "nav",    "ol",      "pre",    "search",
                      "section", "summary", "ul",    "applet",     "marquee", "object", "select", "template"};
const Names kTablePart{"table", "tbody", "thead", "tfoot", "tr", "td", "th", "caption", "colgroup"};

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
};

class Stack {
 public:
  size_t depth() const { return 2 + open_.size() + pending_.size(); }
  bool foreign() const { return !open_.empty() && open_.back().foreign; }
  bool empty() const { return open_.empty(); }
  size_t size() const { return open_.size(); }
  const Open& top() const { return open_.back(); }
  const Open& at(size_t i) const { return open_[i]; }
  bool has(std::string_view n) const {
    auto it = count_.find(std::string(n));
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
    ++count_[name];
    open_.push_back({std::move(name), html, content, formatting && html, sel, weak, ns});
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

  // Pops the elements above i, and i itself when `through`. Formatting
  // elements closed by another element's tag wait to be reopened, unless a
  // marker between closes them for good; `own` marks i as closed by its own
  // tag.
  void pop(size_t i, bool through, bool own) {
    if (i == kNone) return;
    std::vector<std::string> closed;
    const size_t end = through ? i : i + 1;
    while (open_.size() > end) {
      Open e = std::move(open_.back());
      open_.pop_back();
      --count_[e.name];
      const bool target = open_.size() == i;
      if (e.formatting && !(target && own)) closed.push_back(std::move(e.name));
      if (e.html && kMarker.contains(e.name)) closed.clear();
    }
    for (auto it = closed.rbegin(); it != closed.rend(); ++it) pending_.push_back(std::move(*it));
  }

  // The parser opens the formatting elements it closed implicitly again
  // before the next text or element.
  void reopen() {
    for (std::string& n : pending_) push(std::move(n), true, nullptr);
    pending_.clear();
  }

  // An end tag for a formatting element that waits to be reopened forgets it.
  bool forgetPending(std::string_view n) {
    for (size_t k = pending_.size(); k-- > 0;) {
      if (pending_[k] == n) {
        pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(k));
        return true;
      }
    }
    return false;
  }

  void popForeign() {
    while (!open_.empty() && !open_.back().html) pop(open_.size() - 1, true, true);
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

  std::vector<Open> open_;
  std::unordered_map<std::string, uint32_t> count_;
  std::vector<std::string> pending_;
};

bool fontBreaksOut(const Token& t) {
  for (const Attribute& a : Attributes(t.raw)) {
    if (a.name == "color" || a.name == "face" || a.name == "size") return true;
  }
  return false;
}

// Whether the tag stays open.
bool startTag(Stack& st, Token& t) {
  std::string& n = t.name;
  if (st.foreign()) {
    if (!kBreakout.contains(n) && !(n == "font" && fontBreaksOut(t))) {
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
  st.reopen();
  if (kVoid.contains(n)) return false;

  auto named = [](std::string_view want) { return [want](const Open& e) { return e.name == want; }; };
  auto scope = [](const Open& e) { return kScope.contains(e.name); };
  auto tableScope = [](const Open& e) { return e.name == "html" || e.name == "template"; };
  if (kClosesP.contains(n) && st.has("p")) {
    st.pop(st.find(named("p"), [&](const Open& e) { return scope(e) || e.name == "button"; }), true, false);
  }
  auto listStop = [](const Open& e) {
    return kSpecial.contains(e.name) && e.name != "address" && e.name != "div" && e.name != "p";
  };
  if (n == "li") {
    st.pop(st.find(named("li"), listStop), true, false);
  } else if (n == "dd" || n == "dt") {
    st.pop(st.find([](const Open& e) { return e.name == "dd" || e.name == "dt"; }, listStop), true, false);
  } else if (heading(n)) {
    if (!st.empty() && heading(st.top().name)) st.pop(st.find([](const Open&) { return true; }, scope), true, false);
  } else if (n == "a" || n == "nobr") {
    st.pop(st.find(named(n), [](const Open& e) { return kSpecial.contains(e.name); }), true, true);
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
    const size_t i = st.find(
        [](const Open& e) { return !e.weak && (kTablePart.contains(e.name) && e.name != "colgroup"); }, tableScope);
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
  const bool formatting = kFormatting.contains(n);
  st.push(std::move(n), formatting, &t, weak);
  return true;
}

// Whether the tag leaves a new element behind (a stray </p> or </br>).
bool endTag(Stack& st, const std::string& n) {
  if (n == "br") return true;
  if (n == "html" || n == "head" || n == "body") return false;
  auto named = [&n](const Open& e) { return e.name == n; };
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
    if (kTablePart.contains(n) && n != "colgroup" && st.selectInTable(sel) && st.has(n)) {
      st.pop(sel, true, false);
    } else if (n != "template") {
      return false;  // dropped
    }
  }
  if (kFormatting.contains(n) && st.forgetPending(n)) return false;
  const bool anyHeading = heading(n);
  if (!st.has(n) && !anyHeading) return n == "p";
  auto scope = [](const Open& e) { return kScope.contains(e.name); };
  size_t i = kNone;
  if (n == "p") {
    i = st.find(named, [&](const Open& e) { return scope(e) || e.name == "button"; });
  } else if (n == "li") {
    i = st.find(named, [&](const Open& e) { return scope(e) || e.name == "ol" || e.name == "ul"; });
  } else if (n == "dd" || n == "dt") {
    i = st.find(named, scope);
  } else if (anyHeading) {
    i = st.find([](const Open& e) { return heading(e.name); }, scope);
  } else if (n == "form" || n == "frameset") {
    // The form leaves the stack alone; what it holds stays open.
    if (!st.empty() && st.top().name == n) i = st.find(any, never);
  } else if (kTablePart.contains(n)) {
    i = st.find(named, [&](const Open& e) {
      return e.name == "html" || e.name == "template" || (n != "table" && e.name == "table");
    });
    // A part the parser may have dropped closes only itself.
    if (i != kNone && st.at(i).weak && i + 1 != st.size()) i = kNone;
  } else if (kBlockEnd.contains(n)) {
    i = st.find(named, scope);
  } else {
    i = st.find(named, [](const Open& e) { return kSpecial.contains(e.name); });
  }
  st.pop(i, true, true);
  return n == "p" && i == kNone;
}

}  // namespace

size_t TreeDepth(std::string_view html, size_t stopAbove) {
  // noscript content is markup to the tree builder, which runs no scripts.
  const Options opts{.NoscriptIsMarkup = true};
  Tokenizer tz(html, opts);
  Stack st;
  size_t deepest = st.depth();
  size_t base = 0;  // where the tokenizer's input begins in html
  for (Token t = tz.Next(); t.kind != Kind::EndOfInput; t = tz.Next()) {
    switch (t.kind) {
      case Kind::Text:
        if (!st.foreign()) st.reopen();
        break;
      case Kind::StartTag:
      case Kind::SelfClosingTag: {
        // In svg and math a title, style or script holds markup, not text,
        // and in a select such a tag (bar script and textarea) is dropped:
        // the tokenizer starts again after the tag.
        const bool restart = t.kind == Kind::StartTag && IsRawTextElement(t.name) &&
                             (st.foreign() || (st.inSelect() && t.name != "script" && t.name != "textarea"));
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
    if (deepest > stopAbove) return deepest;
  }
  return deepest;
}

}  // namespace kr::htmltok
