// The document functions of the importer over gumbo's tree: parsing,
// walking, text content, rel tokens, attributes, and the table of page
// references that the host analysis counts and the import run rewrites.
//
// Thread-safety: a Doc belongs to one thread at a time; the functions are
// pure.
#pragma once

#include <gumbo.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"
#include "htmltok/parse.h"
#include "importer/html5.h"

namespace kr::importer {

// A parsed document: gumbo's tree and the source text it points into
// (original tag texts of unknown and SVG elements), freed together.
class Doc {
 public:
  // Parses its own copy of the text (a short string's bytes would move
  // with it, so the tree is built only once the text is in place).
  explicit Doc(std::string text);
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;
  GumboNode* root() const { return parsed_.Document(); }
  bool parsed() const { return parsed_.Document() != nullptr; }

 private:
  const std::string text_;  // must outlive parsed_
  const htmltok::ParsedHTML parsed_;
};

// Pages are refused before the tree is built when their elements would nest
// deeper than kMaxTreeDepth or number more than this: gumbo's work grows
// with the nesting depth for every tag, and it cannot be interrupted.
inline constexpr size_t kMaxParseElements = 500000;

// "HTML has too many elements".
extern const Error ErrTooManyElements;

// HTML5 parsing as with scripting disabled: noscript content is markup.
// The document keeps its own copy of the text. Fails with ErrTooDeep or
// ErrTooManyElements, checked in one linear pass before gumbo runs.
Result<std::shared_ptr<Doc>> parseHTML(std::string html);
// The nesting depth (counted up to just past kMaxTreeDepth) and the
// element count the tree of `html` will have at most; linear in the input.
struct ParseLoad {
  size_t depth = 0, elements = 0;
};
ParseLoad parseLoad(std::string_view html);

// An HTML element with this tag.
bool isTag(const GumboNode* n, GumboTag tag);
// The element's name as the serializer writes it ("" for other nodes).
std::string nameOf(const GumboNode* n);

// Visits the node, then its children in order; the next sibling is taken
// before a child is visited, so a visit may detach the node it is given.
// Iterative: deep nesting costs no stack.
void walk(GumboNode* n, const std::function<void(GumboNode*)>& visit);
// The first element of this tag in document order, or nullptr.
GumboNode* firstTag(GumboNode* root, GumboTag tag);
// All text below the node, in document order.
std::string textContent(const GumboNode* n);
// The first attribute of this name without namespace ("" when none).
std::string_view attr(const GumboNode* el, std::string_view name);
bool hasAttr(const GumboNode* el, std::string_view name);
// rel, lower-cased and split at white space.
std::set<std::string> relTokens(const GumboNode* el);

struct Ref {
  GumboNode* N = nullptr;
  std::string Attr;
  std::string Kind;    // "link", "file", "media", "img", "css-link", "preload", "js", "img-pair", "srcset", "meta-img", "media-list", "style"
  std::string Srcset;  // img-pair: the paired srcset attribute
};
// The references of one element, in table order; nothing for other nodes.
std::vector<Ref> refs(GumboNode* n);

struct SrcCand {
  std::string URL;
  std::string Desc;
};
std::vector<SrcCand> parseSrcset(std::string_view s);

}  // namespace kr::importer

namespace kr::importer {

// What the crawl reads of a page without building its tree (the tree
// builder costs most of a crawl): the title and the href of every a and
// area element, in document order, with character references decoded, as
// a parse with scripting disabled finds them (noscript content is markup;
// links inside svg and math are not HTML links).
struct PageLinks {
  std::string Title;  // trimmed; "" when there is no title element
  std::vector<std::string> Hrefs;
};
PageLinks pageLinks(std::string_view html);

}  // namespace kr::importer
