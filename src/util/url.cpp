#include "util/url.h"

#include <algorithm>

#include "util/hex.h"
#include "util/strings.h"

namespace kr {

namespace {

constexpr bool isAlnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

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

void AppendPathSegmentEscaped(std::string& out, std::string_view s) { appendEscaped(out, s, segmentByte); }

void AppendPathEscaped(std::string& out, std::string_view path) {
  appendEscaped(out, path, [](unsigned char c) { return segmentByte(c) || c == '/'; });
}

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
  if (!url.empty() && isAlnum(static_cast<unsigned char>(url[0])) && !(url[0] >= '0' && url[0] <= '9')) {
    while (j < url.size() && schemeChar(static_cast<unsigned char>(url[j]))) ++j;
  }
  std::string_view rest = url;
  if (j > 0 && j < url.size() && url[j] == ':') {
    out.append(url.substr(0, j + 1));
    rest.remove_prefix(j + 1);
  }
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

std::string hostOnly(std::string_view host) {
  std::string h = LowerASCII(host);
  auto colon = h.rfind(':');
  if (colon != std::string::npos && h.find(']', colon) == std::string::npos) h.resize(colon);
  return h;
}

}  // namespace kr
