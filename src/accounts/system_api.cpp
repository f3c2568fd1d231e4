// The system and security settings routes and their handlers.
#include "accounts/system_api.h"

#include "access/security.h"
#include "api/reply_helpers.h"
#include "http/http.h"

namespace kr::accounts {

// Reduces the master token to whether one is set, so the token itself isn't kept here. The admin
// flag and the security publisher are passed by reference and must outlive the object.
std::unique_ptr<SystemAPI> SystemAPI::New(api::FamilyContext& c) {
  return std::make_unique<SystemAPI>(
      c.Store, access::SystemInfo{c.Options.Headless, !c.Options.MasterToken.empty(), c.Options.Version}, c.AdminOff,
      c.Security);
}

std::span<const api::Route<SystemAPI>> SystemAPI::Routes() {
  using R = api::Route<SystemAPI>;
  static constexpr R table[] = {
      R::guarded("GET", "/api/v1/system", api::Access::Write, "getSystem", &SystemAPI::getSystem),
      R::guarded("GET", "/api/v1/security", api::Access::Write, "getSecurity", &SystemAPI::getSecurity),
      R::guarded("PUT", "/api/v1/security", api::Access::Write, "putSecurity", &SystemAPI::putSecurity),
      R::guarded("PUT", "/api/v1/system", api::Access::Write, "putSystem", &SystemAPI::putSystem),
  };
  return table;
}

SystemAPI::SystemAPI(store::Store& st, access::SystemInfo info, std::atomic<bool>& adminOff,
                     access::SecurityPublisher& security)
    : store_(st), info_(std::move(info)), adminOff_(adminOff), security_(security) {}

Result<http::Reply> SystemAPI::getSystem(http::Request&) {
  return access::GetSystem(store_, info_, adminOff_);
}

// A body without the field decodes to an empty optional, which PutSystem answers with the current
// state and no write.
Result<http::Reply> SystemAPI::putSystem(http::Request& r) {
  access::SystemRequest body;
  if (auto d = api::decodeBody(r, body); !d) return Fail(d.error());
  return access::PutSystem(store_, info_, adminOff_, body);
}

Result<http::Reply> SystemAPI::getSecurity(http::Request&) { return access::GetSecurity(security_); }

Result<http::Reply> SystemAPI::putSecurity(http::Request& r) {
  // Starts from a copy of the published settings, so keys missing from the body keep their current
  // values; with nothing published yet the struct's defaults serve. For example, a body holding
  // just HSTS leaves the CSP as it was. A failed decode discards the copy and leaves the snapshot
  // untouched.
  access::SecuritySettings merged;
  if (auto cur = security_.Current()) merged = cur->settings;
  if (auto d = api::decodeBody(r, merged); !d) return Fail(d.error());
  return access::PutSecurity(store_, security_, std::move(merged));
}

}  // namespace kr::accounts
