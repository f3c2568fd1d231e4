// The webhooks' catalogue of coded errors: a webhook's settings, and what a
// delivery failed with (shown in its last attempt, not answered).
#pragma once

#include "apierr/error.h"

namespace kr::webhooks {

extern const ErrorCode kURLInvalid;      // webhook.urlInvalid, 400
extern const ErrorCode kNameTooLong;     // webhook.nameTooLong, 400
extern const ErrorCode kEventUnknown;    // webhook.eventUnknown, 400
extern const ErrorCode kEventsRequired;  // webhook.eventsRequired, 400
extern const ErrorCode kSecretTooShort;  // webhook.secretTooShort, 400
extern const ErrorCode kSecretTooLong;   // webhook.secretTooLong, 400
extern const ErrorCode kTooMany;         // webhook.tooMany, 400
extern const ErrorCode kTimeout;         // webhook.timeout
extern const ErrorCode kRequestFailed;   // webhook.requestFailed
extern const ErrorCode kHTTPStatus;      // webhook.httpStatus

}  // namespace kr::webhooks
