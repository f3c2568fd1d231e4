// Document functions and the table of page references.
#include "importer/internal/dom.h"

#include <re2/re2.h>

#include <optional>

#include "htmltok/htmltok.h"
#include "htmltok/tree_depth.h"
#include "importer/html5.h"
#include "util/strings.h"

namespace kr::importer {

// The parse reads the member because the argument has been moved from. Members are initialized in
// the order of their declaration, so text_ must be declared before parsed_.
Doc::Doc(std::string text) : text_(std::move(text)), parsed_(text_) {}

// The depth as the tree builder will nest the elements (htmltok counts it
// from the tokens, erring upwards), and the elements, in one linear pass (a
// second pass over the tokens to count them cost an eighth of this one).
ParseLoad parseLoad(std::string_view html) {
  const htmltok::TreeLoad load = htmltok::MeasureTree(html, static_cast<size_t>(kMaxTreeDepth));
  return {load.depth, load.startTags};
}

// Both limits are checked on the token count before the tree is built, so a page that is too deep
// or too large costs one linear pass and no tree.
Result<std::shared_ptr<Doc>> parseHTML(std::string html) {
  const ParseLoad load = parseLoad(html);
  if (load.depth > static_cast<size_t>(kMaxTreeDepth)) return Fail(ErrTooDeep);
  if (load.elements > kMaxParseElements) return Fail(ErrTooManyElements);
  auto doc = std::make_shared<Doc>(std::move(html));
  if (!doc->parsed()) return Fail(Error::Plain("the page could not be parsed"));
  return doc;
}

// The namespace test keeps out elements of the same name inside SVG or MathML, such as the title
// of a drawing or a link within it.
bool isTag(const GumboNode* n, GumboTag tag) {
  return isElement(n) && n->v.element.tag == tag && n->v.element.tag_namespace == GUMBO_NAMESPACE_HTML;
}

std::string nameOf(const GumboNode* n) { return isElement(n) ? TagName(n) : std::string(); }

namespace {
// Null means the node has no child list, as with text and comments. walk puts only nodes with a
// list on its stack, so it can use the result there without a test.
const GumboVector* kids(const GumboNode* n) {
  if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
  if (isElement(n)) return &n->v.element.children;
  return nullptr;
}
}  // namespace

// Visits n first and then its descendants in document order. The explicit stack keeps a deeply
// nested page from using up the thread's call stack.
void walk(GumboNode* n, const std::function<void(GumboNode*)>& visit) {
  // Each frame: a parent and the index of its next child; the next sibling
  // is read from the parent's list before the child is visited.
  visit(n);
  std::vector<std::pair<GumboNode*, unsigned>> stack;
  if (kids(n)) stack.emplace_back(n, 0);
  while (!stack.empty()) {
    auto& [parent, i] = stack.back();
    // The list and its length are read anew on each turn, so children that a visit appends to the
    // parent are visited too.
    const GumboVector* v = kids(parent);
    if (i >= v->length) {
      stack.pop_back();
      continue;
    }
    auto* child = static_cast<GumboNode*>(v->data[i]);
    // The index must move on before the child is pushed: emplace_back may reallocate the stack,
    // which leaves the references parent and i dangling.
    ++i;
    visit(child);
    if (kids(child)) stack.emplace_back(child, 0);
  }
}

// The first match in document order, or null if there is none. walk cannot be stopped early, so
// the rest of the tree is still traversed and found guards against later matches.
GumboNode* firstTag(GumboNode* root, GumboTag tag) {
  GumboNode* found = nullptr;
  walk(root, [&](GumboNode* n) {
    if (!found && isTag(n, tag)) found = n;
  });
  return found;
}

std::string textContent(const GumboNode* n) {
  std::string out;
  // The cast only satisfies walk's signature; the visitor reads and changes nothing. Comments are
  // not among the accepted kinds and add no text.
  walk(const_cast<GumboNode*>(n), [&](GumboNode* c) {
    if (c->type == GUMBO_NODE_TEXT || c->type == GUMBO_NODE_WHITESPACE || c->type == GUMBO_NODE_CDATA)
      out += c->v.text.text;
  });
  return out;
}

// An absent attribute and an empty one both give an empty view; callers that must tell them apart
// use hasAttr. The view points into the node's attribute, so it must not be used after that value
// is replaced or the tree is freed.
std::string_view attr(const GumboNode* el, std::string_view name) {
  if (!isElement(el)) return {};
  const GumboVector& a = el->v.element.attributes;
  for (unsigned i = 0; i < a.length; ++i) {
    const auto* x = static_cast<const GumboAttribute*>(a.data[i]);
    // Attributes with a namespace, such as xlink:href in SVG, are passed over even when their
    // local name matches.
    if (x->attr_namespace == GUMBO_ATTR_NAMESPACE_NONE && name == x->name) return x->value;
  }
  return {};
}

bool hasAttr(const GumboNode* el, std::string_view name) {
  if (!isElement(el)) return false;
  const GumboVector& a = el->v.element.attributes;
  for (unsigned i = 0; i < a.length; ++i) {
    const auto* x = static_cast<const GumboAttribute*>(a.data[i]);
    if (x->attr_namespace == GUMBO_ATTR_NAMESPACE_NONE && name == x->name) return true;
  }
  return false;
}

namespace {

// Lower-cases the value and splits it at HTML white space, skipping empty runs: "Shortcut  Icon"
// gives "icon" and "shortcut".
std::set<std::string> splitRel(std::string_view value) {
  std::set<std::string> out;
  const std::string rel = LowerASCII(value);
  size_t i = 0;
  while (i < rel.size()) {
    size_t j = rel.find_first_of(" \t\n\f\r", i);
    if (j == std::string::npos) j = rel.size();
    if (j > i) out.insert(rel.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

std::set<std::string> relTokens(const GumboNode* el) { return splitRel(attr(el, "rel")); }

namespace {

// Written in lower case because refs compares them with a lower-cased key.
constexpr std::string_view kOGImageNames[] = {"og:image",  "og:image:url",      "og:image:secure_url", "twitter:image",
                                              "twitter:image:src", "msapplication-tileimage", "thumbnail"};
// Each pair is a single-image attribute and the srcset attribute that belongs to it, so that refs
// can report the two as one row.
constexpr std::pair<std::string_view, std::string_view> kLazyImagePairs[] = {{"data-src", "data-srcset"},
                                                                             {"data-lazy-src", "data-lazy-srcset"}};
constexpr std::string_view kLazyImageAttrs[] = {"data-original", "data-lazy", "data-bg", "data-bg-src",
                                                "data-background", "data-background-image", "data-poster-url"};

// Reads the element part of the node without checking its type, so the caller must pass an
// element; refs has returned for other nodes by then.
bool anyDataAttr(const GumboNode* el) {
  const GumboVector& a = el->v.element.attributes;
  for (unsigned i = 0; i < a.length; ++i) {
    const auto* x = static_cast<const GumboAttribute*>(a.data[i]);
    if (x->attr_namespace == GUMBO_ATTR_NAMESPACE_NONE && std::string_view(x->name).starts_with("data-")) return true;
  }
  return false;
}

bool anyOf(const std::set<std::string>& tokens, std::initializer_list<std::string_view> want) {
  for (std::string_view w : want)
    if (tokens.contains(std::string(w))) return true;
  return false;
}

}  // namespace

// Returns one row for each attribute of this element that may name something, without looking at
// its children. A row holds the attribute's name and a kind, not its value. Except for the src row
// of an img, a row is made only if its attribute is present.
std::vector<Ref> refs(GumboNode* n) {
  std::vector<Ref> out;
  if (!isElement(n)) return out;
  const std::string name = nameOf(n);
  auto add = [&](std::string_view a, std::string_view kind, std::string_view srcset = {}) {
    if (hasAttr(n, a)) out.push_back({n, std::string(a), std::string(kind), std::string(srcset)});
  };
  if (name == "a" || name == "area") add("href", "link");
  if (name == "embed") add("src", "file");
  if (name == "audio" || name == "video") {
    add("src", "media");
    add("poster", "img");
  }
  if (name == "link") {
    // The first matching branch wins, so a link yields at most one row: rel="preload stylesheet"
    // is reported as css-link and not also as preload.
    const auto rel = relTokens(n);
    if (rel.contains("stylesheet")) add("href", "css-link");
    else if (anyOf(rel, {"preload", "prefetch", "modulepreload"})) add("href", "preload");
    else if (anyOf(rel, {"icon", "apple-touch-icon", "apple-touch-icon-precomposed", "mask-icon", "image_src"}))
      add("href", "img");
    else if (rel.contains("manifest")) add("href", "file");
    else if (rel.contains("search")) add("href", "link");  // a search page, or a search description file
  }
  if (name == "object") add("data", "file");
  if (name == "script") add("src", "js");
  if (name == "image") add("href", "img");
  if (name == "img") {
    // Added even when src is missing, so that an img with only a srcset still gets its pair row;
    // code that uses the row must expect either attribute to be absent.
    out.push_back({n, "src", "img-pair", "srcset"});
    for (auto [img, set] : kLazyImagePairs) {
      // With the single-image attribute present the srcset travels in the same row; with the
      // srcset alone it gets a row of its own kind.
      if (hasAttr(n, img)) out.push_back({n, std::string(img), "img-pair", std::string(set)});
      else add(set, "srcset");
    }
  }
  if (name == "source") {
    // The parent decides what a source element means: below audio or video its src is media,
    // elsewhere, as in a picture, it offers images. A node without a parent takes the second way.
    const GumboNode* p = n->parent;
    const std::string pn = p ? nameOf(p) : "";
    if (pn == "audio" || pn == "video") {
      add("src", "media");
    } else {
      add("srcset", "srcset");
      add("data-srcset", "srcset");
      add("src", "img");
    }
  }
  if (name == "input" && EqualFoldASCII(attr(n, "type"), "image")) add("src", "img");
  if (name == "meta") {
    // The name may stand in either attribute; an absent one adds only an empty string to the key.
    const std::string key = LowerASCII(std::string(attr(n, "property")) + std::string(attr(n, "name")));
    for (std::string_view og : kOGImageNames)
      if (key == og) {
        add("content", "meta-img");
        break;
      }
  }
  // Most elements hold no data- attribute: one look at the attributes
  // spares the eight look-ups of the lazy-image and video rows.
  if (anyDataAttr(n)) {
    if (name != "img")
      for (std::string_view a : kLazyImageAttrs) add(a, "img");
    add("data-video-urls", "media-list");
  }
  add("style", "style");
  return out;
}

// Splits at a comma only if white space follows or the text ends there, because addresses may hold
// commas themselves: "a.jpg 1x, b,c.jpg 2x" gives a.jpg with 1x and b,c.jpg with 2x.
std::vector<SrcCand> parseSrcset(std::string_view s) {
  static const RE2 sep(",\\s+|,$");
  std::vector<SrcCand> out;
  std::vector<std::string_view> parts;
  const re2::StringPiece text(s.data(), s.size());
  size_t pos = 0;
  re2::StringPiece m;
  // Matching within the whole text from pos, rather than on a cut-off copy, lets the offset be
  // taken straight from the match's pointer.
  while (pos <= s.size() && sep.Match(text, pos, s.size(), RE2::UNANCHORED, &m, 1)) {
    const auto at = static_cast<size_t>(m.data() - s.data());
    parts.push_back(s.substr(pos, at - pos));
    pos = at + m.size();
    if (m.empty()) break;
  }
  // After a trailing comma pos equals the size and this adds an empty part, which the loop below
  // drops.
  if (pos <= s.size()) parts.push_back(s.substr(pos));
  for (std::string_view p : parts) {
    p = TrimSpace(p);
    if (p.empty()) continue;
    const size_t sp = p.find_first_of(" \t\n\f\r");
    SrcCand c;
    // Without white space sp is npos, so the whole part becomes the URL and Desc stays empty.
    c.URL = std::string(p.substr(0, sp));
    if (sp != std::string_view::npos) {
      // The second field; further fields are dropped.
      const std::string_view rest = TrimSpace(p.substr(sp));
      c.Desc = std::string(rest.substr(0, rest.find_first_of(" \t\n\f\r")));
    }
    out.push_back(std::move(c));
  }
  return out;
}

namespace {

// Character references decoded the way the parser decodes them, through the
// parser itself, only for the few texts that hold any.
std::string decoded(std::string_view raw, bool attribute) {
  if (raw.find('&') == std::string_view::npos) return std::string(raw);
  std::string src = attribute ? "<a href=\"" : "<title>";
  if (attribute) {
    // A bare double quote would end the wrapping href early, so it goes in as a reference and
    // comes back decoded.
    for (char c : raw) src += c == '"' ? std::string("&quot;") : std::string(1, c);
    src += "\">";
  } else {
    src += std::string(raw) + "</title>";
  }
  auto doc = parseHTML(src);
  // If the small document is refused or cannot be parsed, the undecoded text is used rather than
  // none.
  if (!doc) return std::string(raw);
  std::string out;
  bool found = false;
  walk((*doc)->root(), [&](GumboNode* n) {
    if (found) return;
    if (attribute && isTag(n, GUMBO_TAG_A)) out = std::string(attr(n, "href")), found = true;
    if (!attribute && isTag(n, GUMBO_TAG_TITLE)) out = textContent(n), found = true;
  });
  return out;
}

// One pass: noscript content is tokenized as markup, as the parser with
// scripting disabled reads it.
void tokens(std::string_view html, PageLinks& out, bool& titled, int& foreign) {
  htmltok::Tokenizer tz(html, {.NoscriptIsMarkup = true});
  std::string open;  // the raw-text element whose content comes next
  for (htmltok::Token t = tz.Next(); t.kind != htmltok::Kind::EndOfInput; t = tz.Next()) {
    if (t.kind == htmltok::Kind::Text) {
      // Only the first title with text outside SVG and MathML counts, since a drawing may carry a
      // title of its own.
      if (t.rawText && open == "title" && !titled && foreign == 0) {
        out.Title = std::string(TrimSpace(decoded(t.raw, false)));
        titled = true;
      }
      open.clear();
      continue;
    }
    if (t.kind == htmltok::Kind::EndTag) {
      // A stray end tag must not take the depth below zero, or the next real svg would seem to be
      // outside foreign content.
      if ((t.name == "svg" || t.name == "math") && foreign > 0) --foreign;
      continue;
    }
    if (t.kind != htmltok::Kind::StartTag && t.kind != htmltok::Kind::SelfClosingTag) continue;
    // A self-closing svg or math has no content and no end tag, so it leaves the depth alone.
    if (t.kind == htmltok::Kind::StartTag && (t.name == "svg" || t.name == "math")) ++foreign;
    if (htmltok::IsRawTextElement(t.name) && t.kind == htmltok::Kind::StartTag) open = t.name;
    if (foreign > 0 || (t.name != "a" && t.name != "area" && t.name != "link")) continue;
    // A page that a <link rel="search"> names belongs to the site like a
    // linked one; other links name stylesheets, icons and feeds.
    std::optional<std::string> href;
    // Links and areas count from the start; a link element counts only once its rel is found to
    // hold "search", whichever of rel and href comes first.
    bool search = t.name != "link";
    for (const htmltok::Attribute& a : htmltok::Attributes(t.raw)) {
      // HTML keeps the first of several attributes with the same name, so later ones are ignored.
      if (a.duplicate) continue;
      if (a.name == "href" && !href) href = decoded(a.value, true);
      if (a.name == "rel" && splitRel(decoded(a.value, true)).contains("search")) search = true;
    }
    if (href && search) out.Hrefs.push_back(std::move(*href));
  }
}

}  // namespace

// Reads the title and the link targets from tokens alone, without building the page's tree;
// targets are returned as written apart from decoded references, neither resolved nor freed of
// duplicates.
PageLinks pageLinks(std::string_view html) {
  PageLinks out;
  bool titled = false;
  int foreign = 0;
  tokens(html, out, titled, foreign);
  return out;
}

}  // namespace kr::importer
