// WebhooksAPI: the seven routes of the webhook administration (list,
// create, read, change, delete, test delivery, delivery log), all at the
// write level. The configuration is kept by the WebhookManager, which the
// server makes and shares; create, change and delete hold its configuration
// lock from reading the list to writing the answer.
//
// Thread-safety: handlers run on any request thread at once.
#pragma once

#include <memory>
#include <span>

#include "api/family.h"
#include "api/route.h"
#include "http/reply.h"

namespace kr::webhooks {

class WebhookManager;
struct WebhookConf;

class WebhooksAPI : public api::Family {
 public:
  static std::unique_ptr<WebhooksAPI> New(api::FamilyContext& c);
  static std::span<const api::Route<WebhooksAPI>> Routes();

  Result<http::Reply> listWebhooks(http::Request& r);
  Result<http::Reply> createWebhook(http::Request& r);
  Result<http::Reply> getWebhook(http::Request& r);
  Result<http::Reply> updateWebhook(http::Request& r);
  Result<http::Reply> deleteWebhook(http::Request& r);
  Result<http::Reply> testWebhook(http::Request& r);
  Result<http::Reply> listWebhookDeliveries(http::Request& r);

 private:
  explicit WebhooksAPI(WebhookManager& m) : m_(m) {}
  WebhookManager& m_;
};

}  // namespace kr::webhooks
