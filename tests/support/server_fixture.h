// A Server over a fresh store, with callers of every kind, and requests
// served in-process through ServeHTTP.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "access/media_sign.h"
#include "http/http.h"
#include "http/recorder.h"
#include "importer/importer.h"
#include "support/api_calls.h"
#include "support/error_table.h"
#include "media/media.h"
#include "secrets/secrets.h"
#include "medialib/files_api.h"
#include "api/apply.h"
#include "api/filetree.h"
#include "delivery/page_cache.h"
#include "server/server.h"
#include "search/search_api.h"
#include "delivery/sitemap_sources.h"
#include "delivery/sitemaps.h"
#include "content/trash_api.h"
#include "store/accounts.h"
#include "store/store.h"
#include "support/offline_geo.h"
#include "support/store_fixture.h"

namespace kr::server {

// The private state tests reach: injected clocks and signers, the switches
// a request would otherwise have to flip, and what the server registered.
struct ServerTestAccess {
  static bool takeSearchDirty(Server& s) { return s.find<search::SearchAPI>()->takeDirty(); }
  static delivery::PageCache* cache(Server& s) { return s.cache_.get(); }
  static importer::Manager& importer(Server& s) { return *s.importer_; }
  static void setAdminOff(Server& s, bool off) { s.adminOff_.store(off); }
  // Runs the guard of `level` around `h`, as the route `pattern` when given.
  static void handle(Server& s, api::Access level, const http::Handler& h, http::ResponseWriter& w, http::Request& r,
                     std::string_view pattern = {}) {
    s.handle(level, h, w, r, pattern);
  }
  static access::LoginLimiter& limiter(Server& s) { return s.limiter_; }
  static void setRateClock(Server& s, access::Clock c) { s.rateClock_ = std::move(c); }
  static access::MediaSigner* signer(Server& s) { return s.find<medialib::FilesAPI>()->signer_; }
  // The replaced signer stays alive: other families still hold it.
  static void setSigner(Server& s, std::unique_ptr<access::MediaSigner> m) {
    s.find<medialib::FilesAPI>()->signer_ = m.get();
    static std::vector<std::unique_ptr<access::MediaSigner>> kept;
    kept.push_back(std::move(m));
  }
  static api::Applier& apply(Server& s) { return *s.apply_; }
  static void setMediaRemover(Server& s, content::TrashAPI::RemoveMedia fn) {
    s.find<content::TrashAPI>()->remove_ = std::move(fn);
  }
  static const access::PrivateFiles& privateFiles(Server& s) { return s.privateFiles_; }
  static delivery::SitemapSources::Options& sitemapSources(Server& s) { return s.sitemapSources_->opts_; }
  static delivery::SitemapDeps sitemapDeps(Server& s) { return {s.store_, *s.renderer_, *s.sitemapSources_}; }
  static size_t sinkCount(Server& s) { return s.bus_.sinkCount(); }
  // The family or shared object of type T (nullptr when none).
  template <class T>
  static T* family(Server& s) {
    return s.find<T>();
  }
};

inline constexpr const char* kMaster = "master-token-0123456789-abcdefghijk";  // 35 characters

using Answer = test::Answer;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the program does: stored secrets are sealed with the keeper.
    keeper_.Configure("", dir_.Path().string());
    store::Store::Options storeOpts;
    storeOpts.SecretSeal = [this](std::string_view plain) { return keeper_.EncryptSecret(plain); };
    storeOpts.SecretOpen = [this](std::string_view sealed) { return keeper_.DecryptSecret(sealed); };
    auto st = store::Store::Open(dir_.File("korvane.db"), std::move(storeOpts));
    ASSERT_TRUE(st) << st.error().Message();
    store_ = std::move(*st);
    opts_.MasterToken = kMaster;
    opts_.Version = "v0.12.0";
    opts_.DataDir = dir_.Path().string();
    opts_.PageCacheBytes = 1 << 20;
    // The tests send far more requests than the API limit allows; the rate
    // tests switch it on themselves.
    opts_.RateLimit = 0;
    test::OfflineGeo(opts_);
    restart();

    auto u = store::CreateUser(*store_, "admin", "correct horse battery");
    ASSERT_TRUE(u) << u.error().Message();
    adminID_ = u->ID;
    freshCallers();
  }

  // A new server over the same store, with the options changed by `change`.
  void restart(const std::function<void(Server::Options&)>& change = {}) {
    if (change) change(opts_);
    auto admin = std::make_shared<api::MemFileTree>();
    admin->Add("index.html", "<!doctype html><title>admin</title>");
    auto m = std::make_shared<media::Media>(std::make_shared<storage::Local>(dir_.File("media")));
    srv_.reset();
    srv_ = Server::New({*store_, m, admin, keeper_}, opts_);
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
    return test::ServeInProcess([this](http::ResponseWriter& w, http::Request& r) { srv_->ServeHTTP(w, r); }, method,
                                target, std::move(body), headers, ctx);
  }

  std::pair<std::string, std::string> bearer(const std::string& t) { return {"Authorization", "Bearer " + t}; }
  std::pair<std::string, std::string> cookie() { return {"Cookie", "kr_session=" + session_}; }
  std::pair<std::string, std::string> csrf() { return {"X-KR-CSRF", "1"}; }

  store::TempDir dir_;
  secrets::SecretKeeper keeper_;
  std::unique_ptr<store::Store> store_;
  Server::Options opts_;
  std::unique_ptr<Server> srv_;
  std::string readToken_, writeToken_, session_;
  int64_t adminID_ = 0;
};

}  // namespace kr::server
