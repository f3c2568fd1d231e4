/*
 * Fills placeholders by scanning a template from left to right, resolving each match against the
 * message and copying the text in between as it stands. placeholderAt recognises a placeholder at
 * one position, placeholderValue walks its steps through the message, and the public functions
 * differ in how they encode the result. JSON and HTML have scan loops of their own, where the
 * encoding depends on the quotes or the number of braces around a match; the others go through
 * interpolateWith.
 */
#include "workflows/placeholders.h"

#include "util/json_writer.h"
#include "util/strings.h"
#include "util/url.h"
#include "workflows/errors.h"
#include "workflows/internal/json.h"
#include "workflows/internal/placeholders.h"

namespace kr::workflows {

namespace internal {

namespace {
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool isStepChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c == '-';
}
}  // namespace

// Gives nothing at the first mismatch. The steps keep their leading points and are a view into s,
// so s must outlive the result: "{{ msg.a }}" gives start 0, end 11 and steps ".a", while "{{ msg
// }}" gives empty steps.
std::optional<Placeholder> placeholderAt(std::string_view s, size_t i, int braces) {
  const size_t start = i;
  for (int k = 0; k < braces; ++k, ++i) {
    if (i >= s.size() || s[i] != '{') return std::nullopt;
  }
  while (i < s.size() && isSpace(s[i])) ++i;
  if (s.substr(i, 3) != "msg") return std::nullopt;
  i += 3;
  const size_t stepsStart = i;
  // A point counts only with a step character after it; in "{{ msg.a. }}" the last point stays
  // unread and the closing braces then fail to match.
  while (i + 1 < s.size() && s[i] == '.' && isStepChar(s[i + 1])) {
    i += 2;
    while (i < s.size() && isStepChar(s[i])) ++i;
  }
  const size_t stepsEnd = i;
  while (i < s.size() && isSpace(s[i])) ++i;
  for (int k = 0; k < braces; ++k, ++i) {
    if (i >= s.size() || s[i] != '}') return std::nullopt;
  }
  return Placeholder{start, i, s.substr(stepsStart, stepsEnd - stepsStart)};
}

// Returns null both for the whole message and for a missing value, so callers have to look at
// whole first. A found value points into msg and is valid only while msg stays unchanged.
const Value* placeholderValue(const Message& msg, std::string_view steps, bool& whole) {
  whole = steps.empty();
  if (whole) return nullptr;
  const Value* cur = nullptr;
  bool first = true;
  while (!steps.empty()) {
    steps.remove_prefix(1);  // the point
    auto dot = steps.find('.');
    std::string_view step = steps.substr(0, dot);
    // The rest keeps its leading point for the next round: ".items.2" gives the step "items" and
    // leaves ".2", which picks the third element if items is an array.
    steps = dot == std::string_view::npos ? std::string_view() : steps.substr(dot);
    if (first) {
      cur = msg.if_contains(step);
      first = false;
    } else if (cur->is_object()) {
      cur = cur->get_object().if_contains(step);
    } else if (cur->is_array()) {
      auto idx = parseInt(step);
      const auto& a = cur->get_array();
      cur = (idx && *idx >= 0 && static_cast<uint64_t>(*idx) < a.size()) ? &a[static_cast<size_t>(*idx)] : nullptr;
    } else {
      cur = nullptr;
    }
    if (!cur) return nullptr;
  }
  return cur;
}

void appendPlaceholderText(std::string& out, const Message& msg, std::string_view steps) {
  bool whole;
  const Value* v = placeholderValue(msg, steps, whole);
  if (whole) AppendCompactJSON(out, msg);
  else AppendValueString(out, v);
}

}  // namespace internal

namespace {

using internal::placeholderAt;

bool isAlnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Drops every other byte, so a value cannot bring in a port or a path: "a:80/b" becomes "a80b".
void escapeHost(std::string& out, std::string_view v) {
  for (unsigned char c : v) {
    if (isAlnum(c) || c == '.' || c == '-') out += static_cast<char>(c);
  }
}

// A JSON string literal starting at s[i] ('"'): its end, if one closes.
// A backslash takes any one following byte except a line feed.
std::optional<size_t> stringLiteralAt(std::string_view s, size_t i) {
  for (size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] == '"') return j + 1;
    if (s[j] == '\\') {
      if (j + 1 >= s.size() || s[j + 1] == '\n') return std::nullopt;
      ++j;
    }
  }
  return std::nullopt;
}

bool hasPlaceholder(std::string_view s) {
  for (size_t i = 0; (i = s.find("{{", i)) != std::string_view::npos; ++i) {
    if (placeholderAt(s, i, 2)) return true;
  }
  return false;
}

}  // namespace

std::string Interpolate(std::string_view tpl, const Message& msg) {
  return internal::interpolateWith(tpl, msg, internal::Unchanged{});
}

// A literal that holds a placeholder is decoded, filled and encoded again as one piece, so a quote
// in a value ends up escaped. Outside literals, {"n": {{ msg.n }}} with the number 5 gives {"n":
// 5}.
std::string InterpolateJSON(std::string_view tpl, const Message& msg) {
  std::string out;
  out.reserve(tpl.size() + tpl.size() / 2);
  size_t copied = 0, i = 0;
  while ((i = tpl.find_first_of("\"{", i)) != std::string_view::npos) {
    if (tpl[i] == '"') {
      auto end = stringLiteralAt(tpl, i);
      if (!end) {
        ++i;
        continue;
      }
      std::string_view lit = tpl.substr(i, *end - i);
      if (hasPlaceholder(lit)) {
        if (auto decoded = internal::decodeJSONString(lit)) {
          out.append(tpl.substr(copied, i - copied));
          AppendJSONString(out, Interpolate(*decoded, msg));
          copied = *end;
        }
      }
      // Jumping past the literal keeps its closing quote from being read as an opening one. If
      // nothing was replaced, copied still lies before the literal, and a later append carries it
      // over unchanged.
      i = *end;
      continue;
    }
    auto ph = placeholderAt(tpl, i, 2);
    if (!ph) {
      ++i;
      continue;
    }
    out.append(tpl.substr(copied, i - copied));
    bool whole;
    const Value* v = internal::placeholderValue(msg, ph->steps, whole);
    bool ok = whole ? AppendCompactJSON(out, msg) : (v && AppendCompactJSON(out, *v));
    if (!ok) out += "null";
    i = copied = ph->end;
  }
  out.append(tpl.substr(copied));
  return out;
}

std::string InterpolateURL(std::string_view tpl, const Message& msg) {
  std::string_view trimmed = TrimSpace(tpl);
  if (auto ph = placeholderAt(trimmed, 0, 2); ph && ph->end == trimmed.size()) {
    std::string out;
    internal::appendPlaceholderText(out, msg, ph->steps);
    return out;
  }
  size_t scheme = tpl.find("://");
  // Without a scheme the host part starts at 0: in "a/b" it is "a", in "/b" it is empty. The
  // bounds are offsets in the template, so a slash inside a value does not move them.
  size_t authStart = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t authEnd = std::min(tpl.find_first_of("/?#", authStart), tpl.size());
  size_t queryStart = std::min(tpl.find_first_of("?#", authEnd), tpl.size());
  return internal::interpolateWith(tpl, msg, [&](std::string& out, std::string_view text, size_t at) {
    if (at < authEnd) escapeHost(out, text);
    else if (at < queryStart)
      AppendPathSegmentEscaped(out, text);
    else
      AppendQueryEscaped(out, text);
  });
}

std::string InterpolateForm(std::string_view tpl, const Message& msg) {
  return internal::interpolateWith(
      tpl, msg, [](std::string& out, std::string_view text, size_t) { AppendQueryEscaped(out, text); });
}

// One pass that tries the raw form first at every position: raw values are
// inserted as they are and never scanned again, so no value or template text
// can pose as a raw value's slot.
std::string InterpolateHTML(std::string_view tpl, const Message& msg) {
  std::string out;
  out.reserve(tpl.size() + tpl.size() / 2);
  std::string text;
  size_t copied = 0, i = 0;
  while ((i = tpl.find("{{", i)) != std::string_view::npos) {
    bool raw = true;
    // Three braces have to be tried first: with two, "{{{ msg.x }}}" would match one byte later
    // and leave a stray brace on either side of escaped text.
    auto ph = placeholderAt(tpl, i, 3);
    if (!ph) {
      raw = false;
      ph = placeholderAt(tpl, i, 2);
    }
    if (!ph) {
      ++i;
      continue;
    }
    out.append(tpl.substr(copied, i - copied));
    if (raw) {
      internal::appendPlaceholderText(out, msg, ph->steps);
    } else {
      text.clear();
      internal::appendPlaceholderText(text, msg, ph->steps);
      AppendHTMLEscaped(out, text);
    }
    i = copied = ph->end;
  }
  out.append(tpl.substr(copied));
  return out;
}

Result<std::string> InterpolateRecipients(std::string_view tpl, const Message& msg) {
  bool several = false;
  std::string out = internal::interpolateWith(tpl, msg, [&](std::string& o, std::string_view text, size_t) {
    // Looks at one value at a time, so separators written in the template itself do not set the
    // flag.
    if (text.find_first_of(",;\r\n") != std::string_view::npos) several = true;
    o += text;
  });
  if (several)
    return Fail(Permanent(Error::Plain(
        "a placeholder in the recipient yields several addresses \xE2\x80\x93 only one address per placeholder is allowed")));
  return out;
}

}  // namespace kr::workflows
