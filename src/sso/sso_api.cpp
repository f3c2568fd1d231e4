// The provider administration of single sign-on.
#include "sso/sso_api.h"

#include <algorithm>

#include "access/clientip.h"
#include "access/request.h"
#include "api/body.h"
#include "api/errors.h"
#include "api/reply_helpers.h"
#include "content/activity.h"
#include "api/base_url.h"
#include "http/content.h"
#include "http/json_answer.h"
#include "secrets/secrets.h"
#include "sso/errors.h"
#include "store/accounts.h"
#include "store/errors.h"
#include "store/identities.h"
#include "store/settings.h"
#include "util/fields.h"
#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/log.h"
#include "util/time.h"

namespace kr::sso {

namespace {

// Administers the sign-on providers and receives the back-channel logout posts of those providers.
// Reads go through ssoAll, which merges the environment list with the stored one. Changes read the
// stored list with ssoStored, edit it and write it back whole with ssoSave, holding ssoSaveMu_
// throughout so that no concurrent change is lost. After a save, the sessions and linked logins
// that no longer fit the provider are removed. New comes first and publishes the hooks; Link later
// fetches the activity log, so activity_ is null until then.
constexpr std::string_view kSetting = "sso";

http::Reply rawReply(int status, std::string_view json) {
  JSONWriter j;
  j.Raw(json);
  return http::Reply::JSON(status, j);
}

}  // namespace

SSOAPI::SSOAPI(Deps d) : d_(d), now_([] { return NowUnix(); }) {}
SSOAPI::~SSOAPI() = default;

std::unique_ptr<SSOAPI> SSOAPI::New(api::FamilyContext& c) {
  auto f = std::make_unique<SSOAPI>(Deps{c.Store, c.Secrets, c.Options.Proxies, c.Options.SecureCookies});
  // The hooks capture the raw pointer, which stays valid when the unique_ptr is moved to the
  // caller. They and the published address of hooks_ must not be used once this object is
  // destroyed.
  SSOAPI* self = f.get();
  f->hooks_.Buttons = [self] { return self->ssoButtons(); };
  f->hooks_.LogoutURL = [self](const http::Request& r, const store::SSOSession& s) { return self->ssoLogoutURL(r, s); };
  f->hooks_.Label = [self](std::string_view id) {
    // Disabled providers are searched too, so their sessions still get a label; an unknown id
    // gives an empty string.
    for (const auto& p : self->ssoAll())
      if (p.ID() == id) return p.Provider.Label;
    return std::string();
  };
  c.Objects.Provide<accounts::SSOHooks>(&f->hooks_);
  return f;
}

std::span<const api::Route<SSOAPI>> SSOAPI::Routes() {
  using R = api::Route<SSOAPI>;
  // POST and PUT of a provider share one handler, which tells them apart by the method. The table
  // is static because the returned span only points to it.
  static constexpr R table[] = {
      R::guarded("GET", "/api/v1/auth/sso/{id}/start", api::Access::Public, "ssoStart", &SSOAPI::ssoStart),
      R::guarded("GET", "/api/v1/auth/sso/{id}/callback", api::Access::Public, "ssoCallback", &SSOAPI::ssoCallback),
      R::guarded("POST", "/api/v1/auth/sso/{id}/link", api::Access::Session, "ssoLinkStart", &SSOAPI::ssoLinkStart),
      R::guarded("POST", "/api/v1/auth/sso/{id}/backchannel", api::Access::Public, "ssoBackchannel",
                 &SSOAPI::ssoBackchannel),
      R::guarded("GET", "/api/v1/sso", api::Access::Session, "getSSO", &SSOAPI::getSSO),
      R::guarded("POST", "/api/v1/sso/providers", api::Access::Session, "saveSSOProvider", &SSOAPI::saveSSOProvider),
      R::guarded("PUT", "/api/v1/sso/providers/{id}", api::Access::Session, "saveSSOProvider", &SSOAPI::saveSSOProvider),
      R::guarded("DELETE", "/api/v1/sso/providers/{id}", api::Access::Session, "deleteSSOProvider",
                 &SSOAPI::deleteSSOProvider),
      R::guarded("POST", "/api/v1/sso/test", api::Access::Session, "testSSOProvider", &SSOAPI::testSSOProvider),
  };
  return table;
}

void SSOAPI::Link(api::FamilyContext& c) { activity_ = &c.Objects.Need<content::ActivityLog>(); }

void SSOAPI::SetSSOEnv(std::vector<Config> list) { ssoEnv_ = std::move(list); }

bool SSOAPI::ssoEnvHas(std::string_view id) const {
  return std::any_of(ssoEnv_.begin(), ssoEnv_.end(), [&](const Config& c) { return c.ID() == id; });
}

Result<std::vector<Config>> SSOAPI::ssoStored() {
  auto text = store::Setting(d_.Store, kSetting);
  if (!text) return Fail(text.error());
  // Blank text means no providers; it would otherwise reach the JSON parser and fail as malformed.
  if (TrimSpace(*text).empty()) return std::vector<Config>{};
  return decodeConfigs(*text);
}

// The caller must hold ssoSaveMu_ since before its ssoStored call; this method takes no lock
// itself. Clearing ClientSecret makes the field table omit the key, so only the seal is written.
Result<void> SSOAPI::ssoSave(std::vector<Config> list) {
  for (auto& c : list) c.ClientSecret.clear();
  return store::SetSetting(d_.Store, kSetting, ToJSON(list));
}

std::vector<Config> SSOAPI::ssoAll() {
  // Works on copies, so callers may move entries out of the result.
  std::vector<Config> all = ssoEnv_;
  auto stored = ssoStored();
  if (!stored) {
    log::Printf("sso: settings unreadable: {}", stored.error());
    return all;
  }
  for (auto& c : *stored)
    if (!ssoEnvHas(c.ID())) all.push_back(std::move(c));
  return all;
}

// A locked provider brings its secret in clear, while a stored one has it unsealed with the issuer
// and client id as context. A provider without a seal is returned with an empty secret and no
// error; a seal that does not open is an error.
Result<Provider> SSOAPI::ssoProvider(const Config& c) {
  Provider p = c.Provider;
  if (c.Locked) {
    p.ClientSecret = c.ClientSecret;
    return p;
  }
  p.ClientSecret.clear();
  if (c.SecretEnc.empty()) return p;
  auto plain = d_.Secrets.DecryptBound(c.SecretEnc, secretContext(c.Provider));
  if (!plain) return Fail(plain.error());
  p.ClientSecret = std::move(*plain);
  return p;
}

Result<Client*> SSOAPI::ssoClient() {
  std::lock_guard lock(ssoMu_);
  // The pointer handed out stays owned by ssoCl_. Once the client exists, later changes to
  // clientOpts_ have no effect, because the options were copied into it.
  if (ssoCl_) return ssoCl_.get();
  auto key = d_.Secrets.Key();
  if (!key) return Fail(key.error());
  Options o = clientOpts_;
  o.Key = std::move(*key);
  o.CookieName = "kr_sso";
  o.Secure = d_.SecureCookies;
  ssoCl_ = Client::New(std::move(o));
  return ssoCl_.get();
}

// Keeps the linked logins of each id that ssoAll gives, disabled providers included. Call it only
// after the stored list was read or saved successfully: ssoAll falls back to the environment list
// on a read error, and the logins of all stored providers would then be deleted.
Result<int64_t> SSOAPI::pruneDeletedProviders() {
  std::vector<std::string> ids;
  for (const auto& c : ssoAll()) ids.push_back(c.ID());
  return store::DeleteIdentitiesExcept(d_.Store, ids);
}

std::string SSOAPI::ssoView(const Config& c, const std::string& base) const {
  // The Provider's own keys first, then what the admin app needs; neither
  // client_secret nor secret_enc ever.
  std::string provider = ToJSON(c.Provider);
  JSONWriter w;
  w.BeginObject();
  auto doc = JSONDoc::Parse(provider);
  // Copies each key with its raw value text into the new object, so a field added to the
  // Provider's table appears here without a change.
  for (size_t i = 0; doc && i < doc->Root().Size(); i++) w.Key(doc->Root().KeyAt(i)).Raw(doc->Root().ValueAt(i).Text());
  const std::string at = base + "/api/v1/auth/sso/" + c.ID();
  // Tells only whether a secret exists. Each kind of provider keeps it in a different field: clear
  // when locked, sealed when stored.
  w.Key("secret_set").Bool(c.Locked ? !c.ClientSecret.empty() : !c.SecretEnc.empty());
  w.Key("create_accounts").Bool(c.CreateAccounts);
  w.Key("logout_at_provider").Bool(c.LogoutAtProvider);
  w.Key("enabled").Bool(c.Enabled);
  w.Key("locked").Bool(c.Locked);
  w.Key("redirect_uri").String(at + "/callback");
  w.Key("backchannel_uri").String(at + "/backchannel");
  if (c.UpdatedAt != 0) w.Key("updated_at").Int(c.UpdatedAt);
  w.EndObject();
  return w.Take();
}

Result<http::Reply> SSOAPI::getSSO(http::Request& r) {
  const std::string base = api::requestBase(r, d_.Proxies);
  std::string out = "{\"providers\":[";
  bool first = true;
  for (const auto& c : ssoAll()) {
    if (!first) out += ',';
    first = false;
    out += ssoView(c, base);
  }
  out += "],\"redirect_base\":";
  AppendJSONString(out, base);
  out += '}';
  return rawReply(200, out);
}

Result<http::Reply> SSOAPI::saveSSOProvider(http::Request& r) {
  const bool create = r.Method() == "POST";
  auto body = api::jsonBody(r);
  if (!body) return Fail(body.error());
  Config in;
  KR_TRY(body->Into(in));
  in.Locked = false;
  // The id in the path replaces the one in the body, so an update cannot rename a provider.
  if (!create) in.Provider.ID = std::string(r.PathValue("id"));
  // Must precede the id comparisons below, which expect the normalised form.
  KR_TRY(in.Provider.Normalize());
  if (ssoEnvHas(in.ID())) return Fail(ErrProviderLocked);
  if (in.CreateAccounts && in.Provider.AllowedDomains.empty()) return Fail(ErrCreateAccountsNeedsDomains);

  // Held to the end of the method. ssoClient takes ssoMu_ while this lock is held, so code holding
  // ssoMu_ must never take ssoSaveMu_, or the two could deadlock.
  std::lock_guard lock(ssoSaveMu_);
  auto list = ssoStored();
  if (!list) return Fail(list.error());
  auto it = std::find_if(list->begin(), list->end(), [&](const Config& c) { return c.ID() == in.ID(); });
  if (create) {
    if (it != list->end()) return Fail(Error::Of(kProviderExists, {{"id", ParamText(in.ID())}}));
    // Only creation is limited: with 19 stored the twentieth is accepted, with 20 the next is
    // refused, and updates still work.
    if (list->size() >= kMaxStoredProviders)
      return Fail(Error::Of(kTooMany, {{"max", ParamInt(kMaxStoredProviders)}}));
  } else if (it == list->end()) {
    return Fail(store::ErrNotFound);
  }
  const int64_t now = now_();
  in.UpdatedAt = now;
  in.CreatedAt = create ? now : it->CreatedAt;
  // A copy, because the entry is overwritten below and its old issuer and client id are still
  // compared after the save.
  std::optional<Config> old;
  if (!create) old = *it;
  // A new secret is sealed; an empty one means "keep the old". The old seal can be kept only while
  // issuer and client id are unchanged, since both are its context and it would not open under
  // others. Otherwise the secret is cleared and must be entered again. Each branch sets SecretEnc,
  // so a secret_enc sent in the body is never stored.
  if (!in.ClientSecret.empty()) {
    auto sealed = d_.Secrets.EncryptBound(in.ClientSecret, secretContext(in.Provider));
    if (!sealed) return Fail(sealed.error());
    in.SecretEnc = std::move(*sealed);
  } else if (old && old->Provider.Issuer == in.Provider.Issuer && old->Provider.ClientID == in.Provider.ClientID) {
    in.SecretEnc = old->SecretEnc;
  } else {
    in.SecretEnc.clear();
  }
  in.ClientSecret.clear();
  if (create) {
    list->push_back(in);
  } else {
    *it = in;
  }
  KR_TRY(ssoSave(*list));
  // The change is already stored here, so failing to get a client does not fail the request.
  if (auto cl = ssoClient()) (*cl)->Forget(in.Provider.Issuer);

  if (old) {
    const bool issuerChanged = old->Provider.Issuer != in.Provider.Issuer;
    // Disabling the provider or changing its issuer or client id ends its sessions; changing just
    // the label, for example, leaves them alone.
    if (!in.Enabled || issuerChanged || old->Provider.ClientID != in.Provider.ClientID)
      (void)store::EndSSOSessions(d_.Store, in.ID(), "", "");
    // A new client id alone keeps the linked logins; only a new issuer makes them stale.
    if (issuerChanged) {
      auto n = store::DeleteStaleIdentities(d_.Store, in.ID(), in.Provider.Issuer);
      if (n && *n > 0) log::Printf("sso {}: issuer changed, {} linked logins removed", in.ID(), *n);
    }
  }
  return rawReply(create ? 201 : 200, ssoView(in, api::requestBase(r, d_.Proxies)));
}

Result<http::Reply> SSOAPI::deleteSSOProvider(http::Request& r) {
  const std::string id(r.PathValue("id"));
  if (ssoEnvHas(id)) return Fail(ErrProviderLocked);
  std::lock_guard lock(ssoSaveMu_);
  auto list = ssoStored();
  if (!list) return Fail(list.error());
  auto it = std::find_if(list->begin(), list->end(), [&](const Config& c) { return c.ID() == id; });
  if (it == list->end()) return Fail(store::ErrNotFound);
  list->erase(it);
  // The save must come before the pruning, which reads the list again: until then the deleted id
  // would still count as present and its logins would stay.
  KR_TRY(ssoSave(*list));
  (void)store::EndSSOSessions(d_.Store, id, "", "");
  if (auto n = pruneDeletedProviders(); n && *n > 0)
    log::Printf("sso {}: provider deleted, {} linked logins removed", id, *n);
  return http::Reply::NoContent();
}

Result<http::Reply> SSOAPI::testSSOProvider(http::Request& r) {
  auto body = api::jsonBody(r);
  if (!body) return Fail(body.error());
  Config in;
  KR_TRY(body->Into(in));
  // An id without an issuer tests the saved provider. With an issuer in the body, the values of
  // the body are tested, so a form can be tried before it is saved.
  if (in.Provider.Issuer.empty() && !in.ID().empty()) {
    const std::string id = LowerASCII(TrimSpace(in.ID()));
    for (auto& c : ssoAll())
      if (c.ID() == id) in = std::move(c);
  }
  // Fills the blanks so that a body with only an issuer reaches Normalize with these three set.
  // Nothing is saved.
  for (std::string* f : {&in.Provider.ID, &in.Provider.Label, &in.Provider.ClientID})
    if (TrimSpace(*f).empty()) *f = "test";
  KR_TRY(in.Provider.Normalize());
  auto cl = ssoClient();
  if (!cl) return Fail(cl.error());
  auto d = (*cl)->Discover(r.Ctx().WithTimeout(std::chrono::seconds(15)), in.Provider);
  if (!d) return Fail(d.error());
  JSONWriter out;
  out.BeginObject()
      .Key("ok").Bool(true)
      .Key("issuer").String(d->Issuer)
      .Key("end_session").Bool(!d->EndSessionEndpoint.empty())
      .Key("backchannel").Bool(d->BackchannelLogout)
      .Key("refresh").Bool(d->Refresh())
      .EndObject();
  return http::Reply::JSON(200, out);
}

}  // namespace kr::sso

namespace kr::sso {

namespace {
constexpr int64_t kBackchannelBody = 65536;
}  // namespace

void SSOAPI::ssoBackchannel(http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("Cache-Control", "no-store");
  const std::string ip = access::ClientIPOf(r, d_.Proxies);
  if (auto a = bcLimiter_.Allow("sso-bc:" + ip, rateNow_(), 30, 15); !a.Allowed) {
    // The count is cut to a whole number and one is added, so 2.4 gives 3 and a wait below one
    // second does not become 0.
    w.Header().Set("Retry-After", std::to_string(static_cast<int64_t>(a.RetryAfter.count()) + 1));
    return api::storeErr(w, access::ErrRateLimited);
  }
  const std::string id(r.PathValue("id"));
  std::optional<Config> cfg;
  for (auto& c : ssoAll())
    if (c.ID() == id) cfg = std::move(c);  // a disabled provider still ends its sessions
  if (!cfg) return api::storeErr(w, ErrLogoutTokenInvalid);

  std::string token;
  const std::string_view type = r.Header().Get("Content-Type");
  // Parameters after the semicolon are ignored; without one, find gives npos and substr keeps the
  // whole value. Another type, or a body that cannot be read within the limit, leaves the token
  // empty and is refused below.
  if (EqualFoldASCII(TrimSpace(type.substr(0, type.find(';'))), "application/x-www-form-urlencoded")) {
    if (auto body = r.ReadAll(kBackchannelBody)) {
      for (auto& [k, v] : http::ParseQuery(*body))
        if (k == "logout_token") {
          token = std::move(v);
          break;
        }
    }
  }
  auto p = ssoProvider(*cfg);
  auto cl = ssoClient();
  if (!p || !cl || token.empty()) return api::storeErr(w, ErrLogoutTokenInvalid);
  auto ev = (*cl)->VerifyLogoutToken(r.Ctx(), *p, token);
  if (!ev) {
    log::Printf("sso {}: back-channel logout rejected: {}", id, ev.error());
    return api::storeErr(w, ErrLogoutTokenInvalid);
  }
  auto users = store::EndSSOSessions(d_.Store, id, ev->Subject, ev->SessionID);
  // A store failure answers without a log line, unlike other routes: the
  // provider retries, and a flood of posts must not flood the log.
  if (!users) return api::storeErr(w, Error::Of(kBackchannelStoreFailed));
  // A user may be listed more than once: 7, 7, 9 gives two activity entries. The sessions have
  // already ended, so a failed user lookup skips only the entry and the answer is still 200.
  std::vector<int64_t> done;
  for (int64_t uid : *users) {
    if (std::find(done.begin(), done.end(), uid) != done.end()) continue;
    done.push_back(uid);
    auto u = store::GetUser(d_.Store, uid);
    if (!u || !activity_) continue;
    store::Activity a;
    a.Kind = "account";
    a.Action = "sso_logout";
    a.Author = cfg->Provider.Label;
    a.Title = u->Username;
    std::string details = "{\"provider\":";
    AppendJSONString(details, id);
    a.Details = details + "}";
    activity_->logActivity(std::move(a));
  }
  w.WriteHeader(200);
}

}  // namespace kr::sso
