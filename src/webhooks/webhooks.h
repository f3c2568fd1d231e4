// WebhookManager: outgoing webhooks. It turns the server's content events
// into signed HTTP POSTs to the receivers the administrators configured, and
// keeps that configuration (settings key "webhooks") and an in-memory log of
// the last 50 deliveries of each webhook.
//
// onEvent is the first sink of the event bus and runs on the emitting
// request's thread, after its commit: it only records and schedules. Content
// changes are collected per hop value for the bundle delay (a timer that
// later events do not restart), deduplicated and capped at 1000 changes.
// One dispatcher thread flushes the bundles and turns every event into its
// deliveries; they wait in one bounded queue, and a fixed set of MaxInFlight
// workers posts them, retrying after back-off waits (outside the workers)
// for time-outs, transport errors, 408, 429 and 5xx. A slow receiver can hold
// no more than its webhook's share: HookInFlight workers at once and
// HookQueued deliveries in all, past which its new deliveries fail at once
// ("webhook.queueFull"). Events whose hop value has reached 3 are logged as
// "skipped" and never sent. The test delivery runs on the caller's thread,
// outside the queue, so that it is answered within its own time-out.
//
// Locks: cfgMu (configuration edits, held by the API from reading the list
// to writing the answer) is taken before mu (hooks, logs, bundles, queue,
// delivery records), never while mu is held; the store is written before mu
// is taken.
//
// Thread-safety: every public method may be called from any thread.
// Lifetime: the destructor closes the manager without grace, aborts the
// requests in flight and joins its threads.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "apierr/error.h"
#include "http/client.h"
#include "store/store_fwd.h"
#include "util/context.h"
#include "util/fields_fwd.h"

namespace kr::api {
struct Event;
struct Change;
struct BatchResult;
}  // namespace kr::api
namespace kr::secrets {
class SecretKeeper;
}

namespace kr::webhooks {

inline constexpr const char* kPing = "ping";
// The events a webhook may subscribe to, in this order (also the default
// subscription of a new webhook).
inline constexpr std::array<std::string_view, 3> kWebhookEvents = {"schema.changed", "content.changed",
                                                                   "batch.applied"};
inline constexpr size_t kMaxWebhooks = 20;
inline constexpr size_t kLogSize = 50;
inline constexpr size_t kMaxBundleChanges = 1000;
inline constexpr int kMaxHop = 3;
inline constexpr int kAttempts = 4;

// One configured webhook, an element of the JSON array in "webhooks".
struct WebhookConf {
  std::string ID;  // 12 lower-case hex digits
  std::string Name;
  std::string URL;
  std::vector<std::string> Events;
  bool Enabled = false;
  std::string SecretEnc;  // sealed; omitted when empty
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;

  static const FieldTable<WebhookConf>& Fields();
};

// One delivery (all its attempts): the delivery log's entry and the answer of
// the test route.
struct WebhookDelivery {
  std::string ID;  // UUIDv4, also "X-KR-Delivery"
  std::string Event;
  int64_t At = 0;
  std::string State;  // "pending", "ok", "failed", "skipped"
  int Status = 0;
  int64_t DurationMS = 0;
  int Attempts = 0;
  std::string Error;
  std::string ErrorCode;
  std::string ErrorParams;  // a JSON object, or empty
  int Changes = 0;
  int Hop = 0;
  bool Test = false;

  static const FieldTable<WebhookDelivery>& Fields();
};

class WebhooksTestAccess;

class WebhookManager {
 public:
  struct Options {
    // Seals and opens signing secrets (the instance key).
    std::function<Result<std::string>(std::string_view)> Seal;
    std::function<Result<std::string>(std::string_view)> Open;
    // The version of the current schema document; "" when it cannot be built.
    std::function<std::string()> SchemaVersion;
    // Remembers a delivery id before each attempt (the hop rule of incoming
    // requests).
    std::function<void(std::string_view id)> NoteDelivery;
    // The outbound transport (the address guard); the manager sets its own
    // time-out and turns redirects off.
    http::ClientOptions Transport;
    std::function<std::chrono::system_clock::time_point()> Now = [] { return std::chrono::system_clock::now(); };
    std::chrono::milliseconds BundleDelay = std::chrono::seconds(2);
    // Waits before the 2nd, 3rd and 4th attempt.
    std::array<std::chrono::milliseconds, 3> Backoff = {std::chrono::seconds(2), std::chrono::seconds(10),
                                                        std::chrono::seconds(30)};
    std::chrono::milliseconds RequestTimeout = std::chrono::seconds(10);
    size_t MaxInFlight = 8;  // the workers
    // One webhook's share: workers at once, and deliveries not yet final
    // (waiting, in flight or between attempts); as many as its log shows.
    size_t HookInFlight = 2;
    size_t HookQueued = kLogSize;
  };

  // Loads the stored list; an unreadable one is logged ("webhooks: ...") and
  // the manager starts without webhooks.
  WebhookManager(store::Store& st, Options opts);
  ~WebhookManager();
  WebhookManager(const WebhookManager&) = delete;
  WebhookManager& operator=(const WebhookManager&) = delete;

  // The event sink: returns at once, never does I/O.
  void onEvent(const api::Event& ev);

  // ---- Configuration (the API holds LockConfig around list ... save) ----
  std::unique_lock<std::mutex> LockConfig() { return std::unique_lock(cfgMu_); }
  std::vector<WebhookConf> list() const;
  // Stores the list, then makes it the running one and drops the logs of
  // webhooks no longer in it; a failed write changes nothing.
  Result<void> save(std::vector<WebhookConf> hooks);
  Result<std::string> Seal(std::string_view plain) const { return opts_.Seal(plain); }
  int64_t NowUnix() const;

  // ---- Delivery log ----
  // Puts a live record at the head of the webhook's log (at most 50).
  void record(const std::string& webhookID, std::shared_ptr<WebhookDelivery> d);
  // Copies, newest first; empty for an unknown id.
  std::vector<WebhookDelivery> deliveries(const std::string& webhookID) const;
  std::optional<WebhookDelivery> last(const std::string& webhookID) const;

  // The test delivery: one attempt on the caller's thread, outside the
  // queue and its workers; returns a copy of the final record.
  WebhookDelivery deliver(const std::shared_ptr<WebhookDelivery>& d, const std::string& body, const WebhookConf& hook);

  // Stops taking events, sends the pending bundles at once, ends back-off
  // waits ("webhook.shutdown") and waits up to `grace` for the outstanding
  // work. Effective once.
  void Close(std::chrono::milliseconds grace);
  bool Closed() const;

 private:
  friend class WebhooksTestAccess;
  using SteadyTime = std::chrono::steady_clock::time_point;
  struct Bundle {
    int64_t At = 0;
    SteadyTime Due;  // when the bundle delay has passed
    std::vector<api::Change> Changes;
    std::unordered_set<std::string> Seen;
    bool Truncated = false;
  };
  struct Outgoing;
  struct Attempt;
  // One delivery between its attempts.
  struct Job {
    std::shared_ptr<WebhookDelivery> D;
    std::shared_ptr<const std::string> Body;
    WebhookConf Hook;  // as it was when the delivery was made
    int Next = 1;      // the attempt it waits for
    SteadyTime Due;    // not before
  };
  // What one webhook holds of the queue and the workers.
  struct Load {
    size_t Held = 0;     // deliveries not yet final
    size_t Posting = 0;  // of them, in flight
  };

  void dispatch();  // the dispatcher thread
  void work();      // a worker thread
  void send(const Outgoing& ev);
  // Logs and queues a new delivery, or fails it when its webhook's share is
  // full. Under mu_, which it may release to log.
  void admit(const WebhookConf& hook, std::shared_ptr<WebhookDelivery> d, std::shared_ptr<const std::string> body,
             std::unique_lock<std::mutex>& lock);
  void putInLog(const std::string& webhookID, std::shared_ptr<WebhookDelivery> d);  // under mu_
  // Writes an attempt into the record; true when it is to be tried again.
  // Under mu_, which it may release to log.
  bool settle(WebhookDelivery& d, const Attempt& a, int attempt, int most, const WebhookConf& hook,
              std::unique_lock<std::mutex>& lock);
  void finish(const std::string& hookID);  // a queued delivery turned final; under mu_
  void failShutdown(WebhookDelivery& d);   // under mu_
  Attempt post(const WebhookConf& hook, const WebhookDelivery& d, const std::string& body);
  bool subscribed(std::string_view event) const;  // under mu_

  store::Store& st_;
  Options opts_;
  std::unique_ptr<http::Client> client_;
  Context life_;  // cancelled by the destructor: aborts requests in flight

  std::mutex cfgMu_;
  mutable std::mutex mu_;
  std::condition_variable cv_;          // wg_, final records
  std::condition_variable dispatchCv_;  // bundles, events_, closing_
  std::condition_variable workCv_;      // queue_, loads_
  std::vector<WebhookConf> hooks_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<WebhookDelivery>>> logs_;
  std::map<int, Bundle> pending_;
  std::list<Outgoing> events_;  // events other than content changes, not yet sent
  std::deque<Job> queue_;        // in order of entry, each due at its time
  std::unordered_map<std::string, Load> loads_;  // by webhook id
  size_t held_ = 0;                              // deliveries not yet final, all webhooks
  bool closed_ = false;
  bool closing_ = false;
  bool stopping_ = false;  // the destructor: threads end
  int64_t wg_ = 0;         // bundles, events and deliveries not yet done

  std::thread dispatcher_;
  std::vector<std::thread> workers_;
};

// The manager's options as the server makes it: signing secrets sealed with
// the instance key, the version of the current schema document, and the
// outbound transport (public addresses only when `publicOnly`). The caller
// adds NoteDelivery.
WebhookManager::Options ManagerOptions(secrets::SecretKeeper& keeper, store::Store& st, bool publicOnly);

}  // namespace kr::webhooks
