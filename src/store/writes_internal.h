// Record writes built from a record's field table: the column list of an
// INSERT, the SET list of an UPDATE, an upsert, and the binding of the
// record's values in that order. A new column is its field-table row and its
// migration; the entry's write options (util/fields.h) say which statements
// write it. Internal to src/store.
//
// Build a write once and keep it (a function-local static), so that its text
// is made once and the statement cache keeps one prepared statement for it:
//
//   static const auto insert = RecordWrite<Page>::Insert("pages");
//   auto r = insert.Exec(q, page);
//
// Thread-safety: a built write is immutable; Exec may run on any thread that
// may use the querier.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"
#include "store/db.h"
#include "util/fields.h"

namespace kr::store {

namespace writes {

// The statement texts; columns are quoted, so keywords may name them.
// `extra` columns follow the record's, each bound after them.
std::string insertSQL(std::string_view table, const std::vector<std::string_view>& cols,
                      std::initializer_list<std::string_view> extra);
std::string updateSQL(std::string_view table, const std::vector<std::string_view>& set,
                      std::initializer_list<std::string_view> extra, const std::vector<std::string_view>& keys);
// INSERT ... ON CONFLICT (keys) DO UPDATE SET each of `set` from the row
// that was to be inserted.
std::string upsertSQL(std::string_view table, const std::vector<std::string_view>& cols,
                      const std::vector<std::string_view>& keys, const std::vector<std::string_view>& set);

Arg argOf(const SqlCell& c);

}  // namespace writes

// The field table of a record's writes: its Fields(), unless specialised
// (Collection's is Table(), since its Fields member is its schema).
template <class T>
struct WriteTable {
  static const FieldTable<T>& Get() { return T::Fields(); }
};

template <class T>
class RecordWrite {
 public:
  // INSERT INTO table (every inserted column, then `extra`) VALUES (...).
  static RecordWrite Insert(std::string_view table, std::initializer_list<std::string_view> extra = {}) {
    RecordWrite w;
    w.values_ = w.pick([](const WriteColumn<T>& c) { return c.Inserted(); });
    w.sql_ = writes::insertSQL(table, names(w.values_), extra);
    return w;
  }
  // UPDATE table SET every updated column, then `extra`, WHERE the key
  // columns equal the record's.
  static RecordWrite Update(std::string_view table, std::initializer_list<std::string_view> extra = {}) {
    RecordWrite w;
    w.values_ = w.pick([](const WriteColumn<T>& c) { return c.Updated(); });
    w.keys_ = w.pick([](const WriteColumn<T>& c) { return c.IsKey(); });
    w.sql_ = writes::updateSQL(table, names(w.values_), extra, names(w.keys_));
    return w;
  }
  // An insert that, when a row with the same key columns exists, sets that
  // row's updated columns instead.
  static RecordWrite Upsert(std::string_view table) {
    RecordWrite w;
    w.values_ = w.pick([](const WriteColumn<T>& c) { return c.Inserted(); });
    auto keys = w.pick([](const WriteColumn<T>& c) { return c.IsKey(); });
    auto set = w.pick([](const WriteColumn<T>& c) { return c.Updated(); });
    w.sql_ = writes::upsertSQL(table, names(w.values_), names(keys), names(set));
    return w;
  }

  const std::string& SQL() const { return sql_; }

  // Runs the write with the record's values, then `extra` (one for each
  // extra column), then the key values of an UPDATE.
  Result<ExecResult> Exec(const Querier& q, const T& rec, std::initializer_list<Arg> extra = {}) const {
    std::vector<std::string> scratch(values_.size() + keys_.size());
    std::vector<Arg> args;
    args.reserve(scratch.size() + extra.size());
    size_t i = 0;
    for (const auto* c : values_) args.push_back(writes::argOf(c->Cell(rec, scratch[i++])));
    args.insert(args.end(), extra.begin(), extra.end());
    for (const auto* c : keys_) args.push_back(writes::argOf(c->Cell(rec, scratch[i++])));
    return q.Exec(sql_, ArgList(args));
  }

 private:
  RecordWrite() = default;
  template <class Pred>
  static std::vector<const WriteColumn<T>*> pick(Pred want) {
    std::vector<const WriteColumn<T>*> out;
    for (const auto& c : WriteTable<T>::Get().WriteColumns())
      if (want(c)) out.push_back(&c);
    return out;
  }
  static std::vector<std::string_view> names(const std::vector<const WriteColumn<T>*>& cols) {
    std::vector<std::string_view> out;
    out.reserve(cols.size());
    for (const auto* c : cols) out.push_back(c->Name());
    return out;
  }

  std::string sql_;
  std::vector<const WriteColumn<T>*> values_;  // bound first, in this order
  std::vector<const WriteColumn<T>*> keys_;    // bound last (UPDATE only)
};

}  // namespace kr::store
