// The apply layer: every write of pages, snippets, global blocks, collection
// entries and files runs as one transaction through Applier::runTx. An apply
// operation gets an ApplyCtx, does all its reads and writes through the
// transaction-bound store in it, and records its side effects (events, the
// private-file reload) in the context instead of performing them. Only after
// the commit does afterCommit carry them out, in a fixed order; a failed
// transaction drops them, so nothing of it is ever announced.
//
// Also here: the pieces every write handler shares: reading a body
// (readBody), the merge decoding onto a stored record (unmarshalInto), the
// optimistic lock (checkBase, conflictError), validation failures with their
// own status (statusError) and the mapping of any error to an answer
// (errResponse, respondErr).
//
// Thread-safety: an Applier may be used from any number of threads; each
// runTx makes its own ApplyCtx, which belongs to the calling thread and lives
// for that one transaction (never hand its store to another task).
// Failure: runTx returns the operation's error (or the commit's) unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"
#include "http/json_answer.h"
#include "server/events.h"
#include "store/records_library.h"
#include "store/store_fwd.h"
#include "util/context.h"
#include "util/fields.h"

namespace kr::http {
class Request;
class ResponseWriter;
}  // namespace kr::http

namespace kr::server {

// One collection-entry event for the workflows bound to that collection.
struct ItemEvent {
  std::string Slug;
  std::string Event;  // "created", "updated", "deleted"
  store::Item Item;   // as written, or as it was before deletion
};

// The side effects collected in one write transaction.
struct Effects {
  std::vector<ItemEvent> Events;
  std::vector<Change> Content;
  std::vector<Change> Schema;
  bool ReloadPrivate = false;
};

// One apply transaction: the caller's context, the transaction-bound store
// (the only store an operation may use), the author label and the effects.
struct ApplyCtx {
  Context Ctx;
  store::Store& St;
  std::string Author;
  Effects Fx;

  void content(std::string kind, std::string action, int64_t id);
  void schema(Change c) { Fx.Schema.push_back(std::move(c)); }
};

class Applier {
 public:
  // The services the effects reach; a hook left empty is skipped.
  struct Hooks {
    std::function<void()> ReloadPrivate;
    std::function<void(const Context&, const ItemEvent&)> CollectionEvent;
    std::function<void(const Context&, std::vector<Change>)> NotifyContent;
    std::function<void(const Context&, std::vector<Change>)> NotifySchema;
  };
  using Op = std::function<Result<void>(ApplyCtx&)>;

  // `st` must outlive the Applier.
  Applier(store::Store& st, Hooks hooks);

  // Runs op in one store transaction under a context that a disconnecting
  // client does not cancel; after the commit runs the effects under `ctx`.
  Result<void> runTx(const Context& ctx, std::string author, const Op& op);
  // runTx with the request's context and the author label of the request
  // (authorOf with `onBehalf`).
  Result<void> inTx(const http::Request& r, std::string_view onBehalf, const Op& op);
  // The effects in their order: private files, entry events, one content
  // event, one schema event.
  void afterCommit(const ApplyCtx& a);

  // The services the effects reach, for handlers that write without the
  // apply layer and announce their change themselves.
  const Hooks& hooks() const { return hooks_; }
  void notifyContent(const Context& ctx, std::vector<Change> changes) const;
  void notifySchema(const Context& ctx, std::vector<Change> changes) const;
  void reloadPrivate() const;
  store::Store& store() const { return st_; }

 private:
  store::Store& st_;
  Hooks hooks_;
};

// A copy of ctx's request values (principal, hop count, call depth) on a
// context that is never cancelled and has no deadline.
Context Detached(const Context& ctx);

// Runs a step whose failure must not stop the write (a revision, pruning)
// in its own savepoint, so that a failed statement leaves nothing half-done
// in the enclosing transaction; the failure is logged as "what: ...".
void ignorable(store::Store& st, std::string_view what, const std::function<Result<void>(store::Store&)>& step);

// ---- errors that carry their own answer ----

// "changed by someone else since it was loaded", 409 with the stored
// updated_at and without params.
Error conflictError(int64_t current);
// The optimistic lock: a conflictError when base is set and differs.
Result<void> checkBase(int64_t base, int64_t current);
// `err` answered with `status`: the same text, unwrapping to `err`.
Error statusError(int status, const Error& err);
// A coded error answered with `status`.
Error statusError(int status, std::string code, std::string message, Params params = {});

// The answer of an error, first matching rule: conflict, status error, not
// found, taken slug, page cycle or root page, unique constraint, else 500
// (logged as "internal error: ...").
struct ErrAnswer {
  int Status = 500;
  std::string Body;  // the JSON object
};
ErrAnswer errResponse(const Error& e);
void respondErr(http::ResponseWriter& w, const Error& e);

// ---- bodies ----

// The whole body (at most 16 MiB) when it is valid JSON; otherwise 400
// common.invalidBody or common.invalidJSON has been answered.
std::optional<std::string> readBody(http::ResponseWriter& w, http::Request& r);

// The 400 common.invalidJSON status error of a decoding failure.
Error invalidJSON(const Error& cause);

// Merge-decodes `body` onto the stored record `dest` (util/fields.h): keys
// present replace, nested records merge, lists and maps are replaced. A
// failure is a 400 statusError around common.invalidJSON.
template <HasFieldTable T>
Result<FieldSet> unmarshalInto(std::string_view body, T& dest) {
  auto given = DecodeJSON(body, dest);
  if (!given) return Fail(invalidJSON(given.error()));
  return given;
}
// Whether the JSON object `body` holds `key` (any letter case, null too).
bool hasKey(std::string_view body, std::string_view key);

// ---- authorship ----

// The author label of the request's caller: the user name of a session;
// for a token "Token „name“", followed by " – im Auftrag von " and the
// cleaned on-behalf-of name (the explicit one when not empty, else the
// header); "" without a caller.
std::string authorOf(const http::Request& r, std::string_view onBehalf = {});
// The normal form cut to its first 100 code points.
std::string cleanOnBehalf(std::string_view s);

}  // namespace kr::server
