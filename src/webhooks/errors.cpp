// The webhooks' catalogue of coded errors.
#include "webhooks/errors.h"

namespace kr::webhooks {

// Defines the error codes that the configuration checks and deliveries wrap in errors:
// Kind::Invalid for refused settings, Kind::Upstream for a delivery that failed at the receiver's
// end.
const ErrorCode kURLInvalid{"webhooks", "webhook.urlInvalid", "URL must be an http(s) address", Kind::Invalid};
// The limit is written out in the text: 100 here, and 16 and 200 below, repeat kMaxName,
// kMinSecret and kMaxSecret of webhook_rules.cpp and must change with them.
const ErrorCode kNameTooLong{"webhooks", "webhook.nameTooLong", "name: at most 100 characters", Kind::Invalid};
const ErrorCode kEventUnknown{"webhooks", "webhook.eventUnknown", "unknown event", Kind::Invalid};
const ErrorCode kEventsRequired{"webhooks", "webhook.eventsRequired", "choose at least one event", Kind::Invalid};
const ErrorCode kSecretTooShort{"webhooks", "webhook.secretTooShort", "secret: at least 16 characters", Kind::Invalid};
const ErrorCode kSecretTooLong{"webhooks", "webhook.secretTooLong", "secret: at most 200 characters", Kind::Invalid};
// A full list is a refusal of the request, not a rate.
const ErrorCode kTooMany{"webhooks", "webhook.tooMany", "at most 20 webhooks", Kind::Invalid};
const ErrorCode kTimeout{"webhooks", "webhook.timeout", "no response in time", Kind::Upstream};
const ErrorCode kRequestFailed{"webhooks", "webhook.requestFailed", "request failed", Kind::Upstream};
const ErrorCode kHTTPStatus{"webhooks", "webhook.httpStatus", "receiver answered with an error status", Kind::Upstream};

}  // namespace kr::webhooks
