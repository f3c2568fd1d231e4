// RedirectsAPI: the redirects of a website and its log of requests that
// found nothing (the 404 log): their routes, the validation of a redirect,
// the CSV exchange of both, and the two calls of the public 404 road.
//
// tryRedirect and logNotFound are the front door's: they never fail (a
// store failure means "no redirect" or "not logged"), so a visitor's 404
// answer never fails because of these tables.
//
// Owned by Server; every method may be called from any request thread (the
// store serialises the database work, nothing here keeps state).
#pragma once

#include <memory>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "apierr/error.h"
#include "api/family.h"
#include "store/records_content.h"
#include "store/store_fwd.h"
#include "util/context.h"

namespace kr::content {

// The redirect that currently holds a normalised source path, or nothing.
using RedirectLookup = std::function<std::optional<store::Redirect>(std::string_view source)>;

// Validates `r` and normalises it in place (source normalised, target
// trimmed, status 0 made 301); `lookup` decides the loop check. The first
// failing rule is the coded error.
Result<void> checkRedirect(store::Store& st, store::Redirect& r, const RedirectLookup& lookup);

// The lookup over the stored redirects of one website.
RedirectLookup redirectLookup(store::Store& st, int64_t rootID);

// The website named by the query parameter `root_id`: 400
// site.rootIDRequired without a number, site.notRoot for a subpage.
Result<store::Page> rootParam(store::Store& st, const http::Request& r);

class RedirectsAPI : public api::Family {
 public:
  // `st` must outlive the object.
  explicit RedirectsAPI(store::Store& st) : st_(st) {}
  // Built from what every family may use.
  static std::unique_ptr<RedirectsAPI> New(api::FamilyContext& c);
  static std::span<const api::Route<RedirectsAPI>> Routes();

  // The 404 road (GET and HEAD only): answers the website's redirect for
  // the request's path and returns true, or writes nothing and returns false.
  bool tryRedirect(http::ResponseWriter& w, const http::Request& r, const store::Page& site);
  // Counts a GET in the website's 404 log; any other method is not logged.
  void logNotFound(const http::Request& r, const store::Page& site);

 private:
  friend struct server::ServerTestAccess;

  Result<http::Reply> listRedirects(http::Request& r);
  Result<http::Reply> createRedirect(http::Request& r);
  Result<http::Reply> updateRedirect(http::Request& r);
  Result<http::Reply> deleteRedirect(http::Request& r);
  Result<http::Reply> listNotFound(http::Request& r);
  Result<http::Reply> ignoreNotFound(http::Request& r);
  Result<http::Reply> clearNotFound(http::Request& r);
  // The CSV exchange (redirects_csv.cpp): the exports stream, the imports
  // return their report.
  void exportRedirects(http::ResponseWriter& w, http::Request& r);
  Result<http::Reply> importRedirects(http::Request& r);
  void exportNotFound(http::ResponseWriter& w, http::Request& r);
  Result<http::Reply> importNotFound(http::Request& r);

  // checkRedirect over the stored redirects (a refusal answered 400), then
  // `write`, in one transaction.
  Result<void> checkAndWrite(const Context& ctx, store::Redirect& r,
                             const std::function<Result<void>(store::Store&)>& write);
  // Whether a path target leads nowhere on the website.
  bool targetMissing(const store::Redirect& r);

  store::Store& st_;
};

// A write's failure as answered: a taken source as the store's own 409
// (without the wrappers' text), any other failure as it is.
Error redirectErr(const Error& e);

}  // namespace kr::content
