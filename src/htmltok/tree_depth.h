// How deep the element tree that an HTML parser builds from a text will nest,
// found from the tokens alone, so that a document too deep for the parser
// (whose time grows with the depth and which frees its tree recursively) is
// known before it is parsed.
//
// The count follows the tree builder's stack of open elements: end tags that
// may be left out are closed by what closes them there (the next li, p, dd,
// dt, option, tr, td, th, table section, heading, a, button; a table closes
// a p outside quirks mode), an end tag closes the element it names only
// where the parser's scope rules let it (a form's only through the form
// pointer), the tbody, tr and colgroup the parser inserts count, formatting
// elements closed on the way wait in the list of active formatting elements
// (markers included) and count until reopened or ended, a select drops most
// tags, and svg and math take "/>" and hold markup in title, style and
// script. Where a rule is not followed (foster parenting, the adoption
// agency's moves, template modes) the count errs upwards.
//
// Thread-safety: a pure function; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace kr::htmltok {

// The deepest nesting of elements (html and body included) that parsing html
// gives, or a number above `stopAbove` as soon as the count passes it.
size_t TreeDepth(std::string_view html, size_t stopAbove);

// TreeDepth and, from the same pass over the tokens, the start tags met (the
// markup a restart reads included): a bound of the elements the tree will
// hold that costs no second pass. Both stop counting where the depth passes
// `stopAbove`.
struct TreeLoad {
  size_t depth = 0;
  size_t startTags = 0;
};
TreeLoad MeasureTree(std::string_view html, size_t stopAbove);

}  // namespace kr::htmltok
