// The event bus and the context entries that events read.
#include "api/events.h"

#include <any>
#include <mutex>

#include "util/fields.h"
#include "util/json_writer.h"

namespace kr::api {

namespace {
// Only their addresses matter.
const char internalKey = 0;
const char webhookHopKey = 0;

// Reads 0 both when the entry is missing and when it holds another type, so callers can't tell
// these from a stored 0. The pointer form of any_cast yields null on a mismatch instead of
// throwing, and it wants exactly int: an int64_t would also read as 0.
int intValue(const Context& ctx, const void* key) {
  const std::any* v = ctx.Value(key);
  if (v == nullptr) return 0;
  if (const int* n = std::any_cast<int>(v)) return *n;
  return 0;
}

// Copies the hop count out of the context, because sinks receive the event alone.
Event changeEvent(const char* name, std::vector<Change> changes, const Context& ctx) {
  Event ev;
  ev.Name = name;
  ev.Changes = std::move(changes);
  ev.Hop = WebhookHop(ctx);
  return ev;
}
}  // namespace

const FieldTable<Change>& Change::Fields() {
  // "kind" and "action" have no kOmitEmpty and so are written even when empty. KeepsTree is left
  // out of the table on purpose; a row here would put it into the webhook payloads.
  static const FieldTable<Change> t{
      {"kind", &Change::Kind},
      {"action", &Change::Action},
      {"id", &Change::ID, kOmitEmpty},
      {"collection", &Change::Collection, kOmitEmpty},
      {"slug", &Change::Slug, kOmitEmpty},
      {"name", &Change::Name, kOmitEmpty},
  };
  return t;
}

Context WithInternalDepth(const Context& ctx, int depth) { return ctx.WithValue(&internalKey, depth); }
int InternalDepth(const Context& ctx) { return intValue(ctx, &internalKey); }
Context WithWebhookHop(const Context& ctx, int hop) { return ctx.WithValue(&webhookHopKey, hop); }
int WebhookHop(const Context& ctx) { return intValue(ctx, &webhookHopKey); }

void AppendChangeJSON(std::string& out, const Change& c) {
  JSONWriter w;
  EncodeJSON(w, c);
  out += w.str();
}

void EventBus::OnEvent(EventSink sink) {
  std::lock_guard lock(mu_);
  sinks_.push_back(std::move(sink));
}

void EventBus::emit(Event ev) {
  // The epoch serves as "not set". Stamping before the loop gives every sink the same time.
  if (ev.At == std::chrono::system_clock::time_point{}) ev.At = std::chrono::system_clock::now();
  std::vector<EventSink> sinks;
  {
    // Sinks run from a copy, so one subscribed during a delivery first sees the next event.
    std::lock_guard lock(mu_);
    sinks = sinks_;
  }
  // Outside the lock, so that a sink may emit or subscribe itself.
  for (const auto& sink : sinks) sink(ev);
}

void EventBus::notifyContent(const Context& ctx, std::vector<Change> changes) {
  if (changes.empty()) return;
  emit(changeEvent(kContentChanged, std::move(changes), ctx));
}

void EventBus::notifySchema(const Context& ctx, std::vector<Change> changes) {
  if (changes.empty()) return;
  emit(changeEvent(kSchemaChanged, std::move(changes), ctx));
}

void EventBus::batchApplied(const Context& ctx, std::string idempotencyKey, std::vector<BatchResult> results) {
  // Unlike the two above, this announces even an empty list; Changes stays empty and the objects
  // are in Results.
  Event ev;
  ev.Name = kBatchApplied;
  ev.IdempotencyKey = std::move(idempotencyKey);
  ev.Results = std::move(results);
  ev.Hop = WebhookHop(ctx);
  emit(std::move(ev));
}

}  // namespace kr::api
