// ActivityLog: who changed what, and when. The route guard opens an entry
// before a logged write (activityStart) and stores it after a successful
// answer (activityFinish); sign-in, sign-out and password changes write
// account entries (logLoginDetails); background tasks write their own
// (logActivity). Also the two routes that page through and export the log,
// and the retention pass of the maintenance loop.
//
// Logging never changes an answer: store failures are logged and dropped.
// Owned by Server; every method may be called from any thread (the store
// serialises the writes; nothing here keeps state between requests).
#pragma once

#include <memory>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "access/clientip.h"
#include "apierr/error.h"
#include "api/family.h"
#include "store/records_library.h"
#include "store/store_fwd.h"
#include "util/time.h"

namespace kr::api {
class StatusRecorder;
class Countries;
}  // namespace kr::api
namespace kr::content {


// The details of a request body: sorted field names (secrets never),
// `published`, and `count` of operations or array elements; "" for none.
std::string bodyFields(std::string_view body);

// The human-readable name of an object at this moment, and its website's
// root id (0 when it has none); empty when it cannot be found.
std::pair<std::string, int64_t> activityTitle(store::Store& st, std::string_view kind, std::string_view objectID);

class ActivityLog : public api::Family {
 public:
  // `st` must outlive the log; `proxies` decide the client address.
  ActivityLog(store::Store& st, access::TrustedProxies proxies) : st_(st), proxies_(std::move(proxies)) {}
  // Built from what every family may use.
  static std::unique_ptr<ActivityLog> New(api::FamilyContext& c);
  static std::span<const api::Route<ActivityLog>> Routes();
  // Finds the country data of the statistics (none: no country is logged).
  void Link(api::FamilyContext& c) override;

  // The entry for a request to the route `pattern`, or nothing when it is
  // not logged. May replace the request's body with the same bytes.
  std::optional<store::Activity> activityStart(http::Request& r, std::string_view pattern);
  // Completes and stores the entry after a successful answer.
  void activityFinish(store::Activity& a, const http::Request& r, const api::StatusRecorder& rec);
  // An account entry: sign-in, sign-out, password change. `details` is a
  // JSON object or "".
  void logLoginDetails(const http::Request& r, std::string_view action, std::string_view user,
                       std::string_view details = {});
  // Stores an entry made elsewhere, stamped with the current time.
  void logActivity(store::Activity a);
  // Deletes entries older than 180 days and all but the newest 20000.
  Result<void> activityNightly(int64_t now);

 private:
  friend struct server::ServerTestAccess;

  Result<http::Reply> listActivity(http::Request& r);
  void exportActivity(http::ResponseWriter& w, http::Request& r);
  void add(store::Activity& a);

  store::Store& st_;
  const access::TrustedProxies proxies_;
  const api::Countries* countries_ = nullptr;
  // Stamps the entries (folding compares the stamps); replaced by tests.
  std::function<int64_t()> now_ = NowUnix;
};

}  // namespace kr::content
