// In-process calls of the system's REST API under an MCP caller's own
// token: a request built in memory and served by the given handler (the
// route multiplexer) without a socket, so authentication, access levels,
// validation, revisions, the activity log and the cache purge apply exactly
// as for any API client.
//
// Thread-safety: an API value holds no mutable state; any number of calls
// may run at once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "apierr/error.h"
#include "http/http.h"
#include "mcp/kit.h"
#include "util/context.h"

namespace kr::mcp {

// A failed REST call as a tool sees it.
struct APIError {
  int Status = 0;
  std::string Code, Message;
  Params ParamsMap;  // raw JSON values; empty when the answer had none
  // "code: message" as a coded Error (its params kept).
  Error ToError() const { return Error::New(Code, Message, ParamsMap); }
};

// The APIError of an answer with status 400 or above.
APIError ParseAPIError(int status, std::string_view body);

struct Response {
  int Status = 200;
  http::Headers Header;
  std::string Body;               // at most MaxResponse bytes
  std::optional<APIError> Failed;  // set for a status of 400 or above
};

using Query = std::map<std::string, std::string>;

struct API {
  http::Handler Handler;    // the route multiplexer
  std::string Prefix;       // "/api/v1"
  http::Headers Header;     // set after the standard headers
  int64_t MaxResponse = 0;  // 0: 16 MiB

  // One call; body is JSON text (nullopt: no body). Without a caller it
  // fails at once with auth.required. An answer of 400 or above is a
  // Response with Failed set, not an error.
  Result<Response> Raw(const Context& ctx, const Caller* who, std::string_view method, std::string_view path,
                       const Query& query, const std::optional<std::string>& body) const;
  // Raw, with an answer of 400 or above as its APIError: the body, checked
  // to be JSON when it is not empty (a 204 gives "").
  Result<std::string> Do(const Context& ctx, const Caller* who, std::string_view method, std::string_view path,
                         const Query& query, const std::optional<std::string>& body) const;
};

}  // namespace kr::mcp
