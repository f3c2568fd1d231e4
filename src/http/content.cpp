// Ranges and conditional requests over a stored body.
#include "http/content.h"

#include <algorithm>
#include <ctime>
#include <memory>

#include "util/strings.h"

namespace kr::http {

namespace {

// A range from parseRange lies inside the body and is at least one byte long, so start + length -
// 1 is a valid last position.
struct Range {
  int64_t start = 0;
  int64_t length = 0;
};

// One range of a "bytes=" header against `size`. Nothing with ok = true:
// serve the whole body (several ranges, or a header this server ignores);
// ok = false: no range can be satisfied.
struct RangeResult {
  bool ok = true;
  std::optional<Range> range;
};

// Digits only: a sign, a space or an empty text gives nothing. The cap of 18 digits keeps v below
// 10^18, which fits int64_t, so the loop cannot overflow.
std::optional<int64_t> digits(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Both positions in the header are inclusive. Of 1000 bytes, "bytes=0-499" gives {0, 500},
// "bytes=990-" gives {990, 10} and "bytes=900-2000" is cut to {900, 100}.
RangeResult parseRange(std::string_view h, int64_t size) {
  if (!h.starts_with("bytes=")) return {};
  std::string_view spec = TrimOWS(h.substr(6));
  if (spec.find(',') != std::string_view::npos) return {};  // several ranges: the whole body
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return {false, {}};
  std::string_view a = TrimOWS(spec.substr(0, dash)), b = TrimOWS(spec.substr(dash + 1));
  // Without a first position the last n bytes are meant. Of 1000 bytes, "-200" gives {800, 200}
  // and "-5000" is cut to the whole body.
  if (a.empty()) {
    auto n = digits(b);
    if (!n || *n == 0 || size == 0) return {false, {}};
    int64_t len = std::min(*n, size);
    return {true, Range{size - len, len}};
  }
  auto s = digits(a);
  // This also refuses every start in an empty body, so size - 1 below is not negative.
  if (!s || *s >= size) return {false, {}};
  int64_t end = size - 1;
  if (!b.empty()) {
    auto e = digits(b);
    if (!e || *e < *s) return {false, {}};
    end = std::min(*e, size - 1);
  }
  return {true, Range{*s, end - *s + 1}};
}

// TypeByExtension compares exactly, so a key needs its dot and lower case.
constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
    {".html", "text/html; charset=utf-8"},  {".htm", "text/html; charset=utf-8"},
    {".shtml", "text/html; charset=utf-8"}, {".xhtml", "application/xhtml+xml"},
    {".xht", "application/xhtml+xml"},      {".xml", "text/xml; charset=utf-8"},
    {".svg", "image/svg+xml"},              {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},          {".map", "application/json"},
    {".txt", "text/plain; charset=utf-8"},  {".png", "image/png"},
    {".jpg", "image/jpeg"},                 {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},                  {".webp", "image/webp"},
    {".ico", "image/x-icon"},               {".woff", "font/woff"},
    {".woff2", "font/woff2"},               {".wasm", "application/wasm"},
    {".pdf", "application/pdf"},            {".mht", "message/rfc822"},
    {".mhtml", "message/rfc822"},           {".avif", "image/avif"},
    {".bmp", "image/bmp"},                  {".ttf", "font/ttf"},
    {".otf", "font/otf"},                   {".eot", "application/vnd.ms-fontobject"},
    {".mp3", "audio/mpeg"},                 {".wav", "audio/wav"},
    {".m4a", "audio/mp4"},                  {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},                  {".flac", "audio/flac"},
    {".aac", "audio/aac"},                  {".mp4", "video/mp4"},
    {".m4v", "video/mp4"},                  {".webm", "video/webm"},
    {".ogv", "video/ogg"},                  {".mov", "video/quicktime"},
    {".csv", "text/csv; charset=utf-8"},    {".zip", "application/zip"},
};

}  // namespace

std::string_view TypeByExtension(std::string_view ext) {
  for (const auto& [e, t] : kTypes) {
    if (e == ext) return t;
  }
  return "";
}

// The directory part goes first, so that a dot in it is not taken for an extension: "v1.2/readme"
// gives nothing. The last dot counts and case does not: "a.min.JS" is looked up as ".js". The
// result points into the table and may outlive `name`.
std::string_view TypeByName(std::string_view name) {
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return TypeByExtension(LowerASCII(name.substr(dot)));
}

std::string FormatHTTPDate(int64_t unix) {
  // Written by hand within years 1970 to 9999: every file answer carries
  // one, and gmtime_r takes the time zone lock of the whole process.
  if (unix >= 0 && unix < 253402300800) {
    static constexpr char kDays[] = "ThuFriSatSunMonTueWed";  // 1970-01-01 was a Thursday
    static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const int64_t days = unix / 86400, secs = unix % 86400;
    // The civil date of a day count (days from 0000-03-01 in 400-year eras).
    const int64_t z = days + 719468, era = z / 146097, doe = z - era * 146097;
    // The shifted year starts on 1 March, so a leap day is its last day and needs no special case.
    // For 2000-02-29 (day 11016): z 730484, era 4, doe 146096, yoe 399, doy 365, mp 11, hence day
    // 29, month 2 and year 399 + 1600 + 1 = 2000.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1, month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yoe + era * 400 + (month <= 2);
    // Every field has a fixed width, so the parts are written over this pattern in place. `two`
    // needs values from 0 to 99, which is why the year goes in as two halves.
    std::string out = "Thu, 01 Jan 1970 00:00:00 GMT";
    auto two = [&](size_t at, int64_t v) {
      out[at] = static_cast<char>('0' + v / 10);
      out[at + 1] = static_cast<char>('0' + v % 10);
    };
    out.replace(0, 3, kDays + (days % 7) * 3, 3);
    two(5, day);
    out.replace(8, 3, kMonths + (month - 1) * 3, 3);
    two(12, year / 100);
    two(14, year % 100);
    two(17, secs / 3600);
    two(20, secs / 60 % 60);
    two(23, secs % 60);
    return out;
  }
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Tries the three date forms of HTTP in turn; one of them must use up the whole text. A malformed
// date gives nothing, which answerHead treats like a missing header.
std::optional<int64_t> ParseHTTPDate(std::string_view s) {
  const std::string text(TrimOWS(s));
  if (text.empty()) return std::nullopt;  // the usual case: no such header
  for (const char* form : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"}) {
    // Fresh for each form, since a failed attempt may have filled some fields.
    std::tm tm{};
    const char* end = strptime(text.c_str(), form, &tm);
    // timegm reads the fields as UTC, whatever the time zone of the process.
    if (end != nullptr && *end == '\0') return static_cast<int64_t>(timegm(&tm));
  }
  return std::nullopt;
}

namespace {

// The bytes [start, start + length) a GET answers with, once the head is
// written; nothing when the answer has no body (HEAD, 304, 412, 416).
struct Span {
  int64_t start = 0;
  int64_t length = 0;
};

// Settles everything before the body for ServeContent and ServeFile: the date conditions first,
// then the range. A modTime of 0 or less means unknown: no Last-Modified is sent, the date
// conditions are skipped and no If-Range can match.
std::optional<Span> answerHead(ResponseWriter& w, const Request& r, std::string_view name, int64_t modTime,
                               int64_t size) {
  Headers& h = w.Header();
  if (!h.Has("Content-Type")) {
    std::string_view t = TypeByName(name);
    h.Set("Content-Type", t.empty() ? "application/octet-stream" : t);
  }
  std::string lastModified;
  if (modTime > 0) {
    lastModified = FormatHTTPDate(modTime);
    h.Set("Last-Modified", lastModified);
  }
  h.Set("Accept-Ranges", "bytes");

  const Headers& in = r.Header();
  if (modTime > 0) {
    if (auto ius = ParseHTTPDate(in.Get("If-Unmodified-Since")); ius && modTime > *ius) {
      w.WriteHeader(412);
      return std::nullopt;
    }
    // If-None-Match overrides If-Modified-Since, and no tags are compared here, so a request with
    // it gets no 304 from this function. Equal times count as unchanged.
    if (in.Get("If-None-Match").empty()) {
      if (auto ims = ParseHTTPDate(in.Get("If-Modified-Since")); ims && modTime <= *ims) {
        h.Del("Content-Type");
        w.WriteHeader(304);
        return std::nullopt;
      }
    }
  }

  int64_t start = 0, length = size;
  int status = 200;
  std::string_view rangeHeader = in.Get("Range");
  std::string_view ifRange = in.Get("If-Range");
  // If-Range is compared as text with the Last-Modified of this answer. A tag or another date form
  // does not match, and the whole body is answered with 200.
  const bool rangeApplies = !rangeHeader.empty() && (ifRange.empty() || (!lastModified.empty() && ifRange == lastModified));
  if (rangeApplies) {
    RangeResult rr = parseRange(rangeHeader, size);
    if (!rr.ok) {
      h.Set("Content-Range", "bytes */" + std::to_string(size));
      TextError(w, "invalid range: failed to overlap", 416);
      return std::nullopt;
    }
    if (rr.range) {
      start = rr.range->start;
      length = rr.range->length;
      status = 206;
      // The last position is inclusive: start 900 and length 100 of 1000 give "bytes
      // 900-999/1000".
      h.Set("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
                                 std::to_string(size));
    }
  }
  // For a 206 this is the length of the part, not of the stored body. HEAD gets the same headers
  // as GET and stops after them.
  h.Set("Content-Length", std::to_string(length));
  w.WriteHeader(status);
  if (r.Method() == "HEAD") return std::nullopt;
  return Span{start, length};
}

}  // namespace

void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, int64_t modTime, int64_t size,
                  const ReadAtFn& readAt, const ReadSpanFn& span) {
  auto body = answerHead(w, r, name, modTime, size);
  if (!body) return;
  const auto [start, length] = *body;
  // Tells the callback, once and ahead of the reads, the half-open range about to be read.
  if (span && length > 0) span(start, start + length);
  // Left uninitialised: every byte written out was read into it first.
  const size_t bufSize = static_cast<size_t>(std::min<int64_t>(length, 64 * 1024));
  std::unique_ptr<char[]> buf(new char[std::max<size_t>(bufSize, 1)]);
  int64_t off = start, left = length;
  while (left > 0) {
    // A short read is fine, as off and left move by what really came. With full reads, 150000
    // bytes go out as 65536, 65536 and 18928.
    auto n = readAt(off, buf.get(), static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(bufSize))));
    if (!n || *n == 0) return;  // the connection closes short of the declared length
    if (!w.Write(std::string_view(buf.get(), *n))) return;
    off += static_cast<int64_t>(*n);
    left -= static_cast<int64_t>(*n);
  }
}

// An empty body ends with the head, so WriteFile is not called with a length of 0.
void ServeFile(ResponseWriter& w, const Request& r, std::string_view name, int64_t modTime, int64_t size, int fd) {
  auto body = answerHead(w, r, name, modTime, size);
  if (body && body->length > 0) w.WriteFile(fd, body->start, body->length);
}

}  // namespace kr::http
