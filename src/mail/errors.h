// The mail module's catalogue of coded errors that the delivery settings
// answer.
#pragma once

#include "apierr/error.h"

namespace kr::mail {

extern const ErrorCode kFromInvalid;  // mail.fromInvalid, 400
extern const ErrorCode kPortInvalid;  // mail.portInvalid, 400
extern const ErrorCode kToInvalid;    // mail.toInvalid, 400

// Sending: what a flow's mail node fails with, and the test mail answers,
// every failure of the delivery as the mail server's, 502.
extern const ErrorCode kAddressInvalid;     // mail.addressInvalid
extern const ErrorCode kTooManyRecipients;  // mail.tooManyRecipients
extern const ErrorCode kReplyToInvalid;     // mail.replyToInvalid
extern const ErrorCode kNotConfigured;      // mail.notConfigured, 502
extern const ErrorCode kNoRecipient;        // mail.noRecipient, 502
extern const ErrorCode kSenderInvalid;      // mail.senderInvalid, 502
extern const ErrorCode kNoStartTLS;         // mail.noStartTLS, 502
// The conversation's failures, by what failed; their text names the step
// and carries the server's answer.
extern const ErrorCode kConnectFailed;  // mail.connectFailed, 502
extern const ErrorCode kTLSFailed;      // mail.tlsFailed, 502
extern const ErrorCode kLoginFailed;    // mail.loginFailed, 502
extern const ErrorCode kTimeout;        // mail.timeout, 502
extern const ErrorCode kRefused;        // mail.refused, 502
// Any other failure of a test message (the address guard, the settings).
extern const ErrorCode kSendFailed;     // mail.sendFailed, 502

}  // namespace kr::mail
