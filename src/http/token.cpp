/*
 * Accepts a non-empty text only if no character is a control, space, separator or non-ASCII byte.
 */
#include "http/token.h"

namespace kr::http {

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c <= ' ' || c >= 127 || std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace kr::http
