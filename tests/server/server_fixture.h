// A Server over a fresh store, with callers of every kind, and requests
// served in-process through ServeHTTP.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/store_fixture.h"
#include "http/http.h"
#include "http/recorder.h"
#include "server/server.h"
#include "store/store.h"
#include "store/accounts.h"

namespace kr::server {

struct ServerTestAccess {
  static searchIndex& search(Server& s) { return *s.search; }
  static pageCache* cache(Server& s) { return s.cache.get(); }
  static void setHealthTimeout(Server& s, std::chrono::milliseconds d) { s.healthTimeout = d; }
  static void setAdminOff(Server& s, bool off) { s.adminOff.store(off); }
  // Runs the guard around a handler of the server's own (for example the
  // admin redirect, which answers 301 to any method).
  static void handle(Server& s, Access level, Server::Method fn, http::ResponseWriter& w, http::Request& r) {
    s.handle(level, fn, w, r);
  }
  static Server::Method redirectHandler() { return &Server::adminRedirect; }
  static Server::Method notBuiltHandler() { return &Server::listPages; }
  static access::LoginLimiter& limiter(Server& s) { return s.limiter; }
  static void setRateClock(Server& s, access::Clock c) { s.rateClock = std::move(c); }
  static access::MediaSigner* signer(Server& s) { return s.signer.get(); }
  static void setSigner(Server& s, std::unique_ptr<access::MediaSigner> m) { s.signer = std::move(m); }
  static size_t sinkCount(Server& s) {
    std::lock_guard lock(s.eventMu);
    return s.eventSinks.size();
  }
};

inline constexpr const char* kMaster = "master-token-0123456789-abcdefghijk";  // 35 characters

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

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store seals secrets under the server's key, as in the program.
    store::Store::Options opts;
    opts.SecretSeal = [this](std::string_view p) { return srv_->encryptSecret(p); };
    opts.SecretOpen = [this](std::string_view s) { return srv_->decryptSecret(s); };
    auto st = store::Store::Open(dir_.File("korvane.db"), std::move(opts));
    ASSERT_TRUE(st) << st.error().Message();
    store_ = std::move(*st);
    auto admin = std::make_shared<MemFileTree>();
    admin->Add("index.html", "<!doctype html><title>admin</title>");
    auto m = std::make_shared<media::Media>();
    m->Storage = std::make_shared<storage::Local>(dir_.File("media"));
    srv_ = Server::New(*store_, m, admin, false, 1 << 20);
    srv_->MasterToken = kMaster;
    srv_->Version = "v0.12.0";
    // The tests send far more requests than the API limit allows; the rate
    // tests switch it on themselves.
    srv_->SetRateLimit(0);

    auto u = store::CreateUser(*store_, "admin", "correct horse battery");
    ASSERT_TRUE(u) << u.error().Message();
    adminID_ = u->ID;
    freshCallers();
  }

  // New tokens and a new session for the callers: routes such as logout
  // and token deletion really end the ones a test used.
  void freshCallers() {
    auto rt = store::CreateAPIToken(*store_, "reader", false);
    ASSERT_TRUE(rt) << rt.error().Message();
    readToken_ = rt->second;
    auto wt = store::CreateAPIToken(*store_, "writer", true);
    ASSERT_TRUE(wt) << wt.error().Message();
    writeToken_ = wt->second;
    auto sess = store::CreateSession(*store_, adminID_);
    ASSERT_TRUE(sess) << sess.error().Message();
    session_ = *sess;
  }

  // Serves one request in-process; `ctx` replaces the request's context.
  Answer serve(std::string_view method, std::string_view target,
               const std::vector<std::pair<std::string, std::string>>& headers = {},
               std::optional<Context> ctx = std::nullopt) {
    return serveBody(method, target, "", headers, std::move(ctx));
  }

  // As serve, with a request body (its length declared).
  Answer serveBody(std::string_view method, std::string_view target, std::string body,
                   const std::vector<std::pair<std::string, std::string>>& headers = {},
                   std::optional<Context> ctx = std::nullopt) {
    const auto length = static_cast<int64_t>(body.size());
    auto req = http::Request::Make(method, target, std::move(body));
    EXPECT_TRUE(req) << target;
    if (req) req->SetContentLength(length);
    if (!req) return {};
    for (const auto& [k, v] : headers) req->Header().Add(k, v);
    if (ctx) req->SetContext(*ctx);
    http::Recorder rec;
    srv_->ServeHTTP(rec, *req);
    return Answer{rec.Status(), rec.SentHeader(), rec.Body()};
  }

  std::pair<std::string, std::string> bearer(const std::string& t) { return {"Authorization", "Bearer " + t}; }
  std::pair<std::string, std::string> cookie() { return {"Cookie", "kr_session=" + session_}; }
  std::pair<std::string, std::string> csrf() { return {"X-KR-CSRF", "1"}; }

  store::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Server> srv_;
  std::string readToken_, writeToken_, session_;
  int64_t adminID_ = 0;
};

}  // namespace kr::server
