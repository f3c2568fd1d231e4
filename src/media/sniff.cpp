// The WHATWG MIME Sniffing "rules for identifying an unknown MIME type"
// (scriptable types allowed) over the resource header, its first 512 bytes.
#include <cstring>

#include "media/image.h"
#include "util/strings.h"

namespace kr::media {

namespace {

constexpr size_t kHeaderBytes = 512;

bool isWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }
bool isTagEnd(unsigned char c) { return c == ' ' || c == '>'; }

struct Exact {
  // Patterns and masks are string_views built with the sv suffix because many contain zero bytes,
  // at which a plain C string would end.
  std::string_view pattern;
  std::string_view mask;  // empty: all 0xFF
  const char* type;
};

using namespace std::string_view_literals;

// Pattern matching with a mask over the start of the header.
bool matches(std::string_view h, const Exact& e) {
  if (h.size() < e.pattern.size()) return false;
  for (size_t i = 0; i < e.pattern.size(); ++i) {
    unsigned char m = e.mask.empty() ? 0xFF : static_cast<unsigned char>(e.mask[i]);
    // The mask is applied to the header byte alone, so a pattern must hold 0 wherever its mask
    // does. The four size bytes after "RIFF" are ignored this way.
    if ((static_cast<unsigned char>(h[i]) & m) != static_cast<unsigned char>(e.pattern[i])) return false;
  }
  return true;
}

// Case-insensitive tag after leading white space, ended by " " or ">".
bool htmlTag(std::string_view h, std::string_view tag) {
  size_t i = 0;
  while (i < h.size() && isWS(static_cast<unsigned char>(h[i]))) ++i;
  // One byte more than the tag is required, because the terminator is read next. A header that
  // ends right after "<p" is not taken for HTML.
  if (h.size() - i < tag.size() + 1 || !StartsWithFoldASCII(h.substr(i), tag)) return false;
  return isTagEnd(static_cast<unsigned char>(h[i + tag.size()]));
}

// Unlike htmlTag, this compares case exactly and asks for no terminator after the literal.
bool afterWS(std::string_view h, std::string_view lit) {
  size_t i = 0;
  while (i < h.size() && isWS(static_cast<unsigned char>(h[i]))) ++i;
  return h.substr(i).starts_with(lit);
}

// The order of the tags does not matter, since the terminator separates those with a common start:
// "<br>" fails "<B" because "r" does not end a tag.
constexpr std::string_view kHTMLTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                          "<DIV",           "<FONT", "<TABLE", "<A",     "<STYLE",  "<TITLE",
                                          "<B",             "<BODY", "<BR",    "<P",     "<!--"};

// The first match wins. Some literals are split in two, as before "AIFF" and "AVI ", because "A"
// is a hex digit and would otherwise be read as part of the \x00 escape.
const Exact kExact[] = {
    {"%PDF-"sv, {}, "application/pdf"},
    {"%!PS-Adobe-"sv, {}, "application/postscript"},
    {"\xFE\xFF"sv, {}, "text/plain; charset=utf-16be"},
    {"\xFF\xFE"sv, {}, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF"sv, {}, "text/plain; charset=utf-8"},
    // images
    {"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    {"BM"sv, {}, "image/bmp"},
    {"GIF87a"sv, {}, "image/gif"},
    {"GIF89a"sv, {}, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    {"\x89PNG\r\n\x1A\n"sv, {}, "image/png"},
    {"\xFF\xD8\xFF"sv, {}, "image/jpeg"},
    // audio and video
    {"FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3"sv, {}, "audio/mpeg"},
    {"OggS\x00"sv, {}, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
    {"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
    {"\x1A\x45\xDF\xA3"sv, {}, "video/webm"},
    // fonts
    {"\x00\x01\x00\x00"sv, {}, "font/ttf"},
    {"OTTO"sv, {}, "font/otf"},
    {"ttcf"sv, {}, "font/collection"},
    {"wOFF"sv, {}, "font/woff"},
    {"wOF2"sv, {}, "font/woff2"},
    // archives
    {"\x1F\x8B\x08"sv, {}, "application/x-gzip"},
    {"PK\x03\x04"sv, {}, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"},
};

uint32_t be32(std::string_view h, size_t at) {
  // The cast to unsigned char comes first, so that bytes from 0x80 up are not sign-extended where
  // char is signed. The caller makes sure that four bytes exist at `at`.
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(h[at + i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

bool mp4(std::string_view h) {
  if (h.size() < 12) return false;
  uint32_t box = be32(h, 0);
  // The box must lie wholly within the header and be a multiple of four long; this also bounds the
  // reads in the loop below.
  if (h.size() < box || box % 4 != 0 || h.substr(4, 4) != "ftyp") return false;
  if (h.substr(8, 3) == "mp4") return true;
  // Compatible brands are four bytes each and start at 16, after the major brand at 8 and the
  // version at 12. A 24-byte box with major brand "isom" and compatible brands "isom" and "mp41"
  // matches at 20.
  for (size_t at = 16; at + 3 <= box; at += 4) {
    if (h.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// Embedded OpenType: 34 bytes of anything, then "LP".
bool eot(std::string_view h) { return h.size() >= 36 && h.substr(34, 2) == "LP"; }

// Tab, line feed, form feed, carriage return and escape (0x1B) count as text. So do bytes from
// 0x80 up, which lets UTF-8 and the older 8-bit encodings through.
bool binaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string SniffMIME(std::string_view data) {
  // substr shortens the count for smaller input. Empty data passes every test below and ends as
  // plain text.
  std::string_view h = data.substr(0, kHeaderBytes);
  for (auto tag : kHTMLTags) {
    if (htmlTag(h, tag)) return "text/html; charset=utf-8";
  }
  if (afterWS(h, "<?xml")) return "text/xml; charset=utf-8";
  for (const auto& e : kExact) {
    if (matches(h, e)) return e.type;
  }
  if (mp4(h)) return "video/mp4";
  if (eot(h)) return "application/vnd.ms-fontobject";
  // Reached when no signature matched: a single binary byte within the header decides against
  // text, while one after the first 512 bytes goes unnoticed.
  for (unsigned char c : h) {
    if (binaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace kr::media
