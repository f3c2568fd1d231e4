// AdminApp: the routes of the embedded admin app, which pass no guard (the
// app signs in through the API). Serving its files is not built yet.
// Stateless; any request thread.
#pragma once

#include "server/route.h"

namespace kr::server {

class AdminApp {
 public:
  static std::span<const Route<AdminApp>> Routes();

 private:
  void adminRedirect(http::ResponseWriter& w, http::Request& r);
};

}  // namespace kr::server
