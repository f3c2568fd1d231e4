// BatchAPI: the batch routes and the nightly trim of the batch log.
#include "content/batch_api.h"
#include "content/errors.h"
#include "api/body.h"

#include <ctime>

#include "api/errors.h"
#include "content/batch.h"
#include "api/reply_helpers.h"
#include "http/http.h"
#include "store/batchlog.h"
#include "store/store.h"
#include "util/format.h"
#include "util/log.h"
#include "util/time.h"

namespace kr::content {

// The callback keeps the event bus by reference, so the bus must outlive the BatchAPI. No limits
// are passed, which leaves the log at the defaults of BatchLogLimits.
std::unique_ptr<BatchAPI> BatchAPI::New(api::FamilyContext& c) {
  return std::make_unique<BatchAPI>(
      c.Apply, [&bus = c.Events](const Context& ctx, std::string key, std::vector<api::BatchResult> results) {
        bus.batchApplied(ctx, std::move(key), std::move(results));
      });
}

std::span<const api::Route<BatchAPI>> BatchAPI::Routes() {
  using R = api::Route<BatchAPI>;
  // Static because the returned span only points at the table; a plain local would be gone when
  // the caller reads it.
  static constexpr R table[] = {
      R::guarded("POST", "/api/v1/batch", api::Access::Write, "postBatch", &BatchAPI::postBatch),
      R::guarded("GET", "/api/v1/batch/{key}", api::Access::Read, "getBatch", &BatchAPI::getBatch),
  };
  return table;
}

Result<http::Reply> BatchAPI::postBatch(http::Request& r) {
  auto body = api::jsonBody(r);
  if (!body) return Fail(body.error());
  // The request's literals point into the body's text, so `body` has to stay alive until the hash
  // is built and the operations have run.
  auto req = DecodeBatch(*body);
  if (!req) return Fail(req.error());
  if (auto c = checkBatch(*req); !c) return Fail(BatchErr(c.error()));
  const std::string& key = req->IdempotencyKey;
  // Only a keyed batch is compared with or stored as its hash.
  const std::string hash = key.empty() ? std::string() : batchHash(req->Literal);

  // Filled inside the transaction and read after it, since inTx hands back no more than success or
  // an Error.
  std::optional<store::BatchLog> replay;
  std::optional<BatchOpError> failed;
  std::vector<api::BatchResult> results;
  std::string answer;
  auto tx = apply_.inTx(r, req->OnBehalfOf, [&](api::ApplyCtx& a) -> Result<void> {
    if (!key.empty()) {
      auto stored = store::GetBatchLog(a.St, key);
      // The hash covers the whole body but idempotency_key, so the same operations with another
      // on_behalf_of count as a different batch.
      if (stored && stored->RequestHash == hash) {
        replay = std::move(*stored);
        return Ok();
      }
      if (stored)
        return Fail(Error::Of(kBatchKeyReused, "idempotency_key was already used for a different batch",
                                {{"key", ParamText(key)}}));
      // Not found means the key is free. Any other store failure must stop here, or a batch
      // already applied could run a second time.
      if (!stored.error().Is(store::ErrNotFound)) return Fail(stored.error());
    }
    // Compared before the first operation runs: two updates of one page with the same
    // base_updated_at both pass, whereas a check between them would see the first one's write as a
    // conflict.
    if (auto c = batchConflicts(a.St, req->Ops); !c) return c;
    RefMap refs;
    results.assign(req->Ops.size(), {});
    for (size_t i = 0; i < req->Ops.size(); ++i) {
      const auto idx = static_cast<int64_t>(i);
      if (auto op = applyBatchOp(a, idx, req->Ops[i], refs, results[i]); !op) {
        failed = BatchOpError{idx, op.error()};
        return op;
      }
    }
    const int64_t at = NowUnix();
    answer = EncodeBatchResponse(key, results, at);
    if (key.empty()) return Ok();
    store::BatchLog entry{key, hash, 200, answer, at};
    if (auto saved = store::SaveBatchLog(a.St, entry); !saved) return saved;
    // Trimmed after saving, so the new entry counts towards the limits; a failed trim fails the
    // whole batch.
    auto trimmed = store::TrimBatchLog(a.St, limits_.MaxEntries, limits_.MaxBytes);
    if (!trimmed) return Fail(trimmed.error());
    return Ok();
  });
  if (!tx) return Fail(failed ? BatchErr(*failed) : tx.error());

  http::Reply out;
  if (replay) {
    // A replay returns before applied_ is called, so a batch is not announced twice.
    out.Status = static_cast<int>(replay->Status);
    out.Body = std::move(replay->Response);
    out.Headers.emplace_back("Idempotent-Replay", "true");
    return out;
  }
  if (applied_) applied_(r.Ctx(), key, std::move(results));
  out.Body = std::move(answer);
  return out;
}

Result<http::Reply> BatchAPI::getBatch(http::Request& r) {
  auto stored = store::GetBatchLog(apply_.store(), r.PathValue("key"));
  if (!stored) return Fail(stored.error());
  std::string_view results = "[]";
  auto doc = ParseLiteral(stored->Response);
  const LitValue* list = doc ? doc->Find("results") : nullptr;
  if (list != nullptr && list->K == LitValue::Kind::Array) results = list->Raw;
  std::string out = "{\"applied\":true,\"applied_at\":" + std::to_string(stored->CreatedAt) + ",\"idempotency_key\":";
  AppendCanonicalString(out, stored->Key);
  out += ",\"results\":";
  out += results;
  out += "}";
  http::Reply reply;
  reply.Body = std::move(out);
  return reply;
}

Result<void> BatchAPI::batchLogNightly(int64_t now) {
  const auto t = static_cast<std::time_t>(now);
  std::tm local{};
  localtime_r(&t, &local);
  // The day may drop to zero or below, and mktime carries it into the month before: 10 March gives
  // day -20, which is 8 February in a common year. With tm_isdst at -1 mktime works out summer
  // time for that date.
  local.tm_mday -= kBatchLogDays;
  local.tm_isdst = -1;
  auto removed = store::PruneBatchLog(apply_.store(), static_cast<int64_t>(std::mktime(&local)));
  if (!removed) return Fail(removed.error());
  if (*removed > 0) log::Printf("batch log: {} old entries removed", *removed);
  return Ok();
}

}  // namespace kr::content
