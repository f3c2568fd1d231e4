// sigV4: the request signer of the S3 client (AWS Signature Version 4 in its
// header form, service "s3", payload always hashed), and the encoders that
// build the URLs it signs, so that the bytes on the wire and the bytes signed
// come from one set of rules.
//
// Thread-safety: everything here is pure; one signer may sign requests from
// any number of threads at once.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "http/http.h"

namespace kr::storage {

// SHA-256 of the empty input, the payload hash of every request without body.
inline constexpr std::string_view kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// What the signer sees of an outgoing request: `escapedPath` and `rawQuery`
// are exactly what goes on the wire, `host` is the Host header's value.
struct signRequest {
  std::string method;
  std::string host;
  std::string escapedPath;
  std::string rawQuery;
  http::Headers headers;
};

struct sigV4 {
  std::string accessKey;
  std::string secretKey;  // only ever used to derive the signing key
  std::string region;

  // Sets X-Amz-Date, X-Amz-Content-Sha256 and Authorization on `r`.
  void sign(signRequest& r, std::string_view payloadHash, std::chrono::system_clock::time_point at) const;
};

// Percent-encoding of every byte but A-Z a-z 0-9 - . _ ~ (and "/" unless
// `encodeSlash`), with upper-case hex digits.
std::string uriEncode(std::string_view s, bool encodeSlash);
// The raw query of the parameters: names sorted bytewise, names and values
// encoded with "/" encoded, "name=" for an empty value.
std::string buildQuery(const std::map<std::string, std::string>& params);
// The canonical form of an already encoded raw query: pieces without "="
// get one, and the pieces are sorted as whole texts.
std::string canonicalQueryString(std::string_view rawQuery);
// White-space runs (any Unicode white space) collapsed to one space, the
// ends trimmed.
std::string trimSpaces(std::string_view s);
// The moment in UTC in a strftime layout ("%Y%m%dT%H%M%SZ": 20250314T093005Z).
std::string formatUTC(std::chrono::system_clock::time_point at, const char* layout);

}  // namespace kr::storage
