#include "util/strings.h"

#include <gtest/gtest.h>

namespace kr {
namespace {

TEST(Strings, CutUTF8NeverSplitsACharacter) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abc", 2, "ab"},
      {"a\xC3\xA4", 2, "a"},                // ä would be split
      {"a\xC3\xA4", 3, "a\xC3\xA4"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 4, "\xE2\x82\xAC"},  // € € cut inside the second
      {"\xF0\x9F\x98\x80z", 3, ""},
      {"\xF0\x9F\x98\x80z", 4, "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CutUTF8(c.in, c.max), c.want);
  }
}

TEST(Strings, CaseAndSpace) {
  EXPECT_EQ(TrimSpace(" \t x y \r\n"), "x y");
  EXPECT_EQ(LowerASCII("AbC\xC3\x84"), "abc\xC3\x84");
  EXPECT_EQ(LowerUTF8("/\xC3\x84RGER/X\xFF"), "/\xC3\xA4rger/x\xFF");
}

}  // namespace
}  // namespace kr
