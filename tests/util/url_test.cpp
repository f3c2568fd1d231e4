#include "util/url.h"

#include <gtest/gtest.h>

#include "util/hex.h"

namespace kr {
namespace {

TEST(URL, EscapersKeepTheirOwnBytes) {
  struct Case {
    std::string in, segment, path, query;
  };
  const Case cases[] = {
      {"a-b_c.d~e", "a-b_c.d~e", "a-b_c.d~e", "a-b_c.d~e"},
      {"$&+:=@", "$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40"},
      {"a b/c?d", "a%20b%2Fc%3Fd", "a%20b/c%3Fd", "a+b%2Fc%3Fd"},
      {"/x//y/", "%2Fx%2F%2Fy%2F", "/x//y/", "%2Fx%2F%2Fy%2F"},
      {"\xC3\xA4\x01\xFF%", "%C3%A4%01%FF%25", "%C3%A4%01%FF%25", "%C3%A4%01%FF%25"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string seg = "pre/", path = "pre/", query = "pre/";  // appended, never replaced
    AppendPathSegmentEscaped(seg, c.in);
    AppendPathEscaped(path, c.in);
    AppendQueryEscaped(query, c.in);
    EXPECT_EQ(seg, "pre/" + c.segment);
    EXPECT_EQ(path, "pre/" + c.path);
    EXPECT_EQ(query, "pre/" + c.query);
  }
}

// The lenient form keeps what a URL may hold, escapes included, and encodes
// the rest, so that a careless reference parses and a broken escape does not.
TEST(URL, EncodeLooseKeepsEscapesAndURLBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://h/a?b=c&d#e", "https://h/a?b=c&d#e"},
      {"a b\t\x7F\x01", "a%20b%09%7F%01"},
      {"\xC3\xA4/%41%zz", "%C3%A4/%41%zz"},
      {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"[]!$'()*+,;=:@~", "[]!$'()*+,;=:@~"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(EncodeLoose(in), want);
  }
}

TEST(URL, RedactedFormKeepsNoCredentialsQueryOrFragment) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:secret@api.example.com:8443/v1/items?token=abc#frag", "https://api.example.com:8443/v1/items"},
      {"http://a@b@host/p", "http://host/p"},
      {"http://u@h", "http://h"},
      {"http://host.test/p", "http://host.test/p"},
      {"https://host", "https://host"},
      {"/relative/path?x=1", "/relative/path"},
      {"mailto:someone@example.com?subject=x", "mailto:someone@example.com"},
      {"//user:pw@host/x#y", "//host/x"},
      {"not a url ?q", "not a url "},
      {"http://us\ter:pw@host/\x01?q", "http://host/\x01"},
      {"", ""},
  };
  for (const auto& [url, want] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(RedactURL(url), want);
  }
}

// URLs as browsers and curl send them, and what is wrong with the others.
TEST(URL, EncodeHTTPURL) {
  struct Case {
    std::string in, want, error;  // error: the refusal's text
    bool scheme = false;          // refused as ErrURLScheme
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/x?a=a|b", "http://127.0.0.1:8080/x?a=a%7Cb", ""},
      {"https://example.org/K\xC3\xB6ln/Dom", "https://example.org/K%C3%B6ln/Dom", ""},
      {"http://h/a b?q=x y#f#g", "http://h/a%20b?q=x%20y#f%23g", ""},
      {"http://h/{id}/[x]^`\"<>\\", "http://h/%7Bid%7D/%5Bx%5D%5E%60%22%3C%3E%5C", ""},
      {"http://h/100%?x=%41%zz", "http://h/100%25?x=%41%25zz", ""},
      {"HTTP://user:pw@h:81/p;a=b?c=d&e=f/g", "HTTP://user:pw@h:81/p;a=b?c=d&e=f/g", ""},
      {"http://h", "http://h", ""},
      {"", "", "the URL is empty"},
      {"http://h/a\r\nX: y", "", "the URL holds a control character"},
      {"ftp://h/x", "", "the scheme \"ftp\" is not http or https", true},
      {"//h/x", "", "the URL has no scheme (http:// or https://)", true},
      {"/x:y", "", "the URL has no scheme (http:// or https://)", true},
      {"http:/x", "", "the URL has no host"},
      {"http://:8080/x", "", "the URL has no host"},
      {"http://us:pw@ex ample.org/x", "", "the host or port \"ex ample.org\" is not valid"},
      {"http://h:99x/", "", "the host or port \"h:99x\" is not valid"},
      {"http://h:65536/", "", "the host or port \"h:65536\" is not valid"},
      {"http://h:/", "http://h:/", ""},
      {"http://K\xC3\xB6ln.de/", "", "the host or port \"K\xC3\xB6ln.de\" is not valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = EncodeHTTPURL(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
      EXPECT_EQ(EncodeHTTPURL(*got).value_or(""), *got);  // encoding twice changes nothing
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().Message(), c.error);
      EXPECT_EQ(got.error().Is(ErrURLScheme), c.scheme);
    }
  }
}

TEST(Hex, DigitsBothWays) {
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const auto c = static_cast<char>(b);
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    EXPECT_EQ(IsHexDigit(c), digit);
    if (digit) {
      EXPECT_EQ(kHexUpper[HexValue(c)], c >= 'a' ? c - 'a' + 'A' : c);
      EXPECT_EQ(kHexLower[HexValue(c)], c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    } else {
      EXPECT_EQ(HexValue(c), -1);
    }
    std::string pct;
    AppendPercentByte(pct, static_cast<unsigned char>(b));
    ASSERT_EQ(pct.size(), 3u);
    EXPECT_EQ(pct[0], '%');
    EXPECT_EQ(HexValue(pct[1]) * 16 + HexValue(pct[2]), b);
    EXPECT_FALSE(pct[1] >= 'a' || pct[2] >= 'a');  // upper-case digits
  }
}

}  // namespace
}  // namespace kr
