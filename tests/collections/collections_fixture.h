// The collection routes beside the content families, without the server,
// with builders for collections, entries and data sources made through the
// API itself, and a JSON peer on a loopback port for sources.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "http/server.h"
#include "collections/collections_api.h"
#include "collections/sources.h"
#include "content/content_family.h"
#include "render/fetcher.h"

namespace kr::collections {

using test::Answer;

class CollectionsTest : public content::ContentFamilyBase<CollectionsTest> {
 protected:
  std::vector<api::FamilyEntry> families() override {
    std::vector<api::FamilyEntry> all = content::contentFamilies();
    all.push_back(api::Entry<CollectionsAPI>());
    return all;
  }
  // As the server builds its fetcher: sealed source headers are opened for
  // the request.
  void renderOptions(render::Renderer::Options& ro) override {
    render::FetcherOptions fetch = render::FetcherOptions::FromEnvironment();
    fetch.OpenHeader = [this](std::string_view name, std::string_view stored) {
      return OpenSourceHeader(keeper_, name, stored);
    };
    ro.Fetcher = render::Fetcher::New(std::move(fetch));
  }

  // POST /collections with `body`; the new id.
  int64_t collection(const std::string& body) {
    Answer a = call("POST", "/api/v1/collections", body);
    EXPECT_EQ(a.status, 201) << body << " " << a.body;
    return num(a.body, "id");
  }
  // A collection `slug` with the fields given as JSON and extra members.
  int64_t collection(const std::string& slug, const std::string& fields, const std::string& extra = "") {
    return collection(R"({"name":")" + slug + R"(","slug":")" + slug + R"(","fields":)" + fields + extra + "}");
  }
  // POST an entry body into `ref`; the new id.
  int64_t entry(const std::string& ref, const std::string& body) {
    Answer a = call("POST", "/api/v1/collections/" + ref + "/items", body);
    EXPECT_EQ(a.status, 201) << body << " " << a.body;
    return num(a.body, "id");
  }
  // Whether the answer's JSON error carries `code` and the raw text `params`.
  static bool refused(const Answer& a, int status, const std::string& code, const std::string& params = "") {
    return a.status == status && a.code() == code && (params.empty() || a.body.find(params) != std::string::npos);
  }
};

// A JSON server of our own on 127.0.0.1: each path answers what `reply`
// gives; the requests it saw are counted per path, with their headers.
class JSONPeer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
  };
  explicit JSONPeer(std::function<Reply(const std::string& path)> reply) : reply_(std::move(reply)) {
    http::ServerOptions o;
    o.Addr = "127.0.0.1:0";
    o.Handler = [this](http::ResponseWriter& w, http::Request& r) {
      {
        std::lock_guard lk(mu_);
        ++hits_[r.Path()];
        lastAuth_ = r.Header().Get("Authorization");
      }
      Reply rep = reply_(r.Path());
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(rep.status);
      w.Write(rep.body);
    };
    srv_ = std::make_unique<http::Server>(std::move(o));
    auto started = srv_->Start();
    EXPECT_TRUE(started) << started.error().Message();
    base_ = "http://127.0.0.1:" + std::to_string(srv_->Port());
  }
  ~JSONPeer() { (void)srv_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)); }

  const std::string& base() const { return base_; }
  int hits(const std::string& path) {
    std::lock_guard lk(mu_);
    return hits_[path];
  }
  std::string lastAuth() {
    std::lock_guard lk(mu_);
    return lastAuth_;
  }

 private:
  std::function<Reply(const std::string&)> reply_;
  std::unique_ptr<http::Server> srv_;
  std::string base_;
  std::mutex mu_;
  std::map<std::string, int> hits_;
  std::string lastAuth_;
};

}  // namespace kr::collections
