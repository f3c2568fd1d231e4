// Fuzz target: uploaded CSV files. Any bytes parse or fail with a code; a
// parsed table written out again (as a download) reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/csv.h"

namespace {

bool plainCells(const kr::CsvTable& t) {
  for (const auto& row : t.Rows)
    for (const std::string& c : row)
      if (c.starts_with('\'')) return false;  // the guard apostrophe is read away
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto t = kr::readCSV(in);
  if (!t) {
    if (t.error().Code().empty()) std::abort();
    return 0;
  }
  if (t->Rows.size() > kr::kCSVMaxRows) std::abort();
  // Written as the downloads write it: after a byte-order mark, so that a
  // first heading that itself begins with U+FEFF keeps it.
  std::string out = "\xEF\xBB\xBF";
  {
    kr::CsvWriter w([&](std::string_view s) { out += s; }, t->Delimiter);
    w.Write(t->Header);
    for (const auto& row : t->Rows) w.Write(row);
  }
  auto back = kr::readCSV(out);
  if (!back) std::abort();
  if (back->Delimiter != t->Delimiter || !plainCells(*t)) return 0;
  if (back->Header != t->Header || back->Rows != t->Rows) std::abort();
  return 0;
}
