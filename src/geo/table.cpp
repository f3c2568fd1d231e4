// The country table in memory: two sorted lists of plain values.
#include <algorithm>

#include "geo/geo.h"

namespace kr::geo {

// Builds the lookup table and searches it. Merge returns the ranges ordered by family and start,
// so appending them keeps both lists sorted, as the binary search in find requires; Lookup forms
// the same kind of key from an address and picks the list.
std::shared_ptr<const Table> NewTable(std::vector<Range> ranges) {
  auto t = std::make_shared<Table>();
  for (const Range& r : Merge(std::move(ranges))) {
    Table::Span s{r.Start, r.End, {r.CC.size() > 0 ? r.CC[0] : ' ', r.CC.size() > 1 ? r.CC[1] : ' '}};
    (r.V6 ? t->v6_ : t->v4_).push_back(s);
  }
  return t;
}

std::string_view Table::find(const std::vector<Span>& list, uint64_t key) {
  auto it = std::upper_bound(list.begin(), list.end(), key, [](uint64_t k, const Span& s) { return k < s.Start; });
  if (it == list.begin()) return {};
  --it;
  // With spans 10-19 and 30-39, key 25 steps back to 10-19 and fails here.
  if (it->End < key) return {};
  return std::string_view(it->CC, 2);
}

std::string_view Table::Lookup(const IP& ip) const {
  const auto& o = ip.Octets;
  if (ip.V4) {
    const uint64_t key = (uint64_t{o[0]} << 24) | (uint64_t{o[1]} << 16) | (uint64_t{o[2]} << 8) | o[3];
    return find(v4_, key);
  }
  uint64_t key = 0;
  for (size_t i = 0; i < 8; i++) key = (key << 8) | o[i];
  return find(v6_, key);
}

}  // namespace kr::geo
