// Runners of the built-in node types and the header helpers they share.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "workflows/engine.h"
#include "workflows/run.h"

namespace kr::workflows::internal {

Result<OutputLists> runHTTPRequest(Run& r, const Node& n, Message msg);
Result<OutputLists> runHTTPResponse(Run& r, const Node& n, Message msg);
Result<OutputLists> runMail(Run& r, const Node& n, Message msg);

// An HTTP token (RFC 9110): what a header name may consist of.
bool headerToken(std::string_view s);
// CR, LF and NUL would end the header line and start another.
bool headerValueSafe(std::string_view s);

}  // namespace kr::workflows::internal
