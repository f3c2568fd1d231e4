/*
 * Escapes, decodes and checks URL text one byte at a time, so a non-ASCII character becomes one
 * escape for each of its UTF-8 bytes. The encoders differ in the bytes they leave raw and in how
 * they write a blank; the two decoders share one loop. EncodeHTTPURL repairs what follows the
 * authority first and has Boost.URL parse the repaired text, so careless paths pass while a bad
 * host is still refused. RedactURL uses no parser, since it must give a result for malformed text
 * too.
 */
#include "util/url.h"

#include <boost/url/parse.hpp>

#include <algorithm>

#include "util/hex.h"
#include "util/strings.h"

namespace kr {

namespace {

constexpr bool isAlnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// "/" is missing on purpose: inside one segment it must become %2F, or "a/b" would read as two
// segments. AppendPathEscaped adds it back for whole paths.
constexpr bool segmentByte(unsigned char c) {
  return isAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == ':' ||
         c == '=' || c == '@';
}

// Appends s with the bytes `keep` accepts as they are and the others
// percent-encoded.
template <class Keep>
void appendEscaped(std::string& out, std::string_view s, Keep keep) {
  for (unsigned char c : s) {
    if (keep(c)) {
      out += static_cast<char>(c);
    } else {
      AppendPercentByte(out, c);
    }
  }
}

}  // namespace

std::string EncodeLoose(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}') {
      AppendPercentByte(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void AppendPathSegmentEscaped(std::string& out, std::string_view s) { appendEscaped(out, s, segmentByte); }

void AppendPathEscaped(std::string& out, std::string_view path) {
  appendEscaped(out, path, [](unsigned char c) { return segmentByte(c) || c == '/'; });
}

// A literal plus has to be escaped because a raw one means a blank: "a+b c" becomes "a%2Bb+c",
// which QueryUnescape turns back into the same text.
void AppendQueryEscaped(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if (c == ' ') {
      out += '+';
    } else if (isAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      AppendPercentByte(out, c);
    }
  }
}

void AppendQuery(std::string& out, const std::map<std::string, std::string>& query) {
  // The first pair takes "?" and later ones "&", so `out` should not hold a query yet. {a: "1 2",
  // b: ""} appends "?a=1+2&b=".
  char sep = '?';
  for (const auto& [k, v] : query) {
    out += sep;
    sep = '&';
    AppendQueryEscaped(out, k);
    out += '=';
    AppendQueryEscaped(out, v);
  }
}

namespace {
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" stops here, while "%2F" goes on with h = 2 and
      // l = 15 and gives the byte 0x2F. Decoded bytes are not checked, so the result may hold NUL
      // or invalid UTF-8.
      if (i + 2 >= s.size()) return std::nullopt;
      int h = HexValue(s[i + 1]), l = HexValue(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out += static_cast<char>(h << 4 | l);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}
}  // namespace

std::optional<std::string> PathUnescape(std::string_view s) { return unescape(s, false); }
std::optional<std::string> QueryUnescape(std::string_view s) { return unescape(s, true); }

std::string RedactURL(std::string_view url) {
  std::string out;
  size_t j = 0;
  auto schemeChar = [](unsigned char c) { return isAlnum(c) || c == '+' || c == '-' || c == '.'; };
  // A scheme starts with a letter, hence the digits taken out again. Without a colon right after
  // the run, j is ignored and the whole text is read as a reference without a scheme.
  if (!url.empty() && isAlnum(static_cast<unsigned char>(url[0])) && !(url[0] >= '0' && url[0] <= '9')) {
    while (j < url.size() && schemeChar(static_cast<unsigned char>(url[j]))) ++j;
  }
  std::string_view rest = url;
  if (j > 0 && j < url.size() && url[j] == ':') {
    out.append(url.substr(0, j + 1));
    rest.remove_prefix(j + 1);
  }
  // Cut before the authority is looked for, so that an "@" or "/" in the query of "//h?x=a@b" is
  // not taken for part of it.
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.substr(0, 2) == "//") {
    size_t authEnd = std::min(rest.find('/', 2), rest.size());
    std::string_view auth = rest.substr(2, authEnd - 2);
    if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
    out += "//";
    out.append(auth);
    rest.remove_prefix(authEnd);
  }
  out.append(rest);
  return out;
}

// The cause carried by both scheme refusals in EncodeHTTPURL, whose own texts differ.
const Error ErrURLScheme = Error::Plain("only http and https URLs are allowed");

namespace {
// What RFC 3986 lets stand raw after the authority: unreserved, sub-delims,
// ":", "@", "/", "?" and "%" (checked as an escape separately).
constexpr bool uriByte(unsigned char c) {
  if (isAlnum(c)) return true;
  for (char k : std::string_view("-._~!$&'()*+,;=:@/?")) {
    if (c == static_cast<unsigned char>(k)) return true;
  }
  return false;
}
}  // namespace

Result<std::string> EncodeHTTPURL(std::string_view url) {
  if (url.empty()) return Fail(Error::Plain("the URL is empty"));
  // Checked up front, since the loop below would otherwise encode control characters instead of
  // refusing them.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return Fail(Error::Plain("the URL holds a control character"));
  }
  const size_t colon = url.find(':');
  const size_t firstStop = url.find_first_of("/?#");
  // A colon after the first "/", "?" or "#" belongs to the path or later: "example.com/a:b" has no
  // scheme.
  if (colon == std::string_view::npos || colon == 0 || (firstStop != std::string_view::npos && firstStop < colon))
    return Fail(Error::WithCause("the URL has no scheme (http:// or https://)", ErrURLScheme));
  const std::string scheme = LowerASCII(url.substr(0, colon));
  if (scheme != "http" && scheme != "https")
    return Fail(Error::WithCause("the scheme " + Quote(CutUTF8(url.substr(0, colon), 40)) + " is not http or https",
                                 ErrURLScheme));
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return Fail(Error::Plain("the URL has no host"));
  const size_t authEnd = std::min(rest.find_first_of("/?#", 2), rest.size());
  std::string out(url.substr(0, colon + 1 + authEnd));
  bool fragment = false;
  for (size_t i = authEnd; i < rest.size(); ++i) {
    const char c = rest[i];
    const auto u = static_cast<unsigned char>(c);
    // Only the "%" is copied here; its two digits pass as ordinary bytes in the next rounds. A "%"
    // without two digits falls to the last branch, so "100%" becomes "100%25".
    if (c == '%' && i + 2 < rest.size() && IsHexDigit(rest[i + 1]) && IsHexDigit(rest[i + 2])) {
      out += c;
    } else if (c == '#' && !fragment) {
      fragment = true;
      out += c;
    } else if (c != '%' && uriByte(u)) {
      out += c;
    } else {
      AppendPercentByte(out, u);
    }
  }
  auto parsed = boost::urls::parse_uri(out);
  // Only the authority can still be at fault; its user information is
  // never shown.
  std::string_view auth = rest.substr(2, authEnd - 2);
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  bool portOK = true;
  // A "]" after the last colon means that the colon is inside an IPv6 address, as in "[::1]", and
  // there is no port.
  if (const size_t c = auth.rfind(':'); c != std::string_view::npos && auth.find(']', c) == std::string_view::npos) {
    const std::string_view port = auth.substr(c + 1);
    // The length and digit tests come first so that std::stoi can neither throw nor overflow. An
    // empty port, as in "h:", passes.
    portOK = port.size() <= 5 && port.find_first_not_of("0123456789") == std::string_view::npos &&
             (port.empty() || std::stoi(std::string(port)) <= 65535);
  }
  if (!parsed || !portOK) {
    return Fail(Error::Plain("the host or port " + Quote(CutUTF8(auth, 200)) + " is not valid"));
  }
  if (parsed->encoded_host().empty()) return Fail(Error::Plain("the URL has no host"));
  return out;
}

std::string hostOnly(std::string_view host) {
  std::string h = LowerASCII(host);
  auto colon = h.rfind(':');
  // Expects IPv6 addresses in brackets; the last colon of a bare one would be taken for the start
  // of a port.
  if (colon != std::string::npos && h.find(']', colon) == std::string::npos) h.resize(colon);
  return h;
}

}  // namespace kr
