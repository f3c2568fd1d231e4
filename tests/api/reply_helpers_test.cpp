/*
 * Checks that helpers which return a Reply or a Result lead to the same answer as those that write
 * to a response directly. Both ways are run into Recorders and compared by status, headers and
 * body. Errors from decodeBody and pathID are sent through storeErr, so the tests see the status
 * and code a client would get. putAt builds the requests, and Draft is the record their bodies are
 * decoded into.
 */
#include "api/reply_helpers.h"

#include <gtest/gtest.h>

#include "access/errors.h"
#include "api/errors.h"
#include "api/route.h"
#include "http/http.h"
#include "http/recorder.h"
#include "store/errors.h"

namespace kr::api {
namespace {

// One recorded answer as a value. The defaulted comparison covers all three members, and as
// Headers is a vector, the order of the entries counts too.
struct SentAnswer {
  int Status;
  std::vector<http::Headers::Entry> Headers;
  std::string Body;
  bool operator==(const SentAnswer&) const = default;
};

SentAnswer sent(const http::Recorder& w) { return {w.Status(), w.SentHeader().Entries(), w.Body()}; }

// A refusal returned as a Reply reads on the wire as the one mapper writes
// it, the headers it carries (a session cookie set on a refusal) included;
// a success goes out as it is.
TEST(ErrorReply, AnswersAsTheMapperWrites) {
  const Error::Headers cookie{{"Set-Cookie", "kr_session=abc; Path=/"}, {"Retry-After", "7"}};
  const std::pair<const char*, Error> cases[] = {
      {"row", access::ErrSessionRequired},
      {"row with headers", Error::WithHeaders(Error::Of(access::kRateLimited), cookie)},
      {"no row", Error::Plain("odd")},
      {"store failure with headers", Error::WithHeaders(Error::Plain("disk gone"), cookie)},
      {"store not found", store::ErrNotFound},
  };
  for (const auto& [name, e] : cases) {
    SCOPED_TRACE(name);
    http::Recorder direct, replied;
    storeErr(direct, e);
    writeReply(replied, errorReply(e));
    EXPECT_EQ(sent(replied), sent(direct));
  }
  http::Recorder w;
  // The loop only shows that both ways agree, which would also hold if both lost the cookie. This
  // entry, the rate-limited one with headers, is therefore checked against fixed values as well.
  storeErr(w, cases[1].second);
  EXPECT_EQ(w.Status(), 429);
  EXPECT_EQ(w.SentHeader().Get("Set-Cookie"), "kr_session=abc; Path=/");
}

// The path value is set by hand, since no router runs here to take it from the URL.
http::Request putAt(std::string body, std::string id = "1") {
  auto r = std::move(*http::Request::Make("PUT", "/x", std::move(body)));
  r.SetPathValue("id", std::move(id));
  return r;
}

struct Draft {
  int64_t ID = 0;
  std::string Title;
  std::vector<std::string> Tags{};
  std::string Meta{};  // JSON text
  static const FieldTable<Draft>& Fields() {
    // A function-local static, so the table is built once, on the first call, and every later call
    // returns the same one.
    static const FieldTable<Draft> t{
        {"id", &Draft::ID}, {"title", &Draft::Title}, {"tags", &Draft::Tags}, {"meta", &Draft::Meta, kRaw}};
    return t;
  }
};

TEST(DecodeBody, MergeAndCaseInsensitiveKeys) {
  Draft d{.ID = 1, .Title = "old", .Tags = {"a", "b"}, .Meta = "{\"k\":1}"};
  // Title and title both match the one member, and the later key wins: "new" is written first,
  // then "last". TAGS replaces the old list instead of adding to it, and the unknown key is
  // ignored.
  auto r = putAt(R"({"Title":"new","TAGS":["c"],"unknown":1,"title":"last"})");
  ASSERT_TRUE(decodeBody(r, d));
  EXPECT_EQ(d.Title, "last");
  EXPECT_EQ(d.Tags, std::vector<std::string>{"c"});
  EXPECT_EQ(d.ID, 1);  // absent keys stay
  EXPECT_EQ(d.Meta, "{\"k\":1}");
}

// Each refusal of the one body reader, as the one mapper answers it: the
// row's code with the reader's reason, repeated without its prefix in
// params.error.
TEST(DecodeBody, Failures) {
  struct Case {
    std::string name, body, code, message;
  };
  // Fills the body to exactly kMaxJSONBody bytes: the opening up to the value's first quote is 10
  // bytes and the closing quote and brace are 2, hence the 12 taken off the filler.
  std::string exact = R"({"title":")" + std::string(http::kMaxJSONBody - 12, 'x') + R"("})";
  ASSERT_EQ(exact.size(), static_cast<size_t>(http::kMaxJSONBody));
  const Case cases[] = {
      {"exactly the limit", exact, "", ""},
      {"one byte over", exact + " ", "common.invalidBody", "invalid body: http: request body too large"},
      {"empty body", "", "common.invalidJSON", "invalid JSON: unexpected end of JSON input"},
      {"blank body", " \n", "common.invalidJSON", "invalid JSON: unexpected end of JSON input"},
      {"cut off", "{", "common.invalidJSON", ""},
      {"not an object", "[1]", "common.invalidJSON", ""},
      {"wrong type", R"({"id":"x"})", "common.invalidJSON", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Draft d;
    auto r = putAt(c.body);
    auto got = decodeBody(r, d);
    // An empty code in the table marks a body that must decode.
    EXPECT_EQ(bool(got), c.code.empty());
    if (got) continue;
    http::Recorder w;
    storeErr(w, got.error());
    EXPECT_EQ(w.Status(), 400);
    auto doc = JSONDoc::Parse(w.Body());
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->Root().Find("code")->AsString(), c.code);
    std::string msg(doc->Root().Find("error")->AsString());
    // Cases without a message leave the exact wording open; their code and the suffix check below
    // still hold.
    if (!c.message.empty()) {
      EXPECT_EQ(msg, c.message);
    }
    EXPECT_TRUE(msg.ends_with(doc->Root().Find("params")->Find("error")->AsString()));
  }
}

// The lock base comes from the same parse as the record.
TEST(JSONBody, ReadsTheBaseBesideTheRecord) {
  // A base is an integer that fits int64, under a key matched without regard to case. A missing
  // key, null, text, a fraction and 18446744073709551615, which is past the int64 range, read as
  // 0, and the record still decodes.
  const std::pair<std::string, int64_t> cases[] = {
      {R"({"title":"t","base_updated_at":1700000000})", 1700000000},
      {R"({"title":"t","Base_Updated_At":5})", 5},
      {R"({"title":"t"})", 0},
      {R"({"title":"t","base_updated_at":null})", 0},
      {R"({"title":"t","base_updated_at":"12"})", 0},
      {R"({"title":"t","base_updated_at":1.5})", 0},
      {R"({"title":"t","base_updated_at":18446744073709551615})", 0},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto r = putAt(text);
    auto body = jsonBody(r);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->BaseUpdatedAt(), want);
    Draft d;
    ASSERT_TRUE(body->Into(d));
    EXPECT_EQ(d.Title, "t");
  }
}

// The path reader for handlers that return their answer refuses with the
// writer-based one's answer.
TEST(PathID, RefusesAsTheWriterHelperDoes) {
  // The test asks only that both readers agree, so it doesn't settle which of the signed ids are
  // accepted. The last one is past the int64 range.
  for (const char* id : {"42", "+7", "-3", "--3", "+-3", "x", "", "99999999999999999999"}) {
    SCOPED_TRACE(id);
    auto r = putAt("{}", id);
    // The writer-based reader puts its refusal into before by itself, while the other returns the
    // error, which storeErr then writes into after.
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
