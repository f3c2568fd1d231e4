// The routes of single sign-on: the sign-in flow of a provider, linking, back-channel logout and the provider settings.
// Not built yet: every row answers 501 common.notImplemented (after the
// guard, when it is guarded).
#pragma once

#include <span>

#include "api/route.h"

namespace kr::sso {

struct SSOAPI {
  static std::span<const api::Route<SSOAPI>> Routes();
};

}  // namespace kr::sso
