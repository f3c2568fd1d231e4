// Format: a small "{}"-placeholder formatter (GCC 12 has no <format>).
// Each "{}" takes the next argument; "{{" and "}}" are literal braces.
// Arguments: text, integers, floating point, bool, and Error (its message).
#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

#include "apierr/error.h"

namespace kr {

namespace fmtdetail {
inline void put(std::string& out, std::string_view s) { out += s; }
inline void put(std::string& out, const char* s) { out += s ? s : "(null)"; }
inline void put(std::string& out, const std::string& s) { out += s; }
inline void put(std::string& out, char c) { out += c; }
inline void put(std::string& out, bool b) { out += b ? "true" : "false"; }
inline void put(std::string& out, const Error& e) { out += e.Message(); }
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
void put(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
template <std::floating_point T>
void put(std::string& out, T v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendUntilPlaceholder(std::string& out, std::string_view& fmt);
}  // namespace fmtdetail

template <class... Args>
std::string Format(std::string_view fmt, const Args&... args) {
  std::string out;
  out.reserve(fmt.size() + 16 * sizeof...(Args));
  ((fmtdetail::appendUntilPlaceholder(out, fmt), fmtdetail::put(out, args)), ...);
  fmtdetail::appendUntilPlaceholder(out, fmt);
  out += fmt;  // anything after the last placeholder (and surplus "{}")
  return out;
}

}  // namespace kr
