/*
 * Escapes a path segment with its own digit table, needing no other helper.
 */
#include "util/url_path.h"

namespace kr {

void AppendPathSegmentEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' ||
                      c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The unsigned byte keeps both table indexes within 0 to 15: 0xE9 gives 14 and 9, written
      // "%E9".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

}  // namespace kr
