// Public pages under writes: once a write has returned, no public answer
// (cached or rendered) shows what the store held before it, whatever the
// page read: its own HTML, a sibling's title, a collection's entries, an
// embedded snippet, the website chosen by host. And writes that leave the
// website roots alone keep the host table.
#include <gtest/gtest.h>

#include <atomic>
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

// Writers each count their own page, sibling title, entry and (the first)
// a shared snippet up; readers fetch the pages that show those values and
// check that each is at least the last one whose write returned before the
// request began. The pages are cached between writes, so a stale cache
// entry, a purge that missed a dependent page or a render that stored an
// old answer after a purge all show up as a value going back.
TEST_F(FreshReadsTest, NoPublicReadMissesAReturnedWrite) {
  constexpr int kWriters = 4, kReaders = 4, kRounds = 12;
  const int64_t root = site("Main", "main.test");
  collection("news");
  const int64_t snip = snippet("stamp", "snip0;");
  std::vector<int64_t> own, entries;
  for (int w = 0; w < kWriters; ++w) {
    const std::string n = std::to_string(w);
    own.push_back(page(root, "w" + n, R"(,"html":"own)" + n + R"(=0;")"));
    put("/api/v1/pages/" + std::to_string(own.back()), R"({"title":"t)" + n + R"(=0"})");
    entries.push_back(item("news", "e" + n + "=0"));
  }
  page(root, "list", R"(,"html":"{% for e in data(\"news\") %}{{ e.title }};{% endfor %}")");
  page(root, "nav", R"(,"html":"{% for p in children()" + std::to_string(root) +
                        R"() %}{{ p.title }};{% endfor %}")");
  page(root, "embed", R"(,"html":"{% include \"stamp\" %}")");

  // What each reader checks: a page, the tag of each writer's value on it.
  struct Shown {
    std::string path;
    std::string tag;  // followed by the writer's number; "" for the snippet
  };
  const Shown shown[] = {{"/w", "own"}, {"/list", "e"}, {"/nav", "t"}};
  std::atomic<int64_t> returned[3][kWriters] = {};
  std::atomic<int64_t> snipReturned{0};
  std::atomic<int> writing{kWriters};

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      const std::string n = std::to_string(w);
      for (int k = 1; k <= kRounds; ++k) {
        const std::string v = std::to_string(k);
        put("/api/v1/pages/" + std::to_string(own[w]),
            R"({"html":"own)" + n + "=" + v + R"(;","title":"t)" + n + "=" + v + R"("})");
        returned[0][w].store(k);
        returned[2][w].store(k);
        put("/api/v1/collections/news/items/" + std::to_string(entries[w]), R"({"data":{"title":"e)" + n + "=" + v + R"("}})");
        returned[1][w].store(k);
        if (w == 0) {
          put("/api/v1/snippets/" + std::to_string(snip), R"({"content":"snip)" + v + R"(;"})");
          snipReturned.store(k);
        }
      }
      writing.fetch_sub(1);
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      do {
        for (int s = 0; s < 3; ++s) {
          for (int w = 0; w < kWriters; ++w) {
            const int64_t before = returned[s][w].load();
            const std::string n = std::to_string(w);
            const std::string path = s == 0 ? shown[s].path + n : shown[s].path;
            Answer a = visit(path);
            ASSERT_EQ(a.status, 200) << path << " " << a.body;
            EXPECT_GE(stamp(a.body, shown[s].tag + n + "="), before) << path << ": " << a.body;
          }
        }
        const int64_t before = snipReturned.load();
        Answer a = visit("/embed");
        EXPECT_GE(stamp(a.body, "snip"), before) << a.body;
      } while (writing.load() > 0);
    });
  }
  for (auto& t : threads) t.join();

  for (int w = 0; w < kWriters; ++w) {
    const std::string n = std::to_string(w);
    EXPECT_EQ(stamp(visit("/w" + n).body, "own" + n + "="), kRounds);
    EXPECT_EQ(stamp(visit("/list").body, "e" + n + "="), kRounds);
    EXPECT_EQ(stamp(visit("/nav").body, "t" + n + "="), kRounds);
  }
  EXPECT_EQ(stamp(visit("/embed").body, "snip"), kRounds);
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
