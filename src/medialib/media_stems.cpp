/*
 * Finds which stems occur in a text by sliding an eight-byte window over it. Add files each long
 * stem under its last eight bytes, in a hash map and in a bit filter in front of it. Scan asks the
 * filter, then the map, and only then compares the whole stem backwards from the window's end.
 */
#include "medialib/media_stems.h"

#include <cstring>

namespace kr::medialib {

namespace {
uint64_t load(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
size_t bloomBit(uint64_t key, int bits) { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - bits)); }
}  // namespace

size_t StemFinder::Add(std::string_view stem) {
  const size_t i = stems_.size();
  stems_.emplace_back(stem);
  if (stem.empty()) return i;
  if (stem.size() < kKey) {
    short_.push_back(i);
    return i;
  }
  const uint64_t key = load(stem.data() + stem.size() - kKey);
  byTail_[key].push_back(i);
  const size_t b = bloomBit(key, kBloomBits);
  // The upper part of the bit number picks the word, the low six bits the place in it: bit 130 is
  // bit 2 of word 2.
  bloom_[b >> 6] |= uint64_t{1} << (b & 63);
  return i;
}

std::vector<bool> StemFinder::Scan(std::string_view text) const {
  std::vector<bool> found(stems_.size());
  for (size_t i : short_) found[i] = text.find(stems_[i]) != std::string_view::npos;
  if (byTail_.empty() || text.size() < kKey) return found;
  const char* p = text.data();
  for (size_t end = kKey; end <= text.size(); ++end) {
    const uint64_t key = load(p + end - kKey);
    const size_t b = bloomBit(key, kBloomBits);
    // A clear bit proves that no stem ends here. A set bit may come from another key, so the map
    // still decides.
    if (!(bloom_[b >> 6] >> (b & 63) & 1)) continue;
    auto it = byTail_.find(key);
    if (it == byTail_.end()) continue;
    for (size_t i : it->second) {
      const std::string& s = stems_[i];
      // The length test keeps the comparison from starting before the text.
      if (!found[i] && end >= s.size() && std::memcmp(p + end - s.size(), s.data(), s.size()) == 0) found[i] = true;
    }
  }
  return found;
}

}  // namespace kr::medialib
