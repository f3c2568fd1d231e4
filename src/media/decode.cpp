// Full decoders of JPEG and PNG to 8-bit RGBA. Both libraries report errors
// through callbacks that must not return (libjpeg's default one calls
// exit()): each decode runs in a function that holds no object with a
// destructor, so the error callbacks can longjmp back into it.
#include <cstring>
#include <new>

#include "media/internal/codec.h"
#include "media/image.h"

// clang-format off
#include <jerror.h>
// clang-format on

namespace kr::media {

namespace {

// A progressive JPEG with this many scans is hostile: each scan walks the
// whole coefficient buffer again.
constexpr int kMaxJPEGScans = 500;

// Warnings are dropped, but running out of data is an error: libjpeg would
// quietly fill the rest of a truncated image with grey.
void jpegMessage(j_common_ptr c, int level) {
  // Warnings arrive with level -1, trace messages with 0 or more. jpegFail does not return: it
  // jumps to the setjmp in runJPEG.
  if (level < 0 && (c->err->msg_code == JWRN_JPEG_EOF || c->err->msg_code == JWRN_HIT_MARKER)) jpegFail(c);
}

void jpegProgress(j_common_ptr c) {
  auto* d = reinterpret_cast<j_decompress_ptr>(c);
  // libjpeg also calls this while jpeg_start_decompress reads in the scans of a progressive file,
  // so the limit acts before the first row comes out. Scan 500 passes, scan 501 ends the decode.
  if (d->input_scan_number > kMaxJPEGScans) {
    auto* e = reinterpret_cast<JPEGErr*>(c->err);
    std::snprintf(e->msg, sizeof e->msg, "too many progressive scans");
    std::longjmp(e->jump, 1);
  }
}

bool cmykModel(J_COLOR_SPACE cs) { return cs == JCS_CMYK || cs == JCS_YCCK; }

// Adobe writers store CMYK inverted (0 = full ink); others store ink.
void cmykToRGBA(const JSAMPLE* in, uint8_t* out, JDIMENSION w, bool inverted) {
  for (JDIMENSION x = 0; x < w; ++x, in += 4, out += 4) {
    unsigned c = in[0], m = in[1], y = in[2], k = in[3];
    // Both storage forms are brought to 255 = no ink, so each product below is the light left by a
    // colour and black. Stored inverted, c = 200 and k = 128 give (25600 + 127) / 255 = 100; the
    // 127 rounds to nearest.
    if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    out[0] = static_cast<uint8_t>((c * k + 127) / 255);
    out[1] = static_cast<uint8_t>((m * k + 127) / 255);
    out[2] = static_cast<uint8_t>((y * k + 127) / 255);
    out[3] = 255;
  }
}

// Returns false with `msg` set on failure.
bool runJPEG(std::string_view data, const DecodeOptions& o, Image& img, char* msg, size_t msgLen) {
  jpeg_decompress_struct cinfo;
  JPEGErr err;
  jpeg_progress_mgr prog{};
  // The error manager must be in place before jpeg_create_decompress, which can already report an
  // error through it.
  jpegErrors(reinterpret_cast<j_common_ptr>(&cinfo), err);
  err.pub.emit_message = jpegMessage;
  if (setjmp(err.jump)) {
    std::snprintf(msg, msgLen, "jpeg: %s", err.msg);
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  prog.progress_monitor = jpegProgress;
  cinfo.progress = &prog;
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&cinfo, TRUE);
  // The product is taken in 64 bits so that large sides cannot wrap. The bound applies to the
  // stored size, before any scaling and before the pixel buffer is allocated.
  if (static_cast<int64_t>(cinfo.image_width) * cinfo.image_height > o.MaxPixels || cinfo.image_width == 0 ||
      cinfo.image_height == 0) {
    std::snprintf(msg, msgLen, "image has too many pixels");
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // libjpeg turns YCCK into CMYK but has no conversion from CMYK to RGB, so both models are read
  // as CMYK and converted row by row below.
  bool cmyk = cmykModel(cinfo.jpeg_color_space);
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  if (o.MinWidth > 0 || o.MinHeight > 0) {
    // Takes the smallest scale in eighths that covers both minimums. For 4000x3000 with MinWidth
    // 900 and MinHeight 0, 1/8 gives a width of 500 and 2/8 gives 1000, where the loop stops. If
    // no scale is large enough, 8/8 stays set and the image comes at full size.
    for (unsigned num = 1; num <= 8; ++num) {
      cinfo.scale_num = num;
      cinfo.scale_denom = 8;
      jpeg_calc_output_dimensions(&cinfo);
      if (static_cast<int>(cinfo.output_width) >= o.MinWidth && static_cast<int>(cinfo.output_height) >= o.MinHeight)
        break;
    }
  }
  jpeg_start_decompress(&cinfo);
  JDIMENSION w = cinfo.output_width;
  JDIMENSION h = cinfo.output_height;
  try {
    // The pixels live in the caller's Image, so a longjmp out of the row loop skips no destructor.
    // A failed decode may leave them partly filled; Decode then returns the error instead of the
    // image.
    img.Pix.resize(size_t{w} * h * 4);
  } catch (const std::bad_alloc&) {
    std::snprintf(msg, msgLen, "jpeg: out of memory");
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  img.Width = static_cast<int>(w);
  img.Height = static_cast<int>(h);
  img.Opaque = true;
  // The row comes from libjpeg's image pool and is released with cinfo, also after an error jump.
  JSAMPARRAY cmykRow = cmyk ? (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE, w * 4, 1)
                            : nullptr;
  bool inverted = cinfo.saw_Adobe_marker;
  while (cinfo.output_scanline < h) {
    // jpeg_read_scanlines advances output_scanline, so the target row is worked out anew before
    // each call.
    uint8_t* dst = img.Pix.data() + size_t{cinfo.output_scanline} * w * 4;
    if (cmyk) {
      jpeg_read_scanlines(&cinfo, cmykRow, 1);
      cmykToRGBA(cmykRow[0], dst, w, inverted);
    } else {
      JSAMPROW row = dst;
      jpeg_read_scanlines(&cinfo, &row, 1);
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// libpng holds pointers to both err and the whole struct, so it must outlive the png struct.
// pngRead moves p forward and lowers left by the same amount.
struct PNGSource {
  PNGErr err;
  const unsigned char* p;
  size_t left;
};

void pngRead(png_structp png, png_bytep out, png_size_t n) {
  auto* s = static_cast<PNGSource*>(png_get_io_ptr(png));
  // png_error does not return, so the copy below stays within the input.
  if (n > s->left) png_error(png, "unexpected end of data");
  std::memcpy(out, s->p, n);
  s->p += n;
  s->left -= n;
}

bool runPNG(std::string_view data, const DecodeOptions& o, Image& img, char* msg, size_t msgLen) {
  PNGSource src{{}, reinterpret_cast<const unsigned char*>(data.data()), data.size()};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src.err, pngFail, pngWarn);
  if (!png) {
    std::snprintf(msg, msgLen, "png: cannot start decoder");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    std::snprintf(msg, msgLen, "png: cannot start decoder");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    // pngFail has already put "png: " in front, so the text is copied unchanged.
    std::snprintf(msg, msgLen, "%s", src.err.msg);
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &src, pngRead);
  png_read_info(png, info);
  png_uint_32 w = png_get_image_width(png, info);
  png_uint_32 h = png_get_image_height(png, info);
  // Raising the error through libpng reaches the setjmp branch above, which frees both structs;
  // the later checks do the same.
  if (static_cast<int64_t>(w) * h > o.MaxPixels) png_error(png, "image has too many pixels");
  int ct = png_get_color_type(png, info);
  int depth = png_get_bit_depth(png, info);
  // The transformations from here on bring every colour type to four 8-bit channels. They must all
  // be set before png_read_update_info, which works out the resulting row size.
  if (depth == 16) png_set_scale_16(png);
  if (ct == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (ct == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  bool alpha = (ct & PNG_COLOR_MASK_ALPHA) != 0;
  // A tRNS chunk gives transparency to palette, grey and RGB images whose colour type has no alpha
  // bit.
  if (png_get_valid(png, info, PNG_INFO_tRNS)) {
    png_set_tRNS_to_alpha(png);
    alpha = true;
  }
  if (ct == PNG_COLOR_TYPE_GRAY || ct == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if (!alpha) png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  // Gives 7 passes for an interlaced image and 1 otherwise.
  int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // Rows are written straight into Pix at a stride of w * 4, so a longer row would run over the
  // next one or past the end.
  if (png_get_rowbytes(png, info) != size_t{w} * 4) png_error(png, "unexpected row layout");
  bool allocated = true;
  try {
    img.Pix.resize(size_t{w} * h * 4);
  } catch (const std::bad_alloc&) {
    allocated = false;
  }
  // Raised outside the handler, so that the longjmp does not leave a catch block with its
  // exception still live.
  if (!allocated) png_error(png, "out of memory");
  img.Width = static_cast<int>(w);
  img.Height = static_cast<int>(h);
  // Each pass visits all rows of the same buffer, because libpng merges the pixels of a pass into
  // what earlier passes left there.
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < h; ++y) png_read_row(png, img.Pix.data() + size_t{y} * w * 4, nullptr);
  }
  // Reads the chunks after the pixel data, so a file cut off behind its last row fails too.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  img.Opaque = true;
  if (alpha) {
    // Index 3 is the alpha of the first pixel. An alpha channel holding just 255 still counts as
    // opaque, which lets EncodePNG write RGB.
    for (size_t i = 3; i < img.Pix.size(); i += 4) {
      if (img.Pix[i] != 255) {
        img.Opaque = false;
        break;
      }
    }
  }
  return true;
}

}  // namespace

Result<Image> Decode(std::string_view data, const DecodeOptions& opts) {
  auto hdr = ReadHeader(data);
  if (!hdr) return Fail(hdr.error());
  // Refuses by the header before a codec library is started; the decoders repeat the check on the
  // size they parse themselves.
  if (static_cast<int64_t>(hdr->Width) * hdr->Height > opts.MaxPixels) return Fail(Error::Plain("image has too many pixels"));
  Image img;
  char msg[256] = {0};
  bool ok = false;
  switch (hdr->Format) {
    case ImageFormat::JPEG: ok = runJPEG(data, opts, img, msg, sizeof msg); break;
    case ImageFormat::PNG: ok = runPNG(data, opts, img, msg, sizeof msg); break;
    // GIF and WebP pass ReadHeader but end here.
    default: return Fail(Error::Plain("image: no decoder for this format"));
  }
  if (!ok) return Fail(Error::Plain(msg));
  return img;
}

}  // namespace kr::media
