// The delivery module's catalogue of coded errors: pens, preview links,
// sitemap sources, the minifier and the catch-all. Each row's kind
// decides its status.
#pragma once

#include "apierr/error.h"

namespace kr::delivery {

extern const ErrorCode kUnknownEndpoint;       // common.unknownEndpoint
extern const ErrorCode kPreviewDaysRange;      // preview.daysRange (params: min, max)
extern const ErrorCode kSitemapSourceMissing;  // page.sitemapSourceMissing
extern const ErrorCode kSitemapSourceNoList;   // page.sitemapSourceNoList (params: path)

// The minifier program: missing, or failed on the source (params: line).
extern const ErrorCode kMinifyMissing;         // minify.missing
extern const ErrorCode kMinifyFailed;          // minify.failed

// Pens (params: url, max, name, source).
extern const ErrorCode kPenURLInvalid;         // pen.urlInvalid
extern const ErrorCode kPenTooManyURLs;        // pen.tooManyURLs
extern const ErrorCode kPenImportNameInvalid;  // pen.importNameInvalid
extern const ErrorCode kPenImportDuplicate;    // pen.importDuplicate
extern const ErrorCode kPenTooManyImports;     // pen.tooManyImports
extern const ErrorCode kPenLangInvalid;        // pen.langInvalid
extern const ErrorCode kPenJSXSourceInvalid;   // pen.jsxSourceInvalid
extern const ErrorCode kPenScriptError;        // pen.scriptError, a pen that does not render (422)

}  // namespace kr::delivery
