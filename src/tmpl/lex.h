// The engine's lexer as a public tool: a template text split into text runs,
// `{{ }}` outputs and `{% %}` tags with their tokens, exactly as the parser
// sees them (comments gone, verbatim blocks as text, comment blocks gone).
// For callers that look at a template's outline without rendering it.
//
// Thread-safety: pure; any thread. Fails with a positioned error on an
// unclosed tag, output, comment or block of raw text.
#pragma once

#include <string_view>
#include <vector>

#include "tmpl/ext.h"

namespace kr::tmpl {

struct Item {
  enum class Kind : uint8_t { Text, Var, Tag } kind = Kind::Text;
  std::string_view text;  // Text items; views into the source
  std::vector<Token> toks;
  int line = 0, col = 0;
};
// `name` names the text in errors.
kr::Result<std::vector<Item>> Lex(std::string_view src, std::string_view name);

}  // namespace kr::tmpl
