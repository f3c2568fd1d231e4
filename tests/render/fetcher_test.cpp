// The remote-source fetcher against a small HTTP server on a loopback port.
#include "render/fetcher.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <future>
#include <mutex>

#include "http/client.h"
#include "http/server.h"
#include "render_fixture.h"
#include "store/sources.h"
#include "util/format.h"
#include "util/url.h"

namespace kr::render {
namespace {

using namespace std::chrono_literals;

// Gives the form a value takes inside a query string, so that "s3cr et/1" becomes "s3cr+et%2F1".
// The secrets test searches messages for this form because the value went into a URL.
std::string queryEscaped(std::string_view s) {
  std::string out;
  AppendQueryEscaped(out, s);
  return out;
}

class FetcherTest : public test::RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    // The space and the slash make escaping visible: a URL must carry this value changed, a header
    // or JSON body unchanged.
    setenv("FETCH_TEST_TOKEN", "s3cr et/1", 1);
    setenv("FETCH_TEST_OTHER", "other", 1);
    setenv("KR_FETCH_TEST", "config", 1);
    http::ServerOptions o;
    // Port 0 lets the system pick a free port, so base_ can only be built after Start, from
    // Port().
    o.Addr = "127.0.0.1:0";
    o.Handler = [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); };
    srv_ = std::make_unique<http::Server>(o);
    ASSERT_TRUE(srv_->Start());
    base_ = "http://127.0.0.1:" + std::to_string(srv_->Port());
    FetcherOptions fo;
    // Both spellings of KR_FETCH_TEST are listed on purpose: their empty results below show that a
    // system name is refused even when allowed. FETCH_TEST_OTHER is set in the environment but
    // left out here, which must be enough to refuse it.
    fo.EnvAllow = {"FETCH_TEST_TOKEN", "FETCH_TEST_SHORT", "KR_FETCH_TEST", "kr_fetch_test"};
    // The lambda reads now_ at each call, so a test ages cache entries by adding to now_ instead
    // of sleeping.
    fo.Clock = [this] { return now_; };
    fetcher_ = Fetcher::New(fo);
    // The renderer shares this one fetcher, so data() in a template goes through the same allow
    // list, clock and cache as the direct calls.
    Renderer::Options ro = Opts();
    ro.Fetcher = fetcher_;
    SetOptions(ro);
  }
  void TearDown() override {
    // Opens the gate before Shutdown. A /slow handler whose client has given up may still be
    // waiting, and would otherwise hold for the rest of its 3 seconds. The server has to stop here
    // because its handler uses members that are destroyed before srv_.
    release_.set_value();
    (void)srv_->Shutdown(std::chrono::steady_clock::now() + 5s);
    RenderTest::TearDown();
  }

  // Answers by path and counts the request first, so redirects and failures count too. The query
  // is not part of the key: /created?q=1 and /created?q=2 raise the same counter.
  void serve(http::ResponseWriter& w, http::Request& r) {
    std::string p = r.Path();
    {
      // The lock covers the counter alone. Held across the answer, it would make hits() and other
      // requests wait for /slow.
      std::lock_guard lk(mu_);
      ++hits_[p];
    }
    auto answer = [&](int status, std::string_view body) {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(status);
      w.Write(body);
    };
    if (p == "/echo" || p == "/created") {
      auto body = r.ReadAll(1 << 20);
      // Sends the request back as JSON, so a test can check what really arrived. A body that could
      // not be read shows as "?", distinct from an empty one. The double 2.0 in "n" is there to
      // see whether whole numbers are turned into integers.
      boost::json::object o{{"method", r.Method()},
                            {"target", r.Target()},
                            {"type", r.Header().Get("Content-Type")},
                            {"accept", r.Header().Get("Accept")},
                            {"v", r.Header().Get("X-V")},
                            {"body", body ? *body : "?"},
                            {"n", 2.0},
                            {"f", 0.5}};
      return answer(p == "/created" ? 201 : 200, boost::json::serialize(o));
    }
    if (p == "/404") return answer(404, "{}");
    if (p == "/notjson") return answer(200, "nope");
    // "[1" and "]" take three bytes, so kMaxBody - 3 spaces make exactly kMaxBody. The next path
    // has one space more and is one byte too long.
    if (p == "/exact") return answer(200, "[1" + std::string(Fetcher::kMaxBody - 3, ' ') + "]");
    if (p == "/over") return answer(200, "[1" + std::string(Fetcher::kMaxBody - 2, ' ') + "]");
    if (p == "/slow") {
      // Waits until TearDown sets release_, but at most 3 seconds, so a client that fails to time
      // out still gets an answer and the test ends.
      gate_.wait_for(3s);
      return answer(200, "1");
    }
    if (p.starts_with("/hop/")) {
      // Each hop redirects to the next lower number and /hop/0 to /echo, so /hop/n takes n + 1
      // redirects.
      int n = std::stoi(p.substr(5));
      w.Header().Set("Location", n == 0 ? "/echo" : "/hop/" + std::to_string(n - 1));
      w.WriteHeader(302);
      return;
    }
    answer(500, "{}");
  }
  // Reading through operator[] adds a zero entry for a path not yet requested, so this needs the
  // lock as a write does.
  int hits(const std::string& p) {
    std::lock_guard lk(mu_);
    return hits_[p];
  }

  // Builds a source in memory without storing it. The slug "src" is what error texts quote, and a
  // ttl of 0 means the answer is not cached.
  store::RemoteSource Src(const std::string& path, int64_t ttl = 0) {
    store::RemoteSource s;
    s.Slug = "src";
    s.URL = base_ + path;
    s.CacheTTL = ttl;
    return s;
  }
  // With cache set to false the lookup is skipped, but a good answer is still stored.
  FetchAnswer Fetch(const store::RemoteSource& s, const std::map<std::string, std::string>& vars = {},
                    bool cache = true) {
    return fetcher_->Fetch(Context::Background(), s, vars, cache);
  }
  // The echo of a successful fetch.
  boost::json::object Echo(const store::RemoteSource& s, const std::map<std::string, std::string>& vars = {}) {
    // Meant for answers that come from the server. A cache hit has no Raw and would give an empty
    // object, so callers pass sources without a cache time.
    auto a = Fetch(s, vars);
    EXPECT_FALSE(a.Err) << a.Err->Message();
    if (!a.Result || !a.Result->Raw) return {};
    return a.Result->Raw->as_object();
  }

  std::unique_ptr<http::Server> srv_;
  std::string base_;
  std::shared_ptr<Fetcher> fetcher_;
  // Starts at the real time and then moves only when a test adds to it.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  std::mutex mu_;
  std::map<std::string, int> hits_;
  std::promise<void> release_;
  // Must stay below release_: members are initialised in order of declaration, and this one takes
  // its future from that promise. It is shared so that several handlers can wait on it.
  std::shared_future<void> gate_ = release_.get_future().share();
};

// One set of variables goes through the URL, the body and a header, and the echo shows how each
// place encodes it. An unknown or refused name becomes empty text, while braces that hold no name,
// such as {1} or { "x": 1 }, stay as written.
TEST_F(FetcherTest, PlaceholdersAreEscapedForTheirPlace) {
  const std::map<std::string, std::string> vars{{"term", "a b&c"}, {"q", "say \"hi\" <b>"}, {"t.x", "dot"}};
  struct Case {
    const char* name;
    std::string url, body, header;
    const char* key;  // of the echo
    std::string want;
  } cases[] = {
      {"query escaping", "/echo?q={term}&m={missing}", "", "", "target", "/echo?q=a+b%26c&m="},
      {"names with dots", "/echo?x={t.x}", "", "", "target", "/echo?x=dot"},
      {"environment in the URL, escaped", "/echo?t={env.FETCH_TEST_TOKEN}", "", "", "target",
       "/echo?t=s3cr+et%2F1"},
      {"system variables refused in any case", "/echo?a={env.KR_FETCH_TEST}&b={env.kr_fetch_test}&c={env.FETCH_TEST_OTHER}",
       "", "", "target", "/echo?a=&b=&c="},
      {"JSON escaping in the body", "/echo", R"({"q":"{q}","n":{1},"o":{ "x": 1 }})", "", "body",
       R"({"q":"say \"hi\" \u003cb\u003e","n":{1},"o":{ "x": 1 }})"},
      {"environment in the body", "/echo", R"({"t":"{env.FETCH_TEST_TOKEN}"})", "", "body", R"({"t":"s3cr et/1"})"},
      {"header values unchanged", "/echo", "", "{term} {env.FETCH_TEST_TOKEN}", "v", "a b&c s3cr et/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::RemoteSource s = Src(c.url);
    // An empty method gives a GET, which sends no body, so cases with a body ask for a POST.
    s.Method = c.body.empty() ? "" : "post";
    s.Body = c.body;
    if (!c.header.empty()) s.Headers["x-v"] = c.header;
    auto echo = Echo(s, vars);
    EXPECT_EQ(echo[c.key].as_string(), c.want);
  }
  // The shown URL keeps environment values out.
  auto a = Fetch(Src("/echo?t={env.FETCH_TEST_TOKEN}&q={term}"), vars);
  ASSERT_TRUE(a.Result);
  // The environment placeholder is shown unfilled, whereas the ordinary variable {term} appears
  // filled in and escaped.
  EXPECT_EQ(a.Result->URL, base_ + "/echo?t={env.FETCH_TEST_TOKEN}&q=a+b%26c");
  store::RemoteSource down = Src("");
  // The connection to this port is expected to fail, and the token is part of the path, so an
  // error that quoted the URL would reveal it.
  down.URL = "http://127.0.0.1:1/{env.FETCH_TEST_TOKEN}/x";
  auto d = Fetch(down);
  ASSERT_TRUE(d.Err);
  // "s3cr" is the part that escaping leaves alone, so this finds the plain and the escaped
  // spelling.
  EXPECT_EQ(d.Err->Message().find("s3cr"), std::string::npos) << d.Err->Message();
  EXPECT_FALSE(d.Result);
  // Spaces around the name and its case do not get past the block.
  EXPECT_TRUE(Fetcher::EnvBlocked(" kr_addr "));
  EXPECT_FALSE(fetcher_->EnvValue("FETCH_TEST_OTHER"));
}

// Error texts hide every inserted value, also one that occurs in the
// "[hidden]" put in its place or in the rest of the text.
TEST_F(FetcherTest, ErrorsHideSecretsWhateverTheyHold) {
  // Most of these are pieces of "hidden", and "1" and ":" also occur in the address. Replacing one
  // match after another could cut into a marker already placed.
  for (const char* v : {"s3cr et/1", "de", "en", "i", "e", "hidden", "[hidden]", "1", ":"}) {
    SCOPED_TRACE(v);
    setenv("FETCH_TEST_SHORT", v, 1);
    store::RemoteSource down = Src("");
    down.URL = "http://127.0.0.1:1/{env.FETCH_TEST_SHORT}/{env.FETCH_TEST_SHORT}x";
    auto d = Fetch(down);
    ASSERT_TRUE(d.Err);
    const std::string& msg = d.Err->Message();
    EXPECT_NE(msg.find("[hidden]"), std::string::npos) << msg;
    // No stretch of text between two replacements still holds the value.
    for (size_t from = 0, at;; from = at + 8) {
      // Walks from marker to marker, 8 being the length of "[hidden]". When no marker is left, at
      // is npos and the substring runs to the end of the message.
      at = msg.find("[hidden]", from);
      EXPECT_EQ(msg.substr(from, at - from).find(queryEscaped(v)), std::string::npos) << msg;
      // Leaves only after the check above, so the text behind the last marker is tested as well.
      if (at == std::string::npos) break;
    }
  }
  // The environment belongs to the whole process, so the value would remain for later tests.
  unsetenv("FETCH_TEST_SHORT");
}

TEST_F(FetcherTest, MethodsBodiesAndHeaders) {
  store::RemoteSource s = Src("/echo");
  // The body is set but the method is not: the request goes out as a GET without body or content
  // type.
  s.Body = R"({"a":1})";
  auto get = Echo(s);
  EXPECT_EQ(get["method"].as_string(), "GET");
  EXPECT_EQ(get["body"].as_string(), "");
  EXPECT_EQ(get["type"].as_string(), "");
  EXPECT_EQ(get["accept"].as_string(), "application/json");
  s.Method = "post";
  auto post = Echo(s);
  EXPECT_EQ(post["method"].as_string(), "POST");
  EXPECT_EQ(post["body"].as_string(), R"({"a":1})");
  EXPECT_EQ(post["type"].as_string(), "application/json");
  // A content type given by the source, in whatever case, replaces the JSON default.
  s.Headers["content-type"] = "text/plain";
  EXPECT_EQ(Echo(s)["type"].as_string(), "text/plain");

  // Visitor input must not start a header of its own; nothing is sent.
  for (const std::string& v : {std::string("a\r\nX-Evil: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    store::RemoteSource h = Src("/echo");
    h.Headers["X-V"] = "{v}";
    auto a = Fetch(h, {{"v", v}});
    ASSERT_TRUE(a.Err);
    EXPECT_NE(a.Err->Message().find("line break or NUL"), std::string::npos) << a.Err->Message();
  }
  store::RemoteSource m = Src("/echo");
  // The method is written into the request line, so this text would smuggle in a request of its
  // own if it were accepted.
  m.Method = "GET /x HTTP/1.1\r\nHost: y\r\n\r\nGET";
  auto a = Fetch(m);
  ASSERT_TRUE(a.Err);
  EXPECT_NE(a.Err->Message().find("invalid method"), std::string::npos);
  // The three are the GET, the POST and the text/plain POST. The refused headers and the refused
  // method never reached the server.
  EXPECT_EQ(hits("/echo"), 3);
}

TEST_F(FetcherTest, OnlySuccessesAreCachedUnderTheRequestKey) {
  store::RemoteSource s = Src("/created?q={q}", 60);
  auto first = Fetch(s, {{"q", "1"}});
  ASSERT_TRUE(first.Result);
  EXPECT_EQ(first.Result->Status, 201);
  EXPECT_EQ(first.Result->Data.Attr("n").AsInt() != nullptr, true) << "numbers normalised";
  auto again = Fetch(s, {{"q", "1"}});
  ASSERT_TRUE(again.Result);
  EXPECT_TRUE(again.Result->Cached);
  // A hit reports 200 even though the stored answer came with 201.
  EXPECT_EQ(again.Result->Status, 200);
  EXPECT_EQ(again.Result->DurationMs, 0);
  EXPECT_FALSE(again.Result->Raw);
  EXPECT_EQ(again.Result->Data.Identity(), first.Result->Data.Identity()) << "a hit copies nothing";
  EXPECT_EQ(hits("/created"), 1);
  // Another variable, header or body is another request.
  Fetch(s, {{"q", "2"}});
  store::RemoteSource h = s;
  h.Headers["X-V"] = "1";
  Fetch(h, {{"q", "1"}});
  // Three requests: q=1, q=2, and q=1 with the extra header. The repeated q=1 came from the cache.
  EXPECT_EQ(hits("/created"), 3);
  EXPECT_EQ(fetcher_->CacheSize(), 3u);

  // A fetch that may not use the cache still fills it.
  store::RemoteSource t = Src("/echo", 60);
  Fetch(t, {}, false);
  EXPECT_TRUE(Fetch(t).Result->Cached);
  // Expired entries and Invalidate send the request again.
  now_ += 61s;
  EXPECT_FALSE(Fetch(t).Result->Cached);
  fetcher_->Invalidate();
  EXPECT_EQ(fetcher_->CacheSize(), 0u);
  EXPECT_FALSE(Fetch(t).Result->Cached);
  // The fetch without cache, the one after expiry and the one after Invalidate. The hit in between
  // sent nothing.
  EXPECT_EQ(hits("/echo"), 3);
  // No cache time, no entry.
  Fetch(Src("/echo"));
  EXPECT_EQ(fetcher_->CacheSize(), 1u);
  // Two sources that differ only in their list path do not share answers.
  store::RemoteSource picked = t;
  picked.ListPath = "method";
  EXPECT_EQ(Fetch(picked).Result->Data.String(), "GET");
  // picked left a second entry. Clearing and fetching t again gives a cache of exactly one, the
  // baseline that the failing cases below must not change.
  fetcher_->Invalidate();
  Fetch(t);

  // want is only the start of the message, since the JSON error goes on with the parser's own
  // text. result says whether a Result comes along with the error.
  struct Bad {
    const char* path;
    std::string listPath;
    const char* want;
    bool result;
  } bad[] = {
      {"/404", "", "remote source \"src\": HTTP 404", true},
      {"/notjson", "", "remote source \"src\": invalid JSON: ", true},
      {"/echo", "nothing", "remote source \"src\": path \"nothing\": key \"nothing\" not found", true},
      {"/over", "", "remote source \"src\": answer larger than 10485760 bytes", true},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.path);
    store::RemoteSource bs = Src(b.path, 60);
    bs.ListPath = b.listPath;
    auto a = Fetch(bs);
    ASSERT_TRUE(a.Err);
    EXPECT_TRUE(a.Err->Message().starts_with(b.want)) << a.Err->Message();
    EXPECT_EQ(a.Result.has_value(), b.result);
    EXPECT_EQ(fetcher_->CacheSize(), 1u);
  }
  auto exact = Fetch(Src("/exact"));
  EXPECT_FALSE(exact.Err) << exact.Err->Message();
}

TEST_F(FetcherTest, TheCacheStaysWithinItsBound) {
  store::RemoteSource s = Src("/echo?i={i}", 60);
  for (int i = 0; i < 500; ++i) ASSERT_FALSE(Fetch(s, {{"i", std::to_string(i)}}).Err);
  EXPECT_EQ(fetcher_->CacheSize(), 500u);
  Fetch(s, {{"i", "new"}});
  // The 501st answer pushes out an older one, and the next line shows that the newcomer itself was
  // kept.
  EXPECT_EQ(fetcher_->CacheSize(), 500u);
  EXPECT_TRUE(Fetch(s, {{"i", "new"}}).Result->Cached);
  // Expired entries go first, all of them.
  now_ += 61s;
  Fetch(s, {{"i", "newer"}});
  EXPECT_EQ(fetcher_->CacheSize(), 1u);
}

TEST_F(FetcherTest, DeadlinesAndRedirects) {
  store::RemoteSource slow = Src("/slow");
  slow.Timeout = 1;
  auto t0 = std::chrono::steady_clock::now();
  auto a = Fetch(slow);
  ASSERT_TRUE(a.Err);
  // Either limit may fire first, the deadline of the context or the timeout of the HTTP client, so
  // both errors are accepted.
  EXPECT_TRUE(a.Err->Is(ErrDeadlineExceeded) || a.Err->Is(http::ErrTimeout)) << a.Err->Message();
  // Must stay below the 3 seconds after which /slow answers by itself, or a missing timeout would
  // go unnoticed.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2900ms);
  // The caller's cancellation stops the fetch as well.
  Context ctx = Context::Background().WithTimeout(200ms);
  auto c = fetcher_->Fetch(ctx, Src("/slow"), {}, true);
  ctx.Cancel();
  EXPECT_TRUE(c.Err);

  EXPECT_FALSE(Fetch(Src("/hop/9")).Err);  // ten redirects
  auto eleven = Fetch(Src("/hop/10"));
  EXPECT_TRUE(eleven.Err);
}

// Paths are split at dots. ".x" therefore means the empty key and then "x", which finds 1, and
// "+0" counts as index 0. The empty path gives the whole document.
TEST(FetcherPath, ListPaths) {
  auto doc = boost::json::parse(R"({"items":[{"title":"a"}],"":{"x":1},"n":null})");
  struct Case {
    const char* path;
    const char* want;  // the value found, or the error
  } cases[] = {
      {"", R"({"items":[{"title":"a"}],"":{"x":1},"n":null})"},
      {"items.0.title", R"("a")"},
      {"items.+0", R"({"title":"a"})"},
      {".x", "1"},
      {"n", "null"},
      {"items.-1", R"(error: path "items.-1": invalid index "-1")"},
      {"items.x", R"(error: path "items.x": invalid index "x")"},
      {"items.1", R"(error: path "items.1": invalid index "1")"},
      {"items.0.title.x", R"(error: path "items.0.title.x" leads into a scalar value)"},
      {"nope", R"(error: path "nope": key "nope" not found)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto v = ExtractPath(doc, c.path);
    // The result holds a pointer into doc, hence the double dereference.
    EXPECT_EQ(v ? boost::json::serialize(**v) : "error: " + v.error().Message(), c.want);
  }
}

TEST_F(FetcherTest, DataReadsSourcesWithTheirCacheHints) {
  store::RemoteSource s = Src("/echo?city={city}", 300);
  s.Slug = "weather";
  s.Name = "Weather";
  s.ListPath = "n";
  ASSERT_TRUE(store::CreateRemoteSource(*store_, s));
  store::RemoteSource live = Src("/echo");
  live.Slug = "live";
  live.Name = "Live";
  live.ListPath = "f";
  ASSERT_TRUE(store::CreateRemoteSource(*store_, live));
  store::Page p = AddPage("p", "");
  Request req;
  req.Page = p;
  // Variables come as pairs of name and value, and "limit" has no placeholder in the URL.
  // Rendering also writes the cache hints into req, so they are checked afterwards.
  EXPECT_EQ(Text(R().RenderString(req, "{{ data(\"weather\", \"city\", \"x y\", \"limit\", 0) }}")), "2");
  EXPECT_EQ(req.CacheFor, 300s);
  EXPECT_FALSE(req.NoCache);
  Request other;
  other.Page = p;
  EXPECT_EQ(Text(R().RenderString(other, "{{ data(\"live\") }}")), "0.5");
  // A source without a cache time makes the whole rendered page uncacheable.
  EXPECT_TRUE(other.NoCache);
  store::RemoteSource broken = Src("/404");
  broken.Slug = "broken";
  broken.Name = "Broken";
  ASSERT_TRUE(store::CreateRemoteSource(*store_, broken));
  test::ExpectRendered(Str("{{ data(\"broken\") }}", p), "error: remote source \"broken\": HTTP 404");
}

}  // namespace
}  // namespace kr::render
