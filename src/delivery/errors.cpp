// The delivery module's catalogue of coded errors.
#include "delivery/errors.h"

namespace kr::delivery {

// Defines the coded errors that the delivery code fails with, each as module, key, default text
// and kind. The constants have external linkage only because errors.h declares them extern first;
// without that include a const at namespace scope would stay local to this file.
const ErrorCode kUnknownEndpoint{"delivery", "common.unknownEndpoint", "unknown endpoint", Kind::NotFound};
// The limits are written out in the text, so a change of the accepted range must change this
// sentence too.
const ErrorCode kPreviewDaysRange{"delivery", "preview.daysRange", "days must be between 1 and 90", Kind::Invalid};
const ErrorCode kSitemapSourceMissing{"delivery", "page.sitemapSourceMissing", "no source specified", Kind::Invalid};
const ErrorCode kSitemapSourceNoList{"delivery", "page.sitemapSourceNoList", "the workflow does not return a list",
                                     Kind::Upstream};

// Faults of the installation, never a client's: answered as internal errors.
const ErrorCode kMinifyMissing{"delivery", "minify.missing", "the minifier is not available", Kind::Internal};
// Also covers a source the minifier rejects, yet it stays Internal like a missing program.
const ErrorCode kMinifyFailed{"delivery", "minify.failed", "the minifier failed", Kind::Internal};

const ErrorCode kPenURLInvalid{"delivery", "pen.urlInvalid", "invalid URL (http/https only)", Kind::Invalid};
const ErrorCode kPenTooManyURLs{"delivery", "pen.tooManyURLs", "too many URLs per list", Kind::Invalid};
const ErrorCode kPenImportNameInvalid{"delivery", "pen.importNameInvalid", "invalid import name", Kind::Invalid};
const ErrorCode kPenImportDuplicate{"delivery", "pen.importDuplicate", "duplicate import name", Kind::Invalid};
const ErrorCode kPenTooManyImports{"delivery", "pen.tooManyImports", "too many import map entries", Kind::Invalid};
const ErrorCode kPenLangInvalid{"delivery", "pen.langInvalid", "lang must be js, jsx or tsx", Kind::Invalid};
const ErrorCode kPenJSXSourceInvalid{"delivery", "pen.jsxSourceInvalid", "invalid JSX import source", Kind::Invalid};
// Unprocessable, unlike the Invalid rows above: the input was well-formed, but running it failed.
const ErrorCode kPenScriptError{"delivery", "pen.scriptError", "the pen's script failed", Kind::Unprocessable};

}  // namespace kr::delivery
