// Router: the method-and-path request multiplexer.
//
// A pattern is "[METHOD ]/path". Path segments are literal, `{name}` (exactly
// one non-empty segment) or, last, `{name...}` (the whole rest of the path,
// several segments or none). A path ending in "/" matches everything below it.
// Rules:
//  - GET patterns also serve HEAD; a pattern without a method serves every method.
//  - Of several matching patterns the most specific wins: a literal beats a
//    wildcard in the same place, a longer path beats a prefix ending in "/",
//    a method beats no method. Two patterns that can match the same request
//    without one being more specific are a programming error: Handle throws
//    std::invalid_argument, as it does for a malformed pattern.
//  - A path that some pattern matches for other methods only gets 405 with
//    `Allow`; no path match at all gets 404 (both plain text).
//  - A path not in clean form ("//", ".", "..") is redirected (301) to its
//    clean form; "/tree" is redirected to "/tree/" when only "/tree/" matches.
//  - Wildcard values are percent-decoded and read with Request::PathValue.
//
// Thread-safety: register everything first; ServeHTTP may then be called from
// any number of threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace kr::http {

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  void Handle(std::string_view pattern, Handler h);
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // The router as a Handler (it must outlive the handler).
  Handler AsHandler() const;

  // The pattern that would serve `method` and the clean `path` (empty when
  // none), for diagnostics and tests.
  std::string Match(std::string_view method, std::string_view rawPath) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

// Serves `h` with `prefix` removed from the request's path (decoded and raw);
// a request whose path lacks the prefix gets the plain 404.
Handler StripPrefix(std::string prefix, Handler h);

// The plain-text 404 answer of the router.
void NotFound(ResponseWriter& w, Request& r);

}  // namespace kr::http
