// JSONWriter: builds JSON text in the system's exact output form.
//
// Strings escape `<`, `>`, `&`, U+2028 and U+2029 as \u003c-style sequences
// and replace invalid UTF-8 with U+FFFD (never failing); numbers are written
// in their shortest round-trip form. Separators are placed automatically.
//
// Not thread-safe; one writer per output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/text.h"  // AppendJSONString, the one string escaper

namespace kr {

// Appends a number the way the system prints floats (shortest form, plain
// decimal between 1e-6 and 1e21, exponent form outside).
void AppendJSONDouble(std::string& out, double v);

class JSONWriter {
 public:
  JSONWriter() = default;
  explicit JSONWriter(std::string&& reuse) : out_(std::move(reuse)) { out_.clear(); }

  JSONWriter& BeginObject();
  JSONWriter& EndObject();
  JSONWriter& BeginArray();
  JSONWriter& EndArray();
  JSONWriter& Key(std::string_view k);

  JSONWriter& String(std::string_view s);
  JSONWriter& Int(int64_t v);
  JSONWriter& Uint(uint64_t v);
  JSONWriter& Double(double v);
  JSONWriter& Bool(bool v);
  JSONWriter& Null();
  // Inserts already-encoded JSON (trusted to be valid) as one value.
  JSONWriter& Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void sep();
  std::string out_;
  std::vector<bool> first_;  // one entry per open container
  bool afterKey_ = false;
};

}  // namespace kr
