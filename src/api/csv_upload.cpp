#include "api/csv_upload.h"
#include "api/errors.h"

#include "http/http.h"
#include "http/json_answer.h"
#include "http/multipart.h"

namespace kr::api {

namespace {

void multipartExpected(http::ResponseWriter& w) {
  storeErr(w, Error::Of(kMultipartFileExpected));
}

}  // namespace

std::optional<CsvUpload> readCSVUpload(http::ResponseWriter& w, http::Request& r) {
  auto boundary = http::FormBoundary(r.Header().Get("Content-Type"));
  if (!boundary || r.ContentLength() > kCSVUploadBodyLimit) {
    multipartExpected(w);
    return std::nullopt;
  }
  r.LimitBody(kCSVUploadBodyLimit);
  http::MultipartReader mr(r.Body(), *boundary);
  std::optional<std::string> file;
  CsvUpload up;
  for (;;) {
    auto part = mr.Next();
    if (!part) {
      multipartExpected(w);
      return std::nullopt;
    }
    if (!*part) break;
    const std::string name = (*part)->Name;
    if (name == "file") {
      if (file) continue;
      // One byte over the limit, so that readCSV tells a too large file apart.
      auto data = mr.ReadUpTo(kCSVMaxBytes + 1);
      if (!data) {
        multipartExpected(w);
        return std::nullopt;
      }
      file = std::move(*data);
      continue;
    }
    if (name.empty() || up.Fields.contains(name)) continue;
    auto value = mr.ReadUpTo(kCSVUploadFieldBytes + 1);
    if (!value || value->size() > kCSVUploadFieldBytes) {
      multipartExpected(w);
      return std::nullopt;
    }
    up.Fields.emplace(name, std::move(*value));
  }
  if (!file) {
    storeErr(w, Error::Of(kFileFieldMissing));
    return std::nullopt;
  }
  auto table = readCSV(*file);
  if (!table) {
    api::storeErr(w, Error::Kinded(table.error(), Kind::Invalid));
    return std::nullopt;
  }
  up.Table = std::move(*table);
  return up;
}

}  // namespace kr::api
