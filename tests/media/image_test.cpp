// Header readers, decoders per colour model, the resampler, the encoders and
// the MIME sniffer.
#include <gtest/gtest.h>

#include "media/image.h"
#include "media/fixtures.h"

namespace kr::media {
namespace {

using test::rawJPEG;
using test::rawPNG;

// Channels come back as int so that differences below zero survive when a test compares them.
// There is no bounds check: x and y must lie inside the image. The row product is widened to
// size_t before it is scaled to bytes.
std::array<int, 4> pixel(const Image& img, int x, int y) {
  const uint8_t* p = img.Pix.data() + (size_t(y) * img.Width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// Compares channel by channel, so a failure names the channel that is off; tol is the allowed
// distance for each one, alpha included.
void expectNear(std::array<int, 4> got, std::array<int, 4> want, int tol) {
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want[i], tol) << "channel " << i;
}

TEST(ReadHeader, FormatsAndSizes) {
  struct Case {
    const char* name;
    std::string data;
    ImageFormat format;
    int w, h;
  };
  const Case cases[] = {
      {"png", test::pngOf(33, 7), ImageFormat::PNG, 33, 7},
      {"jpeg", test::jpegOf(40, 30), ImageFormat::JPEG, 40, 30},
      {"gif", test::gifOf(300, 2), ImageFormat::GIF, 300, 2},
      {"webp lossy", *EncodeWebP(test::twoTone(21, 9, {1, 2, 3, 255}, {4, 5, 6, 255}), 80), ImageFormat::WebP, 21, 9},
      {"webp alpha", *EncodeWebP(test::twoTone(5, 6, {1, 2, 3, 0}, {4, 5, 6, 255}), 80), ImageFormat::WebP, 5, 6},
  };
  // Data that cannot be read stops the test here, before the header is dereferenced.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = ReadHeader(c.data);
    ASSERT_TRUE(h) << h.error().Message();
    EXPECT_EQ(h->Format, c.format);
    EXPECT_EQ(h->Width, c.w);
    EXPECT_EQ(h->Height, c.h);
  }
}

TEST(ReadHeader, RefusesDamagedHeaders) {
  std::string png = test::pngOf(4, 4);
  std::string badCRC = png;
  // Offset 29 is the first byte of the IHDR checksum: 8 bytes of signature, 4 of length, 4 of type
  // and 13 of data come before it. The sizes themselves stay intact, so only a checksum test can
  // refuse this header.
  badCRC[29] ^= 0x55;
  std::string jpeg = test::jpegOf(8, 8);
  // The cuts land inside the fields that matter. 20 bytes of PNG hold the width (offsets 16 to 19)
  // but not the height, 30 bytes of JPEG end before the frame header that carries the size, and 9
  // bytes of GIF stop halfway through the height.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"text", "hello world"},
      {"png bad header crc", badCRC},
      {"png cut in the header", png.substr(0, 20)},
      {"jpeg cut before the frame", jpeg.substr(0, 30)},
      {"gif zero width", test::gifOf(0, 5)},
      {"gif cut", test::gifOf(5, 5).substr(0, 9)},
  };
  for (const auto& [name, data] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ReadHeader(data));
    EXPECT_FALSE(Decode(data));
  }
}

TEST(Decode, EveryColourModelBecomesRGBA) {
  struct Case {
    const char* name;
    std::string data;
    std::array<int, 4> want;
    // Largest distance allowed per channel: JPEG is lossy and needs a few steps, 16-bit samples
    // may round by one when cut to 8 bits, and 8-bit or smaller PNG samples must match exactly.
    int tol;
    bool opaque;
  };
  // Adobe CMYK is stored inverted: (255,0,0,255) is full magenta and yellow.
  const Case cases[] = {
      {"jpeg rgb", rawJPEG(16, 16, JCS_RGB, {30, 160, 220}), {30, 160, 220, 255}, 4, true},
      {"jpeg grey", rawJPEG(16, 16, JCS_GRAYSCALE, {77}), {77, 77, 77, 255}, 2, true},
      {"jpeg cmyk", rawJPEG(16, 16, JCS_CMYK, {255, 0, 0, 255}), {255, 0, 0, 255}, 3, true},
      {"jpeg cmyk with black", rawJPEG(16, 16, JCS_CMYK, {255, 255, 255, 128}), {128, 128, 128, 255}, 3, true},
      {"png 16-bit rgba", rawPNG(3, 2, PNG_COLOR_TYPE_RGBA, 16, {0xFF, 0xFF, 0x80, 0x00, 0, 0, 0x80, 0x80,
                                                                   0xFF, 0xFF, 0x80, 0x00, 0, 0, 0x80, 0x80,
                                                                   0xFF, 0xFF, 0x80, 0x00, 0, 0, 0x80, 0x80}),
       {255, 128, 0, 128}, 1, false},
      {"png 16-bit grey", rawPNG(2, 2, PNG_COLOR_TYPE_GRAY, 16, {0x40, 0x00, 0x40, 0x00}), {64, 64, 64, 255}, 1,
       true},
      {"png palette with tRNS", rawPNG(4, 1, PNG_COLOR_TYPE_PALETTE, 8, {1, 1, 1, 1}, {{0, 0, 0}, {10, 200, 30}}, {255, 100}),
       {10, 200, 30, 100}, 0, false},
      {"png 1-bit grey", rawPNG(8, 1, PNG_COLOR_TYPE_GRAY, 1, {0xFF}), {255, 255, 255, 255}, 0, true},
      {"png grey alpha", rawPNG(1, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {90, 0}), {90, 90, 90, 0}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = Decode(c.data);
    ASSERT_TRUE(img) << img.error().Message();
    EXPECT_EQ(img->Opaque, c.opaque);
    // Each source is one flat colour, so the first and the last pixel must agree; the last one
    // also catches a wrong row stride or rows that were never filled.
    expectNear(pixel(*img, 0, 0), c.want, c.tol);
    expectNear(pixel(*img, img->Width - 1, img->Height - 1), c.want, c.tol);
  }
}

TEST(Decode, TruncatedOrCorruptStreamsFail) {
  std::string jpeg = test::jpegOf(64, 64);
  std::string png = test::pngOf(64, 64);
  std::string pngBadData = png;
  // The chunk type is 4 bytes long, so idat + 6 is the third byte of the data. The two bytes of
  // the zlib header before it stay as they were.
  size_t idat = pngBadData.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  pngBadData[idat + 6] ^= 0x10;  // the chunk's checksum no longer matches
  // Two bytes off the end of a JPEG remove just its end marker: every scan byte is still there,
  // and the decoder must fail all the same.
  const std::pair<const char*, std::string> cases[] = {
      {"jpeg truncated", jpeg.substr(0, jpeg.size() / 2)},
      {"jpeg without its end", jpeg.substr(0, jpeg.size() - 2)},
      {"png truncated", png.substr(0, png.size() / 2)},
      {"png bad data crc", pngBadData},
  };
  for (const auto& [name, data] : cases) {
    SCOPED_TRACE(name);
    // The damage lies behind the header, so the size can still be read. A good header therefore
    // says nothing about whether the pixels will decode.
    EXPECT_TRUE(ReadHeader(data));
    EXPECT_FALSE(Decode(data));
  }
}

TEST(Decode, PixelBoundAndJPEGScaling) {
  std::string jpeg = test::jpegOf(800, 600);
  // 800 * 600 is 480000 pixels and the limit is 479999, so the image is refused for a single pixel
  // too many.
  auto refused = Decode(jpeg, {.MaxPixels = 800 * 600 - 1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "image has too many pixels");
  // One eighth would give 100 x 75, too small in both directions; two eighths give 200 x 150,
  // which meets both minimums.
  auto scaled = Decode(jpeg, {.MinWidth = 190, .MinHeight = 100});
  ASSERT_TRUE(scaled);
  EXPECT_EQ(scaled->Width, 200);  // 2/8 is the smallest scale still 190 wide
  EXPECT_EQ(scaled->Height, 150);
  // The minimums are lower bounds and no target size: a PNG has no DCT scaling to use, so it comes
  // back whole even though 100 x 10 would do.
  auto png = Decode(test::pngOf(800, 600), {.MinWidth = 100, .MinHeight = 10});
  ASSERT_TRUE(png);
  EXPECT_EQ(png->Width, 800);
}

TEST(Resize, KeepsColoursAndDoesNotDarkenTransparentEdges) {
  Image flat = test::twoTone(301, 97, {12, 34, 56, 255}, {12, 34, 56, 255});
  // Shrinking, keeping the size, enlarging and collapsing to one pixel. A flat image must keep its
  // colour in all four, which fails if the filter weights of an output pixel do not add up to one,
  // for instance at the borders.
  for (auto [w, h] : {std::pair{50, 16}, {301, 97}, {640, 200}, {1, 1}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    Image out = Resize(flat, w, h);
    ASSERT_EQ(out.Width, w);
    ASSERT_EQ(out.Height, h);
    expectNear(pixel(out, 0, 0), {12, 34, 56, 255}, 1);
    expectNear(pixel(out, w - 1, h - 1), {12, 34, 56, 255}, 1);
  }
  // Transparent black beside opaque white: blended pixels stay white, only
  // their alpha falls (straight alpha would pull in the black).
  Image edge = test::twoTone(400, 10, {0, 0, 0, 0}, {255, 255, 255, 255});
  Image out = Resize(edge, 40, 1);
  EXPECT_FALSE(out.Opaque);
  for (int x = 0; x < 40; ++x) {
    auto p = pixel(out, x, 0);
    // At very low alpha the colour is recovered by dividing by a tiny number, so rounding alone
    // can move it far. Such pixels are left out of the colour check.
    if (p[3] > 8) {
      EXPECT_GE(p[0], 250) << "x " << x;
    }
  }
  // The outer columns are far from the seam, so nothing of the other half may reach them.
  EXPECT_EQ(pixel(out, 0, 0)[3], 0);
  EXPECT_EQ(pixel(out, 39, 0)[3], 255);
}

TEST(Encode, RoundTripsAndRefusesEmptyImages) {
  Image img = test::twoTone(64, 32, {250, 0, 0, 255}, {0, 0, 250, 128});
  auto png = EncodePNG(img);
  ASSERT_TRUE(png);
  auto back = Decode(*png);
  ASSERT_TRUE(back);
  // PNG is lossless and the right half has alpha 128, so equality byte for byte also shows that
  // the colours are not premultiplied on the way.
  EXPECT_EQ(back->Pix, img.Pix);
  auto jpeg = EncodeJPEG(test::twoTone(64, 32, {250, 0, 0, 255}, {0, 0, 250, 255}), 82);
  ASSERT_TRUE(jpeg);
  auto jback = Decode(*jpeg);
  ASSERT_TRUE(jback);
  // The sample is well away from the colour change at x = 32, where JPEG blocks and chroma
  // subsampling could mix the halves.
  expectNear(pixel(*jback, 2, 2), {250, 0, 0, 255}, 8);
  auto webp = EncodeWebP(img, 80);
  ASSERT_TRUE(webp);
  EXPECT_EQ(SniffMIME(*webp), "image/webp");

  Image empty;
  EXPECT_FALSE(EncodePNG(empty));
  EXPECT_FALSE(EncodeJPEG(empty, 82));
  EXPECT_FALSE(EncodeWebP(empty, 80));
  // 16384 is one more than the 16383 pixels a WebP side can hold, so the encoder must refuse it.
  EXPECT_FALSE(EncodeWebP(test::twoTone(16384, 1, {0, 0, 0, 255}, {0, 0, 0, 255}), 80));
}

TEST(SniffMIME, WHATWGUnknownTypeRules) {
  // Inputs with a NUL byte are built with an explicit length, since a plain literal would end at
  // the first NUL. "<br/>" is not HTML here because "<b" must be followed by a space or ">", and
  // "r" is neither. In the MP4 case the first four bytes give a box length of 0x18, which is the
  // 24 bytes passed.
  const std::pair<std::string, std::string> cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"hello, world\n", "text/plain; charset=utf-8"},
      {"  \n<!doctype html><p>x", "text/html; charset=utf-8"},
      {"<HTML>", "text/html; charset=utf-8"},
      {"<b", "text/plain; charset=utf-8"},  // no tag-terminating byte
      {"<br/>", "text/plain; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"\t<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {"\xFE\xFF", "text/plain; charset=utf-16be"},
      {"\xFF\xFEx", "text/plain; charset=utf-16le"},
      {"GIF89a....", "image/gif"},
      {"\x89PNG\r\n\x1A\n", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"BMxxxx", "image/bmp"},
      {std::string("\x00\x00\x01\x00", 4), "image/x-icon"},
      {"RIFF1234WEBPVP8 ", "image/webp"},
      {"RIFF1234WAVEfmt ", "audio/wave"},
      {"ID3\x03", "audio/mpeg"},
      {std::string("OggS\x00", 5), "application/ogg"},
      {std::string("\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00" "isommp41", 24), "video/mp4"},
      {"\x1A\x45\xDF\xA3", "video/webm"},
      {"wOF2....", "font/woff2"},
      {"PK\x03\x04", "application/zip"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {std::string("bin\x00ary", 7), "application/octet-stream"},
      {std::string(600, 'a') + std::string("\x01", 1), "text/plain; charset=utf-8"},  // past the 512 bytes
  };
  for (const auto& [in, want] : cases) {
    // Keeps the trace short for the input of 601 bytes.
    SCOPED_TRACE(in.substr(0, 20));
    EXPECT_EQ(SniffMIME(in), want);
  }
}

}  // namespace
}  // namespace kr::media
