// Fuzz target: what an object store answers. The first line is a header
// value (as Content-Length, Last-Modified and ETag), the rest a body read
// as a listing page, an error document and an error inside a 200 answer.
// Any bytes are refused or read, and every time in them is refused or
// converted without overflow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/http.h"
#include "storage/internal/s3_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kr::storage;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string_view value = in.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  kr::http::Headers h;
  for (std::string_view name : {"Content-Length", "Last-Modified", "ETag"}) h.Set(name, value);
  if (metaFromHeader(h).size < 0) std::abort();
  (void)parseRFC3339(value);

  if (auto page = parseListPage(body)) {
    for (const auto& e : page->Contents) (void)parseRFC3339(e.LastModified);
  }
  (void)parseS3Error(403, body);
  if (auto e = bodyError(200, body); e && e->Status < 300) std::abort();
  return 0;
}
