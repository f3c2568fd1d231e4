// Reading request bodies the way every write handler does: the whole JSON
// body (at most 16 MiB), decoded once onto a record, and the optimistic-lock
// base read from the same text.
//
// Stateless; any request thread. A reader that answered (400) returns
// nothing, and the handler returns.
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

// The whole body (at most 16 MiB) when it is valid JSON; otherwise 400
// common.invalidBody or common.invalidJSON has been answered.
std::optional<std::string> readBody(http::ResponseWriter& w, http::Request& r);

// The 400 common.invalidJSON status error of a decoding failure.
Error invalidJSON(const Error& cause);

// Merge-decodes `body` onto the stored record `dest` (util/fields.h): keys
// present replace, nested records merge, lists and maps are replaced. A
// failure is a 400 statusError around common.invalidJSON.
template <HasFieldTable T>
Result<FieldSet> unmarshalInto(std::string_view body, T& dest) {
  auto given = DecodeJson(body, dest);
  if (!given) return Fail(invalidJSON(given.error()));
  return given;
}
// Whether the JSON object `body` holds `key` (any letter case, null too).
bool hasKey(std::string_view body, std::string_view key);

// The `base_updated_at` of a JSON body: 0 when it is missing, null, not a
// 64-bit integer, or the body is not a JSON object.
int64_t baseUpdatedAt(std::string_view body);

// decode, then `base_updated_at` from the same body; nothing when it answered.
template <HasFieldTable T>
std::optional<int64_t> decodeWithBase(http::ResponseWriter& w, http::Request& r, T& dest) {
  auto body = http::readJSONBody(w, r);
  if (!body) return std::nullopt;
  if (auto ok = DecodeJson(*body, dest); !ok) {
    http::answerInvalidJSON(w, ok.error());
    return std::nullopt;
  }
  return baseUpdatedAt(*body);
}

}  // namespace kr::api
