// Not built yet: the rows of this family answer 501 common.notImplemented.
#include "sso/sso_api.h"

namespace kr::sso {

std::span<const api::Route<SSOAPI>> SSOAPI::Routes() {
  using R = api::Route<SSOAPI>;
  static constexpr R table[] = {
      R::guarded("GET", "/api/v1/auth/sso/{id}/start", api::Access::Public, "ssoStart"),
      R::guarded("GET", "/api/v1/auth/sso/{id}/callback", api::Access::Public, "ssoCallback"),
      R::guarded("POST", "/api/v1/auth/sso/{id}/link", api::Access::Session, "ssoLinkStart"),
      R::guarded("POST", "/api/v1/auth/sso/{id}/backchannel", api::Access::Public, "ssoBackchannel"),
      R::guarded("GET", "/api/v1/sso", api::Access::Session, "getSSO"),
      R::guarded("POST", "/api/v1/sso/providers", api::Access::Session, "saveSSOProvider"),
      R::guarded("PUT", "/api/v1/sso/providers/{id}", api::Access::Session, "saveSSOProvider"),
      R::guarded("DELETE", "/api/v1/sso/providers/{id}", api::Access::Session, "deleteSSOProvider"),
      R::guarded("POST", "/api/v1/sso/test", api::Access::Session, "testSSOProvider"),
  };
  return table;
}

}  // namespace kr::sso
