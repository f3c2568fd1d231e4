#include "htmltok/parse.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstddef>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own count (its header is not installed with GCC).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace kr::htmltok {
namespace {

// The parser drops these tokens without freeing them; under the leak
// checker the test fails if any of it stays allocated.
TEST(ParsedHTML, FreesWhatTheParserDrops) {
  const std::string pages[] = {
      "<head><noscript><!DOCTYPE html><head a=b><noscript c=d></noscript></head><p>x",
      "<noscript><!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01//EN\" \"http://www.w3.org/TR/html4/strict.dtd\">y",
      "",
  };
  for (const std::string& html : pages) {
    SCOPED_TRACE(html);
    const ParsedHTML doc(html);
    ASSERT_NE(doc.Document(), nullptr);
    EXPECT_EQ(doc.Document()->type, GUMBO_NODE_DOCUMENT);
  }
}

// Markup on which the parser fails one of its assertions is a page that
// could not be parsed, not the end of the process; the thread parses on.
TEST(ParsedHTML, ParserAssertionDropsThePage) {
  for (int i = 0; i < 3; ++i) {
    const ParsedHTML bad("<p>a<table><svg><select><desc><select><tr>b");
    EXPECT_EQ(bad.Document(), nullptr);
    const ParsedHTML good("<p>a");
    ASSERT_NE(good.Document(), nullptr);
  }
}

size_t allocatedBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// Stray end tags deep in a tree are each a parse error; recording them
// held a copy of the open elements per error, 37 MB for this 80 KB page.
TEST(ParsedHTML, ParseErrorsHoldNoMemory) {
  std::string html;
  for (int i = 0; i < 200; ++i) html += "<div>";
  for (int i = 0; i < 20000; ++i) html += "</p>";
  const size_t before = allocatedBytes();
  const ParsedHTML doc(html);
  ASSERT_NE(doc.Document(), nullptr);
  const size_t held = allocatedBytes() - before;
  EXPECT_LT(held, 8u << 20) << held;
}

// Formatting elements that a block closes are rebuilt inside each later
// block: 2,000 distinct ones and 4,000 blocks took 3 GB for 69 KB of text.
// Such a page is dropped as one that cannot be parsed; a large real page
// (many formatting elements and blocks, 1 MB) still parses.
TEST(ParsedHTML, AParseThatOutgrowsItsTextIsDropped) {
  std::string bomb = "<div>";
  for (int i = 0; i < 2000; ++i) bomb += "<b id=" + std::to_string(i) + ">";
  bomb += "</div>";
  for (int i = 0; i < 4000; ++i) bomb += "<div>x</div>";
  const size_t before = allocatedBytes();
  {
    const ParsedHTML doc(bomb);
    EXPECT_EQ(doc.Document(), nullptr);
    EXPECT_LT(allocatedBytes() - before, 200u << 20);
  }
  std::string real;
  while (real.size() < (1u << 20)) real += "<p class=x><b>bold</b> <i>it</i> <a href=\"/a\">link</a> text</p>\n";
  const ParsedHTML doc(real);
  ASSERT_NE(doc.Document(), nullptr);
}

}  // namespace
}  // namespace kr::htmltok
