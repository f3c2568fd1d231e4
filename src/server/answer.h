// Coded JSON answers of the server core.
#pragma once

#include <string_view>

#include "apierr/error.h"
#include "http/http.h"

namespace kr::server {

// Writes `json` (already encoded) with the JSON content type and a newline.
void writeJSONText(http::ResponseWriter& w, int status, std::string_view json);
// Writes the error body {error, code, params}.
void writeCode(http::ResponseWriter& w, int status, std::string code, std::string msg, Params params = {});

}  // namespace kr::server
