// SystemAPI: the routes of the system settings (the admin switch) and the
// security settings (the mail settings are MailAPI's, src/mail). The
// decisions live in the access module.
//
// Owned by Server and called from any request thread after the guard; it
// keeps no state of its own (the admin switch and the published security
// headers belong to Server and are thread-safe).
#pragma once

#include <memory>

#include <atomic>

#include "access/system.h"
#include "api/family.h"
#include "http/reply.h"
#include "store/store_fwd.h"

namespace kr::access {
class SecurityPublisher;
}

namespace kr::accounts {

class SystemAPI : public api::Family {
 public:
  // Every reference must outlive the object.
  SystemAPI(store::Store& st, access::SystemInfo info, std::atomic<bool>& adminOff,
            access::SecurityPublisher& security);

  // Built from what every family may use.
  static std::unique_ptr<SystemAPI> New(api::FamilyContext& c);
  static std::span<const api::Route<SystemAPI>> Routes();

 private:
  Result<http::Reply> getSystem(http::Request& r);
  Result<http::Reply> putSystem(http::Request& r);
  Result<http::Reply> getSecurity(http::Request& r);
  Result<http::Reply> putSecurity(http::Request& r);

  store::Store& store_;
  const access::SystemInfo info_;
  std::atomic<bool>& adminOff_;
  access::SecurityPublisher& security_;
};

}  // namespace kr::accounts
