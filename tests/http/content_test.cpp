// The content server's hooks for its readers: the span it is about to read
// and the media type of a name.
#include "http/content.h"

#include <gtest/gtest.h>

#include "http/recorder.h"

namespace kr::http {
namespace {

TEST(Content, TheReaderHearsOfTheBytesToBeReadBeforeTheFirstRead) {
  const std::string body = "0123456789";
  struct Case {
    const char* method;
    const char* range;
    int status;
    std::string span;  // "start-end" as told, "" when not told
    std::string body;
  } cases[] = {
      {"GET", "", 200, "0-10", "0123456789"},
      {"GET", "bytes=0-3", 206, "0-4", "0123"},
      {"GET", "bytes=4-", 206, "4-10", "456789"},
      {"GET", "bytes=-2", 206, "8-10", "89"},
      {"GET", "bytes=20-", 416, "", "invalid range: failed to overlap\n"},
      {"HEAD", "bytes=0-3", 206, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.range);
    auto req = Request::Make(c.method, "/f.txt");
    ASSERT_TRUE(req);
    if (*c.range) req->Header().Set("Range", c.range);
    Recorder w;
    std::string span, order;
    ServeContent(
        w, *req, "f.txt", 0, static_cast<int64_t>(body.size()),
        [&](int64_t off, char* buf, size_t n) -> Result<size_t> {
          if (order.empty()) order = span.empty() ? "read first" : "span first";
          n = std::min(n, body.size() - static_cast<size_t>(off));
          body.copy(buf, n, static_cast<size_t>(off));
          return n;
        },
        [&](int64_t start, int64_t end) { span = std::to_string(start) + "-" + std::to_string(end); });
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(span, c.span);
    EXPECT_EQ(w.Body(), c.body);
    if (!w.Body().empty() && c.status < 300) {
      EXPECT_EQ(order, "span first");
    }
  }
}

TEST(Content, TypesComeFromTheExtensionOfTheLastPathElement) {
  const std::pair<const char*, const char*> cases[] = {
      {"2025/03/Photo-1a2b.JPG", "image/jpeg"},
      {"media/clip.mp4", "video/mp4"},
      {"a/b.html", "text/html; charset=utf-8"},
      {"dir.jpg/file", ""},
      {"noext", ""},
      {"x.unknown", ""},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(TypeByName(name), want);
  }
}

// The dates a file answer carries, written by hand, hold to gmtime's across
// leap days, century years and the ends of the range, and parse back.
TEST(Content, HTTPDatesMatchTheCalendarAndParseBack) {
  struct Case {
    int64_t unix;
    const char* text;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {86399, "Thu, 01 Jan 1970 23:59:59 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {946684799, "Fri, 31 Dec 1999 23:59:59 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},  // 2100 has no 29 February
      {4107542399, "Sun, 28 Feb 2100 23:59:59 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {253402300800, "Sat, 01 Jan 10000 00:00:00 GMT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unix);
    EXPECT_EQ(FormatHTTPDate(c.unix), c.text);
    if (c.unix < 253402300800) {
      EXPECT_EQ(ParseHTTPDate(c.text), c.unix);
    }
  }
  for (const char* none : {"", "  ", "yesterday"}) EXPECT_EQ(ParseHTTPDate(none), std::nullopt) << none;
}

}  // namespace
}  // namespace kr::http
