#include "api/reply_helpers.h"

#include <gtest/gtest.h>

#include "access/answer.h"
#include "access/errors.h"
#include "api/errors.h"
#include "api/route.h"
#include "http/http.h"
#include "http/recorder.h"
#include "store/errors.h"

namespace kr::api {
namespace {

struct SentAnswer {
  int Status;
  std::vector<http::Headers::Entry> Headers;
  std::string Body;
  bool operator==(const SentAnswer&) const = default;
};

SentAnswer sent(const http::Recorder& w) { return {w.Status(), w.SentHeader().Entries(), w.Body()}; }

// An access decision answered through a Reply reads on the wire exactly as
// writeAnswer wrote it: headers kept on refusals (a cleared cookie, a
// Retry-After), a store failure through the one mapper, a 204 without body.
TEST(ReplyOf, AnswersAsWriteAnswerDid) {
  auto withHeaders = [](access::Answer a) {
    a.Headers = {{"Set-Cookie", "kr_session=; Max-Age=0"}, {"Retry-After", "7"}};
    return a;
  };
  const std::pair<const char*, access::Answer> cases[] = {
      {"json", access::Answer::JSON(200, R"({"ok":true})")},
      {"created with cookie", withHeaders(access::Answer::JSON(201, R"({"id":1})"))},
      {"no content with cookie", withHeaders(access::Answer::NoContent())},
      {"refusal with headers", withHeaders(access::Answer::Refuse(Error::Of(access::kRateLimited)))},
      {"refusal", access::Answer::Refuse(access::ErrSessionRequired)},
      {"refusal without a row", access::Answer::Refuse(Error::Plain("odd"))},
      {"store failure", withHeaders(access::Answer::Store(Error::Plain("disk gone")))},
      {"store not found", access::Answer::Store(store::ErrNotFound)},
  };
  for (const auto& [name, a] : cases) {
    SCOPED_TRACE(name);
    http::Recorder before, after;
    writeAnswer(before, a);
    writeReply(after, replyOf(a));
    EXPECT_EQ(sent(after), sent(before));
  }
}

http::Request putAt(std::string body, std::string id = "1") {
  auto r = std::move(*http::Request::Make("PUT", "/x", std::move(body)));
  r.SetPathValue("id", std::move(id));
  return r;
}

struct CountedNote {
  std::string Title;
  int64_t N = 0;
  static const FieldTable<CountedNote>& Fields() {
    static const FieldTable<CountedNote> t{{"title", &CountedNote::Title}, {"n", &CountedNote::N}};
    return t;
  }
};

// The writer-less readers refuse with the very answers of the writer-based
// ones (code, message, params), returned for the one mapper.
TEST(RequestReads, RefuseAsTheWriterHelpersDo) {
  for (const char* body : {R"({"title":"a","n":2})", "{", R"({"n":"x"})", "[1]", ""}) {
    SCOPED_TRACE(body);
    CountedNote viaWriter, viaResult;
    auto r1 = putAt(body), r2 = putAt(body);
    http::Recorder before, after;
    bool ok = http::decode(before, r1, viaWriter);
    auto got = decodeBody(r2, viaResult);
    ASSERT_EQ(bool(got), ok);
    if (ok) {
      EXPECT_EQ(viaResult.Title, viaWriter.Title);
      EXPECT_EQ(viaResult.N, viaWriter.N);
      continue;
    }
    storeErr(after, got.error());
    EXPECT_EQ(sent(after), sent(before));
  }
  for (const char* body : {R"({"a":1})", "{", "null"}) {
    SCOPED_TRACE(body);
    auto r1 = putAt(body), r2 = putAt(body);
    http::Recorder before, after;
    auto viaWriter = readJSON(before, r1);
    auto viaResult = jsonBody(r2);
    ASSERT_EQ(bool(viaResult), viaWriter.has_value());
    if (viaResult) {
      EXPECT_EQ(viaResult->Text(), viaWriter->Text());
      continue;
    }
    storeErr(after, viaResult.error());
    EXPECT_EQ(sent(after), sent(before));
  }
  for (const char* id : {"42", "+7", "-3", "--3", "+-3", "x", "", "99999999999999999999"}) {
    SCOPED_TRACE(id);
    auto r = putAt("{}", id);
    http::Recorder before, after;
    auto viaWriter = http::pathID(before, r, "id");
    auto viaResult = pathID(r, "id");
    ASSERT_EQ(bool(viaResult), viaWriter.has_value());
    if (viaResult) {
      EXPECT_EQ(*viaResult, *viaWriter);
      continue;
    }
    storeErr(after, viaResult.error());
    EXPECT_EQ(sent(after), sent(before));
  }
}

}  // namespace
}  // namespace kr::api
