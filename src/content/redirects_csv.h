// The CSV exchange of redirects and of the 404 log: the import plans and
// their answers, apart from reading the upload, so that a plan can be made
// from any table.
//
// An import is all or nothing: the whole file is planned and validated
// against the planned state before anything is written.
//
// Stateless; any request thread (the store serialises the writes).
#pragma once

#include "store/records_content.h"
#include "store/store_fwd.h"
#include "util/csv.h"

#include "apierr/error.h"
#include "http/reply.h"

namespace kr::content {

// Plans the redirect import of `table` for `site`, applies it unless
// `dryRun` or a row failed: the report (200), the report as the body of
// the refusal (422 csv.errors), or the store's error.
Result<http::Reply> RedirectImport(store::Store& st, const store::Page& site, const CsvTable& table, bool dryRun,
                                   bool deleteMissing);
// The same for a list of 404-log paths to hide (`restore`: unhide the
// ignored paths the file does not name).
Result<http::Reply> NotFoundImport(store::Store& st, const store::Page& site, const CsvTable& table, bool dryRun,
                                   bool restore);

}  // namespace kr::content
