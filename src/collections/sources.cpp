// The data source rules and the sealing of their header values.
#include "collections/sources.h"
#include "collections/errors.h"

#include <string>

#include "api/errors.h"
#include "collections/collection_rules.h"
#include "render/fetcher.h"
#include "secrets/secrets.h"
#include "store/collections.h"
#include "store/errors.h"
#include "util/strings.h"
#include "util/url.h"

namespace kr::collections {

namespace {

// The sealed form, bound to the header's name so that a value copied under
// another name does not open.
constexpr std::string_view kSealedPrefix = "v2:";
std::string sealContext(std::string_view name) { return "source.header:" + std::string(name); }

// Why `url` is no absolute http(s) URL, or "" when it is one. A placeholder
// stands for a value the fetcher fills in and escapes, so each is read as
// "0", which fits anywhere from the host to the query. What browsers and
// curl accept raw is accepted: the fetcher sends it percent-encoded.
std::string urlProblem(std::string_view url) {
  auto encoded = EncodeHTTPURL(render::WithPlaceholdersAs(url, "0"));
  return encoded ? "" : encoded.error().Message();
}

}  // namespace

Result<void> validateSource(store::Store* st, store::RemoteSource& s, bool strict) {
  s.Name = std::string(TrimSpace(s.Name));
  s.Slug = std::string(TrimSpace(s.Slug));
  s.Method = UpperASCII(TrimSpace(s.Method));
  if (s.Method.empty()) s.Method = "GET";
  if (s.Method != "GET" && s.Method != "POST")
    return Fail(Error::Of(kSourceMethodInvalid));
  if (std::string why = urlProblem(s.URL); !why.empty())
    return Fail(Error::Of(kSourceURLInvalid, {{"error", ParamText(why)}}));
  if (s.Timeout <= 0) s.Timeout = 10;
  if (s.CacheTTL < 0) s.CacheTTL = 0;
  if (!strict) return Ok();

  if (s.Name.empty() || !ValidSlug(s.Slug)) return Fail(NameSlugRequired());
  auto c = store::GetCollectionBySlug(*st, s.Slug);
  if (c) return Fail(Error::Of(kSlugUsedByCollection));
  if (!c.error().Is(store::ErrNotFound)) return Fail(c.error());
  return Ok();
}

void maskSourceHeaders(store::RemoteSource& s) {
  for (auto& [name, value] : s.Headers) value.clear();
}

Result<void> SealSourceHeaders(secrets::SecretKeeper& keeper, store::RemoteSource& s,
                               const store::RemoteSource* stored) {
  for (auto& [name, value] : s.Headers) {
    if (value.empty()) {
      if (stored)
        if (auto it = stored->Headers.find(name); it != stored->Headers.end()) value = it->second;
      continue;
    }
    // The stored value sent back unchanged stays as it is.
    if (stored)
      if (auto it = stored->Headers.find(name); it != stored->Headers.end() && it->second == value) continue;
    auto sealed = SealSourceHeader(keeper, name, value);
    if (!sealed) return Fail(sealed.error());
    value = std::move(*sealed);
  }
  return Ok();
}

Result<std::string> SealSourceHeader(secrets::SecretKeeper& keeper, std::string_view name, std::string_view plain) {
  return keeper.EncryptBound(plain, sealContext(name));
}

Result<std::string> OpenSourceHeader(secrets::SecretKeeper& keeper, std::string_view name, std::string_view stored) {
  if (!stored.starts_with(kSealedPrefix)) return std::string(stored);
  return keeper.DecryptBound(stored, sealContext(name));
}

}  // namespace kr::collections
