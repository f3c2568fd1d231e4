// The workflow host inside the server: the hooks the server installs reach
// it, and its runs leave the health probe its turns.
#include <boost/json/serialize.hpp>

#include "api/apply.h"
#include "api/events.h"
#include "delivery/sitemap_sources.h"
#include "delivery/sitemaps.h"
#include "render/renderer.h"
#include "store/flownodes.h"
#include "support/flow_access.h"
#include "support/server_fixture.h"

namespace kr::flowhost {
namespace {

class FlowServerTest : public server::ServerTest {
 protected:
  WorkflowsAPI& flows() { return *server::ServerTestAccess::family<WorkflowsAPI>(*srv_); }
  int64_t addFlow(const std::string& name, const std::string& flow) { return storeFlow(*store_, name, flow, true); }
  std::vector<store::WorkflowRun> runs(int64_t id) { return flowRuns(*store_, id); }
  void fire(const Context& ctx, const std::string& slug, const std::string& event, int64_t id) {
    server::ServerTestAccess::apply(*srv_).hooks().CollectionEvent(ctx, api::ItemEvent{slug, event, eventItem(id)});
  }
};

TEST_F(FlowServerTest, TheRendererTheSitemapsAndTheApplyLayerReachTheWorkflowHost) {
  addFlow("num", chain({node("n0", "http-in", R"({"path":"num"})"),
                        node("n1", "function", "{\"code\":" + js("msg.payload = '42'; return msg;") + "}"),
                        node("n2", "http-response",
                             R"({"headers":[{"name":"Content-Type","value":"application/json"}]})")}));
  int64_t seen = addFlow("seen", seenEventFlow(R"({"collection":"news","updated":true})"));
  render::Request req;
  auto html = server::ServerTestAccess::sitemapDeps(*srv_).Renderer.RenderString(req, "{{ workflow(\"num\") }}");
  ASSERT_TRUE(html) << html.error().Message();
  EXPECT_EQ(*html, "42");
  auto loaded = server::ServerTestAccess::sitemapSources(*srv_).Loaders.Workflow(Context::Background(), "num", {});
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(boost::json::serialize(*loaded), "42");
  fire(Context::Background(), "news", "updated", 7);
  ASSERT_TRUE(waitFlowRuns(*store_, seen, 1));
  FlowTestAccess::pool(flows()).Close();
  auto kv = store::GetWorkflowKV(*store_, seen, "seen");
  ASSERT_TRUE(kv && kv->second);
  EXPECT_EQ(kv->first, "\"updated news 7 Hello\"");
}

TEST_F(FlowServerTest, AnInProcessCallWithoutMethodIsAGETAndABadRequestLineFails) {
  auto get = flows().wfFetch(Context::Background(), "", "/healthz", {}, "");
  ASSERT_TRUE(get) << get.error().Message();
  EXPECT_EQ(get->Status, 200);
  for (auto [method, target] : {std::pair{"GE T", "/healthz"}, {"GET", "/a b"}, {"GET", "/x\r\nHost: y"}}) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(flows().wfFetch(Context::Background(), method, target, {}, ""));
  }
  EXPECT_FALSE(flows().wfFetch(Context::Background(), "GET", "/healthz", {{"X-A", "1\r\nX-B: 2"}}, ""));
}

TEST_F(FlowServerTest, ABulkOfEventsRunsOnThePoolWhileTheServerAnswers) {
  // The probe asks the database, and every run commits three times: on a
  // busy disk one commit's sync can outlast the probe's usual 2 s bound and
  // the probe then reports, rightly, a database that did not answer. What is
  // tested here is that the pool leaves the server its turns, so the probe
  // may wait as long as the disk needs.
  restart([](server::Server::Options& o) { o.HealthTimeout = std::chrono::minutes(2); });
  int64_t id = addFlow("bulk", seenEventFlow(R"({"collection":"news","created":true})"));
  for (int i = 0; i < 1000; ++i) fire(Context::Background(), "news", "created", i + 1);
  auto& pool = FlowTestAccess::pool(flows());
  while (pool.Queued() > 0) ASSERT_EQ(serve("GET", "/healthz").status, 200);
  pool.Close();  // waits for the running ones
  EXPECT_LE(pool.Peak(), 4u);
  EXPECT_GE(pool.Peak(), 1u);
  EXPECT_EQ(runs(id).size(), 50u);
}

}  // namespace
}  // namespace kr::flowhost
