// JPEG, PNG and lossy WebP encoders into memory. As in the decoders, the
// libjpeg and libpng error callbacks longjmp back into functions that hold
// no object with a destructor.
#include <cstdlib>
#include <cstring>

#include "media/internal/codec.h"
#include "media/image.h"

// clang-format off
#include <webp/encode.h>
// clang-format on

namespace kr::media {

namespace {

Error encodeErr(std::string_view what) { return Error::Plain("image encode: " + std::string(what)); }

// On success *out and *outLen hold a malloc'ed buffer.
bool runJPEG(const Image& img, int quality, unsigned char** out, unsigned long* outLen, char* msg, size_t msgLen) {
  jpeg_compress_struct cinfo;
  JPEGErr err;
  jpegErrors(reinterpret_cast<j_common_ptr>(&cinfo), err);
  *out = nullptr;
  *outLen = 0;
  if (setjmp(err.jump)) {
    std::snprintf(msg, msgLen, "jpeg: %s", err.msg);
    jpeg_destroy_compress(&cinfo);
    std::free(*out);
    *out = nullptr;
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, outLen);
  cinfo.image_width = static_cast<JDIMENSION>(img.Width);
  cinfo.image_height = static_cast<JDIMENSION>(img.Height);
  cinfo.input_components = 4;
  // Must be set before jpeg_set_defaults, which derives the colour space of the file from it. The
  // fourth byte of each pixel is skipped.
  cinfo.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&cinfo);
  // Follows the defaults, which would otherwise reset the quantization tables. TRUE keeps their
  // entries within the baseline range of 1 to 255.
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // The API takes non-const rows but does not write to them. next_scanline moves on with each
    // write: at width 100, row 3 starts at byte 3 * 100 * 4 = 1200.
    JSAMPROW row = const_cast<JSAMPLE*>(img.Pix.data() + size_t{cinfo.next_scanline} * img.Width * 4);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

// Serves as both error and output target of libpng, so it must outlive the png struct. The string
// belongs to the caller, which leaves no destructor for a longjmp to skip.
struct PNGSink {
  PNGErr err;
  std::string* out;
  bool full;
};

void pngWrite(png_structp png, png_bytep data, png_size_t n) {
  auto* s = static_cast<PNGSink*>(png_get_io_ptr(png));
  if (s->full) return;
  // An exception must not unwind through libpng's C frames, so a failed append becomes a flag.
  // Later chunks are then dropped, and runPNG reports the failure once libpng has finished.
  try {
    s->out->append(reinterpret_cast<const char*>(data), n);
  } catch (...) {
    s->full = true;
  }
}
// A string needs no flushing, but a null callback would make libpng install its default one, which
// treats the io pointer as a FILE.
void pngFlush(png_structp) {}

bool runPNG(const Image& img, std::string& out, char* msg, size_t msgLen) {
  PNGSink sink{{}, &out, false};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink.err, pngFail, pngWarn);
  if (!png) {
    std::snprintf(msg, msgLen, "png: cannot start encoder");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(msg, msgLen, "png: cannot start encoder");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    std::snprintf(msg, msgLen, "%s", sink.err.msg);
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &sink, pngWrite, pngFlush);
  // An opaque image is declared as RGB, which saves the alpha channel in the file.
  png_set_IHDR(png, info, static_cast<png_uint_32>(img.Width), static_cast<png_uint_32>(img.Height), 8,
               img.Opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Set after the header is written: the file has three channels, while the rows handed in keep
  // four bytes per pixel.
  if (img.Opaque) png_set_filler(png, 0, PNG_FILLER_AFTER);  // drops the alpha byte of each pixel
  for (int y = 0; y < img.Height; ++y) {
    png_write_row(png, const_cast<png_bytep>(img.Pix.data() + size_t(y) * img.Width * 4));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  if (sink.full) {
    std::snprintf(msg, msgLen, "png: out of memory");
    return false;
  }
  return true;
}

// The encoders compute row pointers from the sides alone, so Pix must have exactly the matching
// size. size_t comes first to keep the product out of int range.
bool usable(const Image& img) {
  return img.Width > 0 && img.Height > 0 && img.Pix.size() == size_t(img.Width) * img.Height * 4;
}

}  // namespace

Result<std::string> EncodeJPEG(const Image& img, int quality) {
  if (!usable(img)) return Fail(encodeErr("empty image"));
  // runJPEG may be left by longjmp, so it works on a plain malloc'ed buffer, and the copy into a
  // string happens here. On failure it hands back null, with nothing to free.
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  char msg[256] = {0};
  if (!runJPEG(img, quality, &buf, &len, msg, sizeof msg)) return Fail(Error::Plain(msg));
  std::string out(reinterpret_cast<const char*>(buf), len);
  std::free(buf);
  return out;
}

Result<std::string> EncodePNG(const Image& img) {
  if (!usable(img)) return Fail(encodeErr("empty image"));
  std::string out;
  char msg[256] = {0};
  if (!runPNG(img, out, msg, sizeof msg)) return Fail(Error::Plain(msg));
  return out;
}

Result<std::string> EncodeWebP(const Image& img, float quality) {
  if (!usable(img)) return Fail(encodeErr("empty image"));
  // WebP stores a lossy frame's sides in 14 bits, which gives the limit of 16383.
  if (img.Width > WEBP_MAX_DIMENSION || img.Height > WEBP_MAX_DIMENSION) {
    return Fail(encodeErr("image too large for WebP"));
  }
  WebPConfig cfg;
  if (!WebPConfigInit(&cfg)) return Fail(encodeErr("webp: version mismatch"));
  cfg.quality = quality;
  // Method 0 is the fastest and compresses least. With exact off, the encoder may change the
  // colour of fully transparent pixels to save space.
  cfg.method = 0;
  cfg.lossless = 0;
  cfg.exact = 0;
  if (!WebPValidateConfig(&cfg)) return Fail(encodeErr("webp: invalid configuration"));
  WebPPicture pic;
  if (!WebPPictureInit(&pic)) return Fail(encodeErr("webp: version mismatch"));
  pic.width = img.Width;
  pic.height = img.Height;
  // Makes the import below convert to YUV, the form lossy encoding works on.
  pic.use_argb = 0;
  int stride = img.Width * 4;
  // The RGBX import ignores the fourth byte, so an opaque image gets no alpha plane.
  int imported = img.Opaque ? WebPPictureImportRGBX(&pic, img.Pix.data(), stride)
                            : WebPPictureImportRGBA(&pic, img.Pix.data(), stride);
  if (!imported) {
    WebPPictureFree(&pic);
    return Fail(encodeErr("webp: out of memory"));
  }
  WebPMemoryWriter wr;
  WebPMemoryWriterInit(&wr);
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &wr;
  int ok = WebPEncode(&cfg, &pic);
  // Copied out before the picture is freed, for the error text below.
  int code = pic.error_code;
  WebPPictureFree(&pic);
  if (!ok) {
    // A failed encode may have written part of its output, so the writer is cleared on this path
    // too.
    WebPMemoryWriterClear(&wr);
    return Fail(encodeErr("webp: encoding failed (code " + std::to_string(code) + ")"));
  }
  std::string out(reinterpret_cast<const char*>(wr.mem), wr.size);
  WebPMemoryWriterClear(&wr);
  return out;
}

}  // namespace kr::media
