// The codec error managers.
#include "media/internal/codec.h"

namespace kr::media {

namespace {
void jpegQuiet(j_common_ptr, int) {}
}  // namespace

void jpegErrors(jpeg_common_struct* cinfo, JPEGErr& e) {
  // jpeg_std_error fills in every callback with its default, so the two overrides have to come
  // after it.
  cinfo->err = jpeg_std_error(&e.pub);
  e.pub.error_exit = jpegFail;
  e.pub.emit_message = jpegQuiet;
  e.msg[0] = 0;
}

void jpegFail(j_common_ptr c) {
  // The cast back works because c->err points at pub, which has to sit at the start of JPEGErr.
  auto* e = reinterpret_cast<JPEGErr*>(c->err);
  (*c->err->format_message)(c, e->msg);
  std::longjmp(e->jump, 1);
}

void pngFail(png_structp png, png_const_charp m) {
  auto* e = static_cast<PNGErr*>(png_get_error_ptr(png));
  std::snprintf(e->msg, sizeof e->msg, "png: %s", m);
  png_longjmp(png, 1);
}

void pngWarn(png_structp, png_const_charp) {}

}  // namespace kr::media
