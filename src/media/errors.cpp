// The media module's catalogue of coded errors.
#include "media/errors.h"

#include "media/media.h"

namespace kr::media {

const ErrorCode kTooLarge{"media", "upload.tooLarge", "file too large (max 64 MB)", Kind::Invalid};

const Error ErrTooLarge = Error::Of(kTooLarge, {{"max", ParamInt(64)}});

}  // namespace kr::media
