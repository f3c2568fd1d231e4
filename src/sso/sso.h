// The sign-on configuration: one provider as stored in the setting "sso"
// and as defined by the operator in KR_SSO_PROVIDERS, and the reading of
// that variable.
//
// Thread-safety: pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"
#include "sso/provider.h"
#include "util/fields_fwd.h"

namespace kr::sso {

// One provider of the sign-on configuration (the record `ssoConfig`).
struct Config {
  sso::Provider Provider;    // its fields with their JSON keys
  std::string SecretEnc;     // the bound seal of the client secret; only in the stored setting
  std::string ClientSecret;  // in clear: accepted from bodies and the environment, never stored or answered
  bool CreateAccounts = false;
  bool LogoutAtProvider = false;
  bool Enabled = false;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  bool Locked = false;  // defined in the environment; not serialised

  const std::string& ID() const { return Provider.ID; }
  static const FieldTable<Config>& Fields();
};

// At most this many stored providers (environment providers do not count).
inline constexpr size_t kMaxStoredProviders = 20;

// A JSON list of Config, decoded as it is (the stored setting).
Result<std::vector<Config>> decodeConfigs(std::string_view json);

// Reads a KR_SSO_PROVIDERS value (a JSON list of Config): each entry
// normalised, ids unique, create_accounts only with allowed domains; the
// entries come back locked, without secret_enc, their client_secret kept.
Result<std::vector<Config>> ParseSSOEnv(std::string_view json);

// The context a stored client secret is sealed for: the issuer and the
// client id, so a sealed secret copied to another provider does not open.
std::string secretContext(const Provider& p);

// The context the provider tokens of a session (refresh and ID token) are
// sealed for: the provider id and the subject.
std::string refreshContext(std::string_view provider, std::string_view subject);

}  // namespace kr::sso
