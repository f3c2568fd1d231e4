// The mail module's catalogue of coded errors that the delivery settings
// answer.
#pragma once

#include "apierr/error.h"

namespace kr::mail {

extern const ErrorCode kFromInvalid;  // mail.fromInvalid, 400
extern const ErrorCode kPortInvalid;  // mail.portInvalid, 400
extern const ErrorCode kToInvalid;    // mail.toInvalid, 400

}  // namespace kr::mail
