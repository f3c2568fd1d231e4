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

class ContentAPITest : public ServerTest, public test::APICalls<ContentAPITest> {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    listen([this](api::EventSink sink) { srv_->OnEvent(std::move(sink)); });
  }

 public:
  store::Store& apiStore() { return *store_; }
  Answer call(std::string_view method, std::string_view target, std::string body = "",
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.push_back(bearer(writeToken_));
    return serveBody(method, target, std::move(body), headers);
  }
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
