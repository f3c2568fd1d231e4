// The import families, whose client reaches a fixture website on loopback, with
// imports started and awaited through the job API and pages read back from
// the front door.
#pragma once

#include <gtest/gtest.h>

#include <thread>

#include "http/recorder.h"
#include "store/sites.h"
#include "support/fixture_site.h"
#include "importer/import_family.h"
#include "util/json_reader.h"

namespace kr::server::import_fixture {

class ImportFixture : public ImportFamilyTest {
 protected:
  void SetUp() override {
    ImportFamilyTest::SetUp();
    importer().SetTestNetwork(site_.Resolve(), "");
    auto s = store::CreateSite(*store_, "Target", "target.test");
    ASSERT_TRUE(s) << s.error().Message();
    root_ = s->ID;
  }

  std::string U(const std::string& path) const { return site_.URL("example.test", path); }

  // The body of an import of these paths of example.test below the root.
  std::string body(const std::vector<std::string>& paths, const std::string& extra = "") const {
    std::string urls;
    for (const auto& p : paths) urls += (urls.empty() ? "\"" : ",\"") + U(p) + "\"";
    return "{\"base\":\"" + U("/") + "\",\"urls\":[" + urls + "],\"target_page_id\":" + std::to_string(root_) +
           extra + "}";
  }
  // Starts an import; the job's id ("" when refused).
  std::string start(const std::string& json) {
    auto a = serveBody("POST", "/api/v1/import/run", json, {bearer(writeToken_)});
    EXPECT_EQ(a.status, 202) << a.body;
    auto d = JSONDoc::Parse(a.body);
    auto id = d ? d->Root().Find("id") : std::nullopt;
    return id ? std::string(id->AsString()) : "";
  }
  // Waits for the job to end; its final JSON.
  std::string wait(const std::string& id) {
    for (;;) {
      auto j = serve("GET", "/api/v1/import/jobs/" + id, {bearer(writeToken_)});
      auto s = JSONDoc::Parse(j.body);
      if (j.status != 200 || !s || s->Root().Find("status")->AsString() != "running") return j.body;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::string import(const std::vector<std::string>& paths, const std::string& extra = "") {
    const std::string id = start(body(paths, extra));
    return id.empty() ? "" : wait(id);
  }

  std::pair<int, std::string> frontDoor(const std::string& path) {
    cache_->Purge();
    auto req = http::Request::Make("GET", path);
    req->SetHost("target.test");
    http::Recorder rec;
    mux_->ServeHTTP(rec, *req);
    return {rec.Status(), rec.Body()};
  }

  testsupport::FixtureSite site_;
  int64_t root_ = 0;
};

}  // namespace kr::server::import_fixture
