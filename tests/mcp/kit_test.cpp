// The endpoint kit on its own: origin rule, rate limit, bearer sign-in, the
// two tool lists, schemas, argument validation and the JSON-RPC framing.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/http.h"
#include "http/recorder.h"
#include "mcp/jsonrpc.h"
#include "mcp/kit.h"
#include "mcp/result.h"
#include "util/json_reader.h"

namespace kr::mcp {
namespace {

// Drives a Handler through ServeHTTP with requests made in memory and checks status, headers and
// body of the answer. The fixture's build makes the Handler with a clock the tests can move, a
// Verify that knows the tokens r (reads) and w (writes), and the tools echo and poke. post sends
// one request; toolText and rpcCode take the answer apart. A test that needs other options calls
// build again before it posts, which replaces the Handler.
const ErrorCode kFailed{"mcp-test", "x.failed", "it failed", Kind::Invalid};

using namespace std::chrono_literals;
using Hdrs = std::vector<std::pair<std::string, std::string>>;

// Has one member for each type the argument checks below try out. Only text is required. Head is
// an optional, which lets echo tell an empty string that was sent from a member left out. The
// expected tools/list answer repeats the rows of the table in their order and with their
// descriptions, so a change here has to be made there too.
struct EchoIn {
  std::string Text;
  int64_t N = 0;
  bool Flag = false;
  double Ratio = 0;
  std::vector<std::string> Tags;
  std::map<std::string, std::string> Query;
  Object Fields;
  std::optional<std::string> Head;
  static const InputTable<EchoIn>& Input() {
    static const InputTable<EchoIn> t{
        {"text", &EchoIn::Text, "what to echo"},
        {"n", &EchoIn::N, "a count", kOptional},
        {"flag", &EchoIn::Flag, "a switch", kOptional},
        {"ratio", &EchoIn::Ratio, "a ratio", kOptional},
        {"tags", &EchoIn::Tags, "some tags", kOptional},
        {"query", &EchoIn::Query, "query parameters", kOptional},
        {"fields", &EchoIn::Fields, "further fields", kOptional},
        {"head", &EchoIn::Head, "unsaved head", kOptional},
    };
    return t;
  }
};

struct KitAnswer {
  int status = 0;
  http::Headers header;
  std::string body;
};

// Pastes params and id in as raw JSON without escaping. A string id has to bring its own quotes,
// and a test can pass "[1]" as params to get a message that is wrong on purpose.
std::string rpc(std::string_view method, std::string_view params = "{}", std::string_view id = "1") {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::string(id) + ",\"method\":\"" + std::string(method) +
         "\",\"params\":" + std::string(params) + "}";
}
// The arguments are raw JSON as well, so "[]" yields a call whose arguments have the wrong type.
std::string callBody(std::string_view tool, std::string_view args) {
  return rpc("tools/call", "{\"name\":\"" + std::string(tool) + "\",\"arguments\":" + std::string(args) + "}");
}

class KitTest : public ::testing::Test {
 protected:
  void SetUp() override { build({}); }

  // Fills in Now and Verify only where the test left them empty, but overwrites name, title,
  // version and instructions, since the initialize test compares them literally.
  void build(Options o) {
    // The lambda holds a copy of the shared pointer, not of the time. Changing *now_ therefore
    // moves the clock of a Handler that is already built.
    if (!o.Now) o.Now = [t = now_] { return *t; };
    if (!o.Verify) {
      o.Verify = [](const Context&, std::string_view token, const http::Request&) -> Result<std::shared_ptr<Caller>> {
        // The text of this error must not show up in an answer: the tests expect "invalid token"
        // for such a token.
        if (token != "r" && token != "w") return Fail(Error::Plain("secret reason"));
        auto c = std::make_shared<Caller>();
        c->ID = std::string("id-") + std::string(token);
        c->Name = std::string(token);
        c->Write = token == "w";
        return c;
      };
    }
    o.Name = "kit";
    o.Title = "Kit";
    o.Version = "1.2";
    o.Instructions = "be brief";
    kit_ = Handler::New(std::move(o));
    // Echo answers with the text, n, the caller's token and host, and whether head was sent,
    // joined by bars. With text "hi", n 42 and an empty head, token r gives
    // "hi|42|r|localhost:8080|head". The texts "fail" and "plain" make it return an error with and
    // without a code.
    kit_->AddRead<EchoIn>({"echo", "", "Echo the text.", std::nullopt},
                          [this](const Context& ctx, const CallRequest& rq, const EchoIn& in) -> Result<ToolResult> {
                            // Takes the caller from the context, while the answer below uses
                            // rq.Who, so a test can see that both ways lead to the same caller.
                            if (const Caller* c = CallerFromContext(ctx)) seenID_ = c->ID;
                            if (in.Text == "fail") return Fail(ToolError(kFailed, "it failed"));
                            if (in.Text == "plain") return Fail(Error::Plain("plain words"));
                            return ToolResult{in.Text + "|" + std::to_string(in.N) + "|" + rq.Who->Token() + "|" +
                                                  rq.Who->Host() + "|" + (in.Head ? "head" : "nohead"),
                                              false};
                          });
    kit_->AddWrite<NoInput>({"poke", "", "Poke.", std::nullopt},
                            [this](const Context&, const CallRequest&, const NoInput&) -> Result<ToolResult> {
                              // The count lets a test prove that a refused call never got as far
                              // as the tool.
                              ++pokes_;
                              return ToolResult{"poked", false};
                            });
  }

  // The headers given are set after the fixed ones, so one of the same name replaces it. Passing
  // {} drops the default Authorization and sends no token at all.
  KitAnswer post(std::string body, Hdrs headers = {{"Authorization", "Bearer r"}}, std::string method = "POST") {
    auto req = http::Request::Make(method, "/mcp", body);
    EXPECT_TRUE(req);
    req->SetContentLength(static_cast<int64_t>(body.size()));
    req->SetHost("localhost:8080");
    req->Header().Set("Content-Type", "application/json");
    req->Header().Set("Accept", "application/json, text/event-stream");
    for (const auto& [k, v] : headers) req->Header().Set(k, v);
    // Left empty, both members keep the addresses the request was made with, so such posts all
    // come from one client.
    if (!local_.empty()) req->SetLocalAddr(local_);
    if (!remote_.empty()) req->SetRemoteAddr(remote_);
    http::Recorder rec;
    kit_->ServeHTTP(rec, *req);
    return {rec.Status(), rec.SentHeader(), rec.Body()};
  }

  // The "text" of a tools/call answer and its isError.
  static std::pair<std::string, bool> toolText(const KitAnswer& a) {
    // An answer of the wrong shape comes back as a text in angle brackets with the whole body in
    // it, so the failed comparison shows what was sent.
    auto doc = JSONDoc::Parse(a.body);
    if (!doc) return {"<not JSON: " + a.body + ">", false};
    auto res = doc->Root().Find("result");
    if (!res) return {"<no result: " + a.body + ">", false};
    auto content = res->Find("content");
    auto isErr = res->Find("isError");
    return {std::string(content->Item(0).Find("text")->AsString()), isErr && isErr->AsBool()};
  }
  // 0 stands for "no error member" and also for a body that is not JSON, which is how the empty
  // and plain answers of the transport table compare equal to 0.
  static int rpcCode(const KitAnswer& a) {
    auto doc = JSONDoc::Parse(a.body);
    if (!doc) return 0;
    auto err = doc->Root().Find("error");
    return err ? static_cast<int>(err->Find("code")->AsInt()) : 0;
  }

  // Time stands still at a fixed day until a test adds to it, so the rate windows don't depend on
  // how long a test runs.
  std::shared_ptr<std::chrono::system_clock::time_point> now_ =
      std::make_shared<std::chrono::system_clock::time_point>(std::chrono::sys_days{std::chrono::January / 1 / 2026});
  std::unique_ptr<Handler> kit_;
  std::string seenID_;
  int pokes_ = 0;
  std::string local_, remote_;
};

// The n-th of 16 million loopback addresses, with a port.
std::string loopback(int n) {
  // Spreads the low 24 bits of n over the last three numbers: 10080 is 39 * 256 + 96 and gives 0,
  // 39 and 96. Beyond 24 bits the addresses repeat.
  return "127." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) + "." +
         std::to_string(n & 255) + ":40000";
}

// post sends the Host localhost:8080, and an origin has to match it in host and port, with case
// ignored. An empty Origin counts as none. The opaque "null", an address that can't be parsed and
// a scheme without a host are refused rather than let through.
TEST_F(KitTest, OriginRuleAdmitsOnlyNoOriginAndTheSameHost) {
  struct Case {
    const char* origin;
    int status;
  } cases[] = {
      {"", 200},
      {"http://LOCALHOST:8080", 200},
      {"http://localhost:8080", 200},
      {"http://localhost:9090", 403},
      {"https://evil.example", 403},
      {"null", 403},
      {"http://[::1", 403},
      {"file:///etc", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    KitAnswer a = post(rpc("ping"), {{"Authorization", "Bearer r"}, {"Origin", c.origin}});
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");
    if (c.status == 403) {
      EXPECT_EQ(a.body, "{\"code\":\"mcp.originNotAllowed\",\"error\":\"browser origins are not allowed for MCP\"}");
    }
  }
}

// Neither origin matches the Host of the request, so the hook alone decides. It gets the origin as
// the client sent it.
TEST_F(KitTest, AllowOriginAdmitsWhatItSays) {
  Options o;
  o.AllowOrigin = [](const http::Request&, std::string_view origin) { return origin == "https://ok.example"; };
  build(std::move(o));
  EXPECT_EQ(post(rpc("ping"), {{"Authorization", "Bearer r"}, {"Origin", "https://ok.example"}}).status, 200);
  EXPECT_EQ(post(rpc("ping"), {{"Authorization", "Bearer r"}, {"Origin", "https://no.example"}}).status, 403);
}

// With no Limit set the default of 600 applies. The clock does not move during the loop, so all
// 600 posts fall into one window and the next one is refused.
TEST_F(KitTest, RateLimitCountsPerVerifiedTokenInAFixedWindow) {
  for (int i = 0; i < 600; ++i) ASSERT_EQ(post(rpc("ping")).status, 200) << i;
  KitAnswer refused = post(rpc("ping"));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "{\"code\":\"mcp.tooMany\",\"error\":\"too many requests, try again later\"}");
  EXPECT_EQ(refused.header.Get("Cache-Control"), "no-store");
  EXPECT_FALSE(refused.header.Has("Retry-After"));
  // The budget is the token's, however the header spells it.
  for (const char* authz : {"bearer r", "BEARER r", "Bearer  r", "Bearer\tr", " Bearer r "}) {
    SCOPED_TRACE(authz);
    EXPECT_EQ(post(rpc("ping"), {{"Authorization", authz}}).status, 429);
  }
  // Another token has its own budget, and so do refusals.
  EXPECT_EQ(post(rpc("ping"), {{"Authorization", "Bearer w"}}).status, 200);
  // Gets 401, not 429: a token that fails Verify is counted on the address, and that count is
  // still nearly unused.
  EXPECT_EQ(post(rpc("ping"), {{"Authorization", "Bearer nope"}}).status, 401);
  *now_ += 599s;
  // The window began with the first post. After 599 seconds it still holds, and the refused posts
  // in between have not extended it; one second later, at 600, a new one starts with a fresh
  // budget.
  EXPECT_EQ(post(rpc("ping")).status, 429);
  *now_ += 1s;
  EXPECT_EQ(post(rpc("ping")).status, 200);
}

// No remote address is set, so the four posts come from the same one. The limit of 3 lets three of
// them reach the 401, and the fourth meets the spent count.
TEST_F(KitTest, CallersWithoutAuthorizationShareTheBudgetOfTheirAddress) {
  Options o;
  o.Limit = 3;
  build(std::move(o));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(post(rpc("ping"), {}).status, 401);
  KitAnswer a = post(rpc("ping"), {});
  EXPECT_EQ(a.status, 429) << "refused before any token check";
}

// 700 posts are more than the default allows, so a negative limit that fell back to it would fail
// here. Opts shows the values after New has filled in the defaults: 600 posts, 600 seconds, 1 MiB.
TEST_F(KitTest, LimitZeroMeans600AndNegativeSwitchesItOff) {
  Options off;
  off.Limit = -1;
  build(std::move(off));
  for (int i = 0; i < 700; ++i) ASSERT_EQ(post(rpc("ping")).status, 200) << i;
  build({});
  EXPECT_EQ(kit_->Opts().Limit, 600);
  EXPECT_EQ(kit_->Opts().Window, 600s);
  EXPECT_EQ(kit_->Opts().MaxBody, 1 << 20);
}

// The rows build on each other and must stay in order. With a limit of 2, the first address spends
// its refusals on fake1 and fake2, so fake3 gets 429. The valid token still passes from there, so
// a token has to be verified before the address's count may refuse it. IPv6 clients are counted by
// their first 64 bits: the third address of one /64 finds the count spent, while the next /64
// starts with its own.
TEST_F(KitTest, RefusalsAreCountedPerClientNetworkAndNeverSpendATokensBudget) {
  Options o;
  o.Limit = 2;
  build(std::move(o));
  struct Case {
    const char* name;
    std::string remote;
    Hdrs headers;
    int status;
  } cases[] = {
      {"made-up token", "192.0.2.1:1", {{"Authorization", "Bearer fake1"}}, 401},
      {"another made-up token", "192.0.2.1:2", {{"Authorization", "Bearer fake2"}}, 401},
      {"the address's refusals are spent", "192.0.2.1:3", {{"Authorization", "Bearer fake3"}}, 429},
      {"no token from there either", "192.0.2.1:4", {}, 429},
      {"a valid token from there", "192.0.2.1:5", {{"Authorization", "Bearer r"}}, 200},
      {"another address", "192.0.2.2:1", {{"Authorization", "Bearer fake1"}}, 401},
      {"IPv6 address", "[2001:db8:1:2::1]:1", {}, 401},
      {"same /64", "[2001:db8:1:2::ffff]:1", {}, 401},
      {"same /64 spent", "[2001:db8:1:2:aaaa::1]:1", {{"Authorization", "Bearer x"}}, 429},
      {"next /64", "[2001:db8:1:3::1]:1", {}, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remote_ = c.remote;
    EXPECT_EQ(post(rpc("ping"), c.headers).status, c.status);
  }
}

TEST_F(KitTest, JunkFromManyAddressesNeverDeniesAValidToken) {
  // Made-up tokens and token-less posts, each from an address of its own,
  // fill the table of refusals past its cap; the addresses past it share
  // one count, which the last of them spend.
  int n = 0, tooMany = 0;
  // Reads n by reference, so each post of the loops below has its own address. A failed ASSERT
  // leaves just this lambda, not the loop.
  auto junk = [&](Hdrs h) {
    remote_ = loopback(n);
    const int status = post(rpc("ping"), std::move(h)).status;
    ASSERT_TRUE(status == 401 || status == 429) << n << ": " << status;
    tooMany += status == 429;
  };
  for (; n < 10080; ++n) junk({{"Authorization", "Bearer junk" + std::to_string(n)}});
  for (; n < 20160; ++n) junk({});
  // Each address posts once against a limit of 600, so a 429 can only come from the count shared
  // by the addresses past the cap. This shows that the table was really filled.
  EXPECT_GT(tooMany, 0);
  // A token never used before, from a new address and from a junk one.
  remote_ = loopback(n);
  EXPECT_EQ(post(rpc("ping"), {{"Authorization", "Bearer w"}}).status, 200);
  // Address 7 has already sent junk, and still the valid token is let in.
  remote_ = loopback(7);
  EXPECT_EQ(post(rpc("ping"), {{"Authorization", "Bearer r"}}).status, 200);
}

// A refused caller gets the coded error of the API and the bearer
// challenge; an invalid token is told so in it.
const char* kNoBearerBody = R"({"code":"auth.required","error":"no bearer token"})";
// Both bodies have the same code. "no bearer token" means the header was not the scheme plus one
// word; "invalid token" means there was a token but Verify gave no caller for it.
const char* kInvalidTokenBody = R"({"code":"auth.required","error":"invalid token"})";
const char* kInvalidTokenChallenge = R"(Bearer error="invalid_token")";

// The scheme is matched without regard to case, blanks and tabs may separate it from the token,
// and blanks around the whole are dropped. A second word after the token makes the header
// unreadable instead of being ignored, so "Bearer r extra" counts as no token, although r alone
// would be valid.
TEST_F(KitTest, BearerMiddlewareTable) {
  struct Case {
    const char* header;
    int status;
    const char* body;
    const char* challenge;
  } cases[] = {
      {"Bearer r", 200, nullptr, nullptr},
      {"bEaReR r", 200, nullptr, nullptr},
      {"Bearer\tr", 200, nullptr, nullptr},
      {"  Bearer   r  ", 200, nullptr, nullptr},
      {"", 401, kNoBearerBody, "Bearer"},
      {"Bearer", 401, kNoBearerBody, "Bearer"},
      {"Bearer r extra", 401, kNoBearerBody, "Bearer"},
      {"Basic r", 401, kNoBearerBody, "Bearer"},
      {"Bearer nope", 401, kInvalidTokenBody, kInvalidTokenChallenge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    Hdrs h;
    // For the empty row the header is left out altogether, not sent empty.
    if (*c.header) h.push_back({"Authorization", c.header});
    KitAnswer a = post(rpc("ping"), h);
    EXPECT_EQ(a.status, c.status);
    if (c.body) {
      EXPECT_EQ(a.body, c.body);
      EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
      EXPECT_EQ(a.header.Get("WWW-Authenticate"), c.challenge);
      EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");
    } else {
      EXPECT_FALSE(a.header.Has("WWW-Authenticate"));
    }
  }
  // A token of 64 KiB is handled like any other unknown one and gets the ordinary refusal.
  KitAnswer big = post(rpc("ping"), {{"Authorization", "Bearer " + std::string(64 << 10, 'x')}});
  EXPECT_EQ(big.status, 401);
  EXPECT_EQ(big.body, kInvalidTokenBody);
}

// Whether Verify fails or succeeds with a null caller, the client reads the same body. The null
// has to be caught before anything uses the caller, and the error's own code and text must stay
// inside.
TEST_F(KitTest, EveryRefusalOfVerifyReadsInvalidToken) {
  struct Case {
    const char* name;
    std::function<Result<std::shared_ptr<Caller>>(const Context&, std::string_view, const http::Request&)> verify;
  } cases[] = {
      {"error", [](const Context&, std::string_view, const http::Request&) -> Result<std::shared_ptr<Caller>> {
         return Fail(Error::New("x.secret", "do not show this"));
       }},
      {"no caller", [](const Context&, std::string_view, const http::Request&) -> Result<std::shared_ptr<Caller>> {
         return std::shared_ptr<Caller>();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.Verify = c.verify;
    build(std::move(o));
    KitAnswer a = post(rpc("ping"));
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.body, kInvalidTokenBody);
  }
}

TEST_F(KitTest, WithoutVerifyEveryTokenIsRefused) {
  Options o;
  o.Verify = [](const Context&, std::string_view, const http::Request&) -> Result<std::shared_ptr<Caller>> {
    return std::shared_ptr<Caller>();
  };
  build(std::move(o));
  // Made without build, which would fill in a Verify. New has to accept options without one, and
  // ServeHTTP must refuse the token instead of calling an empty function.
  auto kit = Handler::New(Options{});
  auto req = http::Request::Make("POST", "/mcp", rpc("ping"));
  req->Header().Set("Authorization", "Bearer r");
  http::Recorder rec;
  kit->ServeHTTP(rec, *req);
  EXPECT_EQ(rec.Status(), 401);
  EXPECT_EQ(rec.Body(), kInvalidTokenBody);
}

// A revision the server knows is echoed; an unknown one is answered with the newest of the table,
// and the client decides whether to go on. No session ID is handed out, which fits the tool calls
// below that work without an initialize.
TEST_F(KitTest, InitializeAnnouncesTheServerAndNegotiatesTheRevision) {
  struct Case {
    const char* asked;
    const char* answered;
  } cases[] = {
      {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
      {"2025-11-25", "2025-11-25"}, {"1999-01-01", "2025-11-25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    KitAnswer a = post(rpc("initialize", std::string("{\"protocolVersion\":\"") + c.asked +
                                          "\",\"capabilities\":{},\"clientInfo\":{\"name\":\"t\",\"version\":\"1\"}}"));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
    EXPECT_FALSE(a.header.Has("Mcp-Session-Id"));
    EXPECT_EQ(a.body, std::string("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":\"") + c.answered +
                          "\",\"capabilities\":{\"tools\":{\"listChanged\":false}},\"serverInfo\":{\"name\":\"kit\","
                          "\"title\":\"Kit\",\"version\":\"1.2\"},\"instructions\":\"be brief\"}}");
  }
}

// A message that can't be accepted as such gets an HTTP error with a JSON-RPC error in the body.
// Once the message is well formed, as with an unknown method or tool, the status is 200 and just
// the JSON-RPC code tells of the failure. That is why params as a list gives 400, but arguments as
// a list 200, both with kInvalidParams. The oversized body is one byte over the default MaxBody.
TEST_F(KitTest, TransportRefusals) {
  struct Case {
    const char* name;
    std::string body;
    Hdrs headers;
    std::string method;
    int status;
    int code;  // JSON-RPC error code, 0 for none
  } cases[] = {
      {"not JSON", "{nope", {}, "POST", 400, kParseError},
      {"empty", "", {}, "POST", 400, kParseError},
      {"batch", "[" + rpc("ping") + "]", {}, "POST", 400, kInvalidRequest},
      {"wrong version", R"({"jsonrpc":"1.0","id":1,"method":"ping"})", {}, "POST", 400, kInvalidRequest},
      {"no version", R"({"id":1,"method":"ping"})", {}, "POST", 400, kInvalidRequest},
      {"no method", R"({"jsonrpc":"2.0","id":1})", {}, "POST", 400, kInvalidRequest},
      {"method a number", R"({"jsonrpc":"2.0","id":1,"method":5})", {}, "POST", 400, kInvalidRequest},
      {"id an object", R"({"jsonrpc":"2.0","id":{},"method":"ping"})", {}, "POST", 400, kInvalidRequest},
      {"id true", R"({"jsonrpc":"2.0","id":true,"method":"ping"})", {}, "POST", 400, kInvalidRequest},
      {"id null", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", {}, "POST", 400, kInvalidRequest},
      {"params a list", rpc("ping", "[1]"), {}, "POST", 400, kInvalidParams},
      {"params a string", rpc("ping", "\"x\""), {}, "POST", 400, kInvalidParams},
      {"deep nesting", std::string(300, '[') + std::string(300, ']'), {}, "POST", 400, kParseError},
      {"unknown method", rpc("resources/list"), {}, "POST", 200, kMethodNotFound},
      {"unknown tool", callBody("nope", "{}"), {}, "POST", 200, kInvalidParams},
      {"tool name missing", rpc("tools/call", "{}"), {}, "POST", 200, kInvalidParams},
      {"arguments a list", callBody("echo", "[]"), {}, "POST", 200, kInvalidParams},
      {"old protocol header", rpc("ping"), {{"MCP-Protocol-Version", "2025-06-18"}}, "POST", 200, 0},
      {"unknown protocol header", rpc("ping"), {{"MCP-Protocol-Version", "2099-01-01"}}, "POST", 400, kInvalidRequest},
      {"too large", std::string((1 << 20) + 1, ' '), {}, "POST", 413, kInvalidRequest},
      {"GET", "", {}, "GET", 405, 0},
      {"DELETE", "", {}, "DELETE", 405, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hdrs h = c.headers;
    // Each row signs in, since without a token the answer would be a 401 and the transport rules
    // would not be reached.
    h.push_back({"Authorization", "Bearer r"});
    KitAnswer a = post(c.body, h, c.method);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(rpcCode(a), c.code) << a.body;
  }
}

// None of the three asks for anything: the first has no id, the other two are answers to a server
// request. A JSON-RPC reply to them would itself break the protocol, so the body must be empty.
TEST_F(KitTest, NotificationsAndClientResponsesGet202WithoutBody) {
  for (const char* body : {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                           R"({"jsonrpc":"2.0","id":"x","result":{}})",
                           R"({"jsonrpc":"2.0","id":3,"error":{"code":1,"message":"m"}})"}) {
    SCOPED_TRACE(body);
    KitAnswer a = post(body);
    EXPECT_EQ(a.status, 202);
    EXPECT_EQ(a.body, "");
  }
}

// The id has to keep its JSON type as well as its value, because the client matches answers to
// requests by it.
TEST_F(KitTest, IdsAreEchoedAsSent) {
  EXPECT_EQ(post(rpc("ping", "{}", "\"abc\"")).body, R"({"jsonrpc":"2.0","id":"abc","result":{}})");
  EXPECT_EQ(post(rpc("ping", "{}", "-7")).body, R"({"jsonrpc":"2.0","id":-7,"result":{}})");
}

// Compares the whole text, so the order of members counts too. Rows marked kOptional are missing
// from "required", and a tool without required input has no such member. The list type admits
// null. Only the read tool carries readOnlyHint, and a writer's list has the read tools first.
TEST_F(KitTest, ReadCallersSeeOnlyReadToolsAndWriteCallersBoth) {
  const std::string echo =
      R"({"name":"echo","description":"Echo the text.","inputSchema":{"type":"object","properties":{)"
      R"("text":{"type":"string","description":"what to echo"},)"
      R"("n":{"type":"integer","description":"a count"},)"
      R"("flag":{"type":"boolean","description":"a switch"},)"
      R"("ratio":{"type":"number","description":"a ratio"},)"
      R"("tags":{"type":["null","array"],"items":{"type":"string"},"description":"some tags"},)"
      R"("query":{"type":"object","additionalProperties":{"type":"string"},"description":"query parameters"},)"
      R"("fields":{"type":"object","description":"further fields"},)"
      R"("head":{"type":"string","description":"unsaved head"}},)"
      R"("required":["text"],"additionalProperties":false},"annotations":{"readOnlyHint":true}})";
  const std::string poke =
      R"({"name":"poke","description":"Poke.","inputSchema":{"type":"object","properties":{},"additionalProperties":false}})";
  EXPECT_EQ(post(rpc("tools/list")).body, R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)" + echo + "]}}");
  EXPECT_EQ(post(rpc("tools/list"), {{"Authorization", "Bearer w"}}).body,
            R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)" + echo + "," + poke + "]}}");
}

// A reader gets the same code as for a tool that does not exist, so the answer does not reveal the
// write tool.
TEST_F(KitTest, AWriteToolIsUnknownToAReaderAndRefusedOnTheWriteServer) {
  EXPECT_EQ(rpcCode(post(callBody("poke", "{}"))), kInvalidParams);
  EXPECT_EQ(toolText(post(callBody("poke", "{}"), {{"Authorization", "Bearer w"}})).first, "poked");
  EXPECT_EQ(pokes_, 1);
  // The wrapper itself, reached on the write server without write permission.
  const auto* tool = kit_->Write().Find("poke");
  ASSERT_NE(tool, nullptr);
  Caller reader;
  auto doc = JSONDoc::Parse("{}");
  // Calls the registered function directly, past the choice of server. It must check the
  // permission itself: a caller without Write and a null caller both fail, and pokes_ stays at 1.
  auto res = tool->Fn(Context::Background(), CallRequest{&reader, "poke"}, doc->Root());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "auth.tokenReadOnly: this token can only read");
  auto none = tool->Fn(Context::Background(), CallRequest{nullptr, "poke"}, doc->Root());
  ASSERT_FALSE(none);
  EXPECT_EQ(pokes_, 1);
}

// A bad argument is a tool result with isError under status 200, not a JSON-RPC error. 4.0 passes
// as the integer 4, while 1.5 and 18446744073709551615, which is beyond int64_t, are refused.
// Names are case-sensitive, and a fault inside a value is given with its path, such as tags[0] or
// query.k. A coded error from the tool reads "code: message", one without a code just its words.
TEST_F(KitTest, ToolCallsValidateTheirArguments) {
  struct Case {
    const char* args;
    const char* text;
    bool isError;
  } cases[] = {
      {R"({"text":"hi"})", "hi|0|r|localhost:8080|nohead", false},
      {R"({"text":"hi","n":42,"tags":null,"head":""})", "hi|42|r|localhost:8080|head", false},
      {R"({"text":"hi","n":4.0})", "hi|4|r|localhost:8080|nohead", false},
      {R"({})", R"(validating "arguments": missing required property "text")", true},
      {R"({"text":"hi","extra":1})", R"(validating "arguments": unexpected property "extra")", true},
      {R"({"Text":"hi"})", R"(validating "arguments": unexpected property "Text")", true},
      {R"({"text":5})", R"(validating "arguments": property "text": want string, got number)", true},
      {R"({"text":"a","n":"5"})", R"(validating "arguments": property "n": want integer, got string)", true},
      {R"({"text":"a","n":1.5})", R"(validating "arguments": property "n": want a 64-bit integer, got 1.5)", true},
      {R"({"text":"a","n":18446744073709551615})",
       R"(validating "arguments": property "n": want a 64-bit integer, got 18446744073709551615)", true},
      {R"({"text":"a","tags":[1]})", R"(validating "arguments": property "tags[0]": want string, got number)", true},
      {R"({"text":"a","query":{"k":1}})", R"(validating "arguments": property "query.k": want string, got number)", true},
      {R"({"text":"a","fields":[]})", R"(validating "arguments": property "fields": want object, got array)", true},
      {R"({"text":"a","flag":"yes"})", R"(validating "arguments": property "flag": want boolean, got string)", true},
      {R"({"text":"fail"})", "x.failed: it failed", true},
      {R"({"text":"plain"})", "plain words", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    KitAnswer a = post(callBody("echo", c.args));
    EXPECT_EQ(a.status, 200);
    auto [text, isError] = toolText(a);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(isError, c.isError);
  }
  // No arguments at all is an empty object.
  EXPECT_EQ(toolText(post(rpc("tools/call", R"({"name":"echo"})"))).first,
            R"(validating "arguments": missing required property "text")");
}

// No initialize comes first: each post signs in by itself and carries all that the tool needs.
TEST_F(KitTest, ToolsCallWithoutInitializeAndSeeTheirCaller) {
  KitAnswer a = post(callBody("echo", R"({"text":"x"})"), {{"Authorization", "Bearer w"}});
  EXPECT_EQ(toolText(a).first, "x|0|w|localhost:8080|nohead");
  EXPECT_EQ(seenID_, "id-w");
}

TEST_F(KitTest, LoopbackListenerReachedUnderAnotherHostIsRefused) {
  local_ = "127.0.0.1:8080";
  EXPECT_EQ(post(rpc("ping")).status, 200);
  // Made by hand because post always sends the Host localhost:8080. Listener, token and message
  // are the same kind as in the accepted post above, so the foreign Host alone accounts for the
  // 403.
  auto req = http::Request::Make("POST", "/mcp", rpc("ping"));
  req->SetContentLength(static_cast<int64_t>(rpc("ping").size()));
  req->SetHost("attacker.example");
  req->SetLocalAddr("127.0.0.1:8080");
  req->Header().Set("Authorization", "Bearer r");
  http::Recorder rec;
  kit_->ServeHTTP(rec, *req);
  EXPECT_EQ(rec.Status(), 403);
}

// One AddPrompt serves both servers: the reader lists the prompt and the writer fetches it. The
// answer escapes < and > inside its strings.
TEST_F(KitTest, PromptsAreListedOnBothServers) {
  kit_->AddPrompt({"hello", "Say hello.", [](const Context&, const CallRequest&) -> Result<std::string> { return std::string("hi <b>"); }});
  EXPECT_EQ(post(rpc("prompts/list")).body,
            R"({"jsonrpc":"2.0","id":1,"result":{"prompts":[{"name":"hello","description":"Say hello."}]}})");
  KitAnswer got = post(rpc("prompts/get", R"({"name":"hello"})"), {{"Authorization", "Bearer w"}});
  EXPECT_NE(got.body.find("\"text\":\"hi \\u003cb\\u003e\""), std::string::npos) << got.body;
}

}  // namespace
}  // namespace kr::mcp
