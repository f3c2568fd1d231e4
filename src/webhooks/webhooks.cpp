// The dispatcher: configuration, event intake, bundles, deliveries, close.
#include "webhooks/webhooks.h"

#include "api/events.h"
#include "store/settings.h"
#include "store/store.h"
#include "util/fields.h"
#include "util/log.h"
#include "util/url.h"
#include "webhooks/webhook_rules.h"
#include "util/params_json.h"

namespace kr::webhooks {

namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kSettingKey = "webhooks";
constexpr size_t kDrainBytes = 4096;

int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The key under which two equal changes (all six fields) meet.
std::string changeKey(const api::Change& c) {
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
  int Hop = 0;
  std::string IdempotencyKey;
  std::vector<api::BatchResult> Results;
};

// What one attempt gave.
struct WebhookManager::Attempt {
  int Status = 0;
  int64_t DurationMS = 0;
  std::optional<Error> Err;
  bool Retryable = false;
};

WebhookManager::WebhookManager(store::Store& st, Options opts)
    : st_(st), opts_(std::move(opts)), life_(Context::Background().WithCancel()) {
  http::ClientOptions c = opts_.Transport;
  c.Timeout = opts_.RequestTimeout;
  c.FollowRedirects = false;
  c.MaxResponseBytes = 0;  // the answer is drained by post, at most kDrainBytes
  client_ = std::make_unique<http::Client>(std::move(c));

  auto cfg = store::Setting(st_, kSettingKey);
  if (!cfg) {
    log::Printf("webhooks: {}", cfg.error());
  } else if (!cfg->empty()) {
    std::vector<WebhookConf> hooks;
    auto doc = JSONDoc::Parse(*cfg);
    Result<void> ok = doc ? fields::decodeValue(doc->Root(), hooks, "") : Result<void>(Fail(doc.error()));
    if (!ok) log::Printf("webhooks: {}", ok.error());
    else hooks_ = std::move(hooks);
  }
}

WebhookManager::~WebhookManager() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    closing_ = true;
  }
  cv_.notify_all();
  life_.Cancel();
  std::list<Task> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);
  }
  for (Task& t : tasks) t.T.join();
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
  auto& log = logs_[webhookID];
  log.insert(log.begin(), std::move(d));
  if (log.size() > kLogSize) log.resize(kLogSize);
}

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
  for (const WebhookConf& h : hooks_)
    if (h.Enabled && std::find(h.Events.begin(), h.Events.end(), event) != h.Events.end()) return true;
  return false;
}

void WebhookManager::onEvent(const api::Event& ev) {
  std::lock_guard lock(mu_);
  if (closed_ || !subscribed(ev.Name)) return;
  if (ev.Name == api::kContentChanged) {
    auto [it, fresh] = pending_.try_emplace(ev.Hop);
    Bundle& b = it->second;
    if (fresh) {
      b.At = unixSeconds(ev.At);
      ++wg_;
      const int hop = ev.Hop;
      spawn([this, hop] {
        {
          std::unique_lock l(mu_);
          cv_.wait_for(l, opts_.BundleDelay, [&] { return closing_; });
        }
        flushContent(hop);
        done();
      });
    }
    for (const api::Change& c : ev.Changes) {
      std::string key = changeKey(c);
      if (b.Seen.contains(key)) continue;
      if (b.Changes.size() >= kMaxBundleChanges) {
        b.Truncated = true;
        break;
      }
      b.Changes.push_back(c);
      b.Seen.insert(std::move(key));
    }
    return;
  }
  Outgoing out{ev.Name, unixSeconds(ev.At), ev.Changes, false, ev.Hop, ev.IdempotencyKey, ev.Results};
  ++wg_;
  spawn([this, out = std::move(out)] {
    send(out);
    done();
  });
}

void WebhookManager::flushContent(int hop) {
  Outgoing out;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(hop);
    if (it == pending_.end()) return;
    out = Outgoing{api::kContentChanged, it->second.At, std::move(it->second.Changes), it->second.Truncated, hop, {}, {}};
    pending_.erase(it);
  }
  send(out);
}

void WebhookManager::send(const Outgoing& ev) {
  std::vector<WebhookConf> chosen;
  {
    std::lock_guard lock(mu_);
    for (const WebhookConf& h : hooks_)
      if (h.Enabled && std::find(h.Events.begin(), h.Events.end(), ev.Name) != h.Events.end()) chosen.push_back(h);
  }
  if (chosen.empty()) return;
  std::string body;
  if (ev.Name == api::kContentChanged) body = contentBody(ev.At, ev.Changes, ev.Truncated);
  else if (ev.Name == api::kSchemaChanged) body = schemaBody(ev.At, ev.Changes, opts_.SchemaVersion ? opts_.SchemaVersion() : "");
  else body = batchBody(ev.At, ev.IdempotencyKey, ev.Results);
  const int count = static_cast<int>(ev.Name == api::kBatchApplied ? ev.Results.size() : ev.Changes.size());

  std::vector<std::thread> running;
  for (const WebhookConf& h : chosen) {
    auto d = std::make_shared<WebhookDelivery>();
    auto id = newUUID();
    if (!id) {
      log::Printf("webhook {}: {} not sent: {}", RedactURL(h.URL), ev.Name, id.error());
      continue;
    }
    d->ID = std::move(*id);
    d->Event = ev.Name;
    d->At = NowUnix();
    d->State = "pending";
    d->Changes = count;
    d->Hop = ev.Hop + 1;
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
    record(h.ID, d);
    running.emplace_back([this, d, &body, h] { deliver(d, body, true, h); });
  }
  for (std::thread& t : running) t.join();
}

// ---- Delivery ----

WebhookDelivery WebhookManager::deliver(const std::shared_ptr<WebhookDelivery>& d, const std::string& body,
                                        bool retry, const WebhookConf& hook) {
  const int most = retry ? kAttempts : 1;
  for (int i = 1;; ++i) {
    {
      std::unique_lock l(semMu_);
      semCv_.wait(l, [&] { return inFlight_ < opts_.MaxInFlight; });
      ++inFlight_;
    }
    WebhookDelivery snapshot;
    {
      std::lock_guard lock(mu_);
      snapshot = *d;
    }
    Attempt a = post(hook, snapshot, body);
    {
      std::lock_guard l(semMu_);
      --inFlight_;
    }
    semCv_.notify_one();

    std::unique_lock lock(mu_);
    d->Attempts = i;
    d->Status = a.Status;
    d->DurationMS = a.DurationMS;
    if (!a.Err) {
      d->State = "ok";
      d->Error.clear();
      d->ErrorCode.clear();
      d->ErrorParams.clear();
      return *d;
    }
    d->Error = a.Err->Message();
    auto coded = a.Err->As();
    d->ErrorCode = coded ? coded->Code() : "";
    d->ErrorParams = coded ? ParamsJSON(coded->ParamsMap()) : "";
    if (!a.Retryable || i >= most) {
      // Logged before the record turns final, so that whoever sees it final
      // also finds the line.
      const std::string line = "webhook " + RedactURL(hook.URL) + ": " + d->Event + " delivery " + d->ID +
                               " failed: " + d->Error;
      lock.unlock();
      log::Line(line);
      lock.lock();
      d->State = "failed";
      return *d;
    }
    if (cv_.wait_for(lock, opts_.Backoff[static_cast<size_t>(i - 1)], [&] { return closing_; })) {
      d->State = "failed";
      d->Error = "server shutting down – no further retries";
      d->ErrorCode = "webhook.shutdown";
      d->ErrorParams.clear();
      return *d;
    }
  }
}

WebhookManager::Attempt WebhookManager::post(const WebhookConf& hook, const WebhookDelivery& d,
                                             const std::string& body) {
  Attempt a;
  std::string secret;
  if (!hook.SecretEnc.empty()) {
    auto s = opts_.Open(hook.SecretEnc);
    if (!s) {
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
  req.Headers.Set("X-KR-Delivery", d.ID);
  req.Headers.Set("X-KR-Webhook-Hop", std::to_string(d.Hop));
  if (!secret.empty()) {
    const std::string ts = std::to_string(NowUnix());
    req.Headers.Set("X-KR-Signature", "sha256=" + webhookSignature(secret, body));
    req.Headers.Set("X-KR-Timestamp", ts);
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
    if (drained > kDrainBytes) cut = true;
    return !cut;
  };
  if (opts_.NoteDelivery) opts_.NoteDelivery(d.ID);

  auto start = SteadyClock::now();
  auto res = client_->Do(life_, req);
  a.DurationMS = std::chrono::duration_cast<milliseconds>(SteadyClock::now() - start).count();
  if (res) status = res->Status;
  else if (!cut) {
    a.Retryable = true;
    if (res.error().Is(http::ErrTimeout)) {
      const int64_t secs = std::max<int64_t>(1, (opts_.RequestTimeout.count() + 999) / 1000);
      a.Err = Error::New("webhook.timeout", "no response within " + std::to_string(secs) + " seconds",
                         {{"seconds", ParamInt(secs)}});
    } else {
      // The client names the method and URL in front; the log and the record
      // carry the URL themselves, redacted.
      std::string text = res.error().Message();
      const std::string prefix = "POST " + RedactURL(hook.URL) + ": ";
      if (text.starts_with(prefix)) text.erase(0, prefix.size());
      a.Err = Error::New("webhook.requestFailed", "request failed: " + text, {{"error", ParamText(text)}});
    }
    return a;
  }
  a.Status = status;
  if (status >= 200 && status <= 299) return a;
  a.Err = Error::New("webhook.httpStatus", "receiver answered HTTP " + std::to_string(status),
                     {{"status", ParamInt(status)}});
  a.Retryable = status == 408 || status == 429 || status >= 500;
  return a;
}

// ---- Tasks and close ----

void WebhookManager::spawn(std::function<void()> fn) {
  std::lock_guard lock(tasksMu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->Finished->load()) {
      it->T.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({std::thread([fn = std::move(fn), finished] {
                      fn();
                      finished->store(true);
                    }),
                    finished});
}

void WebhookManager::done() {
  std::lock_guard lock(mu_);
  --wg_;
  cv_.notify_all();
}

void WebhookManager::Close(std::chrono::milliseconds grace) {
  std::unique_lock lock(mu_);
  if (closed_) return;
  closed_ = true;
  closing_ = true;
  cv_.notify_all();  // bundle timers flush at once, back-off waits end
  if (!cv_.wait_for(lock, grace, [&] { return wg_ == 0; }))
    log::Line("webhooks: not all deliveries finished before shutdown");
}

}  // namespace kr::webhooks
