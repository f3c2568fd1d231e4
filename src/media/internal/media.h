// Pieces of the media service shared by its files and its tests; not for
// other modules.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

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

// A slot of the gate, given back when it is destroyed.
class GateSlot {
 public:
  explicit GateSlot(DecodeGate& g) : g_(&g) {}
  GateSlot(GateSlot&& o) noexcept : g_(std::exchange(o.g_, nullptr)) {}
  GateSlot& operator=(GateSlot&& o) noexcept {
    if (this != &o) {
      release();
      g_ = std::exchange(o.g_, nullptr);
    }
    return *this;
  }
  ~GateSlot() { release(); }

 private:
  void release() {
    if (g_ != nullptr) std::exchange(g_, nullptr)->Release();
  }
  DecodeGate* g_;
};

// Decoded pixels and the slot they were decoded in: the slot goes back with
// the pixels, so what is done with them (resizing, encoding) stays within
// the gate. The pixels are freed first.
struct GatedImage {
  GateSlot Slot;
  Image Img;
};

// Header check (positive size, at most kMaxPixels), a slot of the gate, the
// decode. Fails with ErrTooManyPixels, the context's error or the decoder's.
Result<GatedImage> limitedDecode(const Context& ctx, std::string_view data, const DecodeOptions& opts = {});

// The EXIF Orientation (1 to 8) of the `n` bytes of a JPEG APP1 segment
// after its length; 1 when it is no EXIF block, has no such tag or a bad one.
// Every offset is checked against `n`.
int exifOrientation(const unsigned char* seg, size_t n);

// The size of the WebP twin of a w x h source: the source's own, or scaled
// down, its aspect kept, to at most kMaxTwinPixels and the 16383 pixels a
// side WebP can hold.
std::pair<int, int> twinSize(int w, int h);

// The key form of an upload's name: "My Photo (1).JPG" -> "my-photo-1.jpg".
std::string sanitizeName(std::string_view name);
// The last "/"-separated element of a name ("." for an empty one).
std::string_view baseName(std::string_view name);
// From the last "." after the last "/" to the end, or empty.
std::string_view extOf(std::string_view key);
// "-640w": what a variant adds to its file's stem.
std::string widthSuffix(int w);
// The key of a file's variant: dir + "/" + stemHex + "-" + w + "w" + ext
// (without the directory and its "/" when dir is empty).
std::string variantKey(std::string_view dir, std::string_view stemHex, int w, std::string_view ext);
// The fixed type of a few extensions (lower case), else the sniffed type
// without parameters.
std::string detectMime(std::string_view data, std::string_view extLower);

}  // namespace kr::media
