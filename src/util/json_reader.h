// JSONDoc and JSONView: the read-only JSON reader of modules that look into a
// JSON text without building or editing a tree (a stored setting, a few
// keys of a request body, a walk over a record's data). The parser is
// Boost.JSON behind a pimpl, so that includers compile without it; the
// accessors never throw and answer a zero value for a value of another
// kind. Field tables decode through it (util/fields.h).
//
// Thread-safety: a parsed document is immutable; views may be read from any
// number of threads while their document lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apierr/error.h"

namespace boost::json {
class value;
}

namespace kr {

// A read-only view of one parsed JSON value; valid while its JSONDoc lives.
class JSONView {
 public:
  enum class Kind { Null, Bool, Int, Uint, Double, String, Array, Object };
  Kind kind() const;
  bool IsNull() const { return kind() == Kind::Null; }
  bool AsBool() const;
  int64_t AsInt() const;
  uint64_t AsUint() const;
  double AsDouble() const;  // of any number
  std::string_view AsString() const;
  // Elements of an array, members of an object.
  size_t Size() const;
  JSONView Item(size_t i) const;
  std::string_view KeyAt(size_t i) const;
  JSONView ValueAt(size_t i) const;
  // The member with exactly this key (the last one when repeated).
  std::optional<JSONView> Find(std::string_view key) const;
  // The value as compact JSON text in the system's output form.
  std::string Text() const;
  static const char* KindName(Kind k);

 private:
  friend class JSONDoc;
  friend const boost::json::value& BoostValue(JSONView v);
  explicit JSONView(const void* v) : v_(v) {}
  const void* v_;
};

// Deepest nesting of arrays and objects JSONDoc::Parse accepts.
inline constexpr int kMaxJSONDepth = 256;

// A parsed JSON document (nesting depth at most kMaxJSONDepth).
class JSONDoc {
 public:
  // Fails with the parser's message; an empty or blank text fails with
  // "unexpected end of JSON input".
  static Result<JSONDoc> Parse(std::string_view text);
  JSONDoc(JSONDoc&&) noexcept;
  JSONDoc& operator=(JSONDoc&&) noexcept;
  ~JSONDoc();
  JSONView Root() const;

 private:
  struct Impl;
  explicit JSONDoc(std::unique_ptr<Impl> p);
  std::unique_ptr<Impl> p_;
};

}  // namespace kr
