// The hardened exchange with a provider: bodies cut at a byte limit (a
// longer body is cut, not refused) and redirects followed by us, at most 4,
// only to the first request's scheme and host with port.
#pragma once

#include <cstdint>

#include "http/client.h"

namespace kr::sso::internal {

Result<http::ClientResponse> fetch(const http::Client& client, const Context& ctx, http::ClientRequest req,
                                   int64_t maxBytes);

}  // namespace kr::sso::internal
