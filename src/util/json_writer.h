// JsonWriter: builds JSON text in the system's exact output form.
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

#include "apierr/text.h"  // AppendJsonString, the one string escaper

namespace kr {

// Appends a number the way the system prints floats (shortest form, plain
// decimal between 1e-6 and 1e21, exponent form outside).
void AppendJsonDouble(std::string& out, double v);

class JsonWriter {
 public:
  JsonWriter() = default;
  explicit JsonWriter(std::string&& reuse) : out_(std::move(reuse)) { out_.clear(); }

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view k);

  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Inserts already-encoded JSON (trusted to be valid) as one value.
  JsonWriter& Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void sep();
  std::string out_;
  std::vector<bool> first_;  // one entry per open container
  bool afterKey_ = false;
};

}  // namespace kr
