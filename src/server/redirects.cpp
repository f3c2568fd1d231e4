/*
 * Holds the route table for redirects and the not-found log, next to three functions with fixed
 * results. Validation fails for any redirect without reading it, and the two request hooks leave
 * the request and the page untouched.
 */
#include "server/redirects.h"

#include "apierr/not_built.h"
#include "http/http.h"

namespace kr::server {

std::span<const Route<RedirectsAPI>> RedirectsAPI::Routes() {
  using R = Route<RedirectsAPI>;
  // The span handed out points into this array, so it must stay static; a plain local would leave
  // the caller with a dangling view.
  static constexpr R table[] = {
      R::guarded("GET", "/api/v1/redirects", Access::Read, "listRedirects"),
      R::guarded("GET", "/api/v1/redirects/export", Access::Read, "exportRedirects"),
      R::guarded("POST", "/api/v1/redirects/import", Access::Write, "importRedirects"),
      R::guarded("POST", "/api/v1/redirects", Access::Write, "createRedirect"),
      R::guarded("PUT", "/api/v1/redirects/{id}", Access::Write, "updateRedirect"),
      R::guarded("DELETE", "/api/v1/redirects/{id}", Access::Write, "deleteRedirect"),
      R::guarded("GET", "/api/v1/notfound", Access::Read, "listNotFound"),
      R::guarded("PUT", "/api/v1/notfound", Access::Write, "ignoreNotFound"),
      R::guarded("DELETE", "/api/v1/notfound", Access::Write, "clearNotFound"),
      R::guarded("GET", "/api/v1/notfound/export", Access::Read, "exportNotFound"),
      R::guarded("POST", "/api/v1/notfound/import", Access::Write, "importNotFound"),
  };
  return table;
}

Result<void> checkRedirect(store::Store&, store::Redirect&, const RedirectLookup&) {
  return Fail(NotBuilt("redirect validation"));
}

// Returns false without touching the writer, so the response is still unwritten when the caller
// gets control back.
bool RedirectsAPI::tryRedirect(http::ResponseWriter&, const http::Request&, const store::Page&) { return false; }

void RedirectsAPI::logNotFound(const http::Request&, const store::Page&) {}

}  // namespace kr::server
