#include "util/format.h"

namespace kr::fmtdetail {

// Copies text up to the next "{}" (consuming it) and unescapes "{{" / "}}".
void appendUntilPlaceholder(std::string& out, std::string_view& fmt) {
  size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i];
    if (c == '{' && i + 1 < fmt.size() && fmt[i + 1] == '}') {
      fmt.remove_prefix(i + 2);
      return;
    }
    if ((c == '{' || c == '}') && i + 1 < fmt.size() && fmt[i + 1] == c) {
      out += c;
      i += 2;
      continue;
    }
    out += c;
    ++i;
  }
  fmt = {};
}

}  // namespace kr::fmtdetail
