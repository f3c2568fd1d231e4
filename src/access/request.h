// Request-side glue: the access rules applied to an http::Request. Header
// only, so that this module needs no link to the HTTP platform; the server
// core, which has it, includes this file.
#pragma once

#include <string>
#include <vector>

#include "access/accounts.h"
#include "access/clientip.h"
#include "http/http.h"

namespace kr::access {

// The client address of the request (see ClientIP). An in-process request
// that acts for an outside caller names no proxy: its forwarding headers
// are not believed.
inline std::string ClientIPOf(const http::Request& r, const TrustedProxies& trusted) {
  const http::Headers& h = r.Header();
  // Without a forwarding header every road leads to the peer: it is taken
  // without parsing addresses, as each counted view asks.
  if ((!h.Has("X-Forwarded-For") && !h.Has("X-Real-IP")) || http::InProcess(r.Ctx())) {
    return std::string(PeerHost(r.RemoteAddr()));
  }
  std::vector<std::string_view> xff = h.Values("X-Forwarded-For");
  return ClientIP(r.RemoteAddr(), xff, h.Get("X-Real-IP"), trusted);
}

// Whether a proxy announced itself on the request.
inline bool HasForwardingHeaders(const http::Request& r) {
  const http::Headers& h = r.Header();
  return h.Has("X-Forwarded-For") || h.Has("X-Real-IP") || h.Has("Forwarded") || h.Has("X-Forwarded-Proto") ||
         h.Has("X-Forwarded-Host");
}

// Whether the caller sits on this machine and spoke to the listener itself:
// never an in-process request that acts for an outside caller.
inline bool DirectLocalOf(const http::Request& r) {
  return !http::InProcess(r.Ctx()) && DirectLocalCaller(r.RemoteAddr(), HasForwardingHeaders(r));
}

// Whether the request came over HTTPS; tls: the connection itself is TLS.
inline bool IsHTTPSOf(const http::Request& r, bool tls, const TrustedProxies& trusted) {
  if (http::InProcess(r.Ctx())) return tls;
  return IsHTTPS(tls, r.RemoteAddr(), r.Header().Get("X-Forwarded-Proto"), trusted);
}

}  // namespace kr::access
