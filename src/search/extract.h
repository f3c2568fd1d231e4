// Text extraction for the search index: the title, description and body of
// one rendered HTML document, steered by data-search, data-nosearch, hidden
// and aria-hidden="true" in the templates.
//
// Thread-safety: a pure function.
#pragma once

#include <string>
#include <string_view>

namespace kr::search {

inline constexpr size_t kMaxBodyBytes = 100000;

struct Extracted {
  std::string Title;
  std::string Description;
  std::string Body;  // at most kMaxBodyBytes, cut on a character boundary
};

// All three empty when the document cannot be parsed.
Extracted Extract(std::string_view html);

}  // namespace kr::search
