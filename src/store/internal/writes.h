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

inline Arg argOf(const SqlCell& c) {
  switch (c.type) {
    case SqlCell::Int: return Arg(c.i);
    case SqlCell::Real: return Arg(c.d);
    case SqlCell::Text: return Arg(c.text);
    case SqlCell::Blob: return Arg::Blob(c.text);
    default: return Arg(nullptr);
  }
}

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
    w.values_ = pick([](const WriteColumn<T>& c) { return c.Inserted(); });
    w.sql_ = writes::insertSQL(table, names(w.values_), extra);
    w.countTexts();
    return w;
  }
  // UPDATE table SET every updated column, then `extra`, WHERE the key
  // columns equal the record's.
  static RecordWrite Update(std::string_view table, std::initializer_list<std::string_view> extra = {}) {
    RecordWrite w;
    w.values_ = pick([](const WriteColumn<T>& c) { return c.Updated(); });
    w.keys_ = pick([](const WriteColumn<T>& c) { return c.IsKey(); });
    w.sql_ = writes::updateSQL(table, names(w.values_), extra, names(w.keys_));
    w.countTexts();
    return w;
  }
  // An insert that, when a row with the same key columns exists, sets that
  // row's updated columns instead.
  static RecordWrite Upsert(std::string_view table) {
    RecordWrite w;
    w.values_ = pick([](const WriteColumn<T>& c) { return c.Inserted(); });
    auto keys = pick([](const WriteColumn<T>& c) { return c.IsKey(); });
    auto set = pick([](const WriteColumn<T>& c) { return c.Updated(); });
    w.sql_ = writes::upsertSQL(table, names(w.values_), names(keys), names(set));
    w.countTexts();
    return w;
  }

  const std::string& SQL() const { return sql_; }

  // Runs the write with the record's values, then `extra` (one for each
  // extra column), then the key values of an UPDATE.
  Result<ExecResult> Exec(const Querier& q, const T& rec, std::initializer_list<Arg> extra = {}) const {
    const size_t n = values_.size() + extra.size() + keys_.size();
    if (n > kInlineArgs || texts_ > kInlineTexts) {
      std::vector<Arg> args(n);
      std::vector<std::string> texts(texts_);
      return run(q, rec, extra, args.data(), texts.data());
    }
    // Measured: two vectors per write cost a page update 0.5K instructions,
    // a quarter of what binding it costs; the arguments fit on the stack.
    Arg args[kInlineArgs];
    std::string texts[kInlineTexts];
    return run(q, rec, extra, args, texts);
  }

 private:
  // A column bound by the write, and whether its value is a text made for
  // it (JSON, a stored form) rather than a view of the record.
  struct Bound {
    const WriteColumn<T>* col;
    bool text;
  };
  static constexpr size_t kInlineArgs = 32, kInlineTexts = 8;

  RecordWrite() = default;
  template <class Pred>
  static std::vector<Bound> pick(Pred want) {
    std::vector<Bound> out;
    for (const auto& c : WriteTable<T>::Get().WriteColumns())
      if (want(c)) out.push_back({&c, c.MakesText()});
    return out;
  }
  static std::vector<std::string_view> names(const std::vector<Bound>& cols) {
    std::vector<std::string_view> out;
    out.reserve(cols.size());
    for (const auto& b : cols) out.push_back(b.col->Name());
    return out;
  }
  void countTexts() {
    for (const auto* list : {&values_, &keys_})
      for (const auto& b : *list) texts_ += b.text ? 1 : 0;
  }

  Result<ExecResult> run(const Querier& q, const T& rec, std::initializer_list<Arg> extra, Arg* args,
                         std::string* texts) const {
    size_t i = 0, t = 0;
    std::string none;  // never written: the column views the record
    auto bind = [&](const Bound& b) { args[i++] = writes::argOf(b.col->Cell(rec, b.text ? texts[t++] : none)); };
    for (const auto& b : values_) bind(b);
    for (const Arg& a : extra) args[i++] = a;
    for (const auto& b : keys_) bind(b);
    return q.Exec(sql_, ArgList(args, i));
  }

  std::string sql_;
  std::vector<Bound> values_;  // bound first, in this order
  std::vector<Bound> keys_;    // bound last (UPDATE only)
  size_t texts_ = 0;
};

}  // namespace kr::store
