/*
 * Builds JSON text by appending to one string, placing commas from its own state. Keys and values
 * pass through sep(), which looks at a stack with one flag per open container; Begin calls push a
 * flag and End calls pop it. Calls must therefore nest properly, and inside an object each value
 * needs a Key before it, since nothing here checks the order.
 */
#include "util/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace kr {

void AppendJSONDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {  // JSON has no such numbers
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  // Zero stays in fixed form. Bounding the fixed form also keeps it within buf: 1e300 written out
  // would take 301 digits.
  bool useExp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = useExp ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific)
                    : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string_view t(buf, res.ptr - buf);
  if (!useExp) {
    out += t;
    return;
  }
  // Shortest scientific form from to_chars is "1e-07" style; trim the exponent's
  // leading zeros to "1e-7".
  auto e = t.find('e');
  out += t.substr(0, e + 1);
  std::string_view exp = t.substr(e + 1);
  // The sign is kept, plus included, so 1e21 gives "1e+21".
  if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) {
    out += exp[0];
    exp.remove_prefix(1);
  }
  while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
  out += exp;
}

// For {"a":1,"b":2}: Key a finds the flag true and only clears it, the value 1 uses up afterKey_,
// and Key b finds the flag false and writes the comma.
void JSONWriter::sep() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

JSONWriter& JSONWriter::BeginObject() { sep(); out_ += '{'; first_.push_back(true); return *this; }
JSONWriter& JSONWriter::EndObject() { out_ += '}'; first_.pop_back(); return *this; }
JSONWriter& JSONWriter::BeginArray() { sep(); out_ += '['; first_.push_back(true); return *this; }
JSONWriter& JSONWriter::EndArray() { out_ += ']'; first_.pop_back(); return *this; }

JSONWriter& JSONWriter::Key(std::string_view k) {
  sep();
  AppendJSONString(out_, k);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

JSONWriter& JSONWriter::String(std::string_view s) { sep(); AppendJSONString(out_, s); return *this; }
JSONWriter& JSONWriter::Int(int64_t v) {
  sep();
  // The longest value, -9223372036854775808, takes 20 characters.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}
JSONWriter& JSONWriter::Uint(uint64_t v) {
  sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}
JSONWriter& JSONWriter::Double(double v) { sep(); AppendJSONDouble(out_, v); return *this; }
JSONWriter& JSONWriter::Bool(bool v) { sep(); out_ += v ? "true" : "false"; return *this; }
JSONWriter& JSONWriter::Null() { sep(); out_ += "null"; return *this; }
JSONWriter& JSONWriter::Raw(std::string_view json) { sep(); out_ += json; return *this; }

}  // namespace kr
