// Single sign-on over OpenID Connect: the provider configuration from the
// environment and the stored settings. Not built yet: any configured
// provider is refused with a "not built" error, so that a provider is never
// silently ignored.
//
// Thread-safety: pure functions; any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"

namespace kr::sso {

// One OpenID Connect provider of the sign-on configuration.
struct ProviderConfig {
  std::string ID;
  bool FromEnv = false;
};

// Parses the KR_SSO_PROVIDERS value (a JSON list). Fails with NotBuilt.
Result<std::vector<ProviderConfig>> ParseSSOEnv(std::string_view json);

// Readies sign-on from the environment's providers and the stored "sso"
// setting: nothing to do when both are empty, else fails with NotBuilt.
Result<void> Prepare(std::span<const ProviderConfig> fromEnv, std::string_view stored);

}  // namespace kr::sso
