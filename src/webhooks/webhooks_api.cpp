// The webhook routes: input checks, the limit of 20, answers in view form.
#include "webhooks/webhooks_api.h"

#include <algorithm>

#include "api/body.h"
#include "api/reply_helpers.h"
#include "api/events.h"
#include "http/http.h"
#include "store/errors.h"
#include "webhooks/errors.h"
#include "webhooks/webhook_rules.h"
#include "webhooks/webhooks.h"

namespace kr::webhooks {

namespace {

// The answer tells only whether a secret is stored. The secret's text appears only when a caller
// passes it in, as create and update do. The last delivery is not part of h and is read from the
// manager on each call.
WebhookView view(const WebhookManager& m, const WebhookConf& h, std::string secret = {}) {
  WebhookView v{h.ID, h.Name, h.URL, h.Events, h.Enabled, !h.SecretEnc.empty(), h.CreatedAt, h.UpdatedAt,
                m.last(h.ID), std::move(secret)};
  return v;
}

// The iterator points into the caller's own copy of the list and is lost once that copy is moved
// into save; end() means the id is unknown.
std::vector<WebhookConf>::iterator findHook(std::vector<WebhookConf>& hooks, std::string_view id) {
  return std::find_if(hooks.begin(), hooks.end(), [&](const WebhookConf& h) { return h.ID == id; });
}

}  // namespace

std::span<const api::Route<WebhooksAPI>> WebhooksAPI::Routes() {
  using R = api::Route<WebhooksAPI>;
  using A = WebhooksAPI;
  // Must stay static: the returned span refers to the table after the function has ended.
  static constexpr R table[] = {
      R::guarded("GET", "/api/v1/webhooks", api::Access::Write, "listWebhooks", &A::listWebhooks),
      R::guarded("POST", "/api/v1/webhooks", api::Access::Write, "createWebhook", &A::createWebhook),
      R::guarded("GET", "/api/v1/webhooks/{id}", api::Access::Write, "getWebhook", &A::getWebhook),
      R::guarded("PUT", "/api/v1/webhooks/{id}", api::Access::Write, "updateWebhook", &A::updateWebhook),
      R::guarded("DELETE", "/api/v1/webhooks/{id}", api::Access::Write, "deleteWebhook", &A::deleteWebhook),
      R::guarded("POST", "/api/v1/webhooks/{id}/test", api::Access::Write, "testWebhook", &A::testWebhook),
      R::guarded("GET", "/api/v1/webhooks/{id}/deliveries", api::Access::Write, "listWebhookDeliveries",
                 &A::listWebhookDeliveries),
  };
  return table;
}

std::unique_ptr<WebhooksAPI> WebhooksAPI::New(api::FamilyContext& c) {
  return std::unique_ptr<WebhooksAPI>(new WebhooksAPI(c.Objects.Need<WebhookManager>()));
}

Result<http::Reply> WebhooksAPI::listWebhooks(http::Request&) {
  std::vector<WebhookView> out;
  for (const WebhookConf& h : m_.list()) out.push_back(view(m_, h));
  return http::Reply::Value(200, out);
}

Result<http::Reply> WebhooksAPI::getWebhook(http::Request& r) {
  auto hooks = m_.list();
  auto it = findHook(hooks, r.PathValue("id"));
  if (it == hooks.end()) return Fail(store::ErrNotFound);
  return http::Reply::Value(200, view(m_, *it));
}

Result<http::Reply> WebhooksAPI::createWebhook(http::Request& r) {
  auto body = api::jsonBody(r);
  if (!body) return Fail(body.error());
  WebhookInput in;
  KR_TRY(body->Into(in));
  // Taken after the body is decoded, so a bad body fails without holding up other edits, and held
  // until the answer is built.
  auto lock = m_.LockConfig();
  auto hooks = m_.list();
  // Counted under the lock, so two creates at 19 webhooks cannot both pass: the second one sees 20
  // and fails.
  if (hooks.size() >= kMaxWebhooks) return Fail(Error::Of(kTooMany, {{"max", ParamInt(kMaxWebhooks)}}));
  WebhookConf h;
  auto id = newWebhookID();
  if (!id) return Fail(id.error());
  h.ID = std::move(*id);
  h.CreatedAt = h.UpdatedAt = m_.NowUnix();
  if (!in.Events) h.Events.assign(kWebhookEvents.begin(), kWebhookEvents.end());
  auto secret = applyWebhookInput(h, in, true, [&](std::string_view s) { return m_.Seal(s); });
  if (!secret) return Fail(secret.error());
  // A copy goes into the list, because h is still needed for the answer after the list has been
  // moved away.
  hooks.push_back(h);
  KR_TRY(m_.save(std::move(hooks)));
  return http::Reply::Value(201, view(m_, h, std::move(*secret)));
}

Result<http::Reply> WebhooksAPI::updateWebhook(http::Request& r) {
  auto body = api::jsonBody(r);
  if (!body) return Fail(body.error());
  WebhookInput in;
  KR_TRY(body->Into(in));
  auto lock = m_.LockConfig();
  auto hooks = m_.list();
  auto it = findHook(hooks, r.PathValue("id"));
  if (it == hooks.end()) return Fail(store::ErrNotFound);
  // The edits go to a copy, so *it still holds the old values from which ID and CreatedAt are
  // restored below.
  WebhookConf h = *it;
  auto secret = applyWebhookInput(h, in, false, [&](std::string_view s) { return m_.Seal(s); });
  if (!secret) return Fail(secret.error());
  h.ID = it->ID;
  h.CreatedAt = it->CreatedAt;
  h.UpdatedAt = m_.NowUnix();
  *it = h;
  // Once the list is moved, `it` must not be used, so the answer comes from h.
  KR_TRY(m_.save(std::move(hooks)));
  return http::Reply::Value(200, view(m_, h, std::move(*secret)));
}

Result<http::Reply> WebhooksAPI::deleteWebhook(http::Request& r) {
  auto lock = m_.LockConfig();
  auto hooks = m_.list();
  auto it = findHook(hooks, r.PathValue("id"));
  if (it == hooks.end()) return Fail(store::ErrNotFound);
  hooks.erase(it);
  KR_TRY(m_.save(std::move(hooks)));
  return http::Reply::NoContent();
}

// Works on a snapshot of the list without the configuration lock, so edits are not blocked while
// the request to the receiver runs. Enabled is not looked at here.
Result<http::Reply> WebhooksAPI::testWebhook(http::Request& r) {
  auto hooks = m_.list();
  auto it = findHook(hooks, r.PathValue("id"));
  if (it == hooks.end()) return Fail(store::ErrNotFound);
  auto id = newUUID();
  if (!id) return Fail(id.error());
  auto d = std::make_shared<WebhookDelivery>();
  d->ID = std::move(*id);
  d->Event = kPing;
  d->At = m_.NowUnix();
  d->State = "pending";
  // The ping counts one hop more than the request that asked for it: a request at hop 1 sends hop
  // 2.
  d->Hop = api::WebhookHop(r.Ctx()) + 1;
  d->Test = true;
  // The record is filled in first, because from here on other threads can read it through the log,
  // where it shows as pending until deliver finishes.
  m_.record(it->ID, d);
  // A failed delivery is answered with 200 too; its outcome stands in the returned record.
  return http::Reply::Value(200, m_.deliver(d, pingBody(d->At, it->ID), *it));
}

Result<http::Reply> WebhooksAPI::listWebhookDeliveries(http::Request& r) {
  auto hooks = m_.list();
  auto it = findHook(hooks, r.PathValue("id"));
  // Without this lookup an unknown id would look like a webhook with no deliveries, since both
  // give an empty log.
  if (it == hooks.end()) return Fail(store::ErrNotFound);
  return http::Reply::Value(200, m_.deliveries(it->ID));
}

}  // namespace kr::webhooks
