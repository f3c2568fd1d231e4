// Sitemap sources with fake loaders at the seams: record values to detail
// paths and dates, the database query, the ten-minute cache with its
// stale-on-failure minute and one load at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <thread>

#include "delivery/delivery_family.h"
#include "delivery/sitemap_sources.h"
#include "util/log.h"

namespace kr::delivery {

namespace json = boost::json;

namespace {

// The log sink is a plain function and can't capture anything, so it reaches the running fixture's
// vector through this pointer; while it is null, lines are dropped.
std::vector<std::string>* gSourcesLog = nullptr;
void captureSourcesLog(std::string_view line) {
  if (gSourcesLog) gSourcesLog->emplace_back(line);
}

// ID and UpdatedAt are fixed, so two pages made here differ only by path and source text until a
// test changes more. The cache tests rely on that to miss for one reason at a time.
store::Page pageAt(std::string path, std::string source = R"({"type":"workflow","path":"/w"})") {
  store::Page p;
  p.ID = 7;
  p.Path = std::move(path);
  p.UpdatedAt = 100;
  p.SitemapSource = std::move(source);
  return p;
}

// Parsing yields a result around an optional, and both layers must hold a value. If one is empty
// the check fails without stopping the test, and a default source is returned so nothing
// dereferences an empty one.
content::SitemapSource sourceOf(const store::Page& p) {
  auto s = content::parseSitemapSource(p.SitemapSource);
  EXPECT_TRUE(s && *s) << p.SitemapSource;
  return s && *s ? **s : content::SitemapSource{};
}

// Flattens either outcome to texts, "path" or "path date", and an error to the single entry
// "error: message", so one comparison covers success and failure.
std::vector<std::string> pathsOf(const Result<std::vector<delivery::DetailPath>>& r) {
  std::vector<std::string> out;
  if (!r) return {"error: " + r.error().Message()};
  for (const auto& d : *r) out.push_back(d.Path + (d.LastMod.empty() ? "" : " " + d.LastMod));
  return out;
}

}  // namespace

// The date is the UTC day: 23:30 at -02:00 on March 1 is 01:30 on March 2. Seconds and
// milliseconds of the same moment give the same day, a text without a zone keeps its own date, and
// a day that does not exist, such as February 30, gives "".
TEST(SitemapSourceValues, DatesOfRecordValues) {
  struct Case {
    const char* value;  // JSON
    const char* want;
  } cases[] = {
      {"1704067200", "2024-01-01"},
      {"1704067200000", "2024-01-01"},
      {"0", ""},
      {"-5", ""},
      {"\"2024-03-01T23:30:00-02:00\"", "2024-03-02"},
      {"\"2024-03-01T23:30:00.123456789Z\"", "2024-03-01"},
      {"\"2024-03-01T10:00:00\"", "2024-03-01"},
      {"\"  2024-03-01 10:00:00 \"", "2024-03-01"},
      {"\"2024-03-01\"", "2024-03-01"},
      {"\"2024-03-01 and more\"", "2024-03-01"},
      {"\"2024-02-30\"", ""},
      {"\"soon\"", ""},
      {"true", ""},
      {"null", ""},
      {"{\"a\":1}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const json::value v = json::parse(c.value);
    EXPECT_EQ(delivery::lastModOf(&v), c.want);
  }
  // No value at all, as opposed to the JSON null in the table; both give no date.
  EXPECT_EQ(delivery::lastModOf(nullptr), "");
}

// Values lose outer blanks and slashes before they are joined to the page's path, so " /b/c/ "
// below "/shop/" becomes "/shop/b/c". Empty values, "//" and null make no path, numbers are taken
// as text, and a record without the wanted column is passed over.
TEST(SitemapSourceLoad, WorkflowAnswersBecomeDetailPaths) {
  struct Case {
    const char* name;
    const char* pagePath;
    const char* source;
    const char* answer;
    std::vector<std::string> want;
  } cases[] = {
      {"plain texts", "/shop/", R"({"type":"workflow","path":"/w"})", R"(["a", " /b/c/ ", "", "//", 42, null])",
       {"/shop/a", "/shop/b/c", "/shop/42"}},
      {"records member", "/", R"({"type":"workflow","path":"/w","column":"id","lastmod":"at"})",
       R"({"records":[{"id":"x y","at":1704067200},{"slug":"no id"},{"id":7.5,"at":"2024-01-02"}]})",
       {"/x%20y 2024-01-01", "/7.5 2024-01-02"}},
      {"default column", "/p", R"({"type":"workflow","path":"/w"})", R"({"records":[{"slug":"s"}]})", {"/p/s"}},
      {"a text", "/p", R"({"type":"workflow","path":"/w"})", R"("hello")",
       {"error: workflow \"/w\" does not return a list"}},
      {"object without records", "/p", R"({"type":"workflow","path":"/w"})", R"({"items":[]})",
       {"error: workflow \"/w\" does not return a list"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = c.answer;
    // Only the workflow loader is filled, since each case has a workflow source. It captures
    // `answer` by reference, which holds because Load runs within the same turn of the loop.
    delivery::SitemapSources s({delivery::SitemapLoaders{[&](const Context&, std::string_view, const std::map<std::string, std::string>&)
                                         -> Result<json::value> { return json::parse(answer); },
                                     {}, {}, {}},
                      {}});
    store::Page p = pageAt(c.pagePath, c.source);
    auto got = s.Load(Context::Background(), p, sourceOf(p));
    EXPECT_EQ(pathsOf(got), c.want);
    if (!got) {
      EXPECT_EQ(got.error().Code(), "page.sitemapSourceNoList");
    }
  }
}

// Follows a database source through its three loaders: the table is resolved, its column types
// turn rule texts into typed values, and the finished query reaches List, where it is recorded.
TEST(SitemapSourceLoad, DatabaseQueryFromTheRules) {
  delivery::KDBQuery seen;
  delivery::SitemapLoaders l;
  // The ID is derived from the table name, so the check for "id-things" in List proves that the
  // resolved table was handed on.
  l.ResolveTable = [](const Context&, std::string_view conn, std::string_view table) -> Result<delivery::KDBTable> {
    return delivery::KDBTable{std::string(conn), "id-" + std::string(table)};
  };
  // Typing `n` as a number is what turns the rule text "1,,2" into [1,2] instead of a list of
  // texts; the empty part between the commas is dropped.
  l.ColumnTypes = [](const Context&, const delivery::KDBTable&) -> Result<std::map<std::string, std::string>> {
    return std::map<std::string, std::string>{{"n", "number"}};
  };
  l.List = [&](const Context&, const delivery::KDBTable& t, const delivery::KDBQuery& q) -> Result<json::value> {
    EXPECT_EQ(t.ID, "id-things");
    seen = q;
    return json::parse(R"({"records":[{"name":"a","changed":"2024-05-06T07:08:09Z"},{"name":"b/c"}]})");
  };
  delivery::SitemapSources s({l, {}});
  store::Page p = pageAt("/t", R"({"type":"korvanedb","connection":"main","table":"things","view":"v","match":"or",)"
                               R"("column":"name","lastmod":"changed","rules":[{"col":" n ","op":"in","val":"1,,2"},)"
                               R"({"col":"","op":"eq","val":"dropped"},{"col":"x","op":"is_null","val":"ignored"}]})");
  EXPECT_EQ(pathsOf(s.Load(Context::Background(), p, sourceOf(p))),
            (std::vector<std::string>{"/t/a 2024-05-06", "/t/b/c"}));
  // The column " n " is trimmed, the rule without a column is gone, `is_null` carries no value,
  // and match "or" has become the outer key.
  EXPECT_EQ(json::serialize(seen.Where), R"({"or":[{"col":"n","op":"in","val":[1,2]},{"col":"x","op":"is_null"}]})");
  EXPECT_EQ(seen.Sort, std::vector<std::string>{"name"});
  // Only the path column and the date column are requested, in that order.
  EXPECT_EQ(seen.Fields, (std::vector<std::string>{"name", "changed"}));
  EXPECT_EQ(seen.View, "v");
  EXPECT_TRUE(seen.All);
  EXPECT_EQ(seen.Max, 500000);

  // No rules: no filter; an answer without a record list: no paths, no error.
  l.List = [&](const Context&, const delivery::KDBTable&, const delivery::KDBQuery& q) -> Result<json::value> {
    seen = q;
    return json::parse(R"({"total":0})");
  };
  // The loaders were copied into the first object, so the replaced List takes effect only in a new
  // one.
  delivery::SitemapSources bare({l, {}});
  store::Page q = pageAt("/t", R"({"type":"korvanedb","connection":"main","table":"things"})");
  auto none = bare.Load(Context::Background(), q, sourceOf(q));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(seen.Where.is_null());
  // The source names neither column nor date, which leaves the default column as the only field.
  EXPECT_EQ(seen.Fields, std::vector<std::string>{"slug"});

  // The client itself is not built yet: a coded failure.
  delivery::SitemapSources unbuilt({{}, {}});
  auto failed = unbuilt.Load(Context::Background(), q, sourceOf(q));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Code(), "common.notImplemented");
}

// Gives the cache a clock, a load counter and a failure switch that a test can set, so ten minutes
// pass without waiting.
class SitemapCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gSourcesLog = &log_;
    log::SetSink(captureSourcesLog);
  }
  // `log_` dies with the fixture, so the sink and the pointer must be cleared here, or a later
  // line would be written into a destroyed vector.
  void TearDown() override {
    log::SetSink(nullptr);
    gSourcesLog = nullptr;
  }

  // The loader and the clock capture `this`, so a SitemapSources built from these options must not
  // be used after the fixture is gone.
  delivery::SitemapSources::Options options() {
    delivery::SitemapLoaders l;
    l.Workflow = [this](const Context&, std::string_view, const std::map<std::string, std::string>&)
        -> Result<json::value> {
      // Failed loads count too, so the number in "vN" tells exactly which load produced a list.
      ++loads_;
      if (fail_) return Fail(Error::Plain("workflow down"));
      return json::value(json::array{json::string("v" + std::to_string(loads_.load()))});
    };
    return {l, [this] { return now_.load(); }};
  }

  std::atomic<int64_t> now_{1000};
  std::atomic<int> loads_{0};
  std::atomic<bool> fail_{false};
  std::vector<std::string> log_;
};

TEST_F(SitemapCacheTest, FreshForTenMinutesThenStaleOnFailureForOneMore) {
  delivery::SitemapSources s(options());
  store::Page p = pageAt("/shop");
  const content::SitemapSource src = sourceOf(p);
  // Captures the page by reference: the later changes to UpdatedAt and Path take effect in the
  // next call.
  auto paths = [&] { return pathsOf(s.Paths(Context::Background(), p, src)); };
  using V = std::vector<std::string>;

  EXPECT_EQ(paths(), V{"/shop/v1"});
  now_ += 599;
  EXPECT_EQ(paths(), V{"/shop/v1"});
  EXPECT_EQ(loads_, 1);

  now_ += 1;  // 600 s: stale; the reload fails and the old list stays
  fail_ = true;
  EXPECT_EQ(paths(), V{"/shop/v1"});
  EXPECT_EQ(loads_, 2);
  ASSERT_FALSE(log_.empty());
  EXPECT_TRUE(log_.back().ends_with(" sitemap /shop: workflow down – last state (1 pages) kept\n")) << log_.back();
  // Second 59 after the failed load at 1600; the retry comes at 1660, a full minute after it.
  now_ += 59;
  EXPECT_EQ(paths(), V{"/shop/v1"});
  EXPECT_EQ(loads_, 2);  // no new try within the minute
  now_ += 1;
  EXPECT_EQ(paths(), V{"/shop/v1"});
  EXPECT_EQ(loads_, 3);

  // A saved page has a new key: the old list is no longer used.
  p.UpdatedAt = 200;
  // Load 4 fails under the new key, and with no earlier list to keep, the error itself comes out.
  EXPECT_EQ(paths(), V{"error: workflow down"});
  fail_ = false;
  // The clock has not moved, yet load 5 runs: a failure without a kept list does not hold back the
  // next call.
  EXPECT_EQ(paths(), V{"/shop/v5"});
  // Another path or source text misses as well.
  p.Path = "/store";
  EXPECT_EQ(paths(), V{"/store/v6"});
}

TEST_F(SitemapCacheTest, OneLoadAtATimeAcrossConcurrentCallers) {
  std::atomic<int> inFlight{0}, most{0};
  delivery::SitemapSources::Options o = options();
  // Copied before the member is replaced; calling the member from the wrapper would make it call
  // itself.
  auto inner = o.Loaders.Workflow;
  o.Loaders.Workflow = [&](const Context& ctx, std::string_view path, const std::map<std::string, std::string>& q) {
    const int n = ++inFlight;
    // Raises `most` to n without losing a higher value from another thread: a failed exchange
    // reloads m, and the loop ends once m has reached n.
    for (int m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
    }
    // Holds the load open long enough for overlapping ones to be seen in `inFlight`.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto r = inner(ctx, path, q);
    --inFlight;
    return r;
  };
  delivery::SitemapSources s(std::move(o));
  std::vector<store::Page> pages;
  for (int i = 0; i < 4; ++i) {
    pages.push_back(pageAt("/p" + std::to_string(i)));
    pages.back().ID = i + 1;
  }
  const content::SitemapSource src = sourceOf(pages[0]);
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 16; ++t) {
    // `t` is captured by value because the loop goes on changing it. `pages` is complete by now,
    // so references to its elements stay valid.
    threads.emplace_back([&, t] {
      if (s.Paths(Context::Background(), pages[t % 4], src)) ++ok;
    });
  }
  // Destroying the jthreads joins them; the counters are final only after this.
  threads.clear();
  EXPECT_EQ(ok, 16);
  // The limit spans different pages, not just callers of the same one.
  EXPECT_EQ(most, 1);
  EXPECT_EQ(loads_, 4);  // one per page; the waiting callers found it fresh
}

}  // namespace kr::delivery
