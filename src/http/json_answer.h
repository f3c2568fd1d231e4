// The JSON helpers every API handler answers through: writing values and
// coded errors in the system's exact JSON form, decoding request bodies with
// a size limit and merge semantics, reading numeric path values and the
// optimistic-concurrency check.
//
// None of them returns an error to its caller: a helper that answers has
// written the whole answer, and the handler returns at once.
//
// Thread-safety: stateless; call from any request thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "apierr/error.h"
#include "http/http.h"
#include "util/fields.h"
#include "util/json_writer.h"

namespace kr::http {

// Request bodies decoded as JSON are read up to this many bytes.
inline constexpr int64_t kMaxJSONBody = 16 << 20;

// Writes already-encoded JSON (built with a JSONWriter) with the JSON content
// type, the status and a trailing newline.
void writeJSON(ResponseWriter& w, int status, const JSONWriter& json);
// Writes any value the field tables can encode: records, lists, maps (keys
// sorted), texts, numbers, optionals.
template <class T>
void writeJSON(ResponseWriter& w, int status, const T& value) {
  JSONWriter jw;
  fields::encodeValue(jw, value);
  writeJSON(w, status, jw);
}

// The JSON error body of `e` (error, code, params).
void writeError(ResponseWriter& w, int status, const Error& e);
// That body as encoded JSON, for answers assembled elsewhere.
std::string errorJSON(const Error& e);

namespace answerdetail {
template <class K>
constexpr bool isText = std::is_convertible_v<const K&, std::string_view>;

template <class V>
std::string rawValue(const V& v) {
  JSONWriter jw;
  if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    jw.String(std::string_view(v));
  } else {
    fields::encodeValue(jw, v);
  }
  return jw.Take();
}

inline void fill(Params&) {}
template <class Last>
void fill(Params&, const Last&) {}  // a trailing item without partner
template <class K, class V, class... Rest>
void fill(Params& p, const K& k, const V& v, const Rest&... rest) {
  if constexpr (isText<K>) p.insert_or_assign(std::string(std::string_view(k)), rawValue(v));
  fill(p, rest...);
}
}  // namespace answerdetail

// A coded error answer; `pairs` are key, value, key, value...: a pair whose
// key is not a text is skipped, a trailing key is ignored, a later key wins.
template <class... Pairs>
void writeCode(ResponseWriter& w, int status, std::string code, std::string message, const Pairs&... pairs) {
  Params p;
  answerdetail::fill(p, pairs...);
  writeError(w, status, Error::New(std::move(code), std::move(message), std::move(p)));
}

// Reads the request body for JSON decoding (at most kMaxJSONBody bytes); on
// failure answers 400 common.invalidBody and gives nothing.
std::optional<std::string> readJSONBody(ResponseWriter& w, Request& r);
// Answers 400 common.invalidJSON for a decoding failure.
void answerInvalidJSON(ResponseWriter& w, const Error& e);

// Decodes the body into `dest` as a merge: keys present replace the stored
// value whole, absent keys leave it, keys match regardless of letter case.
// False when it answered (the destination must then not be used).
template <HasFieldTable T>
bool decode(ResponseWriter& w, Request& r, T& dest) {
  auto body = readJSONBody(w, r);
  if (!body) return false;
  if (auto ok = DecodeJSON(*body, dest); !ok) {
    answerInvalidJSON(w, ok.error());
    return false;
  }
  return true;
}

// The route wildcard `name` as a signed 64-bit integer; answers 400
// common.invalidParam and gives nothing when it is not one.
std::optional<int64_t> pathID(ResponseWriter& w, const Request& r, std::string_view name);
// The same read for a handler that returns its answer: fails with that error.
Result<int64_t> pathIDOf(const Request& r, std::string_view name);


}  // namespace kr::http
