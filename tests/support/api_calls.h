// The answer of one request served in-process, and builders that tests of
// the API share whatever serves it (the whole server or a few families):
// websites and pages made through the API itself, reading members of an
// answer, requests sent at once, the announced changes.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/events.h"
#include "http/recorder.h"
#include "support/error_table.h"
#include "http/http.h"
#include "store/store.h"
#include "support/store_fixture.h"
#include "util/context.h"
#include "util/json_reader.h"

namespace kr::test {

struct Answer {
  int status = 0;
  http::Headers header;
  std::string body;

  // The "code" of a JSON error body, or "".
  std::string code() const {
    auto k = body.find("\"code\":\"");
    if (k == std::string::npos) return "";
    auto start = k + 8;
    return body.substr(start, body.find('"', start) - start);
  }
};

// The top-level "code" of an error answer: the one the mapper answered (the
// rows of a refused import's report carry codes of their own).
inline std::string AnsweredCode(const std::string& body) {
  auto doc = JSONDoc::Parse(body);
  if (!doc) return "";
  auto v = doc->Root().Find("code");
  return v && v->kind() == JSONView::Kind::String ? std::string(v->AsString()) : "";
}

// Serves one request in-process through `serve` (the server or a family
// router): the body's length declared, `ctx` replacing the request's context;
// an error answer is checked against the error table.
inline Answer ServeInProcess(const std::function<void(http::ResponseWriter&, http::Request&)>& serve,
                             std::string_view method, std::string_view target, std::string body,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             const std::optional<Context>& ctx) {
  const auto length = static_cast<int64_t>(body.size());
  auto req = http::Request::Make(method, target, std::move(body));
  EXPECT_TRUE(req) << target;
  if (!req) return {};
  req->SetContentLength(length);
  for (const auto& [k, v] : headers) req->Header().Add(k, v);
  if (ctx) req->SetContext(*ctx);
  http::Recorder rec;
  serve(rec, *req);
  Answer a{rec.Status(), rec.SentHeader(), rec.Body()};
  ExpectCataloguedAnswer(a.status, AnsweredCode(a.body));
  return a;
}

// Derived gives call(method, target, body) as a write caller and apiStore().
template <class Derived>
class APICalls {
 public:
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
    Answer a = self().call("POST", "/api/v1/sites", R"({"title":")" + title + R"(","domains":")" + domains + R"("})");
    EXPECT_EQ(a.status, 201) << a.body;
    return num(a.body, "id");
  }
  int64_t page(int64_t parent, const std::string& slug, const std::string& extra = "") {
    Answer a = self().call("POST", "/api/v1/pages",
                           "{\"parent_id\":" + std::to_string(parent) + ",\"slug\":\"" + slug + "\",\"title\":\"" +
                               slug + "\",\"published\":true" + extra + "}");
    EXPECT_EQ(a.status, 201) << a.body;
    return num(a.body, "id");
  }
  std::string get(const std::string& target) {
    Answer a = self().call("GET", target);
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
    auto r = store::StoreTestAccess::db(self().apiStore()).Exec(sql);
    ASSERT_TRUE(r) << r.error().Message();
  }

 protected:
  // Records what `subscribe` delivers, for announced().
  void listen(const std::function<void(api::EventSink)>& subscribe) {
    subscribe([this](const api::Event& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    });
  }

  std::mutex mu_;
  std::vector<api::Event> events_;

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
};

}  // namespace kr::test
