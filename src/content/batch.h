// Batch writes: up to 500 operations on pages, collection entries, global
// blocks, snippets and file metadata, applied in one transaction through the
// same apply operations as the single REST writes. This header holds the
// request, its formal checks, the resolution of ids and references, the
// per-operation dispatch and the answer's encoding; the routes that use them
// are BatchAPI's (batch_api.h).
//
// Everything here but applyBatchOp, batchConflicts and currentUpdatedAt is
// pure; those three read and write only through the store they are given
// (the transaction's). Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apierr/error.h"
#include "api/apply.h"
#include "content/batch_hash.h"
#include "api/events.h"
#include "util/fields.h"

namespace kr::content {

inline constexpr size_t kBatchMaxOps = 500;
inline constexpr int kBatchKeyMax = 200;  // code points
inline constexpr int kBatchLogDays = 30;
// The batch log is also capped by size: beyond either bound the oldest
// stored answers are dropped when a new one is stored.
inline constexpr int64_t kBatchLogMaxEntries = 20000;
inline constexpr int64_t kBatchLogMaxBytes = int64_t{32} << 20;

// One operation as sent. Id and Data hold the member's JSON text (empty when
// absent or null); LitData is the same `data` as the literal read found it
// (its Raw is the text as sent). The field table leaves `data` out:
// DecodeBatch takes it from that read instead of encoding the decoded value
// again.
struct BatchOp {
  std::string Op;
  std::string Kind;
  std::string ID;
  std::string Collection;
  std::string Ref;
  int64_t BaseUpdatedAt = 0;
  std::string Data;
  std::optional<bool> Published;
  std::optional<int64_t> PublishAt;
  std::optional<int64_t> UnpublishAt;
  const LitValue* LitData = nullptr;

  static const FieldTable<BatchOp>& Fields();
};

struct BatchRequest {
  std::string IdempotencyKey;
  std::string OnBehalfOf;
  std::vector<BatchOp> Ops;
  // The body as read: whole for a keyed batch (its hash), else down to the
  // operations' members; LitData points into it.
  LitValue Literal;

  static const FieldTable<BatchRequest>& Fields();
};

// The body decoded onto an empty request: 400 common.invalidJSON when it
// does not fit. `body` must outlive the request (its literals point into
// the body's text).
Result<BatchRequest> DecodeBatch(const api::Body& body);

// A failure of the batch; Index names the operation it belongs to, -1 the
// request as a whole.
struct BatchOpError {
  int64_t Index = -1;
  Error Err;
};

// A coded error of operation `index`, whose params are `params` plus index.
Error opFail(int64_t index, const ErrorCode& row, std::string message, Params params = {});

// The first formal error of the request, or none. Reads nothing.
std::expected<void, BatchOpError> checkBatch(const BatchRequest& req);

using RefMap = std::map<std::string, int64_t, std::less<>>;

// The id of an update or delete: a positive number, a numeric text, or "@"
// and a ref that an earlier create recorded in `refs` (nullptr: none).
Result<int64_t> opID(int64_t index, const BatchOp& op, const RefMap* refs);
// The data to hand to the apply operation: the text as sent when there is
// nothing to resolve; otherwise that text read with its number literals
// kept, top-level "@ref" texts (also as list elements) made ids, `extra`
// keys (JSON texts) set, keys sorted.
std::string opData(const BatchOp& op, const RefMap& refs, const std::vector<std::pair<std::string, std::string>>& extra);

// The stored updated_at of the object an operation names, and whether it
// was found; files and unknown kinds are never found.
Result<std::optional<int64_t>> currentUpdatedAt(store::Store& st, const BatchOp& op, int64_t id);
// Every operation with a stale base_updated_at, as one 409 batch.conflict;
// ids given as refs are not compared.
Result<void> batchConflicts(store::Store& st, const std::vector<BatchOp>& ops);

// Runs operation `index` through its apply operation and fills `res`.
Result<void> applyBatchOp(api::ApplyCtx& a, int64_t index, const BatchOp& op, RefMap& refs, api::BatchResult& res);

// The answer: idempotency_key (left out when empty), results, applied_at.
std::string EncodeBatchResponse(std::string_view key, const std::vector<api::BatchResult>& results, int64_t appliedAt);

// A batch failure as answered: an operation's as its single write would
// answer it (status and body), with the "op N: " prefix and its index in
// the body; the request's own as it is.
Error BatchErr(const BatchOpError& e);

}  // namespace kr::content
