// Error managers shared by the decoders and encoders. libjpeg's default
// handler calls exit() and libpng's must not return: both callbacks here
// record the message and longjmp back into the codec call, which must run in
// a function that holds no object with a destructor.
#pragma once

#include <csetjmp>
#include <cstdio>

// clang-format off
#include <jpeglib.h>
#include <png.h>
// clang-format on

namespace kr::media {

struct JPEGErr {
  jpeg_error_mgr pub;
  jmp_buf jump;
  char msg[JMSG_LENGTH_MAX];
};

// Installs the longjmp handler on `cinfo`'s error manager `e`; warnings are
// dropped (the decoder adds its own rule for them).
void jpegErrors(jpeg_common_struct* cinfo, JPEGErr& e);
[[noreturn]] void jpegFail(j_common_ptr c);

// The error pointer of a libpng struct made with pngFail and pngWarn.
struct PNGErr {
  char msg[200];
};
[[noreturn]] void pngFail(png_structp png, png_const_charp m);
void pngWarn(png_structp, png_const_charp);

}  // namespace kr::media
