// The sign-on configuration and KR_SSO_PROVIDERS.
#include "sso/sso.h"

#include <set>

#include "util/fields.h"
#include "util/json_reader.h"

namespace kr::sso {

// Turns a JSON list of providers into Config values through one field table, which also serves to
// write them back. decodeConfigs only decodes, as the stored setting needs; ParseSSOEnv builds on
// it and adds the checks and the locking for environment entries. Locked has no entry in the
// table, so JSON cannot set it.
const FieldTable<Config>& Config::Fields() {
  static const FieldTable<Config> t{
      {&Config::Provider},
      {"secret_enc", &Config::SecretEnc, kOmitEmpty},
      {"client_secret", &Config::ClientSecret, kOmitEmpty},
      {"create_accounts", &Config::CreateAccounts},
      {"logout_at_provider", &Config::LogoutAtProvider},
      {"enabled", &Config::Enabled},
      {"created_at", &Config::CreatedAt, kOmitEmpty},
      {"updated_at", &Config::UpdatedAt, kOmitEmpty},
  };
  return t;
}

Result<std::vector<Config>> decodeConfigs(std::string_view json) {
  auto doc = JSONDoc::Parse(json);
  if (!doc) return Fail(doc.error());
  if (doc->Root().kind() != JSONView::Kind::Array) return Fail(Error::Plain("not a JSON list of providers"));
  std::vector<Config> list(doc->Root().Size());
  // One entry that fails to decode fails the whole list; no partial list is returned.
  for (size_t i = 0; i < list.size(); i++)
    KR_TRY(Config::Fields().DecodeObject(doc->Root().Item(i), list[i], nullptr, ""));
  return list;
}

Result<std::vector<Config>> ParseSSOEnv(std::string_view json) {
  auto decoded = decodeConfigs(json);
  if (!decoded) return Fail(decoded.error());
  std::vector<Config>& list = *decoded;
  std::set<std::string, std::less<>> seen;
  for (auto& c : list) {
    // Normalising comes before the duplicate check, so ids are compared in their normalised form.
    KR_TRY(c.Provider.Normalize());
    if (!seen.insert(c.ID()).second) return Fail(Error::Plain("duplicate provider id " + c.ID()));
    if (c.CreateAccounts && c.Provider.AllowedDomains.empty())
      return Fail(Error::Plain("provider " + c.ID() + ": create_accounts requires allowed_domains"));
    c.Locked = true;
    // An environment entry uses its clear client_secret, so a seal given there is dropped.
    c.SecretEnc.clear();
  }
  return list;
}

std::string secretContext(const Provider& p) { return "sso-client\n" + p.Issuer + "\n" + p.ClientID; }

}  // namespace kr::sso
