// EXIF orientation: the Orientation tag of a JPEG's APP1 segment, read with
// every offset checked against the segment, and the turn of decoded pixels
// it asks for. Photos from phones are stored as the sensor saw them and carry
// the tag; a copy made without applying it shows on its side.
#include <cstring>

#include "media/image.h"
#include "media/internal/media.h"

namespace kr::media {

namespace {

// Only IFD0 is read: it holds the tag, and a count above this is no real
// EXIF block (cameras write a few dozen entries).
constexpr uint32_t kMaxIFDEntries = 1000;

struct TIFF {
  const unsigned char* p;
  size_t n;
  bool big;  // "MM": big-endian

  bool has(size_t at, size_t len) const { return at <= n && len <= n - at; }
  uint32_t u16(size_t at) const {
    return big ? (uint32_t{p[at]} << 8) | p[at + 1] : uint32_t{p[at]} | (uint32_t{p[at + 1]} << 8);
  }
  uint32_t u32(size_t at) const {
    return big ? (u16(at) << 16) | u16(at + 2) : u16(at) | (u16(at + 2) << 16);
  }
};

}  // namespace

int exifOrientation(const unsigned char* seg, size_t n) {
  static constexpr unsigned char kExif[6] = {'E', 'x', 'i', 'f', 0, 0};
  if (n < sizeof kExif || std::memcmp(seg, kExif, sizeof kExif) != 0) return 1;
  TIFF t{seg + sizeof kExif, n - sizeof kExif, false};
  if (!t.has(0, 8)) return 1;
  if (t.p[0] == 'M' && t.p[1] == 'M') {
    t.big = true;
  } else if (t.p[0] != 'I' || t.p[1] != 'I') {
    return 1;
  }
  if (t.u16(2) != 42) return 1;
  const size_t ifd = t.u32(4);
  if (!t.has(ifd, 2)) return 1;
  const uint32_t count = t.u16(ifd);
  if (count > kMaxIFDEntries || !t.has(ifd + 2, size_t{count} * 12)) return 1;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t e = ifd + 2 + size_t{i} * 12;
    if (t.u16(e) != 0x0112) continue;
    // SHORT, one value, held in the entry itself.
    if (t.u16(e + 2) != 3 || t.u32(e + 4) != 1) return 1;
    const uint32_t v = t.u16(e + 8);
    return v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
  }
  return 1;
}

bool SwapsSides(int orientation) { return orientation >= 5 && orientation <= 8; }

std::pair<int, int> ShownSize(const ImageHeader& h) {
  if (SwapsSides(h.Orientation)) return {h.Height, h.Width};
  return {h.Width, h.Height};
}

Image Orient(Image img, int orientation) {
  if (orientation < 2 || orientation > 8 || img.Width <= 0 || img.Height <= 0) return img;
  const size_t w = static_cast<size_t>(img.Width), h = static_cast<size_t>(img.Height);
  const bool swap = SwapsSides(orientation);
  Image out;
  out.Width = swap ? img.Height : img.Width;
  out.Height = swap ? img.Width : img.Height;
  out.Opaque = img.Opaque;
  out.Pix.resize(img.Pix.size());
  const size_t ow = static_cast<size_t>(out.Width), oh = static_cast<size_t>(out.Height);
  for (size_t y = 0; y < oh; ++y) {
    for (size_t x = 0; x < ow; ++x) {
      // The stored pixel shown at (x, y).
      size_t sx = 0, sy = 0;
      switch (orientation) {
        case 2: sx = w - 1 - x, sy = y; break;                  // mirrored
        case 3: sx = w - 1 - x, sy = h - 1 - y; break;          // turned half way
        case 4: sx = x, sy = h - 1 - y; break;                  // mirrored upside down
        case 5: sx = y, sy = x; break;                          // transposed
        case 6: sx = y, sy = h - 1 - x; break;                  // a quarter clockwise
        case 7: sx = w - 1 - y, sy = h - 1 - x; break;          // transversed
        default: sx = w - 1 - y, sy = x; break;                 // 8: a quarter anticlockwise
      }
      std::memcpy(&out.Pix[(y * ow + x) * 4], &img.Pix[(sy * w + sx) * 4], 4);
    }
  }
  return out;
}

}  // namespace kr::media
