// URL text: percent-encoding of path segments and query components, and the
// redacted form of a URL that logs and error texts show.
//
// Thread-safety: pure functions; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "apierr/error.h"

namespace kr {

// Appends s as one path segment, as detail paths, download file names and
// workflow path placeholders write it: letters, digits and - _ . ~ $ & + :
// = @ kept, every other byte written as "%" and two upper-case hexadecimal
// digits.
void AppendPathSegmentEscaped(std::string& out, std::string_view s);
// The same for a path of segments: "/" stays as it is.
void AppendPathEscaped(std::string& out, std::string_view path);
// Appends s as a query component (application/x-www-form-urlencoded):
// letters, digits and - _ . ~ kept, a space written as "+", every other byte
// as "%" and two upper-case hexadecimal digits.
void AppendQueryEscaped(std::string& out, std::string_view s);
// Appends "?k=v&k=v" (nothing for an empty map), keys in sorted order, both
// sides escaped as above.
void AppendQuery(std::string& out, const std::map<std::string, std::string>& query);

// A reference as a lenient parser takes it: every byte a URL may not hold
// as such (controls, blanks, bytes of non-ASCII characters, " < > \ ^ ` { |
// }) percent-encoded, so that references written carelessly still parse;
// "%" stays as it is, so a broken escape still fails.
std::string EncodeLoose(std::string_view s);

// Percent-decoding of a path ("+" stays) and of a query component ("+" is a
// blank); nothing on a malformed escape.
std::optional<std::string> PathUnescape(std::string_view s);
std::optional<std::string> QueryUnescape(std::string_view s);

// The URL fit for logs and error texts: scheme, host (with port) and path
// only; never user information, query or fragment. A lenient reading: every
// text gives a result, and user information is dropped from whatever stands
// where the authority would be.
std::string RedactURL(std::string_view url);

// An absolute URL as browsers and curl send it: after the authority, every
// byte a URL may not hold raw (blanks, bytes of non-ASCII characters,
// " < > [ \ ] ^ ` { | }, a "%" that starts no escape, a second "#") is
// percent-encoded; escapes and all else stay. Scheme and authority are left
// as written. Refused, with what is wrong: an empty text, a control
// character, no scheme, a scheme other than http or https (the error is
// ErrURLScheme), no host, or a host or port that does not parse.
Result<std::string> EncodeHTTPURL(std::string_view url);
extern const Error ErrURLScheme;

// The host part of a Host value, lower-cased, without its port ("[::1]:80"
// gives "[::1]"; the colons inside brackets stay).
std::string hostOnly(std::string_view host);

}  // namespace kr
