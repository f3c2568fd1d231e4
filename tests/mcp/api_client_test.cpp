// In-process REST calls and the shaping of tool results.
#include <gtest/gtest.h>

#include <string>

#include "http/http.h"
#include "mcp/api_client.h"
#include "mcp/kit.h"
#include "mcp/result.h"

namespace kr::mcp {

// The kit fills token and host after verification; tests make callers.
struct KitTestAccess {
  // Sets token_ and host_ by hand where the kit would do so after Verify, so Do and Raw can be
  // tried without a Handler. Write stays false unless asked for.
  static Caller caller(std::string token, std::string host, bool write = false) {
    Caller c;
    c.ID = "t";
    c.Write = write;
    c.token_ = std::move(token);
    c.host_ = std::move(host);
    return c;
  }
};

namespace {

// A code beside "error" wins over one nested inside it: the 409 row carries both and reads
// common.conflict. An empty code becomes "http." plus the status. An empty nested message falls
// back to the status text, but an empty "error" string stays empty. A body that is no JSON object
// is trimmed and used as the message up to 299 bytes; at 300 the status text takes its place.
TEST(ParseAPIError, ReadsEveryFormOfErrorAnswer) {
  struct Case {
    int status;
    std::string body;
    const char* code;
    const char* message;
    const char* params;  // JSON of one param "k", or ""
  } cases[] = {
      {404, R"({"error":"not found","code":"common.notFound"})", "common.notFound", "not found", ""},
      {400, R"({"error":"bad","code":"x.bad","params":{"k":3}})", "x.bad", "bad", "3"},
      {404, R"({"error":{"code":"common.notFound","message":"not found"}})", "common.notFound", "not found", ""},
      {409, R"({"error":{"code":"common.notFound","message":"not found"},"code":"common.conflict"})", "common.conflict",
       "not found", ""},
      {400, R"({"error":{"code":"","message":""}})", "http.400", "Bad Request", ""},
      {400, R"({"error":""})", "http.400", "", ""},
      {502, std::string(20, 'p'), "http.502", "pppppppppppppppppppp", ""},
      {502, "  short text \n", "http.502", "short text", ""},
      {502, std::string(300, 'p'), "http.502", "Bad Gateway", ""},
      {502, std::string(299, 'p'), "http.502", nullptr, ""},
      {500, "", "http.500", "Internal Server Error", ""},
      {404, "[1,2]", "http.404", "[1,2]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    APIError e = ParseAPIError(c.status, c.body);
    EXPECT_EQ(e.Status, c.status);
    EXPECT_EQ(e.Code, c.code);
    // A null message in the table stands for 299 times 'p', the longest plain body that is still
    // passed on as it came.
    EXPECT_EQ(e.Message, c.message ? std::string(c.message) : std::string(299, 'p'));
    if (*c.params) EXPECT_EQ(e.ParamsMap.at("k"), c.params);
    else EXPECT_TRUE(e.ParamsMap.empty());
    EXPECT_EQ(ErrorFrom(e.ToError()).Message(), e.Message);
  }
}

TEST(Indent, KeepsMembersOrderAndEscapesOfARawAnswer) {
  auto out = Indent(R"({"z":1,"a":"\u003cb\u003e \"q\" \\u003c","e":[],"o":{},"l":[1,{"k":null}]})");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            "{\n \"z\": 1,\n \"a\": \"\\u003cb\\u003e \\\"q\\\" \\\\u003c\",\n \"e\": [],\n \"o\": {},\n \"l\": [\n  1,\n  {\n"
            "   \"k\": null\n  }\n ]\n}");
  auto html = JSON(R"({"h":"\u003cp\u003e \u0026 \\u003c \u2028"})");
  ASSERT_TRUE(html);
  EXPECT_EQ(html->Text, "{\n \"h\": \"<p> & \\\\u003c \\u2028\"\n}");
  EXPECT_FALSE(Indent("{nope"));
  EXPECT_EQ(*Indent("  7 "), "7");
}

// A code survives Wrap, so context can be added on the way up. An error without a code loses its
// text here, which keeps the words of lower layers from the client.
TEST(ErrorFrom, KeepsCodesAndHidesUncodedErrors) {
  static const ErrorCode kSlugTaken{"mcp-test", "page.slugTaken", "slug taken", Kind::Conflict};
  static const ErrorCode kAB{"mcp-test", "a.b", "c", Kind::Invalid};
  EXPECT_EQ(ToolError(kSlugTaken, "slug taken").Code(), "page.slugTaken");
  EXPECT_EQ(ErrorFrom(ToolError(kAB, "c").Wrap("decode")).Code(), "a.b");
  Error plain = ErrorFrom(Error::Plain("sqlite said something"));
  EXPECT_EQ(plain.Code(), "common.internalError");
  EXPECT_EQ(plain.Message(), "internal error");
}

class APITest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.Prefix = "/api/v1";
    api_.Handler = [this](http::ResponseWriter& w, http::Request& r) {
      target_ = r.Target();
      headers_ = r.Header();
      remote_ = r.RemoteAddr();
      host_ = r.Host();
      inProcess_ = http::InProcess(r.Ctx());
      auto body = r.ReadAll(1 << 20);
      body_ = body ? *body : "";
      // With status 200 and no answer the handler writes nothing at all. A status other than 200
      // has to go out before the body.
      if (status_ != 200 || !answer_.empty()) {
        if (status_ != 200) w.WriteHeader(status_);
        w.Write(answer_);
      }
    };
  }
  API api_;
  int status_ = 200;
  std::string answer_;
  std::string target_, remote_, host_, body_;
  http::Headers headers_;
  bool inProcess_ = false;
  Caller who_ = KitTestAccess::caller("tok", "cms.example:8080");
};

// The query is given as b, a and arrives as a, b, with the blank as + and & as %26. The host
// travels apart from the header entries, which is why three are counted here.
TEST_F(APITest, RequestCarriesExactlyTheFourHeadersAndTheFixedAddress) {
  answer_ = R"({"id":3})";
  auto got = api_.Do(Context::Background(), &who_, "PUT", "/pages/3", {{"b", "x y"}, {"a", "&"}}, std::string(R"({"t":1})"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, R"({"id":3})");
  EXPECT_EQ(target_, "/api/v1/pages/3?a=%26&b=x+y");
  EXPECT_EQ(remote_, "127.0.0.1:0");
  EXPECT_EQ(host_, "cms.example:8080");
  EXPECT_TRUE(inProcess_);
  EXPECT_EQ(body_, R"({"t":1})");
  ASSERT_EQ(headers_.Entries().size(), 3u);
  EXPECT_EQ(headers_.Get("Authorization"), "Bearer tok");
  EXPECT_EQ(headers_.Get("Accept"), "application/json");
  EXPECT_EQ(headers_.Get("Content-Type"), "application/json");

  // Without a body the Content-Type goes too, leaving Authorization and Accept.
  ASSERT_TRUE(api_.Do(Context::Background(), &who_, "GET", "/pages", {}, std::nullopt));
  EXPECT_EQ(target_, "/api/v1/pages") << "no ? without keys";
  EXPECT_FALSE(headers_.Has("Content-Type"));
  EXPECT_EQ(headers_.Entries().size(), 2u);
}

TEST_F(APITest, AnswersBecomeResultsOrCodedErrors) {
  status_ = 204;
  auto empty = api_.Do(Context::Background(), &who_, "DELETE", "/x", {}, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "") << "a 204 leaves the destination untouched";

  status_ = 409;
  answer_ = R"({"error":"changed meanwhile","code":"common.conflict"})";
  // Raw and Do treat the same 409 differently: Raw succeeds with Failed set and the body kept,
  // while Do turns the body into the error it describes.
  auto raw = api_.Raw(Context::Background(), &who_, "PUT", "/x", {}, std::string("{}"));
  ASSERT_TRUE(raw);
  ASSERT_TRUE(raw->Failed);
  EXPECT_EQ(raw->Body, answer_) << "the body of an error answer stays readable";
  auto failed = api_.Do(Context::Background(), &who_, "PUT", "/x", {}, std::string("{}"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Code(), "common.conflict");
  EXPECT_EQ(failed.error().Message(), "changed meanwhile");

  status_ = 200;
  answer_ = "not json";
  // The decode error names method and path for the log reader but has no code, so ErrorFrom
  // reduces it to "internal error".
  auto bad = api_.Do(Context::Background(), &who_, "GET", "/x", {}, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("decode GET /x: ")) << bad.error().Message();
  EXPECT_EQ(ErrorFrom(bad.error()).Message(), "internal error");

  auto nobody = api_.Do(Context::Background(), nullptr, "GET", "/x", {}, std::nullopt);
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().Code(), "auth.required");
  EXPECT_EQ(nobody.error().Message(), "authentication required");
}

// Six bytes against a limit of 4 give "1234" and still status 200, so a user of Raw can't tell
// from the status that Body is whole.
TEST_F(APITest, BodyIsCutAtTheLimitWithoutError) {
  api_.MaxResponse = 4;
  answer_ = "123456";
  auto raw = api_.Raw(Context::Background(), &who_, "GET", "/x", {}, std::nullopt);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->Body, "1234");
  EXPECT_EQ(raw->Status, 200);
}

}  // namespace
}  // namespace kr::mcp
