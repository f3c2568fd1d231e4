// A Server with a write token, the events it announced, and builders for
// websites and pages made through the API itself.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "support/server_fixture.h"
#include "util/fields.h"

namespace kr::server {

class ContentAPITest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    srv_->OnEvent([this](const api::Event& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    });
  }

  Answer call(std::string_view method, std::string_view target, std::string body = "",
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.push_back(bearer(writeToken_));
    return serveBody(method, target, std::move(body), headers);
  }

  // A member of a JSON answer: a number (0 when missing) or its JSON text.
  static int64_t num(const std::string& body, std::string_view key) {
    auto doc = JSONDoc::Parse(body);
    if (!doc) return 0;
    auto v = doc->Root().Find(key);
    return v ? v->AsInt() : 0;
  }
  static std::string member(const std::string& body, std::string_view key) {
    auto doc = JSONDoc::Parse(body);
    if (!doc) return "";
    auto v = doc->Root().Find(key);
    return v ? v->Text() : "<absent>";
  }

  int64_t site(const std::string& title = "Site", const std::string& domains = "") {
    Answer a = call("POST", "/api/v1/sites", R"({"title":")" + title + R"(","domains":")" + domains + R"("})");
    EXPECT_EQ(a.status, 201) << a.body;
    return num(a.body, "id");
  }
  int64_t page(int64_t parent, const std::string& slug, const std::string& extra = "") {
    Answer a = call("POST", "/api/v1/pages",
                    "{\"parent_id\":" + std::to_string(parent) + ",\"slug\":\"" + slug + "\",\"title\":\"" + slug +
                        "\",\"published\":true" + extra + "}");
    EXPECT_EQ(a.status, 201) << a.body;
    return num(a.body, "id");
  }
  std::string get(const std::string& target) {
    Answer a = call("GET", target);
    EXPECT_EQ(a.status, 200) << target << " " << a.body;
    return a.body;
  }
  // The changes of the announced events, as "event kind action" lines.
  std::vector<std::string> announced() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const api::Event& e : events_)
      for (const api::Change& c : e.Changes) out.push_back(e.Name + " " + c.Kind + " " + c.Action);
    return out;
  }
  void clearEvents() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  // The answers of `n` requests sent at once: every sender waits until all
  // are ready, so their checks and writes overlap as far as the server lets them.
  std::vector<Answer> together(size_t n, const std::function<Answer(size_t)>& send) {
    std::vector<Answer> out(n);
    std::latch ready(static_cast<std::ptrdiff_t>(n));
    {
      std::vector<std::jthread> senders;
      for (size_t i = 0; i < n; ++i)
        senders.emplace_back([&, i] {
          ready.arrive_and_wait();
          out[i] = send(i);
        });
    }
    return out;
  }
  static size_t countStatus(const std::vector<Answer>& answers, int status) {
    size_t n = 0;
    for (const Answer& a : answers) n += a.status == status;
    return n;
  }
  void exec(const std::string& sql) {
    auto r = store::StoreTestAccess::db(*store_).Exec(sql);
    ASSERT_TRUE(r) << r.error().Message();
  }

  std::mutex mu_;
  std::vector<api::Event> events_;
};

// The same, with the server also listening on a loopback port, for tests
// that speak real HTTP.
class LoopbackAPITest : public ContentAPITest {
 protected:
  void SetUp() override {
    ContentAPITest::SetUp();
    http::ServerOptions o;
    o.Addr = "127.0.0.1:0";
    o.Handler = [this](http::ResponseWriter& w, http::Request& r) { srv_->ServeHTTP(w, r); };
    listener_ = std::make_unique<http::Server>(std::move(o));
    auto started = listener_->Start();
    ASSERT_TRUE(started) << started.error().Message();
  }
  void TearDown() override { listener_.reset(); }

  std::unique_ptr<http::Server> listener_;
};

}  // namespace kr::server
