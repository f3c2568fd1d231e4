// WebhookManager: outgoing webhooks. It turns the server's content events
// into signed HTTP POSTs to the receivers the administrators configured, and
// keeps that configuration (settings key "webhooks") and an in-memory log of
// the last 50 deliveries of each webhook.
//
// onEvent is the first sink of the event bus and runs on the emitting
// request's thread, after its commit: it only records and schedules. Content
// changes are collected per hop value for the bundle delay (a timer that
// later events do not restart), deduplicated and capped at 1000 changes;
// every other event gets a task of its own; every delivery runs on a task of
// its own with retries after back-off waits for time-outs, transport errors,
// 408, 429 and 5xx. At most MaxInFlight requests are in flight. Events whose
// hop value has reached 3 are logged as "skipped" and never sent.
//
// Locks: cfgMu (configuration edits, held by the API from reading the list
// to writing the answer) is taken before mu (hooks, logs, bundles, delivery
// records), never while mu is held; the store is written before mu is taken.
//
// Thread-safety: every public method may be called from any thread.
// Lifetime: the destructor closes the manager without grace, aborts the
// requests in flight and joins every task it started.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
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
    size_t MaxInFlight = 8;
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

  // Runs the attempts of one delivery (one without `retry`) and returns a
  // copy of the final record.
  WebhookDelivery deliver(const std::shared_ptr<WebhookDelivery>& d, const std::string& body, bool retry,
                          const WebhookConf& hook);

  // Stops taking events, sends the pending bundles at once, ends back-off
  // waits ("webhook.shutdown") and waits up to `grace` for the outstanding
  // work. Effective once.
  void Close(std::chrono::milliseconds grace);
  bool Closed() const;

 private:
  friend class WebhooksTestAccess;
  struct Bundle {
    int64_t At = 0;
    std::vector<api::Change> Changes;
    std::unordered_set<std::string> Seen;
    bool Truncated = false;
  };
  struct Outgoing;
  struct Attempt;

  void flushContent(int hop);
  void send(const Outgoing& ev);
  Attempt post(const WebhookConf& hook, const WebhookDelivery& d, const std::string& body);
  // Starts `fn` on a task the destructor joins.
  void spawn(std::function<void()> fn);
  void done();  // lowers the outstanding-work count
  bool subscribed(std::string_view event) const;  // under mu_

  store::Store& st_;
  Options opts_;
  std::unique_ptr<http::Client> client_;
  Context life_;  // cancelled by the destructor: aborts requests in flight

  std::mutex cfgMu_;
  mutable std::mutex mu_;
  std::condition_variable cv_;  // closing_, wg_
  std::vector<WebhookConf> hooks_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<WebhookDelivery>>> logs_;
  std::map<int, Bundle> pending_;
  bool closed_ = false;
  bool closing_ = false;
  int64_t wg_ = 0;

  std::mutex semMu_;
  std::condition_variable semCv_;
  size_t inFlight_ = 0;

  std::mutex tasksMu_;
  struct Task {
    std::thread T;
    std::shared_ptr<std::atomic<bool>> Finished;
  };
  std::list<Task> tasks_;
};

}  // namespace kr::webhooks
