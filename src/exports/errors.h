// The exports module's catalogue of coded errors: the static export and the
// single-file page archive with the parts it fetches. Each row's kind
// decides its status.
#pragma once

#include "apierr/error.h"
#include "api/errors.h"

namespace kr::exports {

inline constexpr const ErrorCode& kNotRoot = api::kNotRoot;               // site.notRoot
// A page archive's parts: a part that fails is left out.
extern const ErrorCode kMHTMLParse;            // mhtml.parse
extern const ErrorCode kMHTMLURL;              // mhtml.url
extern const ErrorCode kMHTMLNotAFile;         // mhtml.notAFile
extern const ErrorCode kMHTMLTooLarge;         // mhtml.tooLarge
extern const ErrorCode kMHTMLNoClient;         // mhtml.noClient
extern const ErrorCode kMHTMLStatus;           // mhtml.status

}  // namespace kr::exports
