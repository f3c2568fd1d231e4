// The storage setting and the S3 location rules.
#include <boost/url/parse.hpp>

#include "storage/errors.h"
#include "storage/settings.h"
#include "util/fields.h"
#include "util/strings.h"

namespace kr::storage {

// Maps the storage settings to and from JSON, brings an S3 configuration into one normal form and
// decides whether two configurations overlap. Decoding and encoding both clear the plain secret
// key, so it must be filled in separately before normalizeS3 runs with requireSecret.
// sameS3Location compares prefixes as plain text and relies on the trailing slash that normalizeS3
// adds.
const FieldTable<S3Config>& S3Config::Fields() {
  static const FieldTable<S3Config> t{
      {"endpoint", &S3Config::Endpoint},   {"region", &S3Config::Region},
      {"bucket", &S3Config::Bucket},       {"prefix", &S3Config::Prefix},
      {"access_key", &S3Config::AccessKey}, {"secret_key", &S3Config::SecretKey},
      {"path_style", &S3Config::PathStyle},
  };
  return t;
}

const FieldTable<StorageSettings>& StorageSettings::Fields() {
  static const FieldTable<StorageSettings> t{
      {"type", &StorageSettings::Type},
      {"s3", &StorageSettings::S3},
      {"secret_enc", &StorageSettings::SecretEnc, kOmitEmpty},
      {"cache_mb", &StorageSettings::CacheMB, kOmitEmpty},
  };
  return t;
}

Result<StorageSettings> ParseSettings(std::string_view json) {
  StorageSettings s;
  if (json.empty()) return s;
  KR_TRY(DecodeJSON(json, s));
  // The match is exact: "S3" becomes "local" too.
  if (s.Type != "s3") s.Type = "local";
  s.S3.SecretKey.clear();
  return s;
}

std::string EncodeSettings(StorageSettings s) {
  // s is a by-value parameter, so clearing the secret here leaves the caller's settings intact.
  s.S3.SecretKey.clear();
  return ToJSON(s);
}

namespace {

std::string trimSlashEnd(std::string_view s) {
  std::string out(TrimSpace(s));
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

Result<void> normalizeS3(S3Config& c, bool requireSecret) {
  c.Endpoint = trimSlashEnd(c.Endpoint);
  c.Region = std::string(TrimSpace(c.Region));
  c.Bucket = std::string(TrimSpace(c.Bucket));
  c.AccessKey = std::string(TrimSpace(c.AccessKey));
  std::string p(TrimSpace(c.Prefix));
  size_t lead = p.find_first_not_of('/');
  // A prefix of slashes alone has no lead, and substr(npos) would throw; "//a/b" ends as "a/b/",
  // "/" as "".
  p = lead == std::string::npos ? "" : p.substr(lead);
  if (!p.empty() && p.back() != '/') p += '/';
  c.Prefix = p;

  auto u = boost::urls::parse_uri(c.Endpoint);
  std::string scheme = u ? LowerASCII(u->scheme()) : "";
  if (!u || (scheme != "http" && scheme != "https") || u->encoded_host().empty()) {
    return Fail(Error::Of(kEndpointInvalid));
  }
  if (c.Bucket.empty() || c.Bucket.find_first_of("/ ") != std::string::npos) return Fail(Error::Of(kBucketInvalid));
  if (c.Prefix.find("..") != std::string::npos || c.Prefix.find('\\') != std::string::npos)
    return Fail(Error::Of(kPrefixInvalid));
  if (c.AccessKey.empty()) return Fail(Error::Of(kAccessKeyMissing));
  if (requireSecret && c.SecretKey.empty()) return Fail(Error::Of(kSecretMissing));
  return Ok();
}

std::string endpointIdentity(std::string_view endpoint) {
  std::string e = trimSlashEnd(endpoint);
  auto u = boost::urls::parse_uri(e);
  if (!u) return "";
  std::string scheme = LowerASCII(u->scheme());
  std::string port(u->port());
  // Only the scheme's own default port goes: https with 443 and http with 80 both reduce to the
  // bare host, while http with 443 keeps ":443".
  if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port.clear();
  std::string id = LowerASCII(u->encoded_host());
  if (!port.empty()) id += ":" + port;
  std::string path(u->encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  return id + path;
}

bool sameS3Location(const S3Config& a, const S3Config& b) {
  std::string ea = endpointIdentity(a.Endpoint), eb = endpointIdentity(b.Endpoint);
  // If either endpoint does not parse, both fall back to lower-cased text, so an identity is never
  // compared with raw text.
  if (ea.empty() || eb.empty()) ea = LowerASCII(a.Endpoint), eb = LowerASCII(b.Endpoint);
  if (ea != eb || a.Bucket != b.Bucket) return false;
  // Either prefix may contain the other: "a/" overlaps "a/b/" but not "ab/", and an empty prefix
  // overlaps everything.
  return a.Prefix.starts_with(b.Prefix) || b.Prefix.starts_with(a.Prefix);
}

}  // namespace kr::storage
