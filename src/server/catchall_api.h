// CatchAllAPI: the answer for an API path that no other route matches.
// Stateless; any request thread.
#pragma once

#include "server/route.h"

namespace kr::server {

class CatchAllAPI {
 public:
  static std::span<const Route<CatchAllAPI>> Routes();

 private:
  void unknownEndpoint(http::ResponseWriter& w, http::Request& r);
};

}  // namespace kr::server
