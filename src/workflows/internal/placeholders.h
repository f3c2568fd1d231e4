// The placeholder scanner shared by every Interpolate variant.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "workflows/values.h"

namespace kr::workflows::internal {

struct Placeholder {
  size_t start = 0, end = 0;  // the placeholder's bytes in the template
  std::string_view steps;     // ".payload.name", or empty for the whole message
};

// The placeholder that starts at `i` with `braces` opening braces (2, or 3
// for the raw form), if one does.
std::optional<Placeholder> placeholderAt(std::string_view s, size_t i, int braces);

// The value a placeholder stands for: nullptr when missing. `whole` is set
// when it stands for the message itself.
const Value* placeholderValue(const Message& msg, std::string_view steps, bool& whole);

// Appends the placeholder value's text (ValueString; the whole message as
// its compact JSON).
void appendPlaceholderText(std::string& out, const Message& msg, std::string_view steps);

// The escape function of plain text.
struct Unchanged {
  void operator()(std::string& out, std::string_view text, size_t) const { out += text; }
};

// Copies `tpl`, replacing each placeholder by what `esc(out, text, start)`
// makes of its value text.
template <class Esc>
std::string interpolateWith(std::string_view tpl, const Message& msg, Esc&& esc) {
  std::string out;
  out.reserve(tpl.size() + tpl.size() / 2);
  std::string text;
  size_t copied = 0, i = 0;
  while ((i = tpl.find("{{", i)) != std::string_view::npos) {
    auto ph = placeholderAt(tpl, i, 2);
    if (!ph) {
      ++i;
      continue;
    }
    out.append(tpl.substr(copied, i - copied));
    if constexpr (std::is_same_v<std::decay_t<Esc>, Unchanged>) {
      appendPlaceholderText(out, msg, ph->steps);
    } else {
      text.clear();
      appendPlaceholderText(text, msg, ph->steps);
      esc(out, std::string_view(text), ph->start);
    }
    i = copied = ph->end;
  }
  out.append(tpl.substr(copied));
  return out;
}

}  // namespace kr::workflows::internal
