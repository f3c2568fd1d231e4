// The HTML5 serializer over gumbo's tree, which gumbo itself lacks: the
// fragment serialization algorithm (escaping of text and attributes, raw-text
// elements, void elements, the leading newline of pre, textarea and listing),
// with a few edits applied on the way. The page archive and the website
// importer both write parsed documents back out through it.
//
// Thread-safety: pure functions over a tree the caller owns; any thread.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "apierr/error.h"

struct GumboInternalNode;  // GumboNode of <gumbo.h>

namespace kr::importer {

// Trees nested deeper than this are refused rather than walked.
inline constexpr int kMaxTreeDepth = 2000;

// "HTML nested too deeply".
extern const Error ErrTooDeep;

// An element or template node.
bool isElement(const GumboInternalNode* n);

struct SerializeEdits {
  // img elements whose src is written as this value (added when missing).
  std::unordered_map<const GumboInternalNode*, std::string> ImgSrc;
  // Elements left out with everything below them.
  std::unordered_set<const GumboInternalNode*> Removed;
  // Leaves out srcset, sizes and loading of every img element.
  bool DropImgSources = false;
  // Text and comment nodes written as these texts, unescaped.
  std::unordered_map<const GumboInternalNode*, std::string> RawText;
  // Attribute values (by their gumbo attribute) written as these texts
  // between the quotes, unescaped.
  std::unordered_map<const void*, std::string> RawAttr;
  // The text of noscript is markup, as gumbo parses it (scripting off),
  // and is escaped like any text; otherwise it is written as raw text.
  bool NoscriptAsMarkup = false;
};

// Appends the serialization of `n` (a document writes its doctype and its
// children; an element itself and its content). Fails with ErrTooDeep.
Result<void> SerializeHTML(std::string& out, const GumboInternalNode* n, const SerializeEdits& edits = {});
// The children of `n` only (the inner HTML).
Result<void> SerializeChildren(std::string& out, const GumboInternalNode* n, const SerializeEdits& edits = {});

// The tag name as the serializer writes it (SVG case restored, unknown tags
// from the source text).
std::string TagName(const GumboInternalNode* n);

}  // namespace kr::importer
