// Fuzz target: a JSON request body as the write handlers read it: parsed
// once, its members looked up, and merge-decoded onto stored records of
// several shapes (nested records, lists, maps, optional members, raw JSON
// text). Any bytes are refused or read; a record read from a body writes
// out JSON that reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/body.h"
#include "store/records_content.h"
#include "store/records_library.h"
#include "util/fields.h"

namespace {

// Decoded onto a default record; when that succeeds, its JSON decodes again
// to the same JSON.
template <class T>
void roundTrip(const kr::api::Body& body, const kr::FieldTable<T>& table) {
  T rec;
  kr::FieldSet given;
  if (!table.DecodeObject(body.Root(), rec, &given, "")) return;
  const std::string out = table.ToJSON(rec);
  T again;
  if (!table.Decode(out, again)) std::abort();
  if (table.ToJSON(again) != out) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto body = kr::api::Body::Parse(std::string(reinterpret_cast<const char*>(data), size));
  if (!body) return 0;
  (void)body->BaseUpdatedAt();
  (void)body->Has("TITLE");
  roundTrip(*body, kr::store::Page::Fields());
  roundTrip(*body, kr::store::Item::Fields());
  roundTrip(*body, kr::store::Redirect::Fields());
  roundTrip(*body, kr::store::Collection::Table());
  roundTrip(*body, kr::store::RemoteSource::Fields());
  // A merge onto a record already holding values, as an update is.
  kr::store::Page page;
  page.Title = "t";
  page.Blocks = R"([{"type":"text"}])";
  (void)body->Into(page);
  return 0;
}
