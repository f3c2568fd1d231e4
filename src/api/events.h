// Content-change events: the small in-process bus through which writers tell
// the webhooks and the site search what they changed, after their commit.
//
// Events are plain values; a sink only reads them. EventBus delivers them
// synchronously, in order, on the caller's thread; any thread may subscribe
// or emit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "util/context.h"
#include "util/fields_fwd.h"

namespace kr::api {

// One changed object; also the element of webhook payloads.
struct Change {
  std::string Kind;    // "page", "item", "collection", "bundle", "import", ...
  std::string Action;  // "created", "updated", "deleted", "imported", ...
  int64_t ID = 0;      // omitted from JSON when 0
  std::string Collection;
  std::string Slug;
  std::string Name;
  // Not part of the JSON form: set by a page update that left what other
  // pages resolve through or inherit from it as it was (slug, parent,
  // publication, catch-all, language, asset links), so that the cached
  // pages that did not read the page itself may stay.
  bool KeepsTree = false;

  static const FieldTable<Change>& Fields();
};

// The result of one operation of a batch request.
struct BatchResult {
  int64_t Index = 0;
  std::string Op;
  std::string Kind;
  int64_t ID = 0;
  std::string Ref;
  std::string Collection;
  int64_t UpdatedAt = 0;
  bool Deleted = false;
  std::vector<std::string> Warnings;  // each a schema warning as a JSON object
};

inline constexpr const char* kContentChanged = "content.changed";
inline constexpr const char* kSchemaChanged = "schema.changed";
inline constexpr const char* kBatchApplied = "batch.applied";

struct Event {
  std::string Name;
  std::chrono::system_clock::time_point At{};  // filled in by emit when left zero
  std::vector<Change> Changes;
  std::string IdempotencyKey;
  std::vector<BatchResult> Results;
  int Hop = 0;  // webhook or workflow hops that led to the write
};

using EventSink = std::function<void(const Event&)>;

class EventBus {
 public:
  void OnEvent(EventSink sink);
  // Fills in At when left zero.
  void emit(Event ev);
  // An empty list announces nothing.
  void notifyContent(const Context& ctx, std::vector<Change> changes);
  void notifySchema(const Context& ctx, std::vector<Change> changes);
  void batchApplied(const Context& ctx, std::string idempotencyKey, std::vector<BatchResult> results);
  size_t sinkCount() const {
    std::lock_guard lock(mu_);
    return sinks_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<EventSink> sinks_;
};

// Appends the JSON form of a change (keys in field order, empty ones left out).
void AppendChangeJSON(std::string& out, const Change& c);

// Request-context entries that only in-process code sets: the in-process call
// depth of workflow API calls and the webhook hop count. The keys are private
// to this module, so nothing that comes from the network can forge them.
Context WithInternalDepth(const Context& ctx, int depth);
int InternalDepth(const Context& ctx);
Context WithWebhookHop(const Context& ctx, int hop);
// 0 when the context carries no hop count (or one of another type).
int WebhookHop(const Context& ctx);

}  // namespace kr::api
