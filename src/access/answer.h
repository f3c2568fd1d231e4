// Answer: what one of this module's request handlers decided, as the same
// result every JSON handler returns (Result<http::Reply>): a Reply (status,
// JSON body, headers such as Set-Cookie), or a coded error that the one
// mapper (api::errAnswer) answers. A refusal that also sets a cookie carries
// it with Error::WithHeaders.
#pragma once

#include <string>
#include <utility>

#include "apierr/error.h"
#include "http/reply.h"

namespace kr::access {

using Answer = Result<http::Reply>;

// An answer with a JSON body already encoded.
inline http::Reply JSONReply(int status, std::string body) {
  http::Reply r;
  r.Status = status;
  r.Body = std::move(body);
  return r;
}

}  // namespace kr::access
