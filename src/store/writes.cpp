// The statement texts of record writes (internal/writes.h).
#include "store/internal/writes.h"

namespace kr::store::writes {

namespace {

// A quote inside the name is not doubled, so column names must not contain one.
void quoted(std::string& out, std::string_view name) {
  out += '"';
  out += name;
  out += '"';
}

// `"a", "b", ...` for the record's columns and then the extra ones.
void columnList(std::string& out, const std::vector<std::string_view>& cols,
                std::initializer_list<std::string_view> extra) {
  // One flag serves both loops, so the comma also falls correctly between the last record column
  // and the first extra one.
  bool first = true;
  auto add = [&](std::string_view c) {
    if (!first) out += ", ";
    first = false;
    quoted(out, c);
  };
  for (auto c : cols) add(c);
  for (auto c : extra) add(c);
}

// For 3 this appends "?, ?, ?"; for 0, nothing.
void marks(std::string& out, size_t n) {
  for (size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
}

}  // namespace

// Table "t" with column a and extra b gives INSERT INTO t ("a", "b") VALUES (?, ?). The table name
// goes in unquoted.
std::string insertSQL(std::string_view table, const std::vector<std::string_view>& cols,
                      std::initializer_list<std::string_view> extra) {
  std::string sql = "INSERT INTO ";
  sql += table;
  sql += " (";
  columnList(sql, cols, extra);
  sql += ") VALUES (";
  marks(sql, cols.size() + extra.size());
  sql += ')';
  return sql;
}

// The marks stand in the order set, extra, keys, which RecordWrite::Exec follows when binding;
// changing one side alone would put values in the wrong columns. `keys` must not be empty, or the
// text ends at WHERE.
std::string updateSQL(std::string_view table, const std::vector<std::string_view>& set,
                      std::initializer_list<std::string_view> extra, const std::vector<std::string_view>& keys) {
  std::string sql = "UPDATE ";
  sql += table;
  sql += " SET ";
  bool first = true;
  auto assign = [&](std::string_view c) {
    if (!first) sql += ", ";
    first = false;
    quoted(sql, c);
    sql += " = ?";
  };
  for (auto c : set) assign(c);
  for (auto c : extra) assign(c);
  sql += " WHERE ";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) sql += " AND ";
    quoted(sql, keys[i]);
    sql += " = ?";
  }
  return sql;
}

// The update part takes its values from `excluded`, so it adds no marks and the bound values are
// the insert's alone.
std::string upsertSQL(std::string_view table, const std::vector<std::string_view>& cols,
                      const std::vector<std::string_view>& keys, const std::vector<std::string_view>& set) {
  std::string sql = insertSQL(table, cols, {});
  sql += " ON CONFLICT (";
  columnList(sql, keys, {});
  sql += ") DO ";
  // With no column to update, UPDATE SET would have an empty list and not parse; the existing row
  // is kept as it is.
  if (set.empty()) return sql + "NOTHING";
  sql += "UPDATE SET ";
  for (size_t i = 0; i < set.size(); ++i) {
    if (i) sql += ", ";
    quoted(sql, set[i]);
    sql += " = excluded.";
    quoted(sql, set[i]);
  }
  return sql;
}

}  // namespace kr::store::writes
