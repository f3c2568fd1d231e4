// Requests of the pen tests over real HTTP to a fixture's loopback port
// (Base gives listener_, writeToken_, bearer() and member()).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/client.h"
#include "http/http.h"

namespace kr::test {

// Base is a template parameter, so its members are reached through `this->`; without that the
// compiler would not look them up there.
template <class Base>
class PenCalls : public Base {
 protected:
  struct Reply {
    int status = 0;
    http::Headers header;
    std::string body;
  };

  // `path` is appended right after the port, so it must start with a slash.
  Reply http(std::string method, const std::string& path, std::string body = "",
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::ClientRequest q;
    q.Method = std::move(method);
    q.URL = "http://127.0.0.1:" + std::to_string(this->listener_->Port()) + path;
    q.Body = std::move(body);
    for (auto& [k, v] : headers) q.Headers.Add(k, v);
    auto r = client_.Do(Context::Background(), q);
    // A request that got no answer comes back as status 0 with the error text as body, so a failed
    // status check can print the cause.
    if (!r) return {0, {}, r.error().Message()};
    return {r->Status, r->Headers, r->Body};
  }
  Reply api(std::string method, const std::string& path, std::string body = "") {
    return http(std::move(method), path, std::move(body), {this->bearer(this->writeToken_)});
  }
  std::string newPen(const std::string& body) {
    Reply r = api("POST", "/api/v1/pens", body);
    EXPECT_EQ(r.status, 201) << r.body;
    // Skips the first character of the member's text and keeps the next 36, the length of a
    // written uuid.
    return this->member(r.body, "uuid").substr(1, 36);
  }

  kr::http::Client client_;
};

}  // namespace kr::test
