// The connector routes in the family fixture over the delivery and content
// families, with the workflow host, listening on loopback and spoken to
// over real HTTP; the sitemap sources and the renderer reach the services
// family through the seams the server wires. The connectors' cache clock is
// in the test's hand, flows are stored straight in the store, and the log
// lines written while a test runs are kept.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "connectors/forms.h"
#include "connectors/kdb.h"
#include "connectors/services_api.h"
#include "connectors/fakes.h"
#include "delivery/delivery_family.h"
#include "delivery/sitemap_kdb.h"
#include "flowhost/workflows_api.h"
#include "http/client.h"
#include "store/settings.h"
#include "store/workflows.h"
#include "support/flow_docs.h"
#include "util/log.h"

namespace kr::connectors {

using test::Answer;

class ServicesTestAccess {
 public:
  static void setClock(ServicesAPI& s, SteadyClock now) { s.now_ = std::move(now); }
};

inline std::vector<std::string>& logLines() {
  static std::vector<std::string> lines;
  return lines;
}
inline std::mutex& logMu() {
  static std::mutex m;
  return m;
}

// The families as the server makes them: the services family before the
// workflow host, which takes its node type and script object.
class ConnFamily : public delivery::DeliveryFamilyBase<ConnFamily> {
 protected:
  std::vector<api::FamilyEntry> families() override {
    std::vector<api::FamilyEntry> all = delivery::deliveryFamilies();
    all.push_back(api::Entry<ServicesAPI>());
    all.push_back(api::Entry<flowhost::WorkflowsAPI>());
    return all;
  }
  ServicesAPI* findServices() { return ctx_ ? ctx_->Objects.Find<ServicesAPI>() : nullptr; }
  void renderOptions(render::Renderer::Options& ro) override {
    ro.FormsURL = ServicesAPI::FormsURLHook([this] { return findServices(); });
  }
  void provide(api::FamilyContext& c) override {
    DeliveryFamilyBase::provide(c);
    delivery::SitemapSources::Options so;
    delivery::FillKDBLoaders(so.Loaders, [this] { return findServices(); });
    sources_ = std::make_unique<delivery::SitemapSources>(std::move(so));
    c.Objects.Provide<delivery::SitemapSources>(sources_.get());
  }
};

class ConnTest : public test::Loopback<ConnFamily> {
 protected:
  void SetUp() override {
    Loopback::SetUp();
    {
      std::lock_guard lock(logMu());
      logLines().clear();
    }
    log::SetSink([](std::string_view l) {
      std::lock_guard lock(logMu());
      logLines().emplace_back(l);
    });
    ServicesTestAccess::setClock(services(), [this] { return now_; });
  }
  void TearDown() override {
    log::SetSink(nullptr);
    Loopback::TearDown();
  }

  ServicesAPI& services() { return family<ServicesAPI>(); }
  KDBClient& kdb() { return services().kdb(); }

  // One request over real HTTP to the listening server.
  Answer send(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& token = "") {
    http::ClientRequest req;
    req.Method = method;
    req.URL = "http://127.0.0.1:" + std::to_string(listener_->Port()) + target;
    req.Body = body;
    req.Headers.Set("Authorization", "Bearer " + (token.empty() ? writeToken_ : token));
    if (!body.empty()) req.Headers.Set("Content-Type", "application/json");
    auto res = client_.Do(Context::Background(), req);
    EXPECT_TRUE(res) << (res ? "" : res.error().Message());
    if (!res) return {};
    return Answer{res->Status, res->Headers, res->Body};
  }
  // Stores the connections (a JSON array) and expects success.
  void connect(const std::string& list) {
    Answer a = send("PUT", "/api/v1/korvanedb", list);
    ASSERT_EQ(a.status, 200) << list << " " << a.body;
  }
  void connectFake(const FakeKDB& f, const std::string& name = "main") {
    connect(R"([{"name":")" + name + R"(","url":")" + f.base() + R"(","token":")" + f.token + R"("}])");
  }
  KDBConn conn(const std::string& name = "main") {
    auto c = kdb().kdbConn(name);
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    return c ? *c : KDBConn{};
  }
  std::string setting(const std::string& key) {
    auto v = store::Setting(*store_, key);
    return v ? *v : "";
  }
  bool logged(std::string_view part) {
    std::lock_guard lock(logMu());
    for (const auto& l : logLines()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

  // Stores an enabled workflow.
  void addFlow(const std::string& name, const std::string& flow) {
    store::Workflow w;
    w.Name = name;
    w.Enabled = true;
    w.Flow = flow;
    auto r = store::CreateWorkflow(*store_, w);
    ASSERT_TRUE(r) << r.error().Message();
  }

  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  http::Client client_;
};

using testflows::chain;
using testflows::node;

}  // namespace kr::connectors
