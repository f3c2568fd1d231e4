// The guard purges the page cache after a successful content write by the
// route pattern it matched, not the path, and before its answer leaves.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "delivery/page_cache.h"
#include "http/recorder.h"
#include "server/content_fixture.h"

namespace kr::server {

class FrontTest : public ContentAPITest {};

TEST_F(FrontTest, GuardPurgesByTheMatchedRoutePattern) {
  delivery::PageCache* cache = ServerTestAccess::cache(*srv_);
  const http::Handler ok = [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(200); };
  auto req = http::Request::Make("PUT", "/api/v1/collections/users/items/5");
  ASSERT_TRUE(req);
  req->Header().Set("Authorization", "Bearer " + writeToken_);
  http::Recorder rec;
  const uint64_t before = cache->Gen();
  ServerTestAccess::handle(*srv_, api::Access::Write, ok, rec, *req, "/api/v1/collections/{slug}/items/{id}");
  EXPECT_GT(cache->Gen(), before);
}

// An answer's head goes out after the purge: a long answer leaves while the
// handler runs, and its client may ask for a page as soon as it has it. A
// route that does not announce its changes purges everything; one that
// does purges what its changes touch when it announces them, which its
// handler does before it answers.
TEST_F(FrontTest, GuardPurgesBeforeTheAnswerLeaves) {
  delivery::PageCache* cache = ServerTestAccess::cache(*srv_);
  struct HeadSeen : http::Recorder {
    std::function<void()> seen;
    void WriteHeader(int status) override {
      seen();
      http::Recorder::WriteHeader(status);
    }
  };
  struct Case {
    const char* pattern;
    bool announces;
  };
  for (const Case& c : {Case{"/api/v1/settings", false}, Case{"/api/v1/pages/{id}", true}}) {
    SCOPED_TRACE(c.pattern);
    const http::Handler longAnswer = [&](http::ResponseWriter& w, http::Request& r) {
      if (c.announces) srv_->NotifyContent(r.Ctx(), {api::Change{"page", "updated", 5, {}, {}, {}}});
      w.WriteHeader(200);
      w.Write(std::string(100000, 'x'));
    };
    auto req = http::Request::Make("PUT", "/api/v1/pages/5");
    ASSERT_TRUE(req);
    req->Header().Set("Authorization", "Bearer " + writeToken_);
    HeadSeen rec;
    const uint64_t before = cache->Gen();
    uint64_t atHead = before;
    rec.seen = [&] { atHead = cache->Gen(); };
    ServerTestAccess::handle(*srv_, api::Access::Write, longAnswer, rec, *req, c.pattern);
    EXPECT_GT(atHead, before);
    // An unannounced write purges again once the handler is done.
    if (!c.announces) {
      EXPECT_GT(cache->Gen(), atHead);
    }
  }
}

}  // namespace kr::server
