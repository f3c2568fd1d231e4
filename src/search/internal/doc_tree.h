// The document tree that text extraction walks: elements with what the
// walk asks of them (a few tag kinds, the attributes that steer the
// search), and texts. Two builders make it:
//
// - BuildSimpleTree reads the page with our tokenizer and the tree
//   builder's plain rules: elements closed by their own end tags or by the
//   implied closes the standard gives (p, li, dd, dt, option, table parts,
//   headings), the head and body split, svg and math kept whole, and
//   formatting elements closed early reopened around what follows, as the
//   parser does. Where a page needs more of the standard (a reopened
//   element with an attribute that steers the search, the adoption of a
//   block, content moved out of a table, nested forms, templates, a
//   character reference outside its table, bytes the parser replaces, a
//   tree deeper than kMaxSimpleDepth) it gives up, and the page goes to the
//   HTML parser. It reads about ten times as fast as the parser (136 MB/s
//   against 14 on Debian's documentation sites).
// - TreeFromParser converts the HTML parser's tree.
//
// The two give the same title, description and body for every page the
// first accepts; the extraction tests and the fuzz target compare them.
//
// Thread-safety: a DocTree belongs to one thread. Its texts point into the
// page it was built from (which must outlive it) or into its own storage.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search/extract.h"

struct GumboInternalNode;

namespace kr::search {

enum class DocTag : uint8_t { Other, Document, Html, Head, Body, Title, Main, Meta, H1 };

// What an element is to the walk.
enum : uint16_t {
  kNodeBlock = 1,       // its text stands apart from its neighbours'
  kNodeSkipped = 2,     // never read (script, style, head, ..., hidden, data-nosearch, aria-hidden)
  kNodeChrome = 4,      // nav, header, footer, aside: read only inside main or a region
  kNodeRegion = 8,      // data-search
  kNodeDescription = 16,  // a meta named "description" with a content (in Text)
};

struct DocNode {
  bool IsText = false;
  DocTag Tag = DocTag::Other;
  uint16_t Flags = 0;
  uint32_t Parent = 0, First = 0, Last = 0, Next = 0;  // 0: none (node 0 is the document)
  std::string_view Text;  // a text's characters; a description meta's content
};

struct DocTree {
  std::vector<DocNode> Nodes;     // [0] is the document
  std::deque<std::string> Owned;  // decoded texts the nodes point into
  std::shared_ptr<void> Keep;     // what else the texts point into (the parser's tree)
};

// The tags and flags of an element of this name (ASCII lower case).
DocNode ElementNode(std::string_view name);

inline constexpr size_t kMaxSimpleDepth = 1024;

std::optional<DocTree> BuildSimpleTree(std::string_view html);
// `doc` is the parser's document node; `keep` owns it.
DocTree TreeFromParser(const GumboInternalNode* doc, std::shared_ptr<void> keep);

// Extract's two ways, for the tests that hold them side by side: over the
// simple tree (none where it gives up) and over the parser's.
std::optional<Extracted> ExtractSimple(std::string_view html);
Extracted ExtractParsed(std::string_view html);

}  // namespace kr::search
