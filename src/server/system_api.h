// SystemAPI: the routes of the system settings (the admin switch), the
// security settings and mail. The decisions live in the access module.
//
// Owned by Server and called from any request thread after the guard; it
// keeps no state of its own (the admin switch and the published security
// headers belong to Server and are thread-safe).
#pragma once

#include <atomic>

#include "access/system.h"
#include "server/route.h"
#include "store/store_fwd.h"

namespace kr::access {
class SecurityPublisher;
}

namespace kr::server {

class SystemAPI {
 public:
  // Every reference must outlive the object.
  SystemAPI(store::Store& st, access::SystemInfo info, std::atomic<bool>& adminOff,
            access::SecurityPublisher& security);

  static std::span<const Route<SystemAPI>> Routes();

 private:
  void getSystem(http::ResponseWriter& w, http::Request& r);
  void putSystem(http::ResponseWriter& w, http::Request& r);
  void getSecurity(http::ResponseWriter& w, http::Request& r);
  void putSecurity(http::ResponseWriter& w, http::Request& r);

  store::Store& store_;
  const access::SystemInfo info_;
  std::atomic<bool>& adminOff_;
  access::SecurityPublisher& security_;
};

}  // namespace kr::server
