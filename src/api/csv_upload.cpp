/*
 * Reads an import form part by part and parses its file only after the last part, so text fields
 * may come before or after the file. Errors in the form itself share one answer, while a missing
 * file and a bad table have their own.
 */
#include "api/csv_upload.h"
#include "api/errors.h"

#include "http/http.h"
#include "http/multipart.h"

namespace kr::api {

Result<CsvUpload> csvUpload(http::Request& r) {
  const Error multipartExpected = Error::Of(kMultipartFileExpected);
  auto boundary = http::FormBoundary(r.Header().Get("Content-Type"));
  if (!boundary || r.ContentLength() > kCSVUploadBodyLimit) return Fail(multipartExpected);
  // The check above sees only the declared length; this bounds what is really read.
  r.LimitBody(kCSVUploadBodyLimit);
  http::MultipartReader mr(r.Body(), *boundary);
  std::optional<std::string> file;
  CsvUpload up;
  for (;;) {
    auto part = mr.Next();
    if (!part) return Fail(multipartExpected);
    // A successful but empty result marks the end of the form.
    if (!*part) break;
    const std::string name = (*part)->Name;
    if (name == "file") {
      if (file) continue;
      // One byte over the limit, so that readCSV tells a too large file apart.
      auto data = mr.ReadUpTo(kCSVMaxBytes + 1);
      if (!data) return Fail(multipartExpected);
      file = std::move(*data);
      continue;
    }
    if (name.empty() || up.Fields.contains(name)) continue;
    // One byte over the limit tells a value that is too long from one that just fits.
    auto value = mr.ReadUpTo(kCSVUploadFieldBytes + 1);
    if (!value || value->size() > kCSVUploadFieldBytes) return Fail(multipartExpected);
    up.Fields.emplace(name, std::move(*value));
  }
  if (!file) return Fail(Error::Of(kFileFieldMissing));
  auto table = readCSV(*file);
  if (!table) return Fail(Error::Kinded(table.error(), Kind::Invalid));
  up.Table = std::move(*table);
  return up;
}

}  // namespace kr::api
