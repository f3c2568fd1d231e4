#include "store/store.h"

#include "store/migrations.h"
#include "util/time.h"

namespace kr::store {

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  auto db = DB::Open(path);
  if (!db) return Fail(db.error().Wrap("migrate"));
  std::unique_ptr<Store> s(new Store());
  s->db_ = std::move(*db);
  // The search table's tokenizer must exist before the migration that creates it.
  if (auto r = RegisterTrigramTokenizer(*s->db_); !r) return Fail(r.error().Wrap("migrate"));
  if (auto r = s->migrate(); !r) return Fail(r.error().Wrap("migrate"));
  return s;
}

Store::~Store() = default;

Result<void> Store::Close() {
  if (tx_) return Fail(Error::Plain("store: Close on a transaction-bound store"));
  return db_->Close();
}

Result<std::unique_ptr<Tx>> Store::beginCtx(const Context& ctx) {
  if (!tx_) return Tx::Begin(*db_, ctx);
  int n = NextSavepointSeq(tx_);
  return Tx::Savepoint(db(), "kr_sp_" + std::to_string(n));
}

Result<void> Store::WithTx(const Context& ctx, const TxFn& fn) {
  auto t = beginCtx(ctx);
  if (!t) return Fail(t.error());
  Tx& unit = **t;
  Result<void> r;
  if (tx_) {
    // Nested: the savepoint shares this bound Store and its counter.
    r = fn(*this);
  } else {
    Store bound(*this);
    bound.tx_ = unit.State();
    r = fn(bound);
  }
  // An exception from fn unwinds through `t`, whose destructor rolls back.
  if (r) return unit.Commit();
  (void)unit.Rollback();
  return r;
}

int64_t Store::now() { return NowUnix(); }

Result<void> Store::affected(const Result<ExecResult>& r) {
  if (!r) return Fail(r.error());
  if (r->changes == 0) return Fail(ErrNotFound);
  return {};
}

Error Store::notFound(const Error& e) { return e.Is(ErrNoRows) ? ErrNotFound : e; }

}  // namespace kr::store
