// The HTTP layer's catalogue of coded errors: what reading a request's body,
// its JSON or a numeric path value refuses, and a form with too many parts.
#pragma once

#include "apierr/error.h"
#include "apierr/common.h"

namespace kr::http {

extern const ErrorCode kInvalidBody;   // common.invalidBody, 400
inline const ErrorCode& kInvalidJSON = CommonInvalidJSON();  // common.invalidJSON, 400
extern const ErrorCode kInvalidParam;  // common.invalidParam, 400
extern const ErrorCode kTooManyParts;  // upload.tooManyParts, 400

}  // namespace kr::http
