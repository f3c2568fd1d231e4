// The CSV upload of the import routes (redirects, the 404 log, collection
// entries, a new collection): a multipart form with the file in the field
// `file` and a few small text fields beside it.
//
// The form is read as it streams in; only the file (at most one byte over
// readCSV's limit) and the text fields are kept, so nothing goes to disk.
//
// Stateless; any request thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "apierr/error.h"
#include "util/csv.h"

namespace kr::http {
class Request;
}  // namespace kr::http

namespace kr::api {

// The largest request body an import reads: the file limit and room for the
// rest of the form.
inline constexpr int64_t kCSVUploadBodyLimit = 34603008;
// The most one text field of the form holds.
inline constexpr size_t kCSVUploadFieldBytes = 1 << 20;

struct CsvUpload {
  CsvTable Table;
  // The text fields of the form by name (the first of a name), the file aside.
  std::map<std::string, std::string, std::less<>> Fields;
};

// The form read and its file parsed; fails with 400
// upload.multipartFileExpected for a body that is no multipart form (or too
// large, or a field over kCSVUploadFieldBytes), upload.noFile without a
// `file` field, the coded error of readCSV (answered 400).
Result<CsvUpload> csvUpload(http::Request& r);

}  // namespace kr::api
