// The sign-on configuration checks, refusing every provider until sign-on is built.
#include "sso/sso.h"

#include "apierr/not_built.h"

namespace kr::sso {

Result<std::vector<ProviderConfig>> ParseSSOEnv(std::string_view) { return Fail(NotBuilt("single sign-on")); }

Result<void> Prepare(std::span<const ProviderConfig> fromEnv, std::string_view stored) {
  if (fromEnv.empty() && (stored.empty() || stored == "{}")) return Ok();
  return Fail(NotBuilt("single sign-on"));
}

}  // namespace kr::sso
