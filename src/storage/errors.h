// The storage module's catalogue of coded errors: what the settings of an
// S3 bucket are refused with, and a write refused for want of space.
#pragma once

#include "apierr/error.h"
#include "apierr/common.h"

namespace kr::storage {

extern const ErrorCode kEndpointInvalid;   // storage.endpointInvalid, 400
extern const ErrorCode kBucketInvalid;     // storage.bucketInvalid, 400
extern const ErrorCode kPrefixInvalid;     // storage.prefixInvalid, 400
extern const ErrorCode kAccessKeyMissing;  // storage.accessKeyMissing, 400
extern const ErrorCode kSecretMissing;     // storage.secretMissing, 400
// A local write that found the disk or the quota full (ENOSPC, EDQUOT):
// returned unwrapped, in place of the system's error.
extern const Error ErrNoSpace;  // common.noSpace, 507

}  // namespace kr::storage
