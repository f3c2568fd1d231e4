// Header readers: format and size from the first bytes of JPEG, PNG, GIF and
// WebP, without touching pixel data.
#include <zlib.h>

#include <cstring>

#include "media/image.h"
#include "media/internal/media.h"

namespace kr::media {

namespace {

const Error ErrUnknownFormat = Error::Plain("image: unknown format");

Error bad(std::string_view what) { return Error::Plain("image: " + std::string(what)); }

uint32_t be16(const unsigned char* p) { return (uint32_t{p[0]} << 8) | p[1]; }
// be16 returns 32 unsigned bits, so the shift by 16 loses nothing and cannot overflow a signed
// int.
uint32_t be32(const unsigned char* p) { return (be16(p) << 16) | be16(p + 2); }
uint32_t le16(const unsigned char* p) { return uint32_t{p[0]} | (uint32_t{p[1]} << 8); }
uint32_t le24(const unsigned char* p) { return le16(p) | (uint32_t{p[2]} << 16); }
uint32_t le32(const unsigned char* p) { return le24(p) | (uint32_t{p[3]} << 24); }

// Takes 64-bit sides so that callers can pass any 32-bit field, and refuses what would not fit the
// int members.
Result<ImageHeader> sized(ImageFormat f, uint64_t w, uint64_t h) {
  if (w == 0 || h == 0) return Fail(bad("zero width or height"));
  if (w > 0x7fffffff || h > 0x7fffffff) return Fail(bad("dimension out of range"));
  return ImageHeader{f, static_cast<int>(w), static_cast<int>(h)};
}

// C4, C8 and CC lie in the frame header range but mean Huffman tables, a reserved marker and
// arithmetic coding tables.
bool isSOF(unsigned char m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

Result<ImageHeader> jpegHeader(const unsigned char* p, size_t n) {
  size_t pos = 2;
  int orientation = 0;  // of the first EXIF block; 0 before one is seen
  for (;;) {
    if (pos >= n) return Fail(bad("truncated JPEG header"));
    if (p[pos] != 0xFF) return Fail(bad("missing JPEG marker"));
    while (pos < n && p[pos] == 0xFF) ++pos;  // fill bytes
    if (pos >= n) return Fail(bad("truncated JPEG header"));
    unsigned char m = p[pos++];
    // TEM and the restart markers stand alone; reading a length here would misplace the next
    // marker.
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;  // no length
    // Start, end or scan data before a frame header means that no size can follow.
    if (m == 0xD8 || m == 0xD9 || m == 0xDA || m == 0x00) return Fail(bad("JPEG image without a frame header"));
    if (pos + 2 > n) return Fail(bad("truncated JPEG header"));
    size_t len = be16(p + pos);
    // The length counts its own two bytes, so less than 2 is invalid. Past this check the whole
    // segment lies within the data.
    if (len < 2 || pos + len > n) return Fail(bad("truncated JPEG header"));
    if (isSOF(m)) {
      if (len < 8) return Fail(bad("short JPEG frame header"));
      unsigned comps = p[pos + 7];
      if (comps != 1 && comps != 3 && comps != 4) return Fail(bad("unsupported JPEG component count"));
      // After the length come one byte of precision, then height, then width, so the width is at
      // offset 5 and the height at 3.
      auto hdr = sized(ImageFormat::JPEG, be16(p + pos + 5), be16(p + pos + 3));
      if (hdr && orientation > 0) hdr->Orientation = orientation;
      return hdr;
    }
    // A length of 8 covers the length field and the six bytes compared. An EXIF block behind the
    // frame header is not looked at, since the loop has returned by then.
    if (m == 0xE1 && orientation == 0 && len >= 8 && std::memcmp(p + pos + 2, "Exif\0\0", 6) == 0)
      orientation = exifOrientation(p + pos + 2, len - 2);
    pos += len;
  }
}

bool pngDepthValid(unsigned ct, unsigned d) {
  switch (ct) {
    case 0: return d == 1 || d == 2 || d == 4 || d == 8 || d == 16;
    case 3: return d == 1 || d == 2 || d == 4 || d == 8;
    case 2:
    case 4:
    case 6: return d == 8 || d == 16;
    default: return false;
  }
}

Result<ImageHeader> pngHeader(const unsigned char* p, size_t n) {
  // 33 bytes are the signature (8), chunk length (4), type (4), IHDR data (13) and checksum (4).
  if (n < 33) return Fail(bad("truncated PNG header"));
  if (be32(p + 8) != 13 || std::memcmp(p + 12, "IHDR", 4) != 0) return Fail(bad("PNG without IHDR"));
  // The checksum covers type and data, 4 + 13 = 17 bytes from offset 12, and is stored right
  // behind them at 29.
  uLong crc = crc32(0, p + 12, 17);
  if (crc != be32(p + 29)) return Fail(bad("PNG header checksum mismatch"));
  const unsigned char* h = p + 16;
  // h[8] is the bit depth and h[9] the colour type. Compression and filter methods must be 0,
  // interlacing 0 or 1.
  if (!pngDepthValid(h[9], h[8]) || h[10] != 0 || h[11] != 0 || h[12] > 1) return Fail(bad("invalid PNG header"));
  return sized(ImageFormat::PNG, be32(h), be32(h + 4));
}

Result<ImageHeader> webpHeader(const unsigned char* p, size_t n) {
  if (n < 20) return Fail(bad("truncated WebP header"));
  const unsigned char* c = p + 12;
  const unsigned char* d = p + 20;
  size_t avail = n - 20;
  if (std::memcmp(c, "VP8 ", 4) == 0) {
    if (avail < 10) return Fail(bad("truncated WebP header"));
    // A clear lowest bit marks a key frame, the kind that carries the start code and the size.
    if ((d[0] & 1) != 0 || d[3] != 0x9D || d[4] != 0x01 || d[5] != 0x2A) return Fail(bad("invalid VP8 frame"));
    // The top two bits of each field are a scaling hint and are masked off.
    return sized(ImageFormat::WebP, le16(d + 6) & 0x3FFF, le16(d + 8) & 0x3FFF);
  }
  if (std::memcmp(c, "VP8L", 4) == 0) {
    if (avail < 5) return Fail(bad("truncated WebP header"));
    if (d[0] != 0x2F) return Fail(bad("invalid VP8L signature"));
    // Two 14-bit fields hold each side minus one: 800x600 is stored as 799 in the low bits and 599
    // above them.
    uint32_t bits = le32(d + 1);
    return sized(ImageFormat::WebP, (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
  }
  if (std::memcmp(c, "VP8X", 4) == 0) {
    if (avail < 10) return Fail(bad("truncated WebP header"));
    return sized(ImageFormat::WebP, uint64_t{le24(d + 4)} + 1, uint64_t{le24(d + 7)} + 1);
  }
  return Fail(bad("unknown WebP chunk"));
}

}  // namespace

Result<ImageHeader> ReadHeader(std::string_view data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  if (n >= 3 && p[0] == 0xFF && p[1] == 0xD8) return jpegHeader(p, n);
  if (n >= 8 && std::memcmp(p, "\x89PNG\r\n\x1a\n", 8) == 0) return pngHeader(p, n);
  if (n >= 6 && (std::memcmp(p, "GIF87a", 6) == 0 || std::memcmp(p, "GIF89a", 6) == 0)) {
    // 13 bytes are the signature and the logical screen descriptor. The size is that of the whole
    // canvas, not of a single frame.
    if (n < 13) return Fail(bad("truncated GIF header"));
    return sized(ImageFormat::GIF, le16(p + 6), le16(p + 8));
  }
  if (n >= 12 && std::memcmp(p, "RIFF", 4) == 0 && std::memcmp(p + 8, "WEBP", 4) == 0) return webpHeader(p, n);
  return Fail(ErrUnknownFormat);
}

}  // namespace kr::media
