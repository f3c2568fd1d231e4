// Reading request bodies the way every write handler does: the whole JSON
// body (at most 16 MiB) read and parsed once into a Body, which the handler
// hands on to its apply operation. The operation merge-decodes the record
// from the parsed document and reads the other members (base_updated_at, a
// list given beside the record) from the same document; nothing parses the
// text again.
//
// Stateless; any request thread. A reader that answered (400) returns
// nothing, and the handler returns. A Body is immutable once made and may be
// read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/errors.h"
#include "http/json_answer.h"
#include "util/fields.h"

namespace kr::http {
class Request;
class ResponseWriter;
}  // namespace kr::http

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

// The whole body (at most 16 MiB), parsed; otherwise 400 common.invalidBody
// or common.invalidJSON has been answered.
std::optional<Body> readJSON(http::ResponseWriter& w, http::Request& r);

// readJSON for a handler that wants the text only.
std::optional<std::string> readBody(http::ResponseWriter& w, http::Request& r);

// Whether the JSON object `text` holds `key` (any letter case, null too);
// for stored JSON texts (a request body is a Body: Has).
bool hasKey(std::string_view text, std::string_view key);

// A record decoded from the body, then `base_updated_at` from the same
// document; nothing when it answered (400 common.invalidBody or
// common.invalidJSON with the decoder's message).
template <HasFieldTable T>
std::optional<int64_t> decodeWithBase(http::ResponseWriter& w, http::Request& r, T& dest) {
  auto body = readJSON(w, r);
  if (!body) return std::nullopt;
  if (auto ok = T::Fields().DecodeObject(body->Root(), dest, nullptr, ""); !ok) {
    http::answerInvalidJSON(w, ok.error());
    return std::nullopt;
  }
  return body->BaseUpdatedAt();
}

}  // namespace kr::api
