// Fuzz target: the image and MIME layer over untrusted bytes. Header readers,
// both decoders (full and DCT-scaled), the resampler and the sniffer must
// answer every input without a crash, a leak or unbounded work; a decoded
// image always has the size its header announced, and turned upright by
// its EXIF orientation, the size a viewer sees.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "media/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)kr::media::SniffMIME(in);
  auto hdr = kr::media::ReadHeader(in);
  if (!hdr) return 0;
  if (hdr->Width <= 0 || hdr->Height <= 0) std::abort();
  kr::media::DecodeOptions full;
  full.MaxPixels = 1 << 20;  // keeps each run fast; the bound itself is what is tested
  auto img = kr::media::Decode(in, full);
  if (img) {
    if (img->Width != hdr->Width || img->Height != hdr->Height) std::abort();
    if (img->Pix.size() != size_t(img->Width) * img->Height * 4) std::abort();
    // The EXIF orientation turns the pixels to the size a viewer sees.
    if (hdr->Orientation < 1 || hdr->Orientation > 8) std::abort();
    auto upright = kr::media::Orient(*img, hdr->Orientation);
    if (std::pair(upright.Width, upright.Height) != kr::media::ShownSize(*hdr)) std::abort();
    if (upright.Pix.size() != img->Pix.size()) std::abort();
    auto small = kr::media::Resize(*img, (img->Width + 2) / 3, (img->Height + 1) / 2);
    (void)kr::media::EncodePNG(small);
  }
  kr::media::DecodeOptions scaled = full;
  scaled.MinWidth = hdr->Width / 5;
  scaled.MinHeight = hdr->Height / 5;
  auto part = kr::media::Decode(in, scaled);
  if (part && (part->Width < scaled.MinWidth || part->Width > hdr->Width)) std::abort();
  return 0;
}
