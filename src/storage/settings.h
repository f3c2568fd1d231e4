// The stored storage setting: which backend holds the media and how the
// bucket is reached, with the rules that validate and compare S3 locations.
// The secret key is never part of the stored value: it is emptied before
// every write and after every read, and kept sealed in SecretEnc.
//
// Pure functions over plain values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "apierr/error.h"
#include "storage/s3.h"
#include "util/fields_fwd.h"

namespace kr::storage {

struct StorageSettings {
  std::string Type = "local";  // "local" or "s3"
  S3Config S3;
  std::string SecretEnc;       // the sealed secret key, "" when none
  int64_t CacheMB = 0;         // 0: the process default
  static const FieldTable<StorageSettings>& Fields();
};

// The setting's JSON as a record: "" is the default; JSON that does not
// decode fails with the decoding error. Any type but exactly "s3" reads as
// "local"; the secret key comes back empty.
Result<StorageSettings> ParseSettings(std::string_view json);
// The JSON to store, without the secret key.
std::string EncodeSettings(StorageSettings s);

// Trims the fields (endpoint of trailing "/", prefix of leading "/" and
// given one trailing "/") and checks them; the first failure is a coded
// storage.* error.
Result<void> normalizeS3(S3Config& c, bool requireSecret);

// The endpoint as one comparable text: host in lower case, the port only
// when it is not the default of its scheme, the path without trailing "/";
// the scheme itself does not count (one server, two ways in). "" when the
// endpoint does not parse.
std::string endpointIdentity(std::string_view endpoint);

// Whether two configurations name overlapping places: the same endpoint
// identity, the same bucket, and one prefix a prefix of the other. Places
// that only the network can tell apart (an address against a name, path
// against virtual-hosted style) are not found here.
bool sameS3Location(const S3Config& a, const S3Config& b);

}  // namespace kr::storage
