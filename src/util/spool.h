// An unnamed file for what is too large to hold in memory on its way out
// (the tables of a bundle, the pages of a static export): written at its
// end, read back in spans. It has no name, so it is gone with its
// descriptor, after a crash too.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "apierr/error.h"

namespace kr {

class SpoolFile {
 public:
  // A file in `dir`, or in /tmp where `dir` cannot take one (missing, or no
  // unnamed files on its file system). `what` names it in errors.
  static Result<SpoolFile> Open(const std::string& dir, std::string_view what);
  SpoolFile() = default;
  SpoolFile(SpoolFile&& o) noexcept;
  SpoolFile& operator=(SpoolFile&& o) noexcept;
  ~SpoolFile();
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;

  // Writes b at the end; after a failure the end stays where it was.
  Result<void> Append(std::string_view b);
  int64_t End() const { return end_; }
  // The n bytes at off, `piece` bytes at a time.
  Result<void> Copy(int64_t off, int64_t n, size_t piece,
                    const std::function<Result<void>(const char*, size_t)>& out) const;

 private:
  int fd_ = -1;
  int64_t end_ = 0;
  std::string what_;
};

}  // namespace kr
