/*
 * Runs MultipartReader over in-memory bodies and checks the parts, errors and limits it reports.
 * Next moves to a part, then Read or ReadUpTo takes its content, and whatever is left unread is
 * skipped by the following Next. A failed result from Next is an error, while a successful but
 * empty one is the end of the form. The tests also cover FormBoundary, which gets the boundary
 * from a Content-Type value.
 */
#include "http/multipart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace kr::http {
namespace {

// Hands the body out in pieces of at most `step` bytes.
class ChunkedBody : public BodyReader {
 public:
  ChunkedBody(std::string s, size_t step) : s_(std::move(s)), step_(step) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // off_ never passes the end, so the subtraction cannot wrap. With 10 bytes, a step of 7 and a
    // large buffer, the calls return 7, 3 and then 0, which marks the end of the body.
    size_t k = std::min({n, step_, s_.size() - off_});
    std::memcpy(buf, s_.data() + off_, k);
    off_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t step_;
  size_t off_ = 0;
};

// Fails on the very first read, so an error seen by the test can only have come from the body.
class FailingBody : public BodyReader {
 public:
  Result<size_t> Read(char*, size_t) override { return Fail(ErrBodyTooLarge); }
};

// Every part as "name|filename|content", then "END" or "ERR".
std::vector<std::string> readAll(const std::string& body, size_t step) {
  ChunkedBody in(body, step);
  MultipartReader mr(in, "xyz");
  std::vector<std::string> out;
  for (;;) {
    auto p = mr.Next();
    if (!p) {
      out.push_back("ERR");
      return out;
    }
    if (!*p) {
      out.push_back("END");
      return out;
    }
    std::string content;
    // Deliberately tiny: content longer than three bytes needs several Read calls, so a line break
    // inside a part can fall across two of them.
    char buf[3];
    for (;;) {
      auto n = mr.Read(buf, sizeof buf);
      // Content gathered before the failure is dropped. A body that stops after abc with no
      // delimiter gives just ERR, not the part followed by ERR.
      if (!n) {
        out.push_back("ERR");
        return out;
      }
      // Zero ends this part only; the outer loop then asks for the next one.
      if (*n == 0) break;
      content.append(buf, *n);
    }
    out.push_back((*p)->Name + "|" + (*p)->FileName + "|" + content);
  }
}

TEST(Multipart, FormsAreSplitIntoPartsWhateverTheReadSizes) {
  const std::string big(100000, 'b');
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;
  } cases[] = {
      {"two parts",
       "--xyz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\none\r\n"
       "--xyz\r\nContent-Disposition: form-data; name=\"f\"; filename=\"dir/x.png\"\r\n"
       "Content-Type: image/png\r\n\r\nPNG\r\n--\r\nbytes\r\n--xyz--\r\nepilogue",
       {"a||one", "f|x.png|PNG\r\n--\r\nbytes", "END"}},
      {"preamble, padding, no headers, empty content",
       "ignored\r\n--xyz  \r\n\r\n\r\n--xyz\r\n\r\n\r\n--xyz--", {"||", "||", "END"}},
      {"quoted escapes and a Windows path", "--xyz\r\ncontent-disposition: FORM-DATA; filename=\"C:\\dir\\a \\\"q\\\".txt\"; name=up\r\n\r\nx\r\n--xyz--",
       {"up|a \"q\".txt|x", "END"}},
      {"another disposition has no name", "--xyz\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n--xyz--",
       {"||x", "END"}},
      {"a large part", "--xyz\r\nContent-Disposition: form-data; name=\"big\"\r\n\r\n" + big + "\r\n--xyz--",
       {"big||" + big, "END"}},
      {"no parts at all", "--xyz--", {"END"}},
      {"empty body", "", {"ERR"}},
      {"no close delimiter", "--xyz\r\n\r\nabc", {"ERR"}},
      {"ends after a delimiter", "--xyz\r\n\r\nabc\r\n--xyz", {"||abc", "ERR"}},
      {"header line without colon", "--xyz\r\nbroken\r\n\r\nx\r\n--xyz--", {"ERR"}},
      {"unclosed quote", "--xyz\r\nContent-Disposition: form-data; name=\"a\r\n\r\nx\r\n--xyz--", {"ERR"}},
      {"text after the boundary", "--xyz\r\n\r\na\r\n--xyzq\r\n\r\nb\r\n--xyz--", {"||a", "ERR"}},
      {"header block without end", "--xyz\r\nX: " + std::string(20000, 'h'), {"ERR"}},
  };
  for (const auto& c : cases) {
    // A step of 1 splits every delimiter and header across reads, 7 cuts them at shifting places,
    // and 1 MiB is more than any body here, so only the reader's own buffer limits a read. All
    // three must give the same list.
    for (size_t step : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
      EXPECT_EQ(readAll(c.body, step), c.want);
    }
  }
}

TEST(Multipart, BoundaryComesFromAFormContentTypeOnly) {
  struct Case {
    const char* ct;
    std::optional<std::string> want;
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b:c\"", "a b:c"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ct);
    EXPECT_EQ(FormBoundary(c.ct), c.want);
  }
  // RFC 2046 allows a boundary of at most 70 characters, so 71 is the first length refused.
  EXPECT_EQ(FormBoundary("multipart/form-data; boundary=" + std::string(71, 'a')), std::nullopt);
}

TEST(Multipart, BodyFailuresComeBackUnchangedAndStay) {
  FailingBody in;
  MultipartReader mr(in, "xyz");
  auto p = mr.Next();
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Is(ErrBodyTooLarge));
  // The second call must report the same error rather than an end of form, which would make a cut
  // body look complete.
  auto again = mr.Next();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrBodyTooLarge));
}

TEST(Multipart, PartsAreCounted) {
  auto form = [](size_t parts) {
    std::string body;
    for (size_t i = 0; i < parts; ++i) body += "--xyz\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n";
    return body + "--xyz--";
  };
  auto ok = readAll(form(MultipartReader::kMaxParts), 4096);
  // One entry for each part plus the final END: exactly kMaxParts parts are still accepted.
  EXPECT_EQ(ok.size(), MultipartReader::kMaxParts + 1);
  EXPECT_EQ(ok.back(), "END");
  ChunkedBody in(form(MultipartReader::kMaxParts + 1), 4096);
  MultipartReader mr(in, "xyz");
  // The contents are never read here, so each Next also has to skip the v of the part before it.
  for (size_t i = 0; i < MultipartReader::kMaxParts; ++i) ASSERT_TRUE(mr.Next().value());
  auto over = mr.Next();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Code(), "upload.tooManyParts");
  EXPECT_TRUE(mr.Next().error().Is(ErrMultipartTooManyParts)) << "the failure stays";
}

TEST(Multipart, ReadUpToLeavesTheRestForTheNextPart) {
  ChunkedBody in("--xyz\r\n\r\n0123456789\r\n--xyz\r\n\r\nsecond\r\n--xyz--", 5);
  MultipartReader mr(in, "xyz");
  ASSERT_TRUE(mr.Next().value());
  // Leaves 456789 unread. If Next did not skip it, the second part could not read as second.
  EXPECT_EQ(mr.ReadUpTo(4).value(), "0123");
  ASSERT_TRUE(mr.Next().value());
  EXPECT_EQ(mr.ReadUpTo(100).value(), "second");
  EXPECT_FALSE(mr.Next().value());
}

}  // namespace
}  // namespace kr::http
