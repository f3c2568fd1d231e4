// ZipWriter: a ZIP archive written as a stream to a sink, never seeking
// (data descriptors; Zip64 records where a size, an offset or the number of
// entries needs them). Entries are deflated or stored.
//
// The archive library behind it is loaded on the first Open, not at start
// (see util/dynlib.h); Open fails when it cannot be. One writer belongs to
// one thread; several writers may work at once.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "apierr/error.h"

namespace kr {

class ZipWriter {
 public:
  // The sink takes the archive's bytes in order; false means the reader
  // went away, and every later call then fails with "the client went away".
  using Sink = std::function<bool(std::string_view)>;
  explicit ZipWriter(Sink out);
  // An archive not closed is given up: nothing more reaches the sink, so
  // that a broken archive never looks whole.
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  Result<void> Open();
  // Starts the next entry; its bytes follow through Data.
  Result<void> Begin(const std::string& name, int64_t size, time_t mtime, bool deflate);
  Result<void> Data(const std::string& name, const char* p, size_t n);
  // Writes the central directory.
  Result<void> Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

}  // namespace kr
