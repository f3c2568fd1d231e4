// Routes as data. Every route family (a feature object such as AccountsAPI,
// or a family whose feature is not built yet) lists its routes in one static
// table of Route rows, next to its handlers; the server mounts every
// family's table (family.h) and lists all of them, so tests can walk each
// route.
//
// A row without a handler answers 501 common.notImplemented (after the
// guard, when it is guarded): a feature is built by giving its family an
// object and filling in the handlers of its rows.
//
// Thread-safety: the tables are constant; any thread may read them.
#pragma once

#include <span>
#include <string_view>

#include "api/principal.h"
#include "apierr/error.h"

namespace kr::server {
// The tests' window into the private state of families.
struct ServerTestAccess;
}  // namespace kr::server

namespace kr::http {
class Request;
class ResponseWriter;
struct Reply;
}  // namespace kr::http

namespace kr::api {

// One row of a family's table. A JSON route's handler returns its answer
// (Replier, written by writeReply); a streaming one keeps the writer (Handler).
template <class Family>
struct Route {
  using Fn = void (Family::*)(http::ResponseWriter&, http::Request&);
  using ReplyFn = Result<http::Reply> (Family::*)(http::Request&);

  std::string_view Method;   // "GET", ...
  std::string_view Pattern;  // "/api/v1/pages/{id}"
  bool Guarded = true;       // passes the guard with Level
  Access Level = Access::Public;
  std::string_view Name;     // the handler's name
  Fn Handler = nullptr;      // nullptr: not built yet
  std::string_view Strip;    // a path prefix removed before an open handler runs
  ReplyFn Replier = nullptr;  // instead of Handler

  bool Built() const { return Handler != nullptr || Replier != nullptr; }

  static constexpr Route guarded(std::string_view method, std::string_view pattern, Access level,
                                 std::string_view name, Fn handler = nullptr) {
    return {method, pattern, true, level, name, handler, {}};
  }
  static constexpr Route guarded(std::string_view method, std::string_view pattern, Access level,
                                 std::string_view name, ReplyFn replier) {
    return {method, pattern, true, level, name, nullptr, {}, replier};
  }
  static constexpr Route open(std::string_view method, std::string_view pattern, std::string_view name,
                              ReplyFn replier) {
    return {method, pattern, false, Access::Public, name, nullptr, {}, replier};
  }
  static constexpr Route open(std::string_view method, std::string_view pattern, std::string_view name,
                              Fn handler = nullptr, std::string_view strip = {}) {
    return {method, pattern, false, Access::Public, name, handler, strip};
  }
};

// One entry of the route table as tests see it.
struct RouteInfo {
  std::string_view Method;
  std::string_view Pattern;
  bool Guarded;
  Access Level;  // Access::Public for routes without the guard
  std::string_view Handler;
  bool Built;  // false: the row answers 501 until its feature is built
};

// 501 common.notImplemented: the answer of a row without a handler.
void notImplemented(http::ResponseWriter& w, http::Request& r);

// Writes a JSON handler's answer: its headers and body, or its error through
// the one error mapper (errAnswer).
void writeReply(http::ResponseWriter& w, const Result<http::Reply>& reply);

}  // namespace kr::api
