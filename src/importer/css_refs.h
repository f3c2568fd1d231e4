// The CSS text functions of the importer, also used by the page archive:
// finding the references of a stylesheet and undoing CSS escapes.
//
// Thread-safety: pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kr::importer {

// The references of a stylesheet: the targets of @import rules first, then
// those of url() (quoted or not), each unescaped and trimmed, empty ones
// dropped, each distinct value once in order of first appearance. Relative
// and data: references are returned as written.
std::vector<std::string> CSSRefs(std::string_view css);

// CSS escapes undone: "\" + 1 to 6 hex digits (one following white-space
// character dropped; an invalid code point becomes U+FFFD), "\" + line feed
// dropped, "\" + any other character gives that character; a trailing
// backslash stays.
std::string unescapeCSS(std::string_view s);

}  // namespace kr::importer
