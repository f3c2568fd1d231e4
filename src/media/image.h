// Image and MIME layer of the media service: header readers for JPEG, PNG,
// GIF and WebP, full decoders of JPEG and PNG to 8-bit RGBA, a separable
// Catmull-Rom resampler, JPEG/PNG/WebP encoders and the WHATWG MIME sniffer.
// The codec libraries stay behind this header.
//
// Every function takes untrusted bytes and answers bad input with an error,
// never a crash, an exit or unbounded work: decoders refuse images over the
// caller's pixel bound before they allocate.
//
// Thread-safety: all functions are pure and may run on any thread at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apierr/error.h"

namespace kr::media {

enum class ImageFormat { JPEG, PNG, GIF, WebP };

struct ImageHeader {
  ImageFormat Format = ImageFormat::JPEG;
  int Width = 0;   // as stored
  int Height = 0;
  // The EXIF Orientation of a JPEG, 1 to 8 (1: none, or an invalid one):
  // how a viewer turns the stored pixels before showing them.
  int Orientation = 1;
};

// The format and size from the first bytes; no pixel data is read.
Result<ImageHeader> ReadHeader(std::string_view data);

// Whether an orientation turns the image a quarter (5 to 8): its sides swap.
bool SwapsSides(int orientation);
// Width and height as a viewer shows the image.
std::pair<int, int> ShownSize(const ImageHeader& h);

// Pixels as 8-bit RGBA, not premultiplied, rows packed (stride 4 * Width).
struct Image {
  int Width = 0;
  int Height = 0;
  bool Opaque = true;  // every alpha is 255
  std::vector<uint8_t> Pix;
};

struct DecodeOptions {
  int64_t MaxPixels = 100'000'000;  // of the stored size
  // When set, a JPEG may be decoded at a reduced scale (its DCT scaling)
  // that is still at least this large; other formats come at full size.
  int MinWidth = 0;
  int MinHeight = 0;
};

// Decodes JPEG (grey, RGB/YCbCr, CMYK/YCCK) and PNG (any bit depth, grey,
// palette with tRNS, alpha); a truncated or corrupt stream fails.
Result<Image> Decode(std::string_view data, const DecodeOptions& opts = {});

// `img` turned as EXIF orientation `orientation` asks, so that it shows
// upright without the tag; 1 or an invalid value leaves it as it is.
Image Orient(Image img, int orientation);

// `src` scaled to w x h (both > 0) with the Catmull-Rom kernel, its support
// widened by the reduction, over premultiplied alpha.
Image Resize(const Image& src, int w, int h);

// Encoders; an empty image is refused. JPEG drops alpha; PNG keeps it unless
// the image is opaque; WebP is lossy (method 0, exact off).
Result<std::string> EncodeJPEG(const Image& img, int quality);
Result<std::string> EncodePNG(const Image& img);
Result<std::string> EncodeWebP(const Image& img, float quality);

// The WHATWG "rules for identifying an unknown MIME type" over the first 512
// bytes, with the scriptable types allowed, such as "text/html;
// charset=utf-8", "image/png" or "application/octet-stream".
std::string SniffMIME(std::string_view data);

}  // namespace kr::media
