/*
 * Starts a CSV answer and builds the name and time texts that go with it. csvDownload sends the
 * headers, status and byte-order mark at once and then hands back a writer whose chunks go
 * straight to the response. From that point the status can no longer change, so a caller must
 * settle its errors first.
 */
#include "api/csv_download.h"

#include <ctime>

#include "http/http.h"
#include "util/hex.h"

namespace kr::api {

namespace {

// RFC 5987 attr-char: everything else is percent-encoded in filename*.
bool attrChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string formatLocal(int64_t unix, const char* format) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[64];
  // strftime returns 0 when the text does not fit the 64 bytes, and the result is then empty.
  size_t n = std::strftime(buf, sizeof buf, format, &local);
  return std::string(buf, n);
}

CsvWriter csvDownload(http::ResponseWriter& w, std::string_view fileName, char delimiter) {
  w.Header().Set("Content-Type", "text/csv; charset=utf-8");
  w.Header().Set("Content-Disposition", attachmentDisposition(fileName));
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write("\xEF\xBB\xBF");
  // The writer holds a reference to `w` and must not outlive it.
  return CsvWriter([&w](std::string_view chunk) { w.Write(chunk); }, delimiter);
}

std::string csvTime(int64_t unix) {
  if (unix == 0) return "";
  return formatLocal(unix, "%Y-%m-%d %H:%M");
}

std::string attachmentDisposition(std::string_view fileName) {
  std::string plain;
  std::string encoded;
  bool ascii = true;
  for (unsigned char c : fileName) {
    if (c < 32 || c == 127) continue;  // never a line break in a header
    if (c >= 0x80) {
      ascii = false;
      // One underscore per byte, so a two-byte "ü" becomes "__" in the fallback, while the encoded
      // form keeps both bytes.
      plain += '_';
    } else if (c == '"' || c == '\\') {
      plain += '\\';
      plain += static_cast<char>(c);
    } else {
      plain += static_cast<char>(c);
    }
    if (attrChar(c)) {
      encoded += static_cast<char>(c);
    } else {
      AppendPercentByte(encoded, c);
    }
  }
  std::string out = "attachment; filename=\"" + plain + "\"";
  if (!ascii) out += "; filename*=UTF-8''" + encoded;
  return out;
}

std::string csvFileName(std::string_view prefix, std::string_view domains, int64_t now) {
  std::string out(prefix);
  // Domains are separated by line breaks; without one, find gives npos and the whole text is the
  // first domain.
  std::string_view first = domains.substr(0, domains.find('\n'));
  if (!first.empty()) out += "-" + std::string(first);
  return out + "-" + formatLocal(now, "%Y-%m-%d") + ".csv";
}

}  // namespace kr::api
