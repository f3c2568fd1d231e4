/*
 * Signs S3 requests with AWS Signature Version 4 and builds the encoded text that such requests
 * need. sign puts the time and payload hash into the headers, joins the headers to be signed with
 * method, path and query into one canonical text, and signs its SHA-256 with a key derived for
 * that day and region. Path and query must arrive percent-encoded, since sign reorders the query
 * but never escapes it.
 */
#include <time.h>

#include <algorithm>
#include <vector>

#include "storage/internal/sigv4.h"
#include "util/crypto.h"
#include "util/hex.h"
#include "util/strings.h"
#include "util/fold.h"
#include "util/utf8.h"

namespace kr::storage {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}


// Expects a lower-case name. Headers outside this list stay unsigned, so changing them after sign
// does not break the signature; host is absent because sign adds it itself.
bool signedHeader(std::string_view lower) {
  return lower == "range" || lower == "content-type" || lower == "content-md5" || lower == "date" ||
         lower.starts_with("x-amz-");
}

}  // namespace

std::string uriEncode(std::string_view s, bool encodeSlash) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c) || (c == '/' && !encodeSlash)) {
      out += ch;
      continue;
    }
    AppendPercentByte(out, c);
  }
  return out;
}

std::string buildQuery(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [name, value] : params) {  // std::map orders names bytewise
    if (!out.empty()) out += '&';
    out += uriEncode(name, true);
    out += '=';
    out += uriEncode(value, true);
  }
  return out;
}

// Sorts the pieces without decoding or escaping them. A bare name gets its "=" first, as the
// canonical form requires: "b=2&acl" becomes "acl=&b=2".
std::string canonicalQueryString(std::string_view rawQuery) {
  if (rawQuery.empty()) return {};
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t amp = rawQuery.find('&', start);
    std::string piece(rawQuery.substr(start, amp == std::string_view::npos ? rawQuery.npos : amp - start));
    if (piece.find('=') == std::string::npos) piece += '=';
    pieces.push_back(std::move(piece));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  std::sort(pieces.begin(), pieces.end());
  std::string out;
  for (const auto& p : pieces) {
    if (!out.empty()) out += '&';
    out += p;
  }
  return out;
}

// Drops white space at both ends and turns each inner run into one space: "  a   b " gives "a b".
// A run is written only when another character follows it, which is how the trailing one
// disappears.
std::string trimSpaces(std::string_view s) {
  std::string out;
  size_t i = 0;
  bool pendingSpace = false;
  while (i < s.size()) {
    size_t at = i;
    char32_t c = NextCodePoint(s, i);
    if (IsUnicodeSpace(c)) {
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out += ' ';
    pendingSpace = false;
    out.append(s.substr(at, i - at));
  }
  return out;
}

std::string formatUTC(std::chrono::system_clock::time_point at, const char* layout) {
  time_t t = std::chrono::system_clock::to_time_t(at);
  struct tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, layout, &tm);
  return buf;
}

void sigV4::sign(signRequest& r, std::string_view payloadHash, std::chrono::system_clock::time_point at) const {
  const std::string when = formatUTC(at, "%Y%m%dT%H%M%SZ");
  const std::string day = when.substr(0, 8);
  // Both headers must be set before the loop below, which signs them because of their x-amz-
  // prefix.
  r.headers.Set("X-Amz-Date", when);
  r.headers.Set("X-Amz-Content-Sha256", payloadHash);

  std::map<std::string, std::string> signing{{"host", r.host}};
  for (const auto& [name, value] : r.headers.Entries()) {
    std::string lower = LowerASCII(name);
    if (lower == "host" || !signedHeader(lower)) continue;
    auto [it, fresh] = signing.try_emplace(lower, trimSpaces(value));
    if (!fresh) {
      it->second += ',';
      it->second += trimSpaces(value);
    }
  }
  std::string canonHeaders, signedList;
  for (const auto& [name, value] : signing) {
    canonHeaders += name + ":" + value + "\n";
    if (!signedList.empty()) signedList += ';';
    signedList += name;
  }
  // canonHeaders already ends in a newline, so the one added after it makes the blank line the
  // format requires.
  std::string canonical = r.method + "\n" + (r.escapedPath.empty() ? "/" : r.escapedPath) + "\n" +
                          canonicalQueryString(r.rawQuery) + "\n" + canonHeaders + "\n" + signedList + "\n" +
                          std::string(payloadHash);
  const std::string scope = day + "/" + region + "/s3/aws4_request";
  const std::string toSign = "AWS4-HMAC-SHA256\n" + when + "\n" + scope + "\n" + Sha256Hex(canonical);
  // Each raw HMAC result keys the next step; day and region must match those in scope.
  std::string key = HmacSha256("AWS4" + secretKey, day);
  key = HmacSha256(key, region);
  key = HmacSha256(key, "s3");
  key = HmacSha256(key, "aws4_request");
  r.headers.Set("Authorization", "AWS4-HMAC-SHA256 Credential=" + accessKey + "/" + scope +
                                     ", SignedHeaders=" + signedList + ", Signature=" + HexLower(HmacSha256(key, toSign)));
}

}  // namespace kr::storage
