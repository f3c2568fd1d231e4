// The store handle: opening, closing and units of work.
#include "store/store.h"

#include "store/migrations.h"
#include "store/search.h"
#include "store/internal/store.h"
#include "util/log.h"
#include "util/time.h"

namespace kr::store {

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, Options opts) {
  auto db = DB::Open(path);
  if (!db) return Fail(db.error().Wrap("migrate"));
  std::unique_ptr<Store> s(new Store());
  s->db_ = std::move(*db);
  s->opts_ = std::make_shared<const Options>(std::move(opts));
  // The search table's tokenizer must exist before the migration that creates it.
  if (auto r = RegisterTrigramTokenizer(*s->db_); !r) return Fail(r.error().Wrap("migrate"));
  if (auto r = migrate(*s); !r) return Fail(r.error().Wrap("migrate"));
  auto re = RetokenizeForeignSearchIndex(*s);
  if (!re) return Fail(re.error().Wrap("search index"));
  if (*re) log::Line("search index: written by another tokenizer, tokenized again");
  return s;
}

Store::~Store() = default;

Result<void> Store::Close() {
  if (tx_) return Fail(Error::Plain("store: Close on a transaction-bound store"));
  return db_->Close();
}

Result<std::unique_ptr<Tx>> StoreCore::beginCtx(Store& st, const Context& ctx) {
  // A write unit: its commit may be shared with the units queued behind it.
  if (!st.tx_) return Tx::Unit(*st.db_, ctx);
  int n = NextSavepointSeq(st.tx_);
  return Tx::Savepoint(db(st), "kr_sp_" + std::to_string(n));
}

Result<void> Store::WithTx(const Context& ctx, const TxFn& fn) {
  auto t = beginCtx(*this, ctx);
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

int64_t now() { return NowUnix(); }

Result<void> affected(const Result<ExecResult>& r) {
  if (!r) return Fail(r.error());
  if (r->changes == 0) return Fail(ErrNotFound);
  return {};
}

Error notFound(const Error& e) { return e.Is(ErrNoRows) ? ErrNotFound : e; }

}  // namespace kr::store
