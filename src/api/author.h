// The author label that writes record in revisions, the trash and the
// activity log.
//
// Pure functions of the request's principal; any thread.
#pragma once

#include <string>
#include <string_view>

namespace kr::http {
class Request;
}

namespace kr::api {

// The author label of the request's caller: the user name of a session;
// for a token "Token „name“", followed by " – im Auftrag von " and the
// cleaned on-behalf-of name (the explicit one when not empty, else the
// header); "" without a caller.
std::string authorOf(const http::Request& r, std::string_view onBehalf = {});
// The normal form cut to its first 100 code points.
std::string cleanOnBehalf(std::string_view s);

}  // namespace kr::api
