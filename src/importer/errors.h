// The importer's catalogue of coded errors: what the start of a scan or an
// import refuses (400, or 409 while a bundle import holds the content), and
// what ends a job (shown in its state).
#pragma once

#include "apierr/error.h"
#include "apierr/common.h"

namespace kr::importer {

extern const ErrorCode kInvalidURL;         // import.invalidURL
extern const ErrorCode kNoPages;            // import.noPages
extern const ErrorCode kTooMany;            // import.tooMany
inline const ErrorCode& kTargetNotFound = CommonNotFound();     // common.notFound, 400
extern const ErrorCode kSiteTitleRequired;  // import.siteTitleRequired
extern const ErrorCode kPageNotImported;    // import.pageNotImported
extern const ErrorCode kSourceURLInvalid;   // import.sourceURLInvalid
extern const ErrorCode kNoPagesOfSource;    // import.noPagesOfSource
extern const ErrorCode kStartUnreachable;   // import.startUnreachable
extern const ErrorCode kTooManyElements;    // html.tooManyElements
extern const ErrorCode kTooDeep;            // html.tooDeep

}  // namespace kr::importer
