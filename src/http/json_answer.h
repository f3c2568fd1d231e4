// The JSON helpers of handlers that write their answer: values and coded
// errors in the system's exact JSON form, and numeric path values. Request
// bodies are read through api::jsonBody (api/reply_helpers.h), which reads
// at most kMaxJSONBody bytes.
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

// JSON request bodies are read up to this many bytes.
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

// The route wildcard `name` as a signed 64-bit integer; answers 400
// common.invalidParam and gives nothing when it is not one.
std::optional<int64_t> pathID(ResponseWriter& w, const Request& r, std::string_view name);
// The same read for a handler that returns its answer: fails with that error.
Result<int64_t> pathIDOf(const Request& r, std::string_view name);

}  // namespace kr::http
