// Reading request bodies the way every write handler does: the whole JSON
// body (at most 16 MiB) read and parsed once into a Body by api::jsonBody
// (api/reply_helpers.h), the one reader of a JSON request body. The handler
// hands the Body on to its apply operation, which merge-decodes the record
// from the parsed document and reads the other members (base_updated_at, a
// list given beside the record) from the same document; nothing parses the
// text again.
//
// A Body is immutable once made and may be read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/errors.h"
#include "util/fields.h"

namespace kr::api {

// The 400 common.invalidJSON status error of a decoding failure.
Error invalidJSON(const Error& cause);

// A JSON body parsed once: its text as sent and its document. Any JSON value
// is a Body; one that is not an object fails only where a record is decoded
// from it, so that a handler's earlier refusals (an unknown id) still come
// first.
class Body {
 public:
  // `text` parsed; fails with the parser's message.
  static Result<Body> Parse(std::string text);
  // The empty object, for writes that change nothing given (scheduled
  // publishing).
  static Body Empty();

  const std::string& Text() const { return text_; }
  std::string TakeText() && { return std::move(text_); }
  JSONView Root() const { return doc_.Root(); }

  // The last top-level member whose key equals `key` in ASCII letters of
  // any case; nothing when there is none or the body is no object.
  std::optional<JSONView> Member(std::string_view key) const;
  // Whether that member exists (null counts).
  bool Has(std::string_view key) const { return Member(key).has_value(); }
  // The optimistic-lock base: 0 when missing, null, not a 64-bit integer,
  // or the body is no object.
  int64_t BaseUpdatedAt() const;

  // Merge-decodes the body onto the stored record `dest` (util/fields.h):
  // keys present replace, nested records merge, lists and maps are replaced.
  // The canonical keys given come back; a failure is the 400
  // common.invalidJSON row's error, and `dest` may then be partly changed.
  template <HasFieldTable T>
  Result<FieldSet> Into(T& dest) const {
    FieldSet given;
    if (auto r = T::Fields().DecodeObject(Root(), dest, &given, ""); !r) return Fail(invalidJSON(r.error()));
    return given;
  }

 private:
  Body(std::string text, JSONDoc doc) : text_(std::move(text)), doc_(std::move(doc)) {}
  std::string text_;
  JSONDoc doc_;
};

// Whether the JSON object `text` holds `key` (any letter case, null too);
// for stored JSON texts (a request body is a Body: Has).
bool hasKey(std::string_view text, std::string_view key);

}  // namespace kr::api
