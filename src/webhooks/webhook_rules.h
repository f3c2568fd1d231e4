// The rules of webhook configuration and the pieces of a delivery that need
// no state: input checks, generated ids and secrets, signatures and the
// event bodies (compact JSON, keys in ascending byte order).
//
// Thread-safety: pure functions (the generators read the secure random
// source).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"
#include "util/fields_fwd.h"
#include "webhooks/webhooks.h"

namespace kr::webhooks {

// The body of create and change; an absent key or null means "not given".
struct WebhookInput {
  std::optional<std::string> Name;
  std::optional<std::string> URL;
  std::optional<std::vector<std::string>> Events;
  std::optional<bool> Enabled;
  std::optional<std::string> Secret;
  bool Regenerate = false;

  static const FieldTable<WebhookInput>& Fields();
};

// The API form of a webhook.
struct WebhookView {
  std::string ID;
  std::string Name;
  std::string URL;
  std::vector<std::string> Events;
  bool Enabled = false;
  bool SecretSet = false;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  std::optional<WebhookDelivery> Last;
  std::string Secret;  // only in the answer that set a new one

  static const FieldTable<WebhookView>& Fields();
};

using SealFn = std::function<Result<std::string>(std::string_view)>;

// Applies the input to `h` (name, URL, events, enabled, secret, in that
// order; the first failure ends it with `h` partly changed, so callers work
// on a copy). A new secret is sealed into SecretEnc and returned in clear;
// "" when the secret stayed.
Result<std::string> applyWebhookInput(WebhookConf& h, const WebhookInput& in, bool isNew, const SealFn& seal);
// The URL as deliveries send it (percent-encoded where browsers and curl
// would), or webhook.urlInvalid (params url and error) unless an http(s)
// URL with a host of at most 2000 bytes.
Result<std::string> checkWebhookURL(std::string_view url);
// "hooks_" and the 64 hex digits of 32 random bytes: 70 characters.
Result<std::string> newWebhookSecret();
// 12 lower-case hex digits.
Result<std::string> newWebhookID();
// A random version-4 UUID, 8-4-4-4-12 lower-case hex.
Result<std::string> newUUID();
// Trimmed; cut to n bytes at a character boundary with "…" appended.
std::string shortText(std::string_view text, size_t n);
// Lower-case hex HMAC-SHA-256 of `data` under `secret`.
std::string webhookSignature(std::string_view secret, std::string_view data);

// The event bodies.
std::string contentBody(int64_t at, const std::vector<api::Change>& changes, bool truncated);
std::string schemaBody(int64_t at, const std::vector<api::Change>& changes, std::string_view schemaVersion);
std::string batchBody(int64_t at, std::string_view idempotencyKey, const std::vector<api::BatchResult>& results);
std::string pingBody(int64_t at, std::string_view webhookID);

}  // namespace kr::webhooks
