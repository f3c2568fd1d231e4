// WebhookManager: outgoing webhooks for content events. Delivery is not
// built yet: events are not sent anywhere, and a stored webhook
// configuration is reported once at start.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include "store/store_fwd.h"

namespace kr::api {
struct Event;
}  // namespace kr::api
namespace kr::webhooks {


class WebhookManager {
 public:
  // Reads the stored configuration; a failure to read it is logged.
  explicit WebhookManager(store::Store& st);
  void onEvent(const api::Event& ev);
  // Marks the manager closed, waiting at most `limit` for deliveries; later
  // events are ignored.
  void Close(std::chrono::milliseconds limit);
  bool Closed() const { return closed_.load(); }

 private:
  std::atomic<bool> closed_{false};
};

}  // namespace kr::webhooks
