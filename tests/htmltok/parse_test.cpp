#include "htmltok/parse.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace kr::htmltok
