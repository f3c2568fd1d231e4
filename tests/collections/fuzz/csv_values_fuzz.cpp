// Fuzz target: import cells. The first byte picks the field type, the rest
// is the cell. A cell converts to a value, a warning or an error, never two
// of those problems; a date that parses is a real YYYY-MM-DD date.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "collections/csv_values.h"
#include "store/store.h"

namespace {

kr::store::Store& fuzzStore() {
  static std::unique_ptr<kr::store::Store> st = [] {
    char dir[] = "/tmp/kr-fuzz-csv-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    auto s = kr::store::Store::Open(std::string(dir) + "/korvane.db", {});
    if (!s) std::abort();
    return std::move(*s);
  }();
  return *st;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr const char* kTypes[] = {"date", "number", "boolean", "color", "reference",
                                           "references", "file", "image", "blocks", "text"};
  std::string_view cell(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (auto d = kr::collections::parseDate(cell)) {
    if (d->size() != 10 || (*d)[4] != '-' || (*d)[7] != '-') std::abort();
    if (kr::collections::parseDate(*d) != d) std::abort();
  }
  kr::store::Field f;
  f.Name = "x";
  f.Type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
  f.Collection = 1;
  kr::collections::RefLookup refs;
  kr::collections::Converted v = kr::collections::convertValue(fuzzStore(), cell, refs, f);
  if (v.Warning && v.Failure) std::abort();
  if (v.Failure && v.Value) std::abort();
  return 0;
}
