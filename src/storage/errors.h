// The storage module's catalogue of coded errors: what the settings of an
// S3 bucket are refused with.
#pragma once

#include "apierr/error.h"

namespace kr::storage {

extern const ErrorCode kEndpointInvalid;   // storage.endpointInvalid, 400
extern const ErrorCode kBucketInvalid;     // storage.bucketInvalid, 400
extern const ErrorCode kPrefixInvalid;     // storage.prefixInvalid, 400
extern const ErrorCode kAccessKeyMissing;  // storage.accessKeyMissing, 400
extern const ErrorCode kSecretMissing;     // storage.secretMissing, 400

}  // namespace kr::storage
