// A few route families served without the server: a fresh store in a
// temporary directory, the shared layer they are built from (apply layer,
// event bus, renderer, media, secrets, access objects, the authenticator)
// and a router with their routes. Guarded routes see the caller of the
// request as the server finds it (the fixture makes the master token, a
// write token, a read token and an admin session), refused at the route's
// level by the guard's own rule; the guard's other rules are the server
// tests'. A family's tests link its module and the shared layer, not the
// server.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access/errors.h"
#include "access/login_limiter.h"
#include "access/media_sign.h"
#include "access/rate_limiter.h"
#include "access/security.h"
#include "api/apply.h"
#include "api/authenticator.h"
#include "api/errors.h"
#include "api/events.h"
#include "api/family.h"
#include "api/filetree.h"
#include "api/guard_rules.h"
#include "api/principal.h"
#include "api/status_recorder.h"
#include "http/recorder.h"
#include "http/router.h"
#include "http/server.h"
#include "media/media.h"
#include "render/renderer.h"
#include "secrets/secrets.h"
#include "storage/storage.h"
#include "store/store.h"
#include "store/accounts.h"
#include "store/files.h"
#include "store/trash.h"
#include "support/api_calls.h"
#include "support/error_table.h"
#include "support/migrated_store.h"
#include "support/temp_dir.h"

namespace kr::test {


inline constexpr const char* kMaster = "master-token-0123456789-abcdefghijk";  // 35 characters

class FamilyTest : public ::testing::Test {
 protected:
  // Builds the families, in the order given (one that another needs when it
  // is made comes first), and mounts their routes.
  void Build(std::vector<api::FamilyEntry> families) {
    keeper_.Configure("", dir_.Path().string());
    // A copy of a migrated database that holds the admin account already:
    // migrating and the password hash are most of a set-up.
    static const std::string seeded = store::SeededTemplate("user admin/correct horse battery", [](store::Store& s) {
      auto u = store::CreateUser(s, "admin", "correct horse battery");
      EXPECT_TRUE(u) << u.error().Message();
    });
    std::filesystem::copy_file(seeded, dir_.File("korvane.db"));
    store::Store::Options so;
    so.SecretSeal = [this](std::string_view plain) { return keeper_.EncryptSecret(plain); };
    so.SecretOpen = [this](std::string_view sealed) { return keeper_.DecryptSecret(sealed); };
    auto st = store::Store::Open(dir_.File("korvane.db"), std::move(so));
    ASSERT_TRUE(st) << st.error().Message();
    store_ = std::move(*st);
    media_ = std::make_shared<media::Media>(std::make_shared<storage::Local>(dir_.File("media")));
    // As the server wires them: a private upload is protected before its objects exist.
    media_->SetPrivateHooks({[this](std::string_view key) { private_.AddPending(key); },
                             [this](std::string_view key) { private_.DonePending(key); }});
    opts_.MasterToken = kMaster;
    opts_.Version = "v0.12.0";
    opts_.DataDir = dir_.Path().string();
    entries_ = std::move(families);
    mount();
    auto wt = store::CreateAPIToken(*store_, "writer", true);
    ASSERT_TRUE(wt) << wt.error().Message();
    writeToken_ = wt->second;
    auto rt = store::CreateAPIToken(*store_, "reader", false);
    ASSERT_TRUE(rt) << rt.error().Message();
    readToken_ = rt->second;
    auto users = store::ListUsers(*store_);
    ASSERT_TRUE(users && users->size() == 1);
    admin_ = users->front();
    auto sess = store::CreateSession(*store_, admin_.ID);
    ASSERT_TRUE(sess) << sess.error().Message();
    session_ = *sess;
  }

  // A new set of families over the same store, as a restarted server has,
  // with the options changed by `change`; the private set is read again as
  // a start reads it.
  void restart(const std::function<void(api::StartOptions&)>& change = {}) {
    if (change) change(opts_);
    mount();
    reloadPrivate();
  }

  // The admin app's files, as the server tests have them.
  static std::shared_ptr<api::MemFileTree> adminFiles() {
    auto admin = std::make_shared<api::MemFileTree>();
    admin->Add("index.html", "<!doctype html><title>admin</title>");
    return admin;
  }

  // Makes the families of entries_ and mounts their routes on a new router.
  void mount() {
    mux_.reset();
    families_.clear();
    ctx_.reset();
    api::Applier::Hooks hooks;
    hooks.NotifyContent = [this](const Context& ctx, std::vector<api::Change> c) { bus_.notifyContent(ctx, std::move(c)); };
    hooks.NotifySchema = [this](const Context& ctx, std::vector<api::Change> c) { bus_.notifySchema(ctx, std::move(c)); };
    hooks.ReloadPrivate = [this] { reloadPrivate(); };
    applyHooks(hooks);
    apply_ = std::make_unique<api::Applier>(*store_, std::move(hooks));
    render::Renderer::Options ro;
    renderOptions(ro);
    renderer_ = std::make_unique<render::Renderer>(*store_, std::move(ro));
    signer_ = std::make_unique<access::MediaSigner>(*store_);
    auth_ = std::make_unique<api::Authenticator>(*store_, api::Authenticator::Options{opts_.MasterToken, {}});
    ctx_ = std::unique_ptr<api::FamilyContext>(new api::FamilyContext{
        .Store = *store_,
        .Apply = *apply_,
        .Events = bus_,
        .Media = media_,
        .Renderer = *renderer_,
        .Secrets = keeper_,
        .Options = opts_,
        .AdminFS = adminFiles(),
        .BuildID = "test",
        .Commit = "test",
        .Private = private_,
        .Signer = *signer_,
        .Limiter = limiter_,
        .Security = security_,
        .AdminOff = adminOff_,
        .Headless = [this] { return opts_.Headless || adminOff_.load(); },
        .PurgePages = [this] { purgePages(); },
        .ForgetTokens = [this] { auth_->ForgetTokens(); },
        .Authenticate = [this](const http::Request& r) { return auth_->Authenticate(r); },
        .RateCheck = [](const http::Request&) { return access::RateDecision{.Allowed = true}; },
        .ServeHTTP = [this](http::ResponseWriter& w, http::Request& r) { mux_->ServeHTTP(w, r); },
        .Mux = [this](http::ResponseWriter& w, http::Request& r) { mux_->ServeHTTP(w, r); },
        .Objects = {},
    });
    provide(*ctx_);
    std::vector<api::Family*> made;
    mux_ = std::make_unique<http::Router>();
    for (const api::FamilyEntry& e : entries_) {
      families_.push_back(e.Make ? e.Make(*ctx_) : nullptr);
      made.push_back(families_.back().get());
    }
    for (api::Family* f : made)
      if (f) f->Link(*ctx_);
    for (size_t i = 0; i < entries_.size(); ++i) {
      for (api::Endpoint& ep : entries_[i].Bind(made[i])) {
        if (!ep.Handler) continue;
        if (!ep.Strip.empty()) ep.Handler = http::StripPrefix(std::string(ep.Strip), std::move(ep.Handler));
        const std::string pattern = std::string(ep.Info.Method) + " " + std::string(ep.Info.Pattern);
        if (!ep.Info.Guarded) {
          mux_->Handle(pattern, std::move(ep.Handler));
          continue;
        }
        mux_->Handle(pattern, [this, level = ep.Info.Level, path = ep.Info.Pattern, h = std::move(ep.Handler)](
                                 http::ResponseWriter& w, http::Request& r) { guard(level, path, h, w, r); });
      }
    }
  }

  // What the route guard does around a guarded handler: the caller, the
  // CSRF header of session writes, the route's level, and the page-cache
  // purge after a content write succeeds.
  void guard(api::Access level, std::string_view pattern, const http::Handler& h, http::ResponseWriter& w,
             http::Request& r) {
    std::optional<api::Principal> caller = auth_->Authenticate(r);
    if (caller) r.SetContext(api::WithPrincipal(r.Ctx(), *caller));
    const bool write = r.Method() != "GET" && r.Method() != "HEAD";
    if (caller && caller->User && write && r.Header().Get("X-KR-CSRF").empty())
      return api::storeErr(w, access::ErrCSRFMissing);
    if (const Error* refused = api::levelRefusal(level, caller ? &*caller : nullptr)) return api::storeErr(w, *refused);
    if (runGuarded(h, w, r, pattern) < 400 && api::changesContent(r.Method(), pattern, r.Query("dry_run"))) purgePages();
  }

  // The private set read again from the store, current and trashed files,
  // as the server reloads it after a write that changes it.
  void reloadPrivate() {
    auto paths = store::PrivateFilePaths(*store_);
    auto trashed = store::TrashedPrivatePaths(*store_);
    ASSERT_TRUE(paths && trashed);
    paths->insert(paths->end(), trashed->begin(), trashed->end());
    private_.Rebuild(*paths);
  }

  // The server's page purge, counted; a module's fixture empties what it keeps.
  virtual void purgePages() { ++purges_; }

  // What a module's fixture adds to the apply layer's hooks, as the server adds it.
  virtual void applyHooks(api::Applier::Hooks&) {}

  // What a module's fixture adds to the renderer, as the server adds it.
  virtual void renderOptions(render::Renderer::Options&) {}

  // Objects of modules outside the test that its families look up.
  virtual void provide(api::FamilyContext&) {}

  // Runs a guarded handler that passed the guard and returns its status; a
  // module's fixture adds what its families log around it.
  virtual int runGuarded(const http::Handler& h, http::ResponseWriter& w, http::Request& r, std::string_view) {
    api::StatusRecorder rec(w, 0);
    h(rec, r);
    return rec.status();
  }

  template <class F>
  F& family() {
    F* f = ctx_->Objects.Find<F>();
    EXPECT_NE(f, nullptr);
    return *f;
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
    return test::ServeInProcess([this](http::ResponseWriter& w, http::Request& r) { mux_->ServeHTTP(w, r); }, method,
                                target, std::move(body), headers, ctx);
  }

  std::pair<std::string, std::string> bearer(const std::string& t) { return {"Authorization", "Bearer " + t}; }
  std::pair<std::string, std::string> cookie() { return {"Cookie", "kr_session=" + session_}; }
  std::pair<std::string, std::string> csrf() { return {"X-KR-CSRF", "1"}; }

  TempDir dir_;
  secrets::SecretKeeper keeper_;
  std::unique_ptr<store::Store> store_;
  std::shared_ptr<media::Media> media_;
  std::unique_ptr<api::Applier> apply_;
  api::EventBus bus_;
  std::unique_ptr<render::Renderer> renderer_;
  access::PrivateFiles private_;
  std::unique_ptr<access::MediaSigner> signer_;
  std::unique_ptr<api::Authenticator> auth_;
  access::LoginLimiter limiter_;
  access::SecurityPublisher security_;
  std::atomic<bool> adminOff_{false};
  api::StartOptions opts_;
  std::unique_ptr<api::FamilyContext> ctx_;
  std::vector<std::unique_ptr<api::Family>> families_;
  std::vector<api::FamilyEntry> entries_;
  std::unique_ptr<http::Router> mux_;
  std::string readToken_, writeToken_, session_;
  store::User admin_;
  std::atomic<int> purges_{0};
};

// A family fixture with the builders of the API tests: `families()` are
// built at set-up, call() sends as the write token, the bus's events are
// recorded for announced().
template <class Derived>
class FamilyAPITest : public FamilyTest, public APICalls<Derived> {
 protected:
  void SetUp() override {
    Build(families());
    this->listen([this](api::EventSink sink) { bus_.OnEvent(std::move(sink)); });
  }
  virtual std::vector<api::FamilyEntry> families() = 0;

 public:
  store::Store& apiStore() { return *store_; }
  Answer call(std::string_view method, std::string_view target, std::string body = "",
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.push_back(bearer(writeToken_));
    return serveBody(method, target, std::move(body), headers);
  }
};

// A family fixture also listening on a loopback port, for tests that speak
// real HTTP.
template <class Base>
class Loopback : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    http::ServerOptions o;
    o.Addr = "127.0.0.1:0";
    o.Handler = [this](http::ResponseWriter& w, http::Request& r) { this->mux_->ServeHTTP(w, r); };
    listener_ = std::make_unique<http::Server>(std::move(o));
    auto started = listener_->Start();
    ASSERT_TRUE(started) << started.error().Message();
  }
  void TearDown() override { listener_.reset(); }

  std::unique_ptr<http::Server> listener_;
};

}  // namespace kr::test
