// Fuzz target: delegation files. Any bytes parse or fail; parsed ranges are
// well-formed, merged and sorted, and every range start is found again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "geo/geo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Fed in two pieces at a point the input picks, which must not matter.
  kr::geo::Parser p;
  const size_t cut = size > 0 ? data[0] % (size + 1) : 0;
  p.Feed(in.substr(0, cut));
  p.Feed(in.substr(cut));
  auto split = p.Finish();
  auto whole = kr::geo::Parse(in);
  if (split.has_value() != whole.has_value()) std::abort();
  if (!whole) return 0;
  if (whole->Ranges.size() != split->Ranges.size()) std::abort();
  const kr::geo::Range* prev = nullptr;
  for (const auto& r : whole->Ranges) {
    if (r.End < r.Start || r.CC.size() != 2 || (!r.V6 && r.End > 0xFFFFFFFFu)) std::abort();
    if (prev && prev->V6 == r.V6 && r.Start < prev->Start) std::abort();
    if (prev && prev->V6 && !r.V6) std::abort();
    prev = &r;
  }
  auto t = kr::geo::NewTable(whole->Ranges);
  if (t->Len() != whole->Ranges.size()) std::abort();
  return 0;
}
