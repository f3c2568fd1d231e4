// The mail module's catalogue of coded errors.
#include "mail/errors.h"

namespace kr::mail {

// Defines the constants that errors.h declares, each from a module name, a dotted code, a general
// text and a Kind. The header must stay included: a const at namespace scope is local to its file
// unless an earlier extern declaration gives it external linkage, and uses elsewhere would not
// link. Kind parts faults of the given input (Invalid) from failures of the delivery (Upstream).
const ErrorCode kFromInvalid{"mail", "mail.fromInvalid", "from: invalid address", Kind::Invalid};
const ErrorCode kPortInvalid{"mail", "mail.portInvalid", "port: 1\u201365535", Kind::Invalid};
const ErrorCode kToInvalid{"mail", "mail.toInvalid", "to: invalid address", Kind::Invalid};

const ErrorCode kAddressInvalid{"mail", "mail.addressInvalid", "invalid address", Kind::Invalid};
// parseAddrs checks the count after the whole list has parsed, so a bad address is reported first;
// 20 entries pass and 21 fail, with repeats counted and empty pieces not.
const ErrorCode kTooManyRecipients{"mail", "mail.tooManyRecipients", "too many recipients", Kind::Invalid};
const ErrorCode kReplyToInvalid{"mail", "mail.replyToInvalid", "reply to: invalid address", Kind::Invalid};
// The test mail answers these as the delivery's failures.
const ErrorCode kNotConfigured{"mail", "mail.notConfigured",
                               "no email delivery set up (Settings \u2192 System \u2192 Email delivery)",
                               Kind::Upstream};
const ErrorCode kNoRecipient{"mail", "mail.noRecipient", "no recipient", Kind::Upstream};
const ErrorCode kSenderInvalid{"mail", "mail.senderInvalid", "the sender is invalid", Kind::Upstream};
const ErrorCode kNoStartTLS{"mail", "mail.noStartTLS",
                            "the SMTP server does not offer STARTTLS \u2013 the password is not sent unencrypted",
                            Kind::Upstream};
const ErrorCode kConnectFailed{"mail", "mail.connectFailed", "the SMTP server could not be reached", Kind::Upstream};
const ErrorCode kTLSFailed{"mail", "mail.tlsFailed", "the TLS connection to the SMTP server failed", Kind::Upstream};
const ErrorCode kLoginFailed{"mail", "mail.loginFailed", "the SMTP server refused the login", Kind::Upstream};
const ErrorCode kTimeout{"mail", "mail.timeout", "the SMTP server did not answer in time", Kind::Upstream};
const ErrorCode kRefused{"mail", "mail.refused", "the SMTP server refused the message", Kind::Upstream};
const ErrorCode kSendFailed{"mail", "mail.sendFailed", "the message could not be sent", Kind::Upstream};

}  // namespace kr::mail
