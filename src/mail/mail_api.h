// MailAPI: the mail settings routes (GET and PUT /api/v1/system/mail) and
// the test message (POST /api/v1/system/mail/test). It owns the Mailer that
// workflow runs send through (the workflow host finds it at Link).
//
// Built once by the server; handlers run on any request thread and keep no
// state of their own: the settings live in the store, the password sealed.
#pragma once

#include <memory>
#include <span>

#include "api/family.h"
#include "api/route.h"
#include "http/reply.h"
#include "mail/mail.h"

namespace kr::mail {

class MailAPI : public api::Family {
 public:
  static std::unique_ptr<MailAPI> New(api::FamilyContext& c);
  static std::span<const api::Route<MailAPI>> Routes();

  const Mailer& mailer() const { return mailer_; }

 private:
  friend class MailTestAccess;
  explicit MailAPI(api::FamilyContext& c);

  Result<http::Reply> getMailSettings(http::Request& r);
  Result<http::Reply> putMailSettings(http::Request& r);
  Result<http::Reply> testMail(http::Request& r);

  Mailer mailer_;
};

}  // namespace kr::mail
