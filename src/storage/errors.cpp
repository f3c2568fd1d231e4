// The storage module's catalogue of coded errors.
#include "storage/errors.h"

namespace kr::storage {

// Defines the codes normalizeS3 refuses bad S3 settings with, each turned into an Error by
// Error::Of at the return, and the ready-made error for a full disk.
const ErrorCode kEndpointInvalid{"storage", "storage.endpointInvalid",
                                 "endpoint must be an http(s) URL, e.g. https://s3.eu-central-1.amazonaws.com",
                                 Kind::Invalid};
const ErrorCode kBucketInvalid{"storage", "storage.bucketInvalid", "bucket name missing or invalid", Kind::Invalid};
const ErrorCode kPrefixInvalid{"storage", "storage.prefixInvalid", "invalid prefix", Kind::Invalid};
const ErrorCode kAccessKeyMissing{"storage", "storage.accessKeyMissing", "access key missing", Kind::Invalid};
const ErrorCode kSecretMissing{"storage", "storage.secretMissing", "secret key missing", Kind::Invalid};
// Already an Error, unlike the codes above, so it is returned without Error::Of.
const Error ErrNoSpace = Error::Of(CommonNoSpace());

}  // namespace kr::storage
