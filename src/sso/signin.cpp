// Signing in through a provider: the start, linking a provider login to the
// caller's account, the callback that turns a finished sign-in into an admin
// session, the sign-in buttons and the provider's logout address.
#include <charconv>
#include <map>

#include "access/accounts.h"
#include "access/errors.h"
#include "api/errors.h"
#include "api/principal.h"
#include "content/activity.h"
#include "api/base_url.h"
#include "http/json_answer.h"
#include "http/recorder.h"
#include "secrets/secrets.h"
#include "sso/errors.h"
#include "sso/sso_api.h"
#include "store/accounts.h"
#include "store/errors.h"
#include "store/identities.h"
#include "util/json_writer.h"
#include "util/log.h"
#include "util/params_json.h"
#include "util/strings.h"
#include "util/url.h"

namespace kr::sso {

namespace {

// Marks the flow's caller data as a linking: ssoLinkStart writes it with the account id behind it,
// and ssoCallback branches on it. A plain sign-in carries empty data.
constexpr std::string_view kLinkPrefix = "link:";
constexpr std::string_view kAccountFragment = "#/settings/account";
constexpr int64_t kLongSession = 1209600;  // with a refresh token the checker watches it
constexpr int64_t kShortSession = 43200;   // ssoShortTTL: nothing can end it early but a logout
constexpr size_t kParamsMax = 600;          // longer params stay out of the address

using Query = std::map<std::string, std::string>;

// The query of a failure: its code ("sso.failed" without one) and its
// params while they are short.
Query failure(const Error& e) {
  // An error without a code is reduced to the general one, so its text doesn't reach the address
  // bar.
  auto coded = e.As();
  if (!coded) return {{"sso_error", std::string(kSignInFailed.Code)}};
  Query q{{"sso_error", coded->Code()}};
  if (!coded->ParamsMap().empty())
    if (std::string p = ParamsJSON(coded->ParamsMap()); p.size() < kParamsMax) q["sso_params"] = std::move(p);
  return q;
}

// ssoBack: the admin app with the result in its query (keys sorted).
void ssoBack(http::ResponseWriter& w, const http::Request& r, const Query& q, std::string_view fragment = {}) {
  std::string url = "/cms-admin/";
  AppendQuery(url, q);
  // The fragment goes last: a query appended after "#" would be part of the fragment.
  url += fragment;
  http::Redirect(w, r, url, 302);
}

// Expects data that starts with the prefix and gives 0 for anything but a whole number after it:
// "link:42" yields 42, while "link:42x" stops before the end and yields 0. ssoLink refuses 0.
int64_t linkedAccount(std::string_view data) {
  data.remove_prefix(kLinkPrefix.size());
  int64_t id = 0;
  auto [end, ec] = std::from_chars(data.data(), data.data() + data.size(), id);
  return ec == std::errc() && end == data.data() + data.size() ? id : 0;
}

}  // namespace

// The context a stored token is sealed with, so that it can't be opened for another provider or
// subject. ssoCallback and ssoLogoutURL must build the same text; changing the format makes tokens
// already stored unreadable. A normalised provider ID has no newline, which keeps the two parts
// apart.
std::string refreshContext(std::string_view provider, std::string_view subject) {
  return "sso-refresh\n" + std::string(provider) + "\n" + std::string(subject);
}

// A disabled provider looks the same to the caller as an unknown one.
std::optional<Config> SSOAPI::enabledProvider(std::string_view id) {
  for (auto& c : ssoAll())
    if (c.ID() == id) return c.Enabled ? std::optional<Config>(std::move(c)) : std::nullopt;
  return std::nullopt;
}

// Gives the id and label of each enabled provider and none of its other settings; with none
// enabled the result is an empty array.
std::string SSOAPI::ssoButtons() {
  JSONWriter w;
  w.BeginArray();
  for (const auto& c : ssoAll())
    if (c.Enabled) w.BeginObject().Key("id").String(c.ID()).Key("label").String(c.Provider.Label).EndObject();
  w.EndArray();
  return w.Take();
}

// A null err records a success. Otherwise the entry gets the error's code and, unless the provider
// worded them, its params. Without an activity log the call does nothing.
void SSOAPI::logSSO(const http::Request& r, std::string_view action, std::string_view user, const Config& c,
                    const Error* err) {
  if (!activity_) return;
  JSONWriter d;
  d.BeginObject().Key("provider").String(c.ID());
  if (err) {
    if (auto coded = err->As()) {
      d.Key("code").String(coded->Code());
      // A provider's error text is the provider's to word: it stays out.
      if (!coded->ParamsMap().empty() && !coded->Is(kProviderError))
        d.Key("params").Raw(ParamsJSON(coded->ParamsMap()));
    } else {
      d.Key("code").String(kSignInFailed.Code);
    }
  }
  d.EndObject();
  activity_->logLoginDetails(r, action, user, d.Take());
}

// The start shared by sign-in and linking. data travels with the flow and comes back from Finish
// in ssoCallback, which tells the two apart by it. Failures of Begin are logged here, so callers
// only pass them on.
Result<std::string> SSOAPI::ssoBegin(http::ResponseWriter& w, http::Request& r, const Config& c,
                                     std::string_view data) {
  auto p = ssoProvider(c);
  if (!p) return Fail(p.error());
  auto cl = ssoClient();
  if (!cl) return Fail(cl.error());
  // The path must lead to ssoCallback with the same provider ID, since the callback looks the
  // provider up by it.
  const std::string redirect = api::requestBase(r, d_.Proxies) + "/api/v1/auth/sso/" + c.ID() + "/callback";
  auto url = (*cl)->Begin(r.Ctx().WithTimeout(std::chrono::seconds(15)), w, *p, redirect, data);
  if (!url) {
    log::Printf("sso {}: {}", c.ID(), url.error());
    return Fail(url.error());
  }
  return url;
}

// The browser navigates here itself, so failures are answered with a redirect to the admin app
// rather than an error body.
void SSOAPI::ssoStart(http::ResponseWriter& w, http::Request& r) {
  auto c = enabledProvider(r.PathValue("id"));
  if (!c) return ssoBack(w, r, failure(ErrProviderUnknown));
  auto url = ssoBegin(w, r, *c, "");
  if (!url) return ssoBack(w, r, failure(url.error()));
  http::Redirect(w, r, *url, 302);
}

// The flow cookie is set by the client on a writer; it is collected there
// and goes with the answer.
Result<http::Reply> SSOAPI::ssoLinkStart(http::Request& r) {
  // Linking needs an account to attach the login to, so a principal without a user is refused.
  const api::Principal* caller = api::PrincipalIn(r.Ctx());
  if (!caller || !caller->User) return Fail(access::ErrSessionRequired);
  auto c = enabledProvider(r.PathValue("id"));
  if (!c) return Fail(ErrProviderUnknown);
  http::Recorder flow;
  // For account 42 the flow carries "link:42"; ssoLink later compares that number with the
  // caller's own.
  auto url = ssoBegin(flow, r, *c, std::string(kLinkPrefix) + std::to_string(caller->User->ID));
  if (!url) return Fail(url.error());
  JSONWriter out;
  out.BeginObject().Key("url").String(*url).EndObject();
  http::Reply reply = http::Reply::JSON(200, out);
  // The recorded headers hold the flow cookie. Without them the browser would reach the callback
  // with no flow to finish.
  reply.Headers = flow.Header().Entries();
  return reply;
}

// Handles a login that no account is linked to yet. An existing account with the same address is
// not taken over: its owner must sign in and link the provider, so controlling an address at the
// provider isn't enough to get in. Otherwise an account is created, if the settings allow it, and
// linked at once.
Result<store::User> SSOAPI::ssoFirstLogin(http::Request& r, const Config& c, const Identity& id) {
  auto existing = store::UserByEmail(d_.Store, id.Email);
  if (existing) {
    return Fail(Error::Of(kLinkRequired, {{"email", ParamText(LowerUTF8(TrimSpace(id.Email)))},
                                          {"provider", ParamText(c.Provider.Label)}}));
  }
  // Only a definite "not found" may lead on to creating an account; any other store error ends the
  // sign-in.
  if (!existing.error().Is(store::ErrNotFound)) return Fail(existing.error());
  if (!c.CreateAccounts) return Fail(Error::Of(kNoAccount, {{"email", ParamText(TrimSpace(id.Email))}}));
  // Without a domain list, anyone with a login at the provider could get an account, so creation
  // is refused here whatever the settings say.
  if (c.Provider.AllowedDomains.empty()) return Fail(ErrCreateAccountsNeedsDomains);
  auto u = store::CreateSSOUser(d_.Store, id.Email);
  if (!u) return Fail(u.error());
  logSSO(r, "sso_account_created", u->Username, c, nullptr);
  auto linked = store::LinkIdentity(d_.Store, u->ID, c.ID(), c.Provider.Issuer, id.Subject, id.Email);
  if (!linked) return Fail(linked.error());
  logSSO(r, "sso_linked", u->Username, c, nullptr);
  return u;
}

void SSOAPI::ssoLink(http::ResponseWriter& w, http::Request& r, const Config& c, const Result<Identity>& id,
                     std::string_view data) {
  // Only the browser's own session can claim the linking it started: the
  // account id in the flow must be the caller's.
  const api::Principal* caller = api::PrincipalIn(r.Ctx());
  const int64_t account = linkedAccount(data);
  if (!caller || !caller->User || account == 0 || caller->User->ID != account)
    return ssoBack(w, r, failure(Error::Of(kLoginRequired, "login required")), kAccountFragment);
  // Comes after the account check, so a caller who doesn't own the linking learns nothing about
  // how it ended.
  if (!id) return ssoBack(w, r, failure(id.error()), kAccountFragment);
  auto linked = store::LinkIdentity(d_.Store, account, c.ID(), c.Provider.Issuer, id->Subject, id->Email);
  if (!linked) return ssoBack(w, r, failure(linked.error()), kAccountFragment);
  logSSO(r, "sso_linked", caller->User->Username, c, nullptr);
  ssoBack(w, r, {{"sso", "linked"}}, kAccountFragment);
}

// Finishes the flow, then either hands over to ssoLink or signs in: find or create the account,
// seal the tokens, store the session, set the cookie. Each failure returns to the admin app before
// a session cookie is set.
void SSOAPI::ssoCallback(http::ResponseWriter& w, http::Request& r) {
  auto c = enabledProvider(r.PathValue("id"));
  if (!c) return ssoBack(w, r, failure(ErrProviderUnknown));
  auto p = ssoProvider(*c);
  if (!p) return ssoBack(w, r, failure(p.error()));
  auto cl = ssoClient();
  if (!cl) return ssoBack(w, r, failure(cl.error()));

  std::string data;
  auto id = (*cl)->Finish(r.Ctx().WithTimeout(std::chrono::seconds(20)), w, r, *p, data);
  // Tested before id, because a linking that failed must also go back to the account page and not
  // be logged as a denied sign-in.
  if (data.starts_with(kLinkPrefix)) return ssoLink(w, r, *c, id, data);
  if (!id) {
    logSSO(r, "login_sso_denied", "", *c, &id.error());
    return ssoBack(w, r, failure(id.error()));
  }

  Result<store::User> user = [&]() -> Result<store::User> {
    // The account is found by provider, issuer and subject, not by address, so a user whose e-mail
    // changes at the provider keeps the account; TouchIdentity is given the current address.
    auto found = store::UserByIdentity(d_.Store, c->ID(), c->Provider.Issuer, id->Subject);
    if (found) {
      store::TouchIdentity(d_.Store, found->second.ID, id->Email);
      return std::move(found->first);
    }
    if (!found.error().Is(store::ErrNotFound)) return Fail(found.error());
    return ssoFirstLogin(r, *c, *id);
  }();
  if (!user) {
    logSSO(r, "login_sso_denied", id->Email, *c, &user.error());
    return ssoBack(w, r, failure(user.error()));
  }

  // Both provider tokens are kept sealed for this provider and subject: the
  // refresh token for the checker, the ID token only as the logout hint.
  const std::string context = refreshContext(c->ID(), id->Subject);
  store::SSOSession s;
  s.Provider = c->ID();
  s.Subject = id->Subject;
  s.SID = id->SessionID;
  if (!id->RefreshToken.empty()) {
    auto sealed = d_.Secrets.EncryptBound(id->RefreshToken, context);
    if (!sealed) return ssoBack(w, r, failure(sealed.error()));
    s.Refresh = std::move(*sealed);
  }
  if (!id->IDToken.empty()) {
    auto sealed = d_.Secrets.EncryptBound(id->IDToken, context);
    if (!sealed) return ssoBack(w, r, failure(sealed.error()));
    s.IDToken = std::move(*sealed);
  }
  // The session record and the cookie get the same ttl. The longer one needs a refresh token,
  // through which the provider can still be asked about the account.
  const int64_t ttl = s.Refresh.empty() ? kShortSession : kLongSession;
  auto token = store::CreateSSOSession(d_.Store, user->ID, s, ttl);
  if (!token) return ssoBack(w, r, failure(token.error()));
  // The previous session goes only once the new one is stored, so an earlier failure leaves the
  // user signed in as before. Failing to delete or purge doesn't undo the sign-in, hence the
  // ignored results.
  if (auto old = r.Cookie(access::kSessionCookie); old && !old->empty()) (void)store::DeleteSession(d_.Store, *old);
  (void)store::PurgeSessions(d_.Store);
  w.Header().Add("Set-Cookie", access::SessionCookie(*token, d_.SecureCookies, ttl));
  logSSO(r, "login_sso", user->Username, *c, nullptr);
  ssoBack(w, r, {});
}

// Returns "" when there is no provider logout to offer: the provider is gone, the option is off,
// or the provider or client can't be set up. A disabled provider still counts, since sessions
// begun through it may still be open.
std::string SSOAPI::ssoLogoutURL(const http::Request& r, const store::SSOSession& s) {
  std::optional<Config> cfg;
  for (auto& c : ssoAll())
    if (c.ID() == s.Provider) cfg = std::move(c);  // enabled or not
  if (!cfg || !cfg->LogoutAtProvider) return "";
  auto p = ssoProvider(*cfg);
  auto cl = ssoClient();
  if (!p || !cl) return "";
  std::string hint;
  // The ID token is only a hint, so one that can't be decrypted is left empty and the logout goes
  // on without it.
  if (!s.IDToken.empty()) hint = d_.Secrets.DecryptBound(s.IDToken, refreshContext(s.Provider, s.Subject)).value_or("");
  return (*cl)->LogoutURL(r.Ctx().WithTimeout(std::chrono::seconds(5)), *p, hint,
                          api::requestBase(r, d_.Proxies) + "/cms-admin/");
}

}  // namespace kr::sso
