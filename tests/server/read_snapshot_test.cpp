// Reads answered from what the store held after its last write: the page
// list and the token check, under writes and reads at once, and tokens
// refused or accepted at once after the write that changes them returns.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/content_fixture.h"
#include "store/accounts.h"
#include "util/json_reader.h"

namespace kr::server {
namespace {

class ReadSnapshotAPITest : public ContentAPITest {
 protected:
  // The page list as id -> title.
  std::map<int64_t, std::string> pageList(const std::string& target = "/api/v1/pages") {
    Answer a = call("GET", target);
    EXPECT_EQ(a.status, 200) << a.body;
    std::map<int64_t, std::string> out;
    auto doc = JSONDoc::Parse(a.body);
    if (!doc) return out;
    for (size_t i = 0; i < doc->Root().Size(); ++i) {
      JSONView p = doc->Root().Item(i);
      out[p.Find("id")->AsInt()] = std::string(p.Find("title")->AsString());
    }
    return out;
  }
};

// Writers create, retitle and delete pages while readers list them; once a
// write has returned, every later list shows it (or a later write).
TEST_F(ReadSnapshotAPITest, PageListShowsEveryReturnedWrite) {
  constexpr int kWriters = 3, kReaders = 3, kPages = 12;
  const int64_t root = site("Main");
  // The stage of each page whose write returned: 1 created, 2 retitled, 3 deleted.
  struct Stage {
    std::string slug;
    int stage = 0;
  };
  std::mutex mu;
  std::map<int64_t, Stage> returned;
  auto stageIn = [](const std::map<int64_t, std::string>& list, int64_t id, const std::string& slug) {
    auto it = list.find(id);
    if (it == list.end()) return 3;
    return it->second == slug ? 1 : it->second == slug + " v2" ? 2 : 0;
  };
  auto reached = [&](int64_t id, const std::string& slug, int stage) {
    std::lock_guard lock(mu);
    returned[id] = Stage{slug, stage};
  };
  std::atomic<int> writing{kWriters};

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int n = 0; n < kPages; ++n) {
        const std::string slug = "w" + std::to_string(w) + "-" + std::to_string(n);
        const int64_t id = page(root, slug);
        ASSERT_NE(id, 0);
        reached(id, slug, 1);
        EXPECT_EQ(stageIn(pageList(), id, slug), 1);
        Answer up = call("PUT", "/api/v1/pages/" + std::to_string(id), R"({"title":")" + slug + R"( v2"})");
        ASSERT_EQ(up.status, 200) << up.body;
        reached(id, slug, 2);
        EXPECT_EQ(stageIn(pageList(), id, slug), 2);
        if (n % 3 == 0) {
          ASSERT_EQ(call("DELETE", "/api/v1/pages/" + std::to_string(id)).status, 204);
          reached(id, slug, 3);
          EXPECT_EQ(stageIn(pageList(), id, slug), 3);
        }
      }
      writing.fetch_sub(1);
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      do {
        std::map<int64_t, Stage> before;
        {
          std::lock_guard lock(mu);
          before = returned;
        }
        auto list = pageList();
        for (const auto& [id, st] : before)
          EXPECT_GE(stageIn(list, id, st.slug), st.stage) << "page " << id << " shows a state older than a returned write";
      } while (writing.load() > 0);
    });
  }
  for (auto& t : threads) t.join();

  auto list = pageList();
  for (const auto& [id, st] : returned) EXPECT_EQ(stageIn(list, id, st.slug), st.stage) << id;
  auto roots = pageList("/api/v1/pages?roots=1");
  EXPECT_EQ(roots.size(), 1u);
  EXPECT_TRUE(roots.contains(root));
}

// The token check reads a table kept between writes: every way a token
// table changes shows at the next request.
TEST_F(ReadSnapshotAPITest, TokenChangesCountAtOnce) {
  auto status = [&](const std::string& token, const char* method = "GET") {
    return serve(method, std::string(method) == "GET" ? "/api/v1/pages" : "/api/v1/sites", {bearer(token)}).status;
  };
  ASSERT_EQ(status(readToken_), 200);
  ASSERT_EQ(status(writeToken_), 200);

  // Deleted in the store, not through the token routes: refused at once.
  auto list = store::ListAPITokens(*store_);
  ASSERT_TRUE(list);
  for (const store::APIToken& t : *list)
    if (t.Name == "writer") {
      ASSERT_TRUE(store::DeleteAPIToken(*store_, t.ID));
    }
  EXPECT_EQ(status(writeToken_), 401);
  EXPECT_EQ(status(readToken_), 200);

  // Scopes stay exact: a read token never writes, kept or not.
  EXPECT_EQ(status(readToken_, "POST"), 403);

  // Made by another handle on the database file (another process, such as
  // -create-token beside a running server): accepted at once.
  {
    auto other = store::Store::Open(dir_.File("korvane.db"));
    ASSERT_TRUE(other) << other.error().Message();
    auto made = store::CreateAPIToken(**other, "beside", true);
    ASSERT_TRUE(made);
    EXPECT_EQ(status(made->second), 200);
    EXPECT_EQ(status(made->second, "POST"), 400);  // past the guard: the empty body is refused
  }
  EXPECT_EQ(status("kr_not-a-token"), 401);
  EXPECT_EQ(status(kMaster), 200);
}

// The schema document is kept too: a write outside the API routes (here
// plain SQL) shows in the next answer and its version.
TEST_F(ReadSnapshotAPITest, SchemaFollowsEveryCommit) {
  const int64_t root = site("Main");
  Answer a = call("GET", "/api/v1/schema");
  ASSERT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("\"Main\""), std::string::npos);
  exec("UPDATE pages SET title = 'Renamed' WHERE id = " + std::to_string(root));
  Answer b = call("GET", "/api/v1/schema");
  EXPECT_NE(b.body.find("\"Renamed\""), std::string::npos);
  EXPECT_NE(b.header.Get("ETag"), a.header.Get("ETag"));
  EXPECT_EQ(pageList()[root], "Renamed");
}

}  // namespace
}  // namespace kr::server
