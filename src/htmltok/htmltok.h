// An HTML tokenizer after the WHATWG tokenization rules that keeps the page's
// bytes: every token carries its raw text, and the raw texts of all tokens,
// joined in order, give the input back byte for byte, whatever the input
// (broken tags, unterminated comments, bytes that are not UTF-8). It is for
// passes that change a page in a few places and copy the rest through: the
// preview field marks, the static export's link rewriting, the importer.
//
// There is no tree builder. Where the standard lets the tree builder switch
// the tokenizer, this one switches on the tag name alone: after a start tag
// of script, style, textarea, title, xmp, iframe, noembed, noframes or
// noscript, everything up to the matching end tag (any letter case) is one
// Text token (script content with the standard's escape rules, so a
// "</script>" inside "<!-- <script> ... -->" does not end it); after
// plaintext the rest of the input is. Character references are not decoded.
//
// Departures that keep the round trip: "</>" (which the standard drops) is an
// empty Comment token; a tag cut off by the end of the input (which the
// standard drops) is the raw text of the final EndOfInput token.
//
// Thread-safety: a Tokenizer belongs to one thread; the free functions are
// pure. Nothing fails; tokens are views into the input, which must outlive them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kr::htmltok {

enum class Kind : uint8_t {
  Text,
  StartTag,
  EndTag,
  SelfClosingTag,  // a start tag ending in "/>"
  Comment,         // also bogus comments ("<?x>", "<!x>", "</1>") and "</>"
  Doctype,
  EndOfInput,  // always the last token; raw is what the end of input cut off
};

struct Token {
  Kind kind = Kind::Text;
  std::string_view raw;  // the token's bytes in the input
  size_t offset = 0;     // where raw begins in the input
  std::string name;  // tags: the tag name in ASCII lower case; "" for other kinds
  // True for the Text token holding a raw-text element's content.
  bool rawText = false;
};

struct Options {
  // noscript content is markup, as a parser with scripting disabled reads
  // it, instead of raw text.
  bool NoscriptIsMarkup = false;
};

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view input, Options opts = {}) : in_(input), opts_(opts) {}
  // The next token; EndOfInput at the end and on every call after it.
  Token Next();

 private:
  Token tag(size_t start);
  Token markup(size_t start);
  Token rawContent(size_t start);
  size_t rawEnd(size_t from) const;
  size_t scriptEnd(size_t from) const;
  Token make(Kind k, size_t start, size_t end, std::string name = {});

  std::string_view in_;
  Options opts_;
  size_t pos_ = 0;
  std::string rawTag_;  // the open raw-text element, "" when none
  bool done_ = false;
};

// Every token of the input, EndOfInput last.
std::vector<Token> Tokenize(std::string_view input);

// One attribute of a start or end tag, as the tag's text holds it.
struct Attribute {
  std::string name;             // ASCII lower case
  std::string_view rawName;     // as written
  std::string_view value;       // without its quotes, character references not decoded
  size_t valueOffset = 0;       // where value begins in the tag's raw text (npos: no value)
  char quote = 0;               // '"', '\'' or 0 for unquoted or absent values
  bool duplicate = false;       // an earlier attribute has the same name (the standard drops this one)
};
// The attributes of a tag token's raw text, in order.
std::vector<Attribute> Attributes(std::string_view tagRaw);

// Whether content after a start tag of this name (ASCII lower case) is raw
// text; plaintext included.
bool IsRawTextElement(std::string_view name);

}  // namespace kr::htmltok
