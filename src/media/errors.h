// The media module's catalogue of coded errors.
#pragma once

#include "apierr/error.h"

namespace kr::media {

// An upload over the size bound: a refusal of the request, 400.
extern const ErrorCode kTooLarge;  // upload.tooLarge, 400

}  // namespace kr::media
