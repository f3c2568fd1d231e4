// Images made from synthetic pixels for the media tests: our own encoders
// for RGB(A) sources, libjpeg and libpng directly for the colour models our
// encoders never write (CMYK and grey JPEG, 16-bit and palette PNG).
#pragma once

#include <array>
#include <csetjmp>
#include <functional>
#include <memory>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

// clang-format off
#include <jpeglib.h>
#include <png.h>
// clang-format on

#include "media/image.h"
#include "storage/storage.h"

namespace kr::media::test {

// A w x h image whose left half is `left` and right half `right` (RGBA).
inline Image twoTone(int w, int h, std::array<uint8_t, 4> left, std::array<uint8_t, 4> right) {
  Image img;
  img.Width = w;
  img.Height = h;
  img.Opaque = left[3] == 255 && right[3] == 255;
  img.Pix.resize(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const auto& c = x < w / 2 ? left : right;
      std::copy(c.begin(), c.end(), img.Pix.begin() + (size_t(y) * w + x) * 4);
    }
  }
  return img;
}

inline std::string pngOf(int w, int h) { return *EncodePNG(twoTone(w, h, {200, 10, 10, 255}, {10, 10, 200, 255})); }
inline std::string jpegOf(int w, int h) {
  return *EncodeJPEG(twoTone(w, h, {200, 10, 10, 255}, {10, 10, 200, 255}), 90);
}

// `png` with one bit of its first image data chunk flipped: its header still
// reads, its checksum no longer matches.
inline std::string badDataCRC(std::string png) {
  size_t idat = png.find("IDAT");
  if (idat == std::string::npos) std::abort();
  png[idat + 6] ^= 0x10;
  return png;
}

// A w x h JPEG in `cs` with `comps` components per pixel: `fill` writes row
// y into the one row buffer, which keeps what it held for row y - 1; `app1` (an EXIF block) is stored as an APP1 segment when not empty.
inline std::string jpegWith(int w, int h, J_COLOR_SPACE cs, int comps,
                            const std::function<void(int y, std::vector<uint8_t>& row)>& fill,
                            const std::string& app1 = "") {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  jpeg_mem_dest(&c, &buf, &len);
  c.image_width = w;
  c.image_height = h;
  c.input_components = comps;
  c.in_color_space = cs;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_start_compress(&c, TRUE);
  if (!app1.empty())
    jpeg_write_marker(&c, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(app1.data()),
                      static_cast<unsigned>(app1.size()));
  std::vector<uint8_t> row(size_t(w) * comps);
  while (c.next_scanline < c.image_height) {
    fill(static_cast<int>(c.next_scanline), row);
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string out(reinterpret_cast<char*>(buf), len);
  std::free(buf);
  return out;
}

// A JPEG of one flat colour in `cs` with `comps` components per pixel.
inline std::string rawJPEG(int w, int h, J_COLOR_SPACE cs, std::vector<uint8_t> pixel) {
  const int comps = static_cast<int>(pixel.size());
  return jpegWith(w, h, cs, comps, [&](int y, std::vector<uint8_t>& row) {
    if (y == 0)  // the row stays for the next ones
      for (size_t x = 0; x < row.size(); ++x) row[x] = pixel[x % pixel.size()];
  });
}

// The body of an EXIF APP1 segment (after its length) whose IFD0 holds one
// Orientation entry; `bigEndian` picks "MM" over "II".
inline std::string exifBlock(int orientation, bool bigEndian = false) {
  auto u16 = [&](std::string& s, unsigned v) {
    if (bigEndian) s += char(v >> 8), s += char(v & 0xFF);
    else s += char(v & 0xFF), s += char(v >> 8);
  };
  auto u32 = [&](std::string& s, unsigned v) {
    if (bigEndian) u16(s, v >> 16), u16(s, v & 0xFFFF);
    else u16(s, v & 0xFFFF), u16(s, v >> 16);
  };
  std::string b("Exif\0\0", 6);
  b += bigEndian ? "MM" : "II";
  u16(b, 42);
  u32(b, 8);          // IFD0 right after the header
  u16(b, 1);          // one entry
  u16(b, 0x0112);     // Orientation
  u16(b, 3);          // SHORT
  u32(b, 1);          // one value
  u16(b, static_cast<unsigned>(orientation));
  u16(b, 0);          // padding of the value field
  u32(b, 0);          // no next IFD
  return b;
}

// A w x h RGB JPEG whose top-left quadrant is red and the rest blue, stored
// as it is and tagged with `app1` (an EXIF block) when that is not empty.
inline std::string taggedJPEG(int w, int h, const std::string& app1) {
  return jpegWith(
      w, h, JCS_RGB, 3,
      [&](int y, std::vector<uint8_t>& row) {
        for (int x = 0; x < w; ++x) {
          const bool red = y < h / 2 && x < w / 2;
          row[size_t(x) * 3] = red ? 220 : 10;
          row[size_t(x) * 3 + 1] = 10;
          row[size_t(x) * 3 + 2] = red ? 10 : 220;
        }
      },
      app1);
}

inline void pngAppend(png_structp p, png_bytep d, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(d), n);
}
inline void pngNoFlush(png_structp) {}

// A PNG of one flat row pattern: colour type, bit depth, the bytes of one
// row, optional palette and tRNS entries.
inline std::string rawPNG(int w, int h, int colorType, int depth, const std::vector<uint8_t>& row,
                          const std::vector<png_color>& palette = {}, const std::vector<uint8_t>& trns = {}) {
  std::string out;
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  if (setjmp(png_jmpbuf(p))) std::abort();
  png_set_write_fn(p, &out, pngAppend, pngNoFlush);
  png_set_IHDR(p, info, w, h, depth, colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!palette.empty()) png_set_PLTE(p, info, palette.data(), static_cast<int>(palette.size()));
  if (!trns.empty()) png_set_tRNS(p, info, trns.data(), static_cast<int>(trns.size()), nullptr);
  png_write_info(p, info);
  for (int y = 0; y < h; ++y) png_write_row(p, row.data());
  png_write_end(p, nullptr);
  png_destroy_write_struct(&p, &info);
  return out;
}

// The smallest GIF header with a logical screen of w x h.
inline std::string gifOf(int w, int h) {
  std::string g = "GIF89a";
  g += char(w & 0xFF);
  g += char(w >> 8);
  g += char(h & 0xFF);
  g += char(h >> 8);
  g += std::string("\x00\x00\x00", 3);
  g += ';';
  return g;
}

// A Storage over another that counts calls and can fail Put of chosen keys.
class Scripted final : public storage::Storage {
 public:
  explicit Scripted(std::shared_ptr<storage::Storage> inner) : inner_(std::move(inner)) {}
  std::function<bool(std::string_view key)> failPut;
  std::function<void(std::string_view key)> onPut;
  int opens = 0;
  int puts = 0;

  Result<void> Delete(const Context& c, std::string_view k) override { return inner_->Delete(c, k); }
  Result<std::pair<std::unique_ptr<storage::Object>, storage::Info>> Open(const Context& c,
                                                                        std::string_view k) override {
    ++opens;
    return inner_->Open(c, k);
  }
  Result<void> Put(const Context& c, std::string_view k, storage::Reader& r) override {
    ++puts;
    if (onPut) onPut(k);
    if (failPut && failPut(k)) return Fail(Error::Plain("disk full"));
    return inner_->Put(c, k, r);
  }
  Result<void> Rename(const Context& c, std::string_view f, std::string_view t) override {
    return inner_->Rename(c, f, t);
  }
  Result<storage::Info> Stat(const Context& c, std::string_view k) override { return inner_->Stat(c, k); }
  Result<void> Walk(const Context& c, const storage::WalkFn& fn) override { return inner_->Walk(c, fn); }

 private:
  std::shared_ptr<storage::Storage> inner_;
};

}  // namespace kr::media::test
