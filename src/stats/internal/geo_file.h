// A delegation file as it arrives from a download or an upload, plain or
// gzip-compressed (told apart by its first two bytes, 0x1f 0x8b, never by
// name or content type), parsed while it streams in. At most kMaxGeoFile
// bytes of (decompressed) data reach the parser; the rest is dropped
// silently.
//
// Thread-safety: one GeoFile belongs to one task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apierr/error.h"
#include "geo/geo.h"

namespace kr::stats {

inline constexpr int64_t kMaxGeoFile = 100 << 20;

class GeoFile {
 public:
  GeoFile();
  ~GeoFile();
  GeoFile(const GeoFile&) = delete;
  GeoFile& operator=(const GeoFile&) = delete;

  // False once more input can change nothing (a failure or the size limit).
  bool Feed(std::string_view data);
  Result<geo::Parsed> Finish();

 private:
  struct Inflater;
  bool feedKnown(std::string_view data);
  bool parse(std::string_view data);

  std::string head_;  // the first bytes until the kind is known
  enum class Kind { Unknown, Plain, Gzip } kind_ = Kind::Unknown;
  std::unique_ptr<Inflater> z_;
  geo::Parser parser_;
  int64_t passed_ = 0;  // bytes given to the parser
  bool full_ = false;
  std::optional<Error> err_;
};

// One whole file (tests and uploads held in memory).
Result<geo::Parsed> ParseGeoFile(std::string_view data);

}  // namespace kr::stats
