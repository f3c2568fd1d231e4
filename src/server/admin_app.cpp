// The admin app's routes and the redirect to its clean path.
#include "server/admin_app.h"

#include "http/http.h"

namespace kr::server {

std::span<const Route<AdminApp>> AdminApp::Routes() {
  using R = Route<AdminApp>;
  static constexpr R table[] = {
      R::open("GET", "/cms-admin/", "adminHandler", nullptr, "/cms-admin"),
      R::open("GET", "/cms-admin", "adminRedirect", &AdminApp::adminRedirect),
  };
  return table;
}

void AdminApp::adminRedirect(http::ResponseWriter& w, http::Request& r) { http::Redirect(w, r, "/cms-admin/", 301); }

}  // namespace kr::server
