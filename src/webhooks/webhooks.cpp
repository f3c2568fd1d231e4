// The dispatcher: configuration, event intake, bundles, deliveries, close.
#include "webhooks/webhooks.h"

#include <pthread.h>

#include <algorithm>

#include "api/events.h"
#include "store/settings.h"
#include "store/store.h"
#include "util/fields.h"
#include "util/log.h"
#include "util/params_json.h"
#include "util/url.h"
#include "webhooks/errors.h"
#include "webhooks/webhook_rules.h"

namespace kr::webhooks {

namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// Turns events into HTTP POSTs and keeps a short log of how each went. onEvent gathers content
// changes into one bundle per hop and queues other events; the dispatcher thread builds the body
// and admits a job for each subscribed webhook; the workers post jobs and settle them or queue
// them again with a back-off. mu_ guards the webhooks, logs, queues, counters and flags, and is
// released while a post runs. wg_ counts open events and queued deliveries, and Close waits for it
// to reach 0.
constexpr std::string_view kSettingKey = "webhooks";
constexpr size_t kDrainBytes = 4096;

int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The key under which two equal changes (all six fields) meet.
std::string changeKey(const api::Change& c) {
  // Each string is preceded by its length, so that neighbouring fields cannot run together: slug
  // "ab" with name "c" gives 2:ab1:c, slug "a" with name "bc" gives 1:a2:bc. The ID comes last and
  // needs no length.
  std::string k;
  for (const std::string* s : {&c.Kind, &c.Action, &c.Collection, &c.Slug, &c.Name}) {
    k += std::to_string(s->size());
    k += ':';
    k += *s;
  }
  k += std::to_string(c.ID);
  return k;
}

}  // namespace

// These keys are the stored form under kSettingKey; renaming one would lose its value in settings
// already saved.
const FieldTable<WebhookConf>& WebhookConf::Fields() {
  static const FieldTable<WebhookConf> t{
      {"id", &WebhookConf::ID},
      {"name", &WebhookConf::Name},
      {"url", &WebhookConf::URL},
      {"events", &WebhookConf::Events},
      {"enabled", &WebhookConf::Enabled},
      {"secret_enc", &WebhookConf::SecretEnc, kOmitEmpty},
      {"created_at", &WebhookConf::CreatedAt},
      {"updated_at", &WebhookConf::UpdatedAt},
  };
  return t;
}

// ErrorParams already holds JSON text made by ParamsJSON, hence kRaw.
const FieldTable<WebhookDelivery>& WebhookDelivery::Fields() {
  static const FieldTable<WebhookDelivery> t{
      {"id", &WebhookDelivery::ID},
      {"event", &WebhookDelivery::Event},
      {"at", &WebhookDelivery::At},
      {"state", &WebhookDelivery::State},
      {"status", &WebhookDelivery::Status, kOmitEmpty},
      {"duration_ms", &WebhookDelivery::DurationMS},
      {"attempts", &WebhookDelivery::Attempts},
      {"error", &WebhookDelivery::Error, kOmitEmpty},
      {"error_code", &WebhookDelivery::ErrorCode, kOmitEmpty},
      {"error_params", &WebhookDelivery::ErrorParams, kRaw | kOmitEmpty},
      {"changes", &WebhookDelivery::Changes, kOmitEmpty},
      {"hop", &WebhookDelivery::Hop},
      {"test", &WebhookDelivery::Test, kOmitEmpty},
  };
  return t;
}

// One event as it is sent: a flushed bundle or any other event.
struct WebhookManager::Outgoing {
  std::string Name;
  int64_t At = 0;
  std::vector<api::Change> Changes;
  bool Truncated = false;
  // The hop the event came with; its deliveries carry one more.
  int Hop = 0;
  std::string IdempotencyKey;
  std::vector<api::BatchResult> Results;
};

// What one attempt gave.
struct WebhookManager::Attempt {
  // Stays 0 when no HTTP status was received.
  int Status = 0;
  int64_t DurationMS = 0;
  std::optional<Error> Err;
  // Means something only together with Err; settle still limits the number of attempts.
  bool Retryable = false;
};

WebhookManager::WebhookManager(store::Store& st, Options opts)
    : st_(st), opts_(std::move(opts)), life_(Context::Background().WithCancel()) {
  http::ClientOptions c = opts_.Transport;
  c.Timeout = opts_.RequestTimeout;
  // A 3xx answer therefore reaches post as a status outside 200 to 299 and fails the delivery.
  c.FollowRedirects = false;
  c.MaxResponseBytes = 0;  // the answer is drained by post, at most kDrainBytes
  client_ = std::make_unique<http::Client>(std::move(c));

  auto cfg = store::Setting(st_, kSettingKey);
  if (!cfg) {
    log::Printf("webhooks: {}", cfg.error());
  } else if (!cfg->empty()) {
    // Decoded into a local list, so that a failure halfway leaves hooks_ empty rather than half
    // filled. A bad setting is logged and does not stop the start.
    std::vector<WebhookConf> hooks;
    auto doc = JSONDoc::Parse(*cfg);
    Result<void> ok = doc ? fields::decodeValue(doc->Root(), hooks, "") : Result<void>(Fail(doc.error()));
    if (!ok) log::Printf("webhooks: {}", ok.error());
    else hooks_ = std::move(hooks);
  }
  // MaxInFlight is raised first because clamp needs its upper bound to be no less than 1. With 0
  // for either limit no delivery could ever be posted.
  opts_.MaxInFlight = std::max<size_t>(opts_.MaxInFlight, 1);
  opts_.HookInFlight = std::clamp<size_t>(opts_.HookInFlight, 1, opts_.MaxInFlight);
  opts_.HookQueued = std::max<size_t>(opts_.HookQueued, 1);
  // Named, so that a look at the process's threads finds them.
  dispatcher_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "webhooks");
    dispatch();
  });
  // Threads start last: they read hooks_, opts_ and client_ as soon as they run.
  for (size_t i = 0; i < opts_.MaxInFlight; ++i) {
    workers_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "webhooks");
      work();
    });
  }
}

// Stops without the grace that Close gives: queued deliveries are dropped. The flags are set under
// mu_ so that no thread can miss the wake-up between its check and its wait. life_ is cancelled
// before the joins so that they need not sit out running requests.
WebhookManager::~WebhookManager() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    closing_ = true;
    stopping_ = true;
  }
  cv_.notify_all();
  dispatchCv_.notify_all();
  workCv_.notify_all();
  life_.Cancel();
  dispatcher_.join();
  for (std::thread& t : workers_) t.join();
}

int64_t WebhookManager::NowUnix() const { return unixSeconds(opts_.Now()); }

bool WebhookManager::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// ---- Configuration ----

std::vector<WebhookConf> WebhookManager::list() const {
  std::lock_guard lock(mu_);
  return hooks_;
}

// The store is written first; when that fails, memory keeps the old list and the two still agree.
// Logs of webhooks no longer in the list go with them.
Result<void> WebhookManager::save(std::vector<WebhookConf> hooks) {
  if (auto ok = store::SetSetting(st_, kSettingKey, ToJSON(hooks)); !ok) return ok;
  std::lock_guard lock(mu_);
  hooks_ = std::move(hooks);
  std::erase_if(logs_, [&](const auto& kv) {
    return std::none_of(hooks_.begin(), hooks_.end(), [&](const WebhookConf& h) { return h.ID == kv.first; });
  });
  return Ok();
}

// ---- Delivery log ----

void WebhookManager::record(const std::string& webhookID, std::shared_ptr<WebhookDelivery> d) {
  std::lock_guard lock(mu_);
  putInLog(webhookID, std::move(d));
}

// The caller holds mu_. Newest comes first and the oldest falls off the end. The record is shared
// with the job, so later changes of its state show in the log.
void WebhookManager::putInLog(const std::string& webhookID, std::shared_ptr<WebhookDelivery> d) {
  auto& log = logs_[webhookID];
  log.insert(log.begin(), std::move(d));
  if (log.size() > kLogSize) log.resize(kLogSize);
}

// Returns copies made under the lock, since workers go on changing the shared records.
std::vector<WebhookDelivery> WebhookManager::deliveries(const std::string& webhookID) const {
  std::lock_guard lock(mu_);
  std::vector<WebhookDelivery> out;
  if (auto it = logs_.find(webhookID); it != logs_.end())
    for (const auto& d : it->second) out.push_back(*d);
  return out;
}

std::optional<WebhookDelivery> WebhookManager::last(const std::string& webhookID) const {
  std::lock_guard lock(mu_);
  auto it = logs_.find(webhookID);
  if (it == logs_.end() || it->second.empty()) return std::nullopt;
  return *it->second.front();
}

// ---- Intake ----

bool WebhookManager::subscribed(std::string_view event) const {
  // Reads hooks_ without locking; the caller holds mu_.
  for (const WebhookConf& h : hooks_)
    if (h.Enabled && std::find(h.Events.begin(), h.Events.end(), event) != h.Events.end()) return true;
  return false;
}

void WebhookManager::onEvent(const api::Event& ev) {
  std::lock_guard lock(mu_);
  // Dropped here when nobody listens, before any bundle is opened. send checks again, as the
  // webhooks may change in between.
  if (closed_ || !subscribed(ev.Name)) return;
  if (ev.Name == api::kContentChanged) {
    // Bundles are kept apart by hop, because the loop protection in send judges a bundle by one
    // hop.
    auto [it, fresh] = pending_.try_emplace(ev.Hop);
    Bundle& b = it->second;
    if (fresh) {
      b.At = unixSeconds(ev.At);
      // Set by the first event only. Later ones join without moving it, so a steady stream of
      // changes cannot put the bundle off for ever.
      b.Due = SteadyClock::now() + opts_.BundleDelay;
      ++wg_;
      dispatchCv_.notify_one();
    }
    for (const api::Change& c : ev.Changes) {
      std::string key = changeKey(c);
      // Looked up before the size check, so that a repeat of a change already held does not mark a
      // full bundle as truncated.
      if (b.Seen.contains(key)) continue;
      if (b.Changes.size() >= kMaxBundleChanges) {
        // The rest of this event's changes are dropped; the body tells the receiver so.
        b.Truncated = true;
        break;
      }
      b.Changes.push_back(c);
      b.Seen.insert(std::move(key));
    }
    return;
  }
  events_.push_back(Outgoing{ev.Name, unixSeconds(ev.At), ev.Changes, false, ev.Hop, ev.IdempotencyKey, ev.Results});
  // One count for the event itself, given back by dispatch after send.
  ++wg_;
  dispatchCv_.notify_one();
}

// Sends each bundle when its delay has passed (all at once when closing) and
// every other event in order of arrival.
void WebhookManager::dispatch() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const auto now = SteadyClock::now();
    std::optional<Outgoing> out;
    SteadyTime next = SteadyTime::max();
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      // Takes one ready bundle per round, since the lock is released to send it; the loop comes
      // back for the others.
      if (closing_ || it->second.Due <= now) {
        Bundle& b = it->second;
        out = Outgoing{api::kContentChanged, b.At, std::move(b.Changes), b.Truncated, it->first, {}, {}};
        pending_.erase(it);
        break;
      }
      next = std::min(next, it->second.Due);
    }
    // Other events go out only when no bundle is due.
    if (!out && !events_.empty()) {
      out = std::move(events_.front());
      events_.pop_front();
    }
    if (!out) {
      // With no bundle pending there is no deadline to wait for. A spurious wake-up does no harm,
      // as the loop looks at everything again.
      if (next == SteadyTime::max()) dispatchCv_.wait(lock);
      else dispatchCv_.wait_until(lock, next);
      continue;
    }
    // send locks mu_ itself, and std::mutex cannot be locked twice by one thread.
    lock.unlock();
    send(*out);
    lock.lock();
    // Only after send, which has counted its deliveries by now; otherwise wg_ could touch 0 in
    // between and Close would return too early.
    --wg_;
    cv_.notify_all();
  }
}

void WebhookManager::send(const Outgoing& ev) {
  // Copies, so that the body is built without the lock. Each job keeps its copy too: a retry uses
  // the URL and secret from the time of sending, even after a change.
  std::vector<WebhookConf> chosen;
  {
    std::lock_guard lock(mu_);
    for (const WebhookConf& h : hooks_)
      if (h.Enabled && std::find(h.Events.begin(), h.Events.end(), ev.Name) != h.Events.end()) chosen.push_back(h);
  }
  if (chosen.empty()) return;
  // One body is shared by all the webhooks and by their retries.
  std::shared_ptr<const std::string> body;
  if (ev.Name == api::kContentChanged) body = std::make_shared<const std::string>(contentBody(ev.At, ev.Changes, ev.Truncated));
  else if (ev.Name == api::kSchemaChanged)
    body = std::make_shared<const std::string>(schemaBody(ev.At, ev.Changes, opts_.SchemaVersion ? opts_.SchemaVersion() : ""));
  else body = std::make_shared<const std::string>(batchBody(ev.At, ev.IdempotencyKey, ev.Results));
  // A batch is counted by its results, the other events by their changes.
  const int count = static_cast<int>(ev.Name == api::kBatchApplied ? ev.Results.size() : ev.Changes.size());

  for (const WebhookConf& h : chosen) {
    auto d = std::make_shared<WebhookDelivery>();
    auto id = newUUID();
    if (!id) {
      log::Printf("webhook {}: {} not sent: {}", RedactURL(h.URL), ev.Name, id.error());
      // Without an id this webhook gets no delivery and no log entry; the others are still served.
      continue;
    }
    d->ID = std::move(*id);
    d->Event = ev.Name;
    d->At = NowUnix();
    d->State = "pending";
    d->Changes = count;
    d->Hop = ev.Hop + 1;
    // An event of hop kMaxHop - 1 is still sent, with kMaxHop in its header; one that arrives with
    // kMaxHop is only recorded. Such a record takes no place in the queue and is not counted in
    // wg_.
    if (ev.Hop >= kMaxHop) {
      d->State = "skipped";
      d->Hop = ev.Hop;
      d->Error = "not delivered: triggered by " + std::to_string(ev.Hop) +
                 " webhook deliveries in a row (loop protection)";
      d->ErrorCode = "webhook.nestedTooDeep";
      d->ErrorParams = ParamsJSON({{"max", ParamInt(kMaxHop)}});
      log::Printf("webhook {}: {} skipped (nested too deeply)", RedactURL(h.URL), ev.Name);
      record(h.ID, std::move(d));
      continue;
    }
    std::unique_lock lock(mu_);
    admit(h, std::move(d), body, lock);
  }
}

void WebhookManager::admit(const WebhookConf& hook, std::shared_ptr<WebhookDelivery> d,
                           std::shared_ptr<const std::string> body, std::unique_lock<std::mutex>& lock) {
  // Looked up with contains, since operator[] alone would leave an empty entry behind for a
  // refused delivery.
  const size_t held = loads_.contains(hook.ID) ? loads_[hook.ID].Held : 0;
  // The total bounds a stored list longer than the API allows.
  if (held < opts_.HookQueued && held_ < opts_.HookQueued * kMaxWebhooks) {
    Load& load = loads_[hook.ID];
    // Held lasts through all attempts and back-offs until finish; Posting, counted in work, covers
    // only the time of a request.
    ++load.Held;
    ++held_;
    ++wg_;
    putInLog(hook.ID, d);
    queue_.push_back(Job{std::move(d), std::move(body), hook, 1, SteadyClock::now()});
    workCv_.notify_one();
    return;
  }
  // The record is filled before it enters the log, so no reader sees it half done.
  d->State = "failed";
  d->Error = "not delivered: " + std::to_string(held) + " deliveries of this webhook are not done yet";
  d->ErrorCode = "webhook.queueFull";
  d->ErrorParams = ParamsJSON({{"max", ParamInt(static_cast<int64_t>(opts_.HookQueued))}});
  const std::string line = "webhook " + RedactURL(hook.URL) + ": " + d->Event + " delivery " + d->ID + " failed: " + d->Error;
  // Released for the log call only; the caller finds the lock held again on return.
  lock.unlock();
  log::Line(line);
  lock.lock();
  putInLog(hook.ID, std::move(d));
}

// The counterpart of the three increments in admit, called once per admitted delivery with mu_
// held. The load entry goes once nothing is held or being posted.
void WebhookManager::finish(const std::string& hookID) {
  if (auto it = loads_.find(hookID); it != loads_.end() && --it->second.Held == 0 && it->second.Posting == 0)
    loads_.erase(it);
  --held_;
  --wg_;
  cv_.notify_all();
}

// Takes the first due delivery whose webhook has a worker to spare, posts
// it, and puts it back with its back-off when it is to be tried again.
void WebhookManager::work() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const auto now = SteadyClock::now();
    SteadyTime next = SteadyTime::max();
    auto pick = queue_.end();
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (loads_[it->Hook.ID].Posting >= opts_.HookInFlight) continue;  // its turn comes when one ends
      // Remembers the earliest retry among webhooks with room, so that the wait below ends in time
      // for it.
      if (it->Due > now) {
        next = std::min(next, it->Due);
        continue;
      }
      pick = it;
      break;
    }
    if (pick == queue_.end()) {
      if (next == SteadyTime::max()) workCv_.wait(lock);
      else workCv_.wait_until(lock, next);
      continue;
    }
    // Out of the queue while it is posted, so no other worker can take it and Close does not see
    // it.
    Job job = std::move(*pick);
    queue_.erase(pick);
    ++loads_[job.Hook.ID].Posting;
    // The record is shared with the log and guarded by mu_; post reads this copy while the lock is
    // released.
    const WebhookDelivery snapshot = *job.D;
    lock.unlock();
    Attempt a = post(job.Hook, snapshot, *job.Body);
    lock.lock();
    --loads_[job.Hook.ID].Posting;
    workCv_.notify_all();  // the webhook has a worker to spare again
    if (!settle(*job.D, a, job.Next, kAttempts, job.Hook, lock)) {
      finish(job.Hook.ID);
    } else if (closing_) {
      // Close has already swept the queue, so a retry put back now would be left waiting; it ends
      // here instead.
      failShutdown(*job.D);
      finish(job.Hook.ID);
    } else {
      // Next is the attempt just made: after the first one Backoff[0] is the wait, and Next
      // becomes 2. The last attempt never gets here, because settle returns false for it.
      job.Due = SteadyClock::now() + opts_.Backoff[static_cast<size_t>(job.Next - 1)];
      ++job.Next;
      queue_.push_back(std::move(job));
    }
  }
}

// ---- Delivery ----

WebhookDelivery WebhookManager::deliver(const std::shared_ptr<WebhookDelivery>& d, const std::string& body,
                                        const WebhookConf& hook) {
  // One attempt in the calling thread, outside the queue and its limits; wg_ does not count it, so
  // Close does not wait for it. The record must not be touched without mu_, hence the copy for
  // post.
  std::unique_lock lock(mu_);
  const WebhookDelivery snapshot = *d;
  lock.unlock();
  Attempt a = post(hook, snapshot, body);
  lock.lock();
  settle(*d, a, 1, 1, hook, lock);
  return *d;
}

// Writes an attempt's outcome into the record and returns true when another try is due. The caller
// holds mu_, which is released for a moment on final failure, so d must be kept alive by the
// caller.
bool WebhookManager::settle(WebhookDelivery& d, const Attempt& a, int attempt, int most, const WebhookConf& hook,
                            std::unique_lock<std::mutex>& lock) {
  d.Attempts = attempt;
  d.Status = a.Status;
  d.DurationMS = a.DurationMS;
  if (!a.Err) {
    d.State = "ok";
    // Clears what an earlier failed attempt left behind.
    d.Error.clear();
    d.ErrorCode.clear();
    d.ErrorParams.clear();
    return false;
  }
  d.Error = a.Err->Message();
  auto coded = a.Err->As();
  // An error without a code leaves code and params empty and only the message set.
  d.ErrorCode = coded ? coded->Code() : "";
  d.ErrorParams = coded ? ParamsJSON(coded->ParamsMap()) : "";
  if (a.Retryable && attempt < most) return true;  // stays pending with this attempt's error
  // Logged before the record turns final, so that whoever sees it final also
  // finds the line.
  const std::string line =
      "webhook " + RedactURL(hook.URL) + ": " + d.Event + " delivery " + d.ID + " failed: " + d.Error;
  lock.unlock();
  log::Line(line);
  lock.lock();
  d.State = "failed";
  return false;
}

// The caller holds mu_. Attempts, status and duration keep the values of the last attempt.
void WebhookManager::failShutdown(WebhookDelivery& d) {
  d.State = "failed";
  d.Error = "server shutting down – no further retries";
  d.ErrorCode = "webhook.shutdown";
  d.ErrorParams.clear();
}

WebhookManager::Attempt WebhookManager::post(const WebhookConf& hook, const WebhookDelivery& d,
                                             const std::string& body) {
  Attempt a;
  std::string secret;
  if (!hook.SecretEnc.empty()) {
    auto s = opts_.Open(hook.SecretEnc);
    if (!s) {
      // Nothing has been sent, and Retryable stays false: the delivery fails at once.
      a.Err = s.error();
      return a;
    }
    secret = std::move(*s);
  }
  http::ClientRequest req;
  req.Method = "POST";
  req.URL = hook.URL;
  req.Body = body;
  req.Headers.Set("Content-Type", "application/json");
  req.Headers.Set("User-Agent", "KorvaneCMS-Webhook/1.0");
  req.Headers.Set("X-KR-Event", d.Event);
  // The id is the same on every attempt, so a receiver can recognise a retry.
  req.Headers.Set("X-KR-Delivery", d.ID);
  req.Headers.Set("X-KR-Webhook-Hop", std::to_string(d.Hop));
  if (!secret.empty()) {
    // Read anew for each attempt: on a retry the timestamp and the V2 signature change, while the
    // signature over the body alone stays the same.
    const std::string ts = std::to_string(NowUnix());
    req.Headers.Set("X-KR-Signature", "sha256=" + webhookSignature(secret, body));
    req.Headers.Set("X-KR-Timestamp", ts);
    // Signs the timestamp, a dot and the body, for example 1700000000.{}, which ties the body to
    // the time sent.
    req.Headers.Set("X-KR-Signature-V2", "sha256=" + webhookSignature(secret, ts + "." + body));
  }
  // The answer is read up to kDrainBytes and dropped; a longer one ends the
  // exchange there, and its status still counts.
  int status = 0;
  size_t drained = 0;
  bool cut = false;
  req.OnResponse = [&](int s, const http::Headers&) {
    status = s;
    return true;
  };
  req.OnBody = [&](std::string_view chunk) {
    drained += chunk.size();
    // Exactly 4096 bytes still pass; one more cuts the answer.
    if (drained > kDrainBytes) cut = true;
    return !cut;
  };
  if (opts_.NoteDelivery) opts_.NoteDelivery(d.ID);

  auto start = SteadyClock::now();
  // life_ ties the request to the manager, so the destructor can end it.
  auto res = client_->Do(life_, req);
  a.DurationMS = std::chrono::duration_cast<milliseconds>(SteadyClock::now() - start).count();
  // After a cut, Do may report an error although the receiver did answer; the status noted by
  // OnResponse is used then.
  if (res) status = res->Status;
  else if (!cut) {
    a.Retryable = true;
    if (res.error().Is(http::ErrTimeout)) {
      // Rounded up to whole seconds and at least 1: 1500 ms gives 2, 10000 ms gives 10.
      const int64_t secs = std::max<int64_t>(1, (opts_.RequestTimeout.count() + 999) / 1000);
      a.Err =
          Error::Of(kTimeout, "no response within " + std::to_string(secs) + " seconds", {{"seconds", ParamInt(secs)}});
    } else {
      // The client names the method and URL in front; the log and the record
      // carry the URL themselves, redacted.
      std::string text = res.error().Message();
      const std::string prefix = "POST " + RedactURL(hook.URL) + ": ";
      if (text.starts_with(prefix)) text.erase(0, prefix.size());
      a.Err = Error::Of(kRequestFailed, "request failed: " + text, {{"error", ParamText(text)}});
    }
    return a;
  }
  a.Status = status;
  if (status >= 200 && status <= 299) return a;
  a.Err = Error::Of(kHTTPStatus, "receiver answered HTTP " + std::to_string(status), {{"status", ParamInt(status)}});
  // 503 is tried again; 404 or 302 is final, since the same request would most likely get the same
  // answer.
  a.Retryable = status == 408 || status == 429 || status >= 500;
  return a;
}

// ---- Close ----

void WebhookManager::Close(std::chrono::milliseconds grace) {
  std::unique_lock lock(mu_);
  if (closed_) return;
  // Stops intake in onEvent; closing_ makes the dispatcher send all bundles and the workers give
  // up retries.
  closed_ = true;
  closing_ = true;
  // Deliveries waiting for a retry end now; first attempts are still made.
  for (auto it = queue_.begin(); it != queue_.end();) {
    // Next is 1 until the first attempt has been made and at least 2 for a job put back by work.
    if (it->Next == 1) {
      ++it;
      continue;
    }
    // Both calls use the job, so they come before the erase; finish does not touch queue_.
    failShutdown(*it->D);
    finish(it->Hook.ID);
    it = queue_.erase(it);
  }
  dispatchCv_.notify_all();  // bundles are sent at once
  workCv_.notify_all();
  // The wait releases mu_, without which no worker could finish. When the grace runs out the
  // threads go on; the destructor stops them.
  if (!cv_.wait_for(lock, grace, [&] { return wg_ == 0; }))
    log::Line("webhooks: not all deliveries finished before shutdown");
}

}  // namespace kr::webhooks
