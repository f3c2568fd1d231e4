// What the store's own operations need of a Store handle: its querier, its
// units of work and its hooks. Private to src/store; every other module goes
// through store.h and the domain headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "store/db.h"
#include "store/store.h"
#include "util/context.h"

namespace kr::store {

struct StoreCore {
  // The querier of the handle: its transaction when bound, else the connection.
  static Querier db(const Store& st) { return Querier(st.db_.get(), st.tx_); }
  // Opens a unit of work: a transaction (unbound) or the next savepoint.
  static Result<std::unique_ptr<Tx>> beginCtx(Store& st, const Context& ctx);
  static const Store::Options& options(const Store& st) { return *st.opts_; }
};

inline Querier db(const Store& st) { return StoreCore::db(st); }
inline Result<std::unique_ptr<Tx>> beginCtx(Store& st, const Context& ctx) { return StoreCore::beginCtx(st, ctx); }
inline Result<std::unique_ptr<Tx>> begin(Store& st) { return StoreCore::beginCtx(st, Context::Background()); }

// Runs the reads of fn(Querier) as one turn at the connection: inside one
// transaction when the handle is unbound (one lock turn and one snapshot
// for all its statements, where each would otherwise take both anew), on
// the handle's transaction when bound. Returns what fn returns.
template <class F>
auto readUnit(Store& st, F&& fn) -> decltype(fn(db(st))) {
  if (st.InTx()) return fn(db(st));
  // A transaction of its own: its reads, kept though it rolls back, must
  // see only committed rows, never a group's.
  auto unit = Tx::Begin(st.RawDB(), Context::Background());
  if (!unit) return Fail(unit.error());
  auto out = fn((*unit)->Q());
  // Nothing was written: ending the transaction either way releases it.
  (void)(*unit)->Rollback();
  return out;
}

// Runs the statements of fn(Querier) in one turn at the connection
// (Tx::Turn: each keeps what it wrote, whatever a later one does) when the
// handle is unbound; on the handle's transaction when bound. Returns what
// fn returns, or the failure of the turn's commit.
template <class F>
auto turnUnit(Store& st, F&& fn) -> decltype(fn(db(st))) {
  if (st.InTx()) return fn(db(st));
  auto turn = Tx::Turn(st.RawDB(), Context::Background());
  if (!turn) return Fail(turn.error());
  auto out = fn((*turn)->Q());
  if (auto end = (*turn)->Commit(); !end && out) return Fail(end.error());
  return out;
}

// The store's clock: Unix seconds.
int64_t now();
// ErrNotFound when an UPDATE or DELETE by key hit no row.
Result<void> affected(const Result<ExecResult>& r);
// ErrNotFound for the no-rows result of a single-row read; others unchanged.
Error notFound(const Error& e);

// How many leading characters of an API or connection token are kept in clear
// to tell tokens apart.
inline constexpr size_t kTokenPrefixLen = 10;

// Brings the schema of a freshly opened handle to kSchemaVersion (migrations.cpp).
Result<void> migrate(Store& st);

}  // namespace kr::store
