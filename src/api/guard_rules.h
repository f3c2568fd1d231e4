// The pure rules the route guard applies around a handler: who may pass a
// route's access level, whether a request can change public content (so the
// page cache must be purged after it succeeds) and the bound on the
// X-KR-On-Behalf-Of label of token writes.
//
// Thread-safety: pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "api/principal.h"
#include "apierr/error.h"

namespace kr::api {

// The refusal of `caller` (nullptr: anonymous) at a route's level: none, a
// needed caller missing, a read-only token's write, or no session where one
// is needed. nullptr: the caller passes.
const Error* levelRefusal(Access level, const Principal* caller);

// Whether the request can change public content: an API write that is not a
// dry run and not one of the routes that only touch settings, accounts,
// previews or tests.
bool changesContent(std::string_view method, std::string_view path, std::string_view dryRun);

inline constexpr int kOnBehalfMax = 100;

// The on-behalf-of label of a token caller: percent-decoded when it holds
// "%" and decodes to valid UTF-8, else the raw header value.
std::string onBehalfFromHeader(std::string_view raw);
// Split at white space and control characters, joined with single blanks.
std::string normOnBehalf(std::string_view s);
// More than kOnBehalfMax code points after normalisation.
bool onBehalfTooLong(std::string_view s);

}  // namespace kr::api
