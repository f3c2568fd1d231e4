// The HTTP layer's catalogue of coded errors.
#include "http/errors.h"

#include "http/multipart.h"

namespace kr::http {

const ErrorCode kInvalidBody{"http", "common.invalidBody", "invalid body", Kind::Invalid};
const ErrorCode kInvalidParam{"http", "common.invalidParam", "invalid path value", Kind::Invalid};
const ErrorCode kTooManyParts{"http", "upload.tooManyParts", "too many parts in the form (max. 1000)", Kind::Invalid};

// Built from kTooManyParts during static initialisation, which runs top to bottom within a source
// file, so it must stay below it; max comes from kMaxParts itself.
const Error ErrMultipartTooManyParts = Error::Of(kTooManyParts, {{"max", ParamInt(MultipartReader::kMaxParts)}});

}  // namespace kr::http
