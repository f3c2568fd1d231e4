// Outgoing webhooks, as far as they exist: the start-up report of a stored configuration.
#include "webhooks/webhooks.h"

#include "api/events.h"
#include "store/settings.h"
#include "store/store.h"
#include "util/log.h"

namespace kr::webhooks {

WebhookManager::WebhookManager(store::Store& st) {
  auto cfg = store::Setting(st, "webhooks");
  if (!cfg) {
    log::Printf("webhooks: {}", cfg.error());
  } else if (!cfg->empty() && *cfg != "[]") {
    log::Line("webhooks: outgoing webhooks are not built yet; the stored configuration is not used");
  }
}

void WebhookManager::onEvent(const api::Event&) {}

void WebhookManager::Close(std::chrono::milliseconds) { closed_.store(true); }

}  // namespace kr::webhooks
