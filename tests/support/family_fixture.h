// A few route families served without the server: a fresh store in a
// temporary directory, the shared layer they are built from (apply layer,
// event bus, renderer, media, secrets, access objects) and a router with
// their routes. Guarded routes see the caller the test names, as the route
// guard would set it; the guard's own rules are the access matrix's to test.
// A family's tests link its module and the shared layer, not the server.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access/login_limiter.h"
#include "access/media_sign.h"
#include "access/rate_limiter.h"
#include "access/security.h"
#include "api/apply.h"
#include "api/events.h"
#include "api/family.h"
#include "api/filetree.h"
#include "api/guard_rules.h"
#include "api/principal.h"
#include "api/status_recorder.h"
#include "http/recorder.h"
#include "http/router.h"
#include "media/media.h"
#include "render/renderer.h"
#include "secrets/secrets.h"
#include "storage/storage.h"
#include "store/store.h"
#include "store/accounts.h"
#include "support/api_calls.h"
#include "support/error_table.h"
#include "support/temp_dir.h"

namespace kr::test {


class FamilyTest : public ::testing::Test {
 protected:
  // Builds the families, in the order given (one that another needs when it
  // is made comes first), and mounts their routes.
  void Build(std::vector<api::FamilyEntry> families) {
    keeper_.Configure("", dir_.Path().string());
    store::Store::Options so;
    so.SecretSeal = [this](std::string_view plain) { return keeper_.EncryptSecret(plain); };
    so.SecretOpen = [this](std::string_view sealed) { return keeper_.DecryptSecret(sealed); };
    auto st = store::Store::Open(dir_.File("korvane.db"), std::move(so));
    ASSERT_TRUE(st) << st.error().Message();
    store_ = std::move(*st);
    media_ = std::make_shared<media::Media>(std::make_shared<storage::Local>(dir_.File("media")));
    api::Applier::Hooks hooks;
    hooks.NotifyContent = [this](const Context& ctx, std::vector<api::Change> c) { bus_.notifyContent(ctx, std::move(c)); };
    hooks.NotifySchema = [this](const Context& ctx, std::vector<api::Change> c) { bus_.notifySchema(ctx, std::move(c)); };
    apply_ = std::make_unique<api::Applier>(*store_, std::move(hooks));
    renderer_ = std::make_unique<render::Renderer>(*store_);
    signer_ = std::make_unique<access::MediaSigner>(*store_);
    opts_.Version = "v0.12.0";
    opts_.DataDir = dir_.Path().string();
    ctx_ = std::unique_ptr<api::FamilyContext>(new api::FamilyContext{
        .Store = *store_,
        .Apply = *apply_,
        .Events = bus_,
        .Media = media_,
        .Renderer = *renderer_,
        .Secrets = keeper_,
        .Options = opts_,
        .AdminFS = std::make_shared<api::MemFileTree>(),
        .BuildID = "test",
        .Commit = "test",
        .Private = private_,
        .Signer = *signer_,
        .Limiter = limiter_,
        .Security = security_,
        .AdminOff = adminOff_,
        .Headless = [] { return false; },
        .PurgePages = [this] { ++purges_; },
        .ForgetTokens = [] {},
        .Authenticate = [this](const http::Request&) { return caller_; },
        .RateCheck = [](const http::Request&) { return access::RateDecision{.Allowed = true}; },
        .ServeHTTP = [this](http::ResponseWriter& w, http::Request& r) { mux_.ServeHTTP(w, r); },
        .Mux = [this](http::ResponseWriter& w, http::Request& r) { mux_.ServeHTTP(w, r); },
        .Objects = {},
    });
    std::vector<api::Family*> made;
    for (const api::FamilyEntry& e : families) {
      families_.push_back(e.Make ? e.Make(*ctx_) : nullptr);
      made.push_back(families_.back().get());
    }
    for (api::Family* f : made)
      if (f) f->Link(*ctx_);
    for (size_t i = 0; i < families.size(); ++i) {
      for (api::Endpoint& ep : families[i].Bind(made[i])) {
        if (!ep.Handler) continue;
        const std::string pattern = std::string(ep.Info.Method) + " " + std::string(ep.Info.Pattern);
        if (!ep.Info.Guarded) {
          mux_.Handle(pattern, std::move(ep.Handler));
          continue;
        }
        mux_.Handle(pattern, [this, path = ep.Info.Pattern, h = std::move(ep.Handler)](http::ResponseWriter& w,
                                                                                      http::Request& r) {
          if (caller_) r.SetContext(api::WithPrincipal(r.Ctx(), *caller_));
          api::StatusRecorder rec(w, 0);
          h(rec, r);
          // What the guard does after a content write succeeds.
          if (rec.status() < 400 && api::changesContent(r.Method(), path, r.Query("dry_run"))) ++purges_;
        });
      }
    }
    auto tok = store::CreateAPIToken(*store_, "writer", true);
    ASSERT_TRUE(tok) << tok.error().Message();
    caller_ = api::Principal::ofToken(tok->first);
  }

  template <class F>
  F& family() {
    F* f = ctx_->Objects.Find<F>();
    EXPECT_NE(f, nullptr);
    return *f;
  }

  Answer serve(std::string_view method, std::string_view target, std::string body = "",
                     const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    const auto length = static_cast<int64_t>(body.size());
    auto req = http::Request::Make(method, target, std::move(body));
    EXPECT_TRUE(req) << target;
    if (!req) return {};
    req->SetContentLength(length);
    for (const auto& [k, v] : headers) req->Header().Add(k, v);
    http::Recorder rec;
    mux_.ServeHTTP(rec, *req);
    Answer a{rec.Status(), rec.SentHeader(), rec.Body()};
    ExpectCataloguedAnswer(a.status, a.code());
    return a;
  }

  TempDir dir_;
  secrets::SecretKeeper keeper_;
  std::unique_ptr<store::Store> store_;
  std::shared_ptr<media::Media> media_;
  std::unique_ptr<api::Applier> apply_;
  api::EventBus bus_;
  std::unique_ptr<render::Renderer> renderer_;
  access::PrivateFiles private_;
  std::unique_ptr<access::MediaSigner> signer_;
  access::LoginLimiter limiter_;
  access::SecurityPublisher security_;
  std::atomic<bool> adminOff_{false};
  api::StartOptions opts_;
  std::unique_ptr<api::FamilyContext> ctx_;
  std::vector<std::unique_ptr<api::Family>> families_;
  http::Router mux_;
  std::optional<api::Principal> caller_;
  std::atomic<int> purges_{0};
};

}  // namespace kr::test
