// StemFinder: which of many media stems occur anywhere in a large text, in
// one pass over the text instead of one search per stem. Stems are indexed
// by their last eight bytes (for generated keys, random hex), so a position
// of the text costs one table probe; shorter stems are searched one by one.
//
// Thread-safety: build it, then Scan from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kr::medialib {

class StemFinder {
 public:
  // Returns the stem's index; an empty stem is never found.
  size_t Add(std::string_view stem);
  // found[i]: stem i occurs in `text`.
  std::vector<bool> Scan(std::string_view text) const;

 private:
  static constexpr size_t kKey = 8;
  static constexpr int kBloomBits = 22;
  std::vector<std::string> stems_;
  std::vector<size_t> short_;
  std::unordered_map<uint64_t, std::vector<size_t>> byTail_;
  std::vector<uint64_t> bloom_ = std::vector<uint64_t>(size_t{1} << (kBloomBits - 6));
};

}  // namespace kr::medialib
