// The guard purges the page cache after a successful content write by the
// route pattern it matched, not the path.
#include <gtest/gtest.h>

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

}  // namespace kr::server
