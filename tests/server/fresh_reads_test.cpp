// Public pages under writes: once a write has returned, no public answer
// (cached or rendered) shows what the store held before it, whatever the
// page read: its own HTML, a sibling's title, a collection's entries, an
// embedded snippet, the website chosen by host. And writes that leave the
// website roots alone keep the host table.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "delivery/site_hosts.h"
#include "http/recorder.h"
#include "server/content_fixture.h"

namespace kr::server {
namespace {

class FreshReadsTest : public ContentAPITest {
 protected:
  Answer visit(const std::string& target, const std::string& host = "main.test") {
    auto req = http::Request::Make("GET", target);
    EXPECT_TRUE(req) << target;
    if (!req) return {};
    req->SetHost(host);
    req->SetRemoteAddr("127.0.0.1:5000");
    http::Recorder rec;
    srv_->ServeHTTP(rec, *req);
    return Answer{rec.Status(), rec.SentHeader(), rec.Body()};
  }
  delivery::SiteHosts& hosts() { return *ServerTestAccess::family<delivery::SiteHosts>(*srv_); }
  int64_t collection(const std::string& slug) {
    Answer a = call("POST", "/api/v1/collections",
                    R"({"name":")" + slug + R"(","slug":")" + slug + R"(","fields":[{"name":"title","type":"text"}]})");
    EXPECT_EQ(a.status, 201) << a.body;
    return num(a.body, "id");
  }
  int64_t item(const std::string& coll, const std::string& title) {
    Answer a = call("POST", "/api/v1/collections/" + coll + "/items", R"({"data":{"title":")" + title + R"("}})");
    EXPECT_EQ(a.status, 201) << a.body;
    return num(a.body, "id");
  }
  int64_t snippet(const std::string& name, const std::string& content) {
    Answer a = call("POST", "/api/v1/snippets", R"({"name":")" + name + R"(","content":")" + content + R"("})");
    EXPECT_EQ(a.status, 201) << a.body;
    return num(a.body, "id");
  }
  void put(const std::string& target, const std::string& body) {
    Answer a = call("PUT", target, body);
    ASSERT_EQ(a.status, 200) << target << " " << a.body;
  }
};

// The number written after `tag` in `body` (tag + digits), -1 when absent.
int64_t stamp(const std::string& body, const std::string& tag) {
  size_t at = body.find(tag);
  if (at == std::string::npos) return -1;
  at += tag.size();
  size_t end = at;
  while (end < body.size() && body[end] >= '0' && body[end] <= '9') ++end;
  return end == at ? -1 : std::stoll(body.substr(at, end - at));
}

// Writers each count values up that pages show through every kind of
// dependency (their own page's HTML, a sibling's title in children() and
// nav() and in the API's page list, which entry writes between must not
// leave behind, an entry in a collection list and through item(), and, one writer
// each, a snippet include, a layout, a global block and a translation's
// title); readers fetch the pages and check that each value is at least the
// last one whose write returned before the request began. The pages are
// cached between writes, so a stale cache entry, a purge that missed a
// dependent page or a render that stored an old answer after a purge all
// show up as a value going back.
TEST_F(FreshReadsTest, NoPublicReadMissesAReturnedWrite) {
  constexpr int kWriters = 4, kReaders = 4, kRounds = 12;
  const int64_t root = site("Main", "main.test");
  Answer news = call("POST", "/api/v1/collections",
                     R"({"name":"news","slug":"news","fields":[{"name":"title","type":"text"},{"name":"key","type":"text"}]})");
  ASSERT_EQ(news.status, 201) << news.body;
  const int64_t snip = snippet("stamp", "snip0;");
  const int64_t layout = snippet("lay", "lay0;");
  Answer card = call("POST", "/api/v1/snippets", R"({"name":"card","content":"{{ text }}",)"
                                                 R"("schema":{"block":true,"params":[{"name":"text","type":"text"}]}})");
  ASSERT_EQ(card.status, 201) << card.body;
  auto globalTree = [](int k) {
    return R"([{"id":"c","type":"card","params":{"text":"glob)" + std::to_string(k) + R"(;"}}])";
  };
  Answer gb = call("POST", "/api/v1/global-blocks", R"({"name":"gb","blocks":)" + globalTree(0) + "}");
  ASSERT_EQ(gb.status, 201) << gb.body;
  const int64_t global = num(gb.body, "id");

  std::vector<int64_t> own, entries;
  for (int w = 0; w < kWriters; ++w) {
    const std::string n = std::to_string(w);
    own.push_back(page(root, "w" + n, R"(,"html":"own)" + n + R"(=0;")"));
    put("/api/v1/pages/" + std::to_string(own.back()), R"({"title":"t)" + n + R"(=0"})");
    Answer e = call("POST", "/api/v1/collections/news/items", R"({"data":{"title":"e)" + n + R"(=0","key":"k)" + n + R"("}})");
    ASSERT_EQ(e.status, 201) << e.body;
    entries.push_back(num(e.body, "id"));
    page(root, "item" + n, R"(,"html":"{{ item(\"news\", \"key\", \"k)" + n + R"(\").title }}")");
  }
  page(root, "list", R"(,"html":"{% for e in data(\"news\") %}{{ e.title }};{% endfor %}")");
  page(root, "nav", R"(,"html":"{% for p in children()" + std::to_string(root) +
                        R"() %}{{ p.title }};{% endfor %}")");
  page(root, "top", R"(,"html":"{% for p in nav() %}{{ p.title }};{% endfor %}")");
  page(root, "embed", R"(,"html":"{% include \"stamp\" %}")");
  page(root, "laid", R"(,"html":"{% extends \"lay\" %}")");
  page(root, "gpage", R"(,"html":"{% blocks page.blocks %}","blocks":[{"id":"r","global":)" + std::to_string(global) + "}]");
  const int64_t de = page(root, "tr", R"(,"lang":"de","html":"{% for t in translations() %}{{ t.title }};{% endfor %}")");
  const int64_t en = page(root, "tr-en", R"(,"lang":"en")");
  put("/api/v1/pages/" + std::to_string(en), R"({"title":"tr=0"})");
  ASSERT_EQ(call("POST", "/api/v1/pages/" + std::to_string(de) + "/translations", "{\"page_id\":" + std::to_string(en) + "}").status,
            200);

  // What readers check: a page, the tag its value follows, and the count of
  // the last write of that value that returned.
  struct Shown {
    std::string path, tag;
    std::atomic<int64_t> returned{0};
  };
  std::vector<std::unique_ptr<Shown>> shown;
  auto show = [&](std::string path, std::string tag) {
    shown.push_back(std::make_unique<Shown>());
    shown.back()->path = std::move(path);
    shown.back()->tag = std::move(tag);
    return shown.back().get();
  };
  // What each writer writes, with the values each write shows.
  struct Write {
    std::function<void(int k)> write;
    std::vector<Shown*> shows;
  };
  std::vector<std::vector<Write>> writes(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    const std::string n = std::to_string(w);
    const std::string pagePath = "/api/v1/pages/" + std::to_string(own[w]);
    const std::string itemPath = "/api/v1/collections/news/items/" + std::to_string(entries[w]);
    writes[w].push_back({[=, this](int k) {
                           const std::string v = std::to_string(k);
                           put(pagePath, R"({"html":"own)" + n + "=" + v + R"(;","title":"t)" + n + "=" + v + R"("})");
                         },
                         {show("/w" + n, "own" + n + "="), show("/nav", "t" + n + "="), show("/top", "t" + n + "="),
                          show("/api/v1/pages", "\"t" + n + "=")}});
    writes[w].push_back({[=, this](int k) {
                           put(itemPath, R"({"data":{"title":"e)" + n + "=" + std::to_string(k) + R"(","key":"k)" + n + R"("}})");
                         },
                         {show("/list", "e" + n + "="), show("/item" + n, "e" + n + "=")}});
  }
  writes[0].push_back({[=, this](int k) {
                         put("/api/v1/snippets/" + std::to_string(snip), R"({"content":"snip)" + std::to_string(k) + R"(;"})");
                       },
                       {show("/embed", "snip")}});
  writes[1].push_back({[=, this](int k) {
                         put("/api/v1/snippets/" + std::to_string(layout), R"({"content":"lay)" + std::to_string(k) + R"(;"})");
                       },
                       {show("/laid", "lay")}});
  writes[2].push_back({[=, this](int k) {
                         put("/api/v1/global-blocks/" + std::to_string(global), R"({"blocks":)" + globalTree(k) + "}");
                       },
                       {show("/gpage", "glob")}});
  writes[3].push_back({[=, this](int k) {
                         put("/api/v1/pages/" + std::to_string(en), R"({"title":"tr=)" + std::to_string(k) + R"("})");
                       },
                       {show("/tr", "tr=")}});
  auto fetch = [this](const std::string& path) { return path.starts_with("/api/") ? call("GET", path) : visit(path); };
  for (const auto& s : shown) {
    Answer a = fetch(s->path);
    ASSERT_EQ(stamp(a.body, s->tag), 0) << s->path << ": " << a.body;
  }

  std::atomic<int> writing{kWriters};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int k = 1; k <= kRounds; ++k) {
        for (const Write& wr : writes[w]) {
          wr.write(k);
          for (Shown* s : wr.shows) s->returned.store(k);
        }
      }
      writing.fetch_sub(1);
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      do {
        for (const auto& s : shown) {
          const int64_t before = s->returned.load();
          Answer a = fetch(s->path);
          ASSERT_EQ(a.status, 200) << s->path << " " << a.body;
          EXPECT_GE(stamp(a.body, s->tag), before) << s->path << ": " << a.body;
        }
      } while (writing.load() > 0);
    });
  }
  for (auto& t : threads) t.join();

  for (const auto& s : shown) EXPECT_EQ(stamp(fetch(s->path).body, s->tag), kRounds) << s->path;
}

// A write drops the cached pages that read what it changed and keeps the
// others: an unrelated page is still answered from the cache after it.
TEST_F(FreshReadsTest, AWriteKeepsTheCachedPagesItCannotReach) {
  const int64_t root = site("Main", "main.test");
  collection("news");
  const int64_t entry = item("news", "a");
  const int64_t snip = snippet("s", "x");
  const int64_t plain = page(root, "plain", R"(,"html":"PLAIN")");
  page(root, "list", R"(,"html":"{% for e in data(\"news\") %}{{ e.title }}{% endfor %}")");
  page(root, "menu", R"(,"html":"{% for p in nav() %}{{ p.title }}{% endfor %}")");
  page(root, "embed", R"(,"html":"{% include \"s\" %}")");
  const int64_t section = page(root, "sec");
  page(section, "kid", R"(,"html":"{{ page.lang }}")");
  const std::vector<std::string> paths = {"/plain", "/list", "/menu", "/embed", "/sec/kid"};
  const std::set<std::string> all(paths.begin(), paths.end());
  struct Case {
    const char* name;
    std::function<void()> write;
    std::set<std::string> dropped;
  };
  const Case cases[] = {
      {"a page's title", [&] { put("/api/v1/pages/" + std::to_string(plain), R"({"title":"Plain 2"})"); },
       {"/plain", "/menu"}},
      {"an entry", [&] { put("/api/v1/collections/news/items/" + std::to_string(entry), R"({"data":{"title":"b"}})"); },
       {"/list"}},
      {"a snippet", [&] { put("/api/v1/snippets/" + std::to_string(snip), R"({"content":"y"})"); }, {"/embed"}},
      {"a page's slug",
       [&] { put("/api/v1/pages/" + std::to_string(plain), R"({"slug":"plain2"})"); put("/api/v1/pages/" + std::to_string(plain), R"({"slug":"plain"})"); },
       all},
      // The pages below it inherit it.
      {"a section's language", [&] { put("/api/v1/pages/" + std::to_string(section), R"({"lang":"fr"})"); }, all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& p : paths) ASSERT_EQ(visit(p).status, 200) << p;
    for (const auto& p : paths) ASSERT_EQ(visit(p).header.Get("X-Cache"), "HIT") << p;
    c.write();
    for (const auto& p : paths) {
      EXPECT_EQ(visit(p).header.Get("X-Cache"), c.dropped.contains(p) ? "MISS" : "HIT") << p;
    }
  }
  EXPECT_NE(visit("/sec/kid").body.find("fr"), std::string::npos);
}

// A website's domains move while readers ask for its host: a request that
// begins after the move returned, and before the next one began, reaches
// the website by its new domain, and the old one falls to the default.
TEST_F(FreshReadsTest, ADomainMoveReachesTheNextRequest) {
  constexpr int kMoves = 20, kReaders = 3;
  const int64_t main = site("Main", "main.test");
  put("/api/v1/pages/" + std::to_string(main), R"({"html":"MAIN"})");
  const int64_t moving = site("Moving", "m0.test");
  put("/api/v1/pages/" + std::to_string(moving), R"({"html":"MOVING"})");
  exec("UPDATE pages SET default_site = (id = " + std::to_string(main) + ") WHERE parent_id IS NULL");
  hosts().Drop();

  std::atomic<int> returned{0}, begun{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      while (returned.load() < kMoves) {
        const int k = returned.load();
        Answer a = visit("/", "m" + std::to_string(k) + ".test");
        if (begun.load() != k) continue;  // a later move may have taken the domain
        EXPECT_NE(a.body.find("MOVING"), std::string::npos) << "m" << k << ".test: " << a.body;
      }
    });
  }
  for (int k = 1; k <= kMoves; ++k) {
    begun.store(k);
    put("/api/v1/pages/" + std::to_string(moving), R"({"domains":"m)" + std::to_string(k) + R"(.test"})");
    returned.store(k);
  }
  for (auto& t : readers) t.join();
  EXPECT_NE(visit("/", "m" + std::to_string(kMoves) + ".test").body.find("MOVING"), std::string::npos);
  EXPECT_NE(visit("/", "m0.test").body.find("MAIN"), std::string::npos);
}

// Writes of entries, snippets and pages that are no website root keep the
// host table; a root's own change, a new website and a deletion drop it.
TEST_F(FreshReadsTest, OnlyRootChangesReloadTheHostTable) {
  const int64_t root = site("Main", "main.test");
  collection("news");
  const int64_t entry = item("news", "a");
  const int64_t snip = snippet("s", "x");
  const int64_t child = page(root, "child", R"(,"html":"CHILD")");
  ASSERT_EQ(visit("/child").status, 200);
  const uint64_t loads = hosts().Loads();

  put("/api/v1/collections/news/items/" + std::to_string(entry), R"({"data":{"title":"b"}})");
  put("/api/v1/snippets/" + std::to_string(snip), R"({"content":"y"})");
  put("/api/v1/pages/" + std::to_string(child), R"({"title":"renamed"})");
  ASSERT_EQ(visit("/child").status, 200);
  EXPECT_EQ(hosts().Loads(), loads) << "a write that leaves the roots alone reloaded the host table";

  struct Case {
    const char* name;
    std::function<void()> write;
  };
  const Case cases[] = {
      {"the root's update", [&] { put("/api/v1/pages/" + std::to_string(root), R"({"title":"Main 2"})"); }},
      {"a new website", [&] { site("Other", "other.test"); }},
      {"a page's deletion",
       [&] { ASSERT_EQ(call("DELETE", "/api/v1/pages/" + std::to_string(page(root, "gone"))).status, 204); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(visit("/child").status, 200);
    const uint64_t before = hosts().Loads();
    c.write();
    ASSERT_EQ(visit("/child").status, 200);
    EXPECT_GT(hosts().Loads(), before);
  }
}

}  // namespace
}  // namespace kr::server
