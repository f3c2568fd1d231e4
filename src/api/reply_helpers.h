// What a JSON handler that returns its answer (Result<http::Reply>) reads
// from its request without a writer: the body, a record decoded from it, a
// numeric path value. Each
// refusal is a coded error for the one mapper.
//
// Stateless; any request thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "api/body.h"
#include "apierr/error.h"
#include "http/errors.h"
#include "http/json_answer.h"
#include "http/reply.h"
#include "util/fields.h"

namespace kr::api {

// The whole body (at most 16 MiB), parsed: the one reader of a JSON
// request body. Fails with 400 common.invalidBody (unreadable, too long) or
// common.invalidJSON (api::invalidJSON: no JSON).
Result<Body> jsonBody(http::Request& r);

// The body merge-decoded into `dest` (Body::Into); fails as jsonBody does,
// or with 400 common.invalidJSON for a body that is no such record (`dest`
// must then not be used).
template <HasFieldTable T>
Result<void> decodeBody(http::Request& r, T& dest) {
  auto body = jsonBody(r);
  if (!body) return Fail(body.error());
  if (auto ok = body->Into(dest); !ok) return Fail(ok.error());
  return {};
}

// The route wildcard `name` as a signed 64-bit integer; fails with 400
// common.invalidParam.
Result<int64_t> pathID(const http::Request& r, std::string_view name);

// An error as a Reply, byte for byte what the one mapper writes for it (its
// headers too): for a handler whose refusals carry headers of their own.
http::Reply errorReply(const Error& e);

}  // namespace kr::api
