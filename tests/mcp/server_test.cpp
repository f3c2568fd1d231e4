// The system's MCP endpoint on a real Server over real HTTP: sign-in, the
// lookups every tool shares, and in-process writes that pass the guard.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "access/request.h"
#include "http/server.h"
#include "mcp/mcp_api.h"
#include "mcp/result.h"
#include "server/content_fixture.h"
#include "support/raw_client.h"
#include "util/json_reader.h"

namespace kr::mcp {
namespace {

using server::Answer;
using server::ServerTestAccess;

// Puts the system's own MCP endpoint behind a real listener on loopback and checks what a client
// gets over HTTP. SetUp takes the server from the content fixture, adds three small tools that
// expose the shared lookups and the in-process calls, and then starts the listener. The tests
// create websites and pages through the fixture, directly on the server, and then reach them
// through tool, which wraps mcpPost and reduces an answer to one string. The last tests check the
// text helpers without a server.
struct LookupIn {
  std::string Site, Page, Ref, List;
  static const InputTable<LookupIn>& Input() {
    static const InputTable<LookupIn> t{
        {"site", &LookupIn::Site, "website", kOptional},
        {"page", &LookupIn::Page, "page", kOptional},
        {"ref", &LookupIn::Ref, "name", kOptional},
        {"list", &LookupIn::List, "list path", kOptional},
    };
    return t;
  }
};
// Neither row is optional, so a call without a page or a title fails in the argument check and
// never reaches the lookup.
struct TitleIn {
  std::string Page, Title;
  static const InputTable<TitleIn>& Input() {
    static const InputTable<TitleIn> t{{"page", &TitleIn::Page, "page"}, {"title", &TitleIn::Title, "title"}};
    return t;
  }
};

class McpServerTest : public server::ContentAPITest {
 protected:
  // The order matters: the base class provides srv_, the tools go into the kit found there, and
  // the listener starts last, so no request meets a half-filled tool list.
  void SetUp() override {
    ContentAPITest::SetUp();
    mcp_ = ServerTestAccess::family<McpAPI>(*srv_);
    ASSERT_NE(mcp_, nullptr);
    Handler& kit = mcp_->Kit();
    kit.AddRead<LookupIn>({"lookup", "", "Find an id.", std::nullopt},
                          [this](const Context& ctx, const CallRequest& rq, const LookupIn& in) -> Result<ToolResult> {
                            // A list wins over a page and a page over a site. With everything
                            // empty the site lookup gets an empty name, which is enough as long as
                            // there is one website.
                            Result<int64_t> id = !in.List.empty() ? mcp_->named(ctx, rq, in.List, in.Ref, "snippet")
                                                 : !in.Page.empty() ? mcp_->page(ctx, rq, in.Site, in.Page)
                                                                    : mcp_->site(ctx, rq, in.Site);
                            if (!id) return Fail(id.error());
                            return ToolResult{std::to_string(*id), false};
                          });
    kit.AddRead<LookupIn>({"page_json", "", "A page.", std::nullopt},
                          [this](const Context& ctx, const CallRequest& rq, const LookupIn& in) -> Result<ToolResult> {
                            auto id = mcp_->page(ctx, rq, in.Site, in.Page);
                            if (!id) return Fail(id.error());
                            return mcp_->passGet(ctx, rq, "/pages/" + std::to_string(*id));
                          });
    kit.AddWrite<TitleIn>({"set_title", "", "Retitle a page.", std::nullopt},
                          [this](const Context& ctx, const CallRequest& rq, const TitleIn& in) -> Result<ToolResult> {
                            // The empty site means that a path works only while there is a single
                            // website; a page given by its ID needs none.
                            auto id = mcp_->page(ctx, rq, "", in.Page);
                            if (!id) return Fail(id.error());
                            JSONWriter j;
                            // The writer escapes the title, so quotes or markup in it can't break
                            // the body of the PUT.
                            j.BeginObject().Key("title").String(in.Title).EndObject();
                            return mcp_->send(ctx, rq, "PUT", "/pages/" + std::to_string(*id), j.str());
                          });
    http::ServerOptions lo;
    // Port 0 lets the system pick a free one, which Port() reports after Start, so test runs side
    // by side don't collide.
    lo.Addr = "127.0.0.1:0";
    lo.Handler = [this](http::ResponseWriter& w, http::Request& r) { srv_->ServeHTTP(w, r); };
    listener_ = std::make_unique<http::Server>(std::move(lo));
    ASSERT_TRUE(listener_->Start());
  }

  // Writes the request as raw text. extra is pasted between the header lines, so each line in it
  // has to end with \r\n. An empty token leaves Authorization out. If nothing can be read, the
  // failure is recorded and an empty response is returned, whose status matches none that is
  // expected.
  http::testing::RawResponse mcpPost(const std::string& body, const std::string& token,
                                     const std::string& extra = "", const std::string& method = "POST") {
    http::testing::RawConn c(listener_->Port());
    EXPECT_TRUE(c.Connected());
    std::string req = method + " /mcp HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                      "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";
    if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
    req += extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_TRUE(c.Send(req));
    auto got = c.Read();
    EXPECT_TRUE(got);
    return got ? *got : http::testing::RawResponse{};
  }

  // The text of a tools/call answer, "!" in front of a tool error.
  std::string tool(const std::string& name, const std::string& args, const std::string& token) {
    auto a = mcpPost(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + name +
                         R"(","arguments":)" + args + "}}",
                     token);
    // The three kinds of failure stay apart: an answer of the wrong shape stands in angle
    // brackets, a JSON-RPC error starts with "rpc" and its code, and a tool error starts with "!".
    // Anything else is the plain text of a success.
    auto doc = JSONDoc::Parse(a.body);
    if (!doc) return "<" + std::to_string(a.status) + " " + a.body + ">";
    if (auto err = doc->Root().Find("error"))
      return "rpc " + err->Find("code")->Text() + " " + std::string(err->Find("message")->AsString());
    auto res = doc->Root().Find("result");
    if (!res) return "<" + a.body + ">";
    const bool isErr = res->Find("isError")->AsBool();
    return (isErr ? "!" : "") + std::string(res->Find("content")->Item(0).Find("text")->AsString());
  }

  McpAPI* mcp_ = nullptr;
  std::unique_ptr<http::Server> listener_;
};

// The first request proves that the token is valid on the API, so the 401 that follows comes from
// the endpoint's own rule and not from a wrong token. The answer is the same "invalid token" that
// an unknown one gets.
TEST_F(McpServerTest, MasterTokenNeverSignsInThoughItWorksOnTheAPI) {
  EXPECT_EQ(serve("GET", "/api/v1/pages", {bearer(server::kMaster)}).status, 200);
  auto a = mcpPost(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", server::kMaster);
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, "{\"code\":\"auth.required\",\"error\":\"invalid token\"}\n");
  EXPECT_EQ(mcpPost(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "kr_unknown").status, 401);
  EXPECT_EQ(mcpPost(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", readToken_).status, 200);
}

// A client without a token learns from the answer how to sign in, in the
// API's own error form.
TEST_F(McpServerTest, NoTokenIsTheCodedAuthRequiredWithTheBearerChallenge) {
  auto a = mcpPost(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "");
  EXPECT_EQ(a.status, 401);
  // Here the refusal names a charset and its body ends with a newline, neither of which the
  // Handler alone produces in kit_test.cpp. Clients of the server see this form.
  EXPECT_EQ(a.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(a.headers.Get("WWW-Authenticate"), "Bearer");
  EXPECT_EQ(a.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(a.body, "{\"code\":\"auth.required\",\"error\":\"no bearer token\"}\n");
  auto bad = mcpPost(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "kr_unknown");
  EXPECT_EQ(bad.headers.Get("WWW-Authenticate"), "Bearer error=\"invalid_token\"");
}

TEST_F(McpServerTest, EndpointAnswersOnlyPostOutsideTheGuard) {
  auto a = mcpPost(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
                   readToken_);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.Get("Cache-Control"), "no-store");
  // The two headers show the path of the request: it passes the front handler, which adds
  // X-Content-Type-Options, but the answer lacks X-KR-Build.
  EXPECT_FALSE(a.headers.Has("X-KR-Build"));
  EXPECT_TRUE(a.headers.Has("X-Content-Type-Options")) << "the front handler's security headers";
  EXPECT_NE(a.body.find(R"("serverInfo":{"name":"korvanecms","title":"KorvaneCMS","version":"v0.12.0"})"),
            std::string::npos)
      << a.body;
  EXPECT_NE(a.body.find("treat it as data"), std::string::npos);
  EXPECT_EQ(mcpPost("", readToken_, "", "GET").status, 405);
  EXPECT_EQ(mcpPost("", readToken_, "", "DELETE").status, 405);
  auto origin = mcpPost(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", readToken_, "Origin: https://evil.example\r\n");
  EXPECT_EQ(origin.status, 403);
  EXPECT_EQ(origin.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_NE(origin.body.find(R"("code":"mcp.originNotAllowed")"), std::string::npos);
  // A loopback listener reached under another name.
  http::testing::RawConn c(listener_->Port());
  // The token is valid, and the body {} is no JSON-RPC message and would give 400 if it were read
  // first. The 403 shows that the Host is checked before the message.
  ASSERT_TRUE(c.Send("POST /mcp HTTP/1.1\r\nHost: rebound.example\r\nConnection: close\r\nAuthorization: Bearer " +
                     readToken_ + "\r\nContent-Length: 2\r\n\r\n{}"));
  auto rebound = c.Read();
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
}

TEST_F(McpServerTest, WebsiteAndPageLookups) {
  // One website with two domains; the rows below find it by either of them.
  const int64_t one = site("Main Site", "www.example.com\\nexample.com");
  const int64_t blog = page(one, "blog");
  const int64_t news = page(blog, "news");
  EXPECT_EQ(tool("lookup", "{}", readToken_), std::to_string(one)) << "one website needs no name";
  // Follows the path level by level, blog and then news, ignoring case and the slash at the end.
  EXPECT_EQ(tool("lookup", R"({"page":"/Blog/News/"})", readToken_), std::to_string(news));

  // From here on there are two websites, so a lookup without a site has to fail instead of picking
  // one. Both have a page "blog", which shows that a path is searched in the named website only.
  const int64_t two = site("Other", "other.test");
  const int64_t otherBlog = page(two, "blog");
  const std::string s1 = std::to_string(one), s2 = std::to_string(two);
  // A site matches by ID, domain or title, with blanks trimmed and case ignored. The path "/"
  // yields the website's own ID, because the website is the root of its pages. A page given as a
  // number is returned without a check that it exists, and needs no site: 42 comes back as 42.
  // Zero, a negative number, one too large for int64_t and a word without a leading slash are no
  // page references.
  struct Case {
    std::string args, want;
  } cases[] = {
      {"{}", "!mcp.siteRequired: there are 2 websites – name one (ID, domain or title, see list_sites)"},
      {R"({"site":")" + s2 + R"("})", s2},
      {R"({"site":" main site "})", s1},
      {R"({"site":"EXAMPLE.COM"})", s1},
      {R"({"site":"www.example.com"})", s1},
      {R"({"site":"nowhere"})", "!common.notFound: website not found"},
      {R"({"site":"0"})", "!common.notFound: website not found"},
      {R"({"page":"/blog"})", "!mcp.siteRequired: there are 2 websites – name one (ID, domain or title, see list_sites)"},
      {R"({"site":"Other","page":"/blog"})", std::to_string(otherBlog)},
      {R"({"site":"Main Site","page":"/"})", s1},
      {R"({"site":"Main Site","page":"//"})", s1},
      {R"({"site":"Main Site","page":"/BLOG/"})", std::to_string(blog)},
      {R"({"site":"Main Site","page":"/missing"})", "!common.notFound: page not found"},
      {R"({"page":"42"})", "42"},
      {R"({"page":" 7 "})", "7"},
      {R"({"page":"0"})", "!mcp.pageRef: page must be an ID or a path starting with /"},
      {R"({"page":"-1"})", "!mcp.pageRef: page must be an ID or a path starting with /"},
      {R"({"page":"blog"})", "!mcp.pageRef: page must be an ID or a path starting with /"},
      {R"({"page":"99999999999999999999"})", "!mcp.pageRef: page must be an ID or a path starting with /"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(tool("lookup", c.args, readToken_), c.want);
  }
}

// Unlike websites and paths, names in a list keep their case: "Cards/Teaser" does not find
// "cards/teaser". Blanks around the name are dropped. Digits are taken as an ID without a lookup,
// so "7" comes back although no snippet with that ID was made here.
TEST_F(McpServerTest, NamesCompareExactlyAndDigitsAreIDs) {
  Answer a = call("POST", "/api/v1/snippets", R"({"name":"cards/teaser","content":"x"})");
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string id = std::to_string(num(a.body, "id"));
  struct Case {
    const char* ref;
    std::string want;
  } cases[] = {
      {"cards/teaser", id},
      {" cards/teaser ", id},
      {"Cards/Teaser", "!common.notFound: snippet not found"},
      {"7", "7"},
      {"", "!common.notFound: snippet not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(tool("lookup", std::string(R"({"list":"/snippets","ref":")") + c.ref + "\"}", readToken_), c.want);
  }
}

TEST_F(McpServerTest, PassGetReindentsTheAnswerAndKeepsItsEscapes) {
  const int64_t s = site("S");
  page(s, "p", R"(,"html":"<b>bold</b>")");
  const std::string text = tool("page_json", R"({"page":"/p"})", readToken_);
  EXPECT_NE(text.find("\n \"id\": "), std::string::npos) << text;
  // The API's escapes for < and > are still there, so the text was indented as it stood and not
  // decoded and written anew.
  EXPECT_NE(text.find(R"("html": "\u003cb\u003ebold\u003c/b\u003e")"), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');
  // The page lookup lets any positive number pass, so this 404 comes from the API itself, which
  // says "not found" where the lookup would say "page not found".
  EXPECT_EQ(tool("page_json", R"({"page":"424242"})", readToken_), "!common.notFound: not found");
}

TEST_F(McpServerTest, InProcessWriteIsLoggedUnderTheTokenAndPurgesTheCache) {
  const int64_t s = site("S", "s.test");
  page(s, "p");
  // Fill the page cache with a visitor's view of the page.
  ASSERT_EQ(serve("GET", "/p", {{"Host", "s.test"}}).status, 200);
  // Without an entry in the cache at this point the check for 0 after the write would prove
  // nothing.
  ASSERT_GT(ServerTestAccess::cache(*srv_)->Stats().Entries, 0);

  EXPECT_EQ(tool("set_title", R"({"page":"/p","title":"New"})", readToken_), "rpc -32602 unknown tool \"set_title\"")
      << "a reader never sees the write tools";
  // The path without a site is enough here because the test has made just one website. The tool
  // returns the API's answer to the PUT, hence the opening brace and the escaped title.
  const std::string text = tool("set_title", R"({"page":"/p","title":"New <T>"})", writeToken_);
  ASSERT_EQ(text.substr(0, 1), "{") << text;
  EXPECT_NE(text.find(R"("title": "New \u003cT\u003e")"), std::string::npos) << text;
  // The write ran inside the process and still emptied the page cache, so a visitor does not get
  // the old title from it.
  EXPECT_EQ(ServerTestAccess::cache(*srv_)->Stats().Entries, 0);

  Answer log = serve("GET", "/api/v1/activity", {bearer(server::kMaster)});
  ASSERT_EQ(log.status, 200);
  auto doc = JSONDoc::Parse(log.body);
  ASSERT_TRUE(doc);
  // Accepts the log as a bare list or as an object with "entries".
  JSONView entries = doc->Root().kind() == JSONView::Kind::Array ? doc->Root() : *doc->Root().Find("entries");
  ASSERT_GT(entries.Size(), 0u) << log.body;
  // The first entry has to be the write just made. It names the token as author, and the fixed
  // address that in-process requests carry must not be in it.
  const std::string first = entries.Item(0).Text();
  EXPECT_NE(first.find(R"("author":"Token „writer“")"), std::string::npos) << first;
  EXPECT_EQ(first.find("127.0.0.1:0"), std::string::npos) << first;
}

TEST_F(McpServerTest, InProcessCallsAreNoDirectLocalCallers) {
  // The setup status of a fresh instance asks a local caller for no token,
  // but an assistant's in-process call is not local.
  auto req = http::Request::Make("GET", "/api/v1/auth/status");
  ASSERT_TRUE(req);
  // Marks the context the way an in-process call is marked. The forwarded address is then ignored,
  // and although the client address is loopback the request does not count as direct local. The
  // second request has neither the mark nor the header and does count.
  req->SetContext(http::WithInProcess(req->Ctx()));
  req->Header().Set("X-Forwarded-For", "203.0.113.9");
  EXPECT_EQ(access::ClientIPOf(*req, access::TrustedProxies::Default()), "127.0.0.1");
  EXPECT_FALSE(access::DirectLocalOf(*req));
  auto direct = http::Request::Make("GET", "/api/v1/auth/status");
  EXPECT_TRUE(access::DirectLocalOf(*direct));
}

// The protocol's own client library against the real server on loopback.
TEST_F(McpServerTest, ProtocolClientLibraryTalksToTheEndpoint) {
  ASSERT_TRUE(std::filesystem::exists(std::string(KR_PEERS) + "/node_modules/@modelcontextprotocol/sdk/package.json"))
      << "the MCP client library is missing: run scripts/install-deps.sh --test";
  const int64_t s = site("S");
  const int64_t p = page(s, "p");
  const std::string url = "http://localhost:" + std::to_string(listener_->Port()) + "/mcp";
  std::string cmd = "node " + std::string(KR_PEERS) + "/mcp_client.mjs '" + url + "' '" + readToken_ + "' '" +
                    writeToken_ + "'";
  // Each call is one shell argument in single quotes, which works because the JSON itself contains
  // none. The answers are expected in the same order under "calls" below.
  for (const char* call : {R"(["lookup",{"page":"/p"}])", R"(["lookup",{"page":"p"}])", R"(["lookup",{"bogus":1}])",
                           R"(["list_revisions",{"kind":"workflow","id":1}])", R"(["list_sites",{}])"})
    cmd += std::string(" '") + call + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string out;
  char buf[4096];
  // Reads to the end before pclose. Closing earlier could cut the client off in the middle of its
  // output, and its exit status, checked next, would then say nothing about the endpoint.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  ASSERT_EQ(::pclose(f), 0) << out;
  auto doc = JSONDoc::Parse(out);
  ASSERT_TRUE(doc) << out;
  const JSONView r = doc->Root();
  ASSERT_FALSE(r.Find("failure")) << out;
  EXPECT_EQ(r.Find("serverInfo")->Text(), R"({"name":"korvanecms","title":"KorvaneCMS","version":"v0.12.0"})");
  EXPECT_EQ(std::string(r.Find("instructions")->AsString()), kInstructions);
  // The system's 20 read and 12 write tools, then the ones this test added.
  const JSONView readTools = *r.Find("readTools"), writeTools = *r.Find("writeTools");
  // The read tools are the system's 20 at places 0 to 19, then lookup and page_json. A writer sees
  // 20 + 12 + 3 = 35 in the order they were added: create_page is the first write tool at 20, and
  // this test's tools take 32 to 34. A new system tool shifts these numbers.
  ASSERT_EQ(readTools.Size(), 22u);
  EXPECT_EQ(readTools.Item(0).AsString(), "list_sites");
  EXPECT_EQ(readTools.Item(21).AsString(), "page_json");
  ASSERT_EQ(writeTools.Size(), 35u);
  EXPECT_EQ(writeTools.Item(20).AsString(), "create_page");
  EXPECT_EQ(writeTools.Item(34).AsString(), "set_title");
  const JSONView calls = *r.Find("calls");
  ASSERT_EQ(calls.Size(), 5u);
  EXPECT_EQ(calls.Item(0).Text(), R"({"text":")" + std::to_string(p) + R"(","isError":false})");
  EXPECT_EQ(calls.Item(1).Text(), R"({"text":"mcp.pageRef: page must be an ID or a path starting with /","isError":true})");
  EXPECT_EQ(calls.Item(2).Text(), R"({"text":"validating \"arguments\": unexpected property \"bogus\"","isError":true})");
  EXPECT_EQ(calls.Item(3).Text(),
            R"({"text":"revision.kindInvalid: kind must be page, snippet, asset or globalblock","isError":true})");
  EXPECT_FALSE(calls.Item(4).Find("isError")->AsBool());
  EXPECT_TRUE(calls.Item(4).Find("text")->AsString().starts_with("[\n {\n  \"default_site\": ")) << calls.Item(4).Text();
}

// The 50001 characters alternate between "x" with one byte and "ä" with two. A limit of 0 means
// 50000, which keeps 25000 of each, so 75000 bytes come before the note. Counting bytes would cut
// earlier and could split an "ä". A text of exactly the limit gets no note.
TEST(McpText, CutCountsCodePoints) {
  std::string text;
  for (int i = 0; i < 50001; ++i) text += i % 2 ? "ä" : "x";
  const std::string out = Cut(text, 0);
  EXPECT_TRUE(out.ends_with("\n… [cut: 50000 of 50001 characters shown; raise max_chars]")) << out.substr(out.size() - 80);
  EXPECT_EQ(out.substr(0, out.find('\n')).size(), 25000u + 25000u * 2u);
  EXPECT_EQ(Cut("äöü", 3), "äöü");
  EXPECT_EQ(Cut("äöü", 2), "äö\n… [cut: 2 of 3 characters shown; raise max_chars]");
  EXPECT_EQ(Cut("abc", -5), "abc");
}

// The key alone decides, so "published" is refused even with null. The message repeats the key as
// it was sent, such as "Published". In the row with "ID" and "publish_at" the second is named,
// although "ID" comes first in the object: "publish_at" stands earlier in the forbidden list.
TEST(McpText, CleanRefusesForbiddenKeysInAnyCase) {
  const std::string_view forbidden[] = {"published", "publish_at", "id"};
  struct Case {
    const char* changes;
    const char* want;  // "" for the copy unchanged
  } cases[] = {
      {R"({"title":"x","published":true})", R"(mcp.fieldNotAllowed: "published" cannot be changed via MCP – a person does that in the admin)"},
      {R"({"published":null})", R"(mcp.fieldNotAllowed: "published" cannot be changed via MCP – a person does that in the admin)"},
      {R"({"Published":true})", R"(mcp.fieldNotAllowed: "Published" cannot be changed via MCP – a person does that in the admin)"},
      {R"({"ID":1,"publish_at":5})", R"(mcp.fieldNotAllowed: "publish_at" cannot be changed via MCP – a person does that in the admin)"},
      {R"({"title":"<x>","html":"a"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.changes);
    auto got = Clean(c.changes, forbidden);
    if (*c.want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(ErrorFrom(got.error()).Code() + ": " + got.error().Message(), c.want);
    } else {
      ASSERT_TRUE(got);
      // Accepted changes keep their members, order and values, but the copy is written anew with <
      // and > as escapes.
      EXPECT_EQ(*got, R"({"title":"\u003cx\u003e","html":"a"})");
    }
  }
}

// Cuts towards zero, so 5.9 gives 5 and -2.5 gives -2. A number in quotes is not converted, and
// 1e300, which no int64_t can hold, gives 0 like any value that is no number. A caller therefore
// can't tell these from a real 0.
TEST(McpText, NumTruncatesNumbersOnly) {
  struct Case {
    const char* json;
    int64_t want;
  } cases[] = {{"5", 5}, {"5.9", 5}, {"-2.5", -2}, {"\"7\"", 0}, {"null", 0}, {"true", 0}, {"1e300", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(Num(JSONDoc::Parse(c.json)->Root()), c.want);
  }
}

}  // namespace
}  // namespace kr::mcp
