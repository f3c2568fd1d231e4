// Pieces of the media service shared by its files and its tests; not for
// other modules.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "apierr/error.h"
#include "media/image.h"
#include "util/context.h"

namespace kr::media {

// A counting gate for full decodes. Acquire waits for a free slot until the
// context ends (then it fails with the context's error); Release gives one back.
class DecodeGate {
 public:
  explicit DecodeGate(int slots) : free_(slots) {}
  Result<void> Acquire(const Context& ctx);
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

// The process-wide gate: two full decodes at a time.
DecodeGate& decodeGate();

// Header check (positive size, at most kMaxPixels), a slot of the gate, the
// decode. Fails with ErrTooManyPixels, the context's error or the decoder's.
Result<Image> limitedDecode(const Context& ctx, std::string_view data, const DecodeOptions& opts = {});

// The key form of an upload's name: "My Photo (1).JPG" -> "my-photo-1.jpg".
std::string sanitizeName(std::string_view name);
// The last "/"-separated element of a name ("." for an empty one).
std::string_view baseName(std::string_view name);
// From the last "." after the last "/" to the end, or empty.
std::string_view extOf(std::string_view key);
// The fixed type of a few extensions (lower case), else the sniffed type
// without parameters.
std::string detectMime(std::string_view data, std::string_view extLower);

}  // namespace kr::media
