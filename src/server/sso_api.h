// The routes of single sign-on: the sign-in flow of a provider, linking, back-channel logout and the provider settings.
// Not built yet: every row answers 501 common.notImplemented (after the
// guard, when it is guarded).
#pragma once

#include "server/route.h"

namespace kr::server {

struct SSOAPI {
  static std::span<const Route<SSOAPI>> Routes() {
    using R = Route<SSOAPI>;
    static constexpr R table[] = {
        R::guarded("GET", "/api/v1/auth/sso/{id}/start", Access::Public, "ssoStart"),
        R::guarded("GET", "/api/v1/auth/sso/{id}/callback", Access::Public, "ssoCallback"),
        R::guarded("POST", "/api/v1/auth/sso/{id}/link", Access::Session, "ssoLinkStart"),
        R::guarded("POST", "/api/v1/auth/sso/{id}/backchannel", Access::Public, "ssoBackchannel"),
        R::guarded("GET", "/api/v1/sso", Access::Session, "getSSO"),
        R::guarded("POST", "/api/v1/sso/providers", Access::Session, "saveSSOProvider"),
        R::guarded("PUT", "/api/v1/sso/providers/{id}", Access::Session, "saveSSOProvider"),
        R::guarded("DELETE", "/api/v1/sso/providers/{id}", Access::Session, "deleteSSOProvider"),
        R::guarded("POST", "/api/v1/sso/test", Access::Session, "testSSOProvider"),
    };
    return table;
  }
};

}  // namespace kr::server
