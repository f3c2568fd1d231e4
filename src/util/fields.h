// Field tables: one declarative description per record type that drives its
// JSON encoding, its JSON decoding with merge semantics, and the mapping of a
// SQL row into it.
//
// A record opts in with a static member function returning its table:
//
//   struct Page {
//     int64_t ID = 0;
//     std::optional<int64_t> ParentID;
//     std::string Blocks;  // JSON text
//     ...
//     static const kr::FieldTable<Page>& Fields();
//   };
//
//   // in a .cpp:
//   const kr::FieldTable<Page>& Page::Fields() {
//     static const kr::FieldTable<Page> t{
//         {"id", &Page::ID},
//         {"parent_id", &Page::ParentID},
//         {"root_id", &Page::RootID, kr::kDerived},              // JSON only
//         {"source_hash", &Page::SourceHash, kr::kNoJSON},       // column only
//         {"blocks", &Page::Blocks, kr::kRaw | kr::kOmitEmpty},
//         {"assets", &Page::Assets, kr::kOmitEmpty | kr::kDerived},
//     };
//     return t;
//   }
//
// Then kr::ToJSON(page), kr::EncodeJSON(writer, page), kr::DecodeJSON(body,
// page) and kr::ScanRow(row, page) work for it, and the store builds the
// column lists of the record's INSERT and UPDATE from WriteColumns().
//
// Rules of one entry: the JSON key (also the SQL column unless another column
// is given, or none with kDerived); fields are written in table order; with
// kOmitEmpty the key is left out when the value is zero, false, the empty
// text, an empty list or map, or an absent optional; kRaw marks a std::string
// that holds JSON text, written unquoted ("null" when empty) and decoded from
// any JSON value. An entry `{&Outer::Inner}` embeds a member record: its own
// fields count as the outer record's.
//
// Member types: bool, integers, double, std::string, std::optional<X>,
// std::vector<X>, std::map<std::string, X> and records with Fields().
// Lists and maps are written as [] and {} when empty, never as null.
//
// Decoding merges into the record (the meaning of PUT): a key that is present
// replaces the stored value whole, except that a nested record given as an
// object is merged key by key by the same rule; lists and maps are replaced,
// never merged element by element. JSON null leaves a text, number, boolean
// or nested record unchanged and clears a list, map, optional or raw field.
// An absent key leaves the field unchanged, keys match without regard to
// ASCII letter case (a record's own keys before those of embedded records),
// unknown keys are ignored, and for a key given twice the last one wins. The
// canonical keys that were given come back as a FieldSet. Raw fields keep the
// value as compact JSON in the system's output form; a raw field whose text
// is not valid JSON is written as null (and logged), so that an answer stays
// valid JSON whatever a row holds.
//
// SQL rows map by column name (any row type with Columns/Name/Type/Int/Real/
// TextView, such as kr::store::Row); columns that no field claims are ignored;
// NULL gives the zero value; list, map and record columns hold JSON text, and
// a text that does not decode leaves the field at its zero value. A kNoScan
// column is left to the record's own scanner.
//
// Writes: every column is written by the record's INSERT and set by its
// UPDATE unless its options say otherwise: kKey columns name the row (the
// UPDATE's WHERE, an upsert's conflict target), kNoInsert leaves a column to
// the database on insert (the row id, a default), kNoUpdate writes it on
// insert only, kNoWrite (both) leaves it to the operations that own it. A
// column holds the value as SqlCell gives it: numbers and booleans as
// integers or reals, texts (raw ones too) as they are, an absent optional
// number or text as NULL, and lists, maps and records as their JSON text;
// an entry may name a function that gives the column's text instead (a
// stored form of its own, such as "" for an absent value).
//
// Thread-safety: a table is immutable after construction and may be used from
// any number of threads.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "apierr/error.h"
#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/strings.h"

namespace kr {

// Options of one table entry; combine with |.
enum class FieldOpt : unsigned {
  None = 0,
  OmitEmpty = 1,
  Raw = 2,
  NoJSON = 4,
  Derived = 8,
  Embed = 16,
  Key = 32,
  NoInsert = 64,
  NoUpdate = 128,
  NoScan = 256,
};
// (Embed is set by the embedding constructor of Field; it is not passed.)
constexpr FieldOpt operator|(FieldOpt a, FieldOpt b) {
  return static_cast<FieldOpt>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool HasOpt(FieldOpt set, FieldOpt o) { return (static_cast<unsigned>(set) & static_cast<unsigned>(o)) != 0; }
inline constexpr FieldOpt kOmitEmpty = FieldOpt::OmitEmpty;  // leave out of JSON when empty/zero
inline constexpr FieldOpt kRaw = FieldOpt::Raw;              // std::string with JSON text
inline constexpr FieldOpt kNoJSON = FieldOpt::NoJSON;        // a column that JSON never shows
inline constexpr FieldOpt kDerived = FieldOpt::Derived;      // JSON only, no column
inline constexpr FieldOpt kNoScan = FieldOpt::NoScan;        // a column the record's own scanner reads
// Write options (see the header comment).
inline constexpr FieldOpt kKey = FieldOpt::Key;              // names the row; never set by an UPDATE
inline constexpr FieldOpt kNoInsert = FieldOpt::NoInsert;    // the database fills it on insert
inline constexpr FieldOpt kNoUpdate = FieldOpt::NoUpdate;    // written on insert only
inline constexpr FieldOpt kNoWrite = kNoInsert | kNoUpdate;  // written by the operations that own it
inline constexpr FieldOpt kRowID = kKey | kNoInsert;         // the id the database gives a new row

// The canonical JSON keys that a decode found in its input.
class FieldSet {
 public:
  bool Has(std::string_view key) const;
  bool Empty() const { return keys_.empty(); }
  const std::vector<std::string_view>& Keys() const { return keys_; }
  void Add(std::string_view key);

 private:
  std::vector<std::string_view> keys_;  // point into the (static) tables
};

// One SQL cell handed to a field: SQLite's storage class and value.
struct SqlCell {
  enum Type { Int = 1, Real = 2, Text = 3, Blob = 4, Null = 5 };
  int type = Null;
  int64_t i = 0;
  double d = 0;
  std::string_view text;
};

template <class T>
class FieldTable;
template <class T>
class WriteColumn;

template <class T>
concept HasFieldTable = requires {
  { T::Fields() } -> std::same_as<const FieldTable<T>&>;
};

namespace fields {

// ---- per-type behaviour (overloads; composite types recurse) ----

Error typeError(std::string_view path, std::string_view want, JSONView v);
Result<void> decodeInt(JSONView v, int64_t lo, int64_t hi, int64_t& out, std::string_view path);
Result<void> decodeUint(JSONView v, uint64_t& out, std::string_view path);
std::string joinPath(std::string_view path, std::string_view key);
std::string indexPath(std::string_view path, size_t i);

template <class M>
struct IsOptional : std::false_type {};
template <class X>
struct IsOptional<std::optional<X>> : std::true_type {};
// An optional number or text: its column holds the plain value, not JSON.
template <class M>
struct IsScalarOptional : std::false_type {};
template <class X>
struct IsScalarOptional<std::optional<X>>
    : std::bool_constant<std::is_arithmetic_v<X> || std::is_same_v<X, std::string>> {};
template <class M>
struct IsVector : std::false_type {};
template <class X>
struct IsVector<std::vector<X>> : std::true_type {};
template <class M>
struct IsStringMap : std::false_type {};
template <class X, class C>
struct IsStringMap<std::map<std::string, X, C>> : std::true_type {};

template <class M>
bool isEmpty(const M& v) {
  if constexpr (std::is_same_v<M, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<M>) return v == M{};
  else if constexpr (std::is_same_v<M, std::string>) return v.empty();
  else if constexpr (IsOptional<M>::value) return !v.has_value();
  else if constexpr (IsVector<M>::value || IsStringMap<M>::value) return v.empty();
  else return false;  // records are never omitted
}

template <class M>
void encodeValue(JSONWriter& w, const M& v) {
  if constexpr (std::is_same_v<M, bool>) w.Bool(v);
  else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) w.Int(v);
  else if constexpr (std::is_integral_v<M>) w.Uint(v);
  else if constexpr (std::is_floating_point_v<M>) w.Double(v);
  else if constexpr (std::is_same_v<M, std::string>) w.String(v);
  else if constexpr (IsOptional<M>::value) {
    if (v) encodeValue(w, *v);
    else w.Null();
  } else if constexpr (IsVector<M>::value) {
    w.BeginArray();
    for (const auto& x : v) encodeValue(w, x);
    w.EndArray();
  } else if constexpr (IsStringMap<M>::value) {
    w.BeginObject();
    for (const auto& [k, x] : v) {
      w.Key(k);
      encodeValue(w, x);
    }
    w.EndObject();
  } else {
    static_assert(HasFieldTable<M>, "member type has no field behaviour");
    M::Fields().Encode(w, v);
  }
}

template <class M>
Result<void> decodeValue(JSONView v, M& out, std::string_view path) {
  using K = JSONView::Kind;
  if (v.IsNull()) {
    out = M{};
    return Ok();
  }
  if constexpr (std::is_same_v<M, bool>) {
    if (v.kind() != K::Bool) return Fail(typeError(path, "boolean", v));
    out = v.AsBool();
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
    int64_t x = 0;
    if (auto r = decodeInt(v, std::numeric_limits<M>::min(), std::numeric_limits<M>::max(), x, path); !r) return r;
    out = static_cast<M>(x);
  } else if constexpr (std::is_integral_v<M>) {
    uint64_t x = 0;
    if (auto r = decodeUint(v, x, path); !r) return r;
    if (x > std::numeric_limits<M>::max()) return Fail(typeError(path, "smaller number", v));
    out = static_cast<M>(x);
  } else if constexpr (std::is_floating_point_v<M>) {
    if (v.kind() != K::Int && v.kind() != K::Uint && v.kind() != K::Double) return Fail(typeError(path, "number", v));
    out = static_cast<M>(v.AsDouble());
  } else if constexpr (std::is_same_v<M, std::string>) {
    if (v.kind() != K::String) return Fail(typeError(path, "string", v));
    out.assign(v.AsString());
  } else if constexpr (IsOptional<M>::value) {
    typename M::value_type x{};
    if (auto r = decodeValue(v, x, path); !r) return r;
    out = std::move(x);
  } else if constexpr (IsVector<M>::value) {
    if (v.kind() != K::Array) return Fail(typeError(path, "array", v));
    M list;
    list.resize(v.Size());
    for (size_t i = 0; i < list.size(); ++i) {
      if (auto r = decodeValue(v.Item(i), list[i], indexPath(path, i)); !r) return r;
    }
    out = std::move(list);
  } else if constexpr (IsStringMap<M>::value) {
    if (v.kind() != K::Object) return Fail(typeError(path, "object", v));
    M map;
    for (size_t i = 0; i < v.Size(); ++i) {
      typename M::mapped_type x{};
      if (auto r = decodeValue(v.ValueAt(i), x, joinPath(path, v.KeyAt(i))); !r) return r;
      map.insert_or_assign(std::string(v.KeyAt(i)), std::move(x));
    }
    out = std::move(map);
  } else {
    static_assert(HasFieldTable<M>, "member type has no field behaviour");
    M rec{};
    if (auto r = M::Fields().DecodeObject(v, rec, nullptr, path); !r) return r;
    out = std::move(rec);
  }
  return Ok();
}

// The merge step of one member (see the header comment): null keeps scalars
// and records, clears lists, maps and optionals; a nested record (or a
// present optional one) is merged; anything else is decoded afresh.
template <class M>
Result<void> mergeValue(JSONView v, M& out, std::string_view path) {
  constexpr bool keepOnNull = std::is_arithmetic_v<M> || std::is_same_v<M, std::string> || HasFieldTable<M>;
  if (v.IsNull()) {
    if constexpr (!keepOnNull) out = M{};
    return Ok();
  }
  if constexpr (HasFieldTable<M>) {
    return M::Fields().DecodeObject(v, out, nullptr, path);
  } else if constexpr (IsOptional<M>::value) {
    if constexpr (HasFieldTable<typename M::value_type>) {
      if (out) return M::value_type::Fields().DecodeObject(v, *out, nullptr, path);
    }
    return decodeValue(v, out, path);
  } else {
    return decodeValue(v, out, path);
  }
}

// Decodes JSON text into a composite column value; failures leave `out` zero.
template <class M>
void decodeColumnText(std::string_view text, M& out);

template <class M>
void scanValue(const SqlCell& c, M& out) {
  if (c.type == SqlCell::Null) {
    out = M{};
    return;
  }
  if constexpr (std::is_same_v<M, bool>) out = (c.type == SqlCell::Real ? c.d : c.i) != 0;
  else if constexpr (std::is_integral_v<M>) out = static_cast<M>(c.type == SqlCell::Real ? static_cast<int64_t>(c.d) : c.i);
  else if constexpr (std::is_floating_point_v<M>) out = static_cast<M>(c.type == SqlCell::Int ? static_cast<double>(c.i) : c.d);
  else if constexpr (std::is_same_v<M, std::string>) out.assign(c.text);
  else if constexpr (IsScalarOptional<M>::value) {
    typename M::value_type x{};
    scanValue(c, x);
    out = std::move(x);
  } else {
    decodeColumnText(c.text, out);  // JSON text; "null" gives an absent optional
  }
}

// The value of a member as its column holds it (see the header comment);
// the JSON text of a composite value is made in `scratch`.
template <class M>
SqlCell columnCell(const M& v, std::string& scratch) {
  SqlCell c;
  if constexpr (std::is_same_v<M, bool>) {
    c.type = SqlCell::Int;
    c.i = v ? 1 : 0;
  } else if constexpr (std::is_integral_v<M>) {
    c.type = SqlCell::Int;
    c.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_floating_point_v<M>) {
    c.type = SqlCell::Real;
    c.d = static_cast<double>(v);
  } else if constexpr (std::is_same_v<M, std::string>) {
    c.type = SqlCell::Text;
    c.text = v;
  } else if constexpr (IsScalarOptional<M>::value) {
    if (v) return columnCell(*v, scratch);
  } else {
    JSONWriter w;
    encodeValue(w, v);
    scratch = w.Take();
    c.type = SqlCell::Text;
    c.text = scratch;
  }
  return c;
}

// ---- type-erased member access ----

// Reads one column's value of a record for a write.
template <class T>
struct ColumnSource {
  virtual ~ColumnSource() = default;
  virtual SqlCell cell(const T& rec, std::string& scratch) const = 0;
  virtual bool makesText() const = 0;
};

// Whether a member's column value is a text made for the write (JSON).
template <class M>
constexpr bool madeText() {
  return !(std::is_arithmetic_v<M> || std::is_same_v<M, std::string> || IsScalarOptional<M>::value);
}

// A column of an embedded record, read through the member that holds it.
template <class T, class S>
struct NestedSource final : ColumnSource<T> {
  NestedSource(S T::*m, std::shared_ptr<const ColumnSource<S>> inner) : m_(m), inner_(std::move(inner)) {}
  SqlCell cell(const T& rec, std::string& scratch) const override { return inner_->cell(rec.*m_, scratch); }
  bool makesText() const override { return inner_->makesText(); }

 private:
  S T::*m_;
  std::shared_ptr<const ColumnSource<S>> inner_;
};

}  // namespace fields

// One column of a record's writes (FieldTable::WriteColumns), with the write
// options of its entry.
template <class T>
class WriteColumn {
 public:
  WriteColumn(std::string name, FieldOpt opts, std::shared_ptr<const fields::ColumnSource<T>> source)
      : name_(std::move(name)), opts_(opts), source_(std::move(source)) {}
  const std::string& Name() const { return name_; }
  FieldOpt Opts() const { return opts_; }
  bool IsKey() const { return HasOpt(opts_, FieldOpt::Key); }
  bool Inserted() const { return !HasOpt(opts_, FieldOpt::NoInsert); }
  bool Updated() const { return !IsKey() && !HasOpt(opts_, FieldOpt::NoUpdate); }
  // The column's value in `rec`; a text made for it lives in `scratch`.
  SqlCell Cell(const T& rec, std::string& scratch) const { return source_->cell(rec, scratch); }
  // Whether Cell makes a text (JSON, a stored form) rather than viewing the record.
  bool MakesText() const { return source_->makesText(); }
  const std::shared_ptr<const fields::ColumnSource<T>>& Source() const { return source_; }

 private:
  std::string name_;
  FieldOpt opts_;
  std::shared_ptr<const fields::ColumnSource<T>> source_;
};

namespace fields {

template <class T>
struct Ops : ColumnSource<T> {
  virtual ~Ops() = default;
  virtual void encode(JSONWriter& w, const T& rec, bool raw, std::string_view key) const = 0;
  virtual bool empty(const T& rec) const = 0;
  virtual void reset(T& rec) const = 0;
  // Merges `v` into the member (mergeValue; a raw field takes the text).
  virtual Result<void> decode(JSONView v, T& rec, bool raw, std::string_view path) const = 0;
  virtual void scan(const SqlCell& c, T& rec) const = 0;
  // Embedded records only.
  virtual void encodeInline(JSONWriter&, const T&) const {}
  virtual Result<bool> decodeKey(std::string_view, JSONView, T&, FieldSet*, std::string_view) const { return false; }
  virtual void scanColumn(std::string_view, const SqlCell&, T&) const {}
  virtual void appendColumns(std::string&) const {}
  virtual void appendWrites(std::vector<WriteColumn<T>>&) const {}
};

// Raw JSON text in a std::string; text that is not valid JSON is written as
// null and logged under `key`.
void encodeRaw(JSONWriter& w, const std::string& text, std::string_view key);
void decodeRaw(JSONView v, std::string& out);

template <class T, class M>
struct MemberOps final : Ops<T> {
  explicit MemberOps(M T::*m, std::string (*stored)(const M&) = nullptr) : m_(m), stored_(stored) {}
  void encode(JSONWriter& w, const T& rec, bool raw, std::string_view key) const override {
    if constexpr (std::is_same_v<M, std::string>) {
      if (raw) return encodeRaw(w, rec.*m_, key);
    }
    encodeValue(w, rec.*m_);
  }
  bool empty(const T& rec) const override { return isEmpty(rec.*m_); }
  void reset(T& rec) const override { rec.*m_ = M{}; }
  Result<void> decode(JSONView v, T& rec, bool raw, std::string_view path) const override {
    if constexpr (std::is_same_v<M, std::string>) {
      if (raw) {
        decodeRaw(v, rec.*m_);
        return Ok();
      }
    }
    return mergeValue(v, rec.*m_, path);
  }
  void scan(const SqlCell& c, T& rec) const override { scanValue(c, rec.*m_); }
  bool maps(M T::*m) const { return m_ == m; }
  SqlCell cell(const T& rec, std::string& scratch) const override {
    if (!stored_) return columnCell(rec.*m_, scratch);
    scratch = stored_(rec.*m_);
    SqlCell c;
    c.type = SqlCell::Text;
    c.text = scratch;
    return c;
  }
  bool makesText() const override { return stored_ || madeText<M>(); }

 private:
  M T::*m_;
  std::string (*stored_)(const M&);
};

template <class T, class S>
struct EmbedOps final : Ops<T> {
  explicit EmbedOps(S T::*m) : m_(m) {}
  void encode(JSONWriter&, const T&, bool, std::string_view) const override {}
  bool empty(const T&) const override { return false; }
  void reset(T& rec) const override { rec.*m_ = S{}; }
  Result<void> decode(JSONView, T&, bool, std::string_view) const override { return Ok(); }
  void scan(const SqlCell&, T&) const override {}
  void encodeInline(JSONWriter& w, const T& rec) const override { S::Fields().encodeMembers(w, rec.*m_); }
  Result<bool> decodeKey(std::string_view key, JSONView v, T& rec, FieldSet* given,
                         std::string_view path) const override {
    return S::Fields().decodeKey(key, v, rec.*m_, given, path);
  }
  void scanColumn(std::string_view col, const SqlCell& c, T& rec) const override {
    S::Fields().scanColumn(col, c, rec.*m_);
  }
  void appendColumns(std::string& out) const override { S::Fields().appendColumns(out); }
  SqlCell cell(const T&, std::string&) const override { return {}; }
  bool makesText() const override { return false; }
  void appendWrites(std::vector<WriteColumn<T>>& out) const override {
    for (const auto& c : S::Fields().WriteColumns())
      out.emplace_back(c.Name(), c.Opts(), std::make_shared<NestedSource<T, S>>(m_, c.Source()));
  }

 private:
  S T::*m_;
};

}  // namespace fields

// One entry of a FieldTable.
template <class T>
class Field {
 public:
  // key: JSON key, and the SQL column unless `column` is given or the field
  // is kDerived; with kNoJSON the key only names the column.
  template <class M>
  Field(std::string_view key, M T::*member, FieldOpt opts = FieldOpt::None, std::string_view column = {})
      : key_(key), opts_(opts) {
    ops_ = std::make_shared<fields::MemberOps<T, M>>(member);
    if (!HasOpt(opts, FieldOpt::Derived)) column_ = column.empty() ? key_ : std::string(column);
    if (HasOpt(opts, FieldOpt::NoJSON)) key_.clear();
  }
  // The same, with the text its column holds given by `stored` rather than
  // the value's own column form (writes only).
  template <class M>
  Field(std::string_view key, M T::*member, FieldOpt opts, std::type_identity_t<std::string (*)(const M&)> stored)
      : Field(key, member, opts) {
    ops_ = std::make_shared<fields::MemberOps<T, M>>(member, stored);
  }
  // An embedded member record, `{&Outer::Inner}`: its fields count as this
  // record's own (keys, columns and JSON position).
  template <class S>
    requires HasFieldTable<S>
  Field(S T::*member) : opts_(FieldOpt::Embed), ops_(std::make_shared<fields::EmbedOps<T, S>>(member)) {}

  const std::string& Key() const { return key_; }        // empty: not in JSON
  const std::string& Column() const { return column_; }  // empty: no column
  FieldOpt Opts() const { return opts_; }
  // Whether this entry is the one of `member`.
  template <class M>
  bool Maps(M T::*member) const {
    const auto* ops = dynamic_cast<const fields::MemberOps<T, M>*>(ops_.get());
    return ops && ops->maps(member);
  }

 private:
  friend class FieldTable<T>;
  std::string key_;
  std::string column_;
  FieldOpt opts_;
  std::shared_ptr<const fields::Ops<T>> ops_;
};

template <class T>
class FieldTable {
 public:
  FieldTable(std::initializer_list<Field<T>> fields) : fields_(fields) {
    for (size_t i = 0; i < fields_.size(); ++i) {
      const Field<T>& f = fields_[i];
      if (HasOpt(f.opts_, FieldOpt::Embed)) {
        embeds_.push_back(i);
        f.ops_->appendWrites(writes_);
        continue;
      }
      if (f.column_.empty()) continue;
      if (!HasOpt(f.opts_, FieldOpt::NoScan)) byColumn_.push_back(i);
      writes_.emplace_back(f.column_, f.opts_, f.ops_);
    }
    std::sort(byColumn_.begin(), byColumn_.end(),
              [&](size_t a, size_t b) { return fields_[a].column_ < fields_[b].column_; });
  }

  const std::vector<Field<T>>& Entries() const { return fields_; }
  // Every column in table order (an embedded record's in its place), with
  // what the record's writes do with it.
  const std::vector<WriteColumn<T>>& WriteColumns() const { return writes_; }

  // Writes `rec` as one JSON object.
  void Encode(JSONWriter& w, const T& rec) const {
    w.BeginObject();
    encodeMembers(w, rec);
    w.EndObject();
  }
  std::string ToJSON(const T& rec) const {
    JSONWriter w;
    Encode(w, rec);
    return w.Take();
  }

  // Merges the JSON object `text` into `rec` (see the header comment). On
  // failure `rec` may be partly changed.
  Result<FieldSet> Decode(std::string_view text, T& rec) const {
    auto doc = JSONDoc::Parse(text);
    if (!doc) return Fail(doc.error());
    FieldSet given;
    if (auto r = DecodeObject(doc->Root(), rec, &given, ""); !r) return Fail(r.error());
    return given;
  }
  // The same on a parsed value, which must be an object.
  Result<void> DecodeObject(JSONView v, T& rec, FieldSet* given, std::string_view path) const {
    if (v.kind() != JSONView::Kind::Object) return Fail(fields::typeError(path, "object", v));
    for (size_t i = 0; i < v.Size(); ++i) {
      auto r = decodeKey(v.KeyAt(i), v.ValueAt(i), rec, given, path);
      if (!r) return Fail(r.error());
    }
    return Ok();
  }

  // Clears the fields named in `keys` (canonical JSON keys).
  void Reset(T& rec, const FieldSet& keys) const {
    for (const auto& f : fields_) {
      if (HasOpt(f.opts_, FieldOpt::Embed)) continue;
      if (!f.key_.empty() && keys.Has(f.key_)) f.ops_->reset(rec);
    }
  }

  // Fills `rec` from the columns of `row` by name.
  template <class RowT>
  void Scan(const RowT& row, T& rec) const {
    const int n = row.Columns();
    for (int i = 0; i < n; ++i) {
      SqlCell c;
      c.type = row.Type(i);
      if (c.type == SqlCell::Int) c.i = row.Int(i);
      else if (c.type == SqlCell::Real) c.d = row.Real(i);
      else if (c.type != SqlCell::Null) c.text = row.TextView(i);
      scanColumn(row.Name(i), c, rec);
    }
  }

  // The JSON key of `member`'s own entry; empty when no entry maps it or
  // JSON never shows it.
  template <class M>
  const std::string& KeyOf(M T::*member) const {
    static const std::string none;
    for (const auto& f : fields_)
      if (f.Maps(member)) return f.key_;
    return none;
  }

  // The columns of the table in table order, joined by ", " (for SELECT lists).
  std::string ColumnList() const {
    std::string out;
    appendColumns(out);
    return out;
  }

  // ---- used by nested and embedded records ----
  void encodeMembers(JSONWriter& w, const T& rec) const {
    for (const auto& f : fields_) {
      if (HasOpt(f.opts_, FieldOpt::Embed)) {
        f.ops_->encodeInline(w, rec);
        continue;
      }
      if (f.key_.empty()) continue;
      if (HasOpt(f.opts_, FieldOpt::OmitEmpty) && f.ops_->empty(rec)) continue;
      w.Key(f.key_);
      f.ops_->encode(w, rec, HasOpt(f.opts_, FieldOpt::Raw), f.key_);
    }
  }
  // Decodes one member: false when no field has that key.
  // A key the record owns itself is never decoded into an embedded record.
  Result<bool> decodeKey(std::string_view key, JSONView v, T& rec, FieldSet* given, std::string_view path) const {
    for (const auto& f : fields_) {
      if (HasOpt(f.opts_, FieldOpt::Embed) || f.key_.empty() || !EqualFoldASCII(f.key_, key)) continue;
      if (auto r = f.ops_->decode(v, rec, HasOpt(f.opts_, FieldOpt::Raw), fields::joinPath(path, f.key_)); !r)
        return Fail(r.error());
      if (given) given->Add(f.key_);
      return true;
    }
    for (size_t i : embeds_) {
      auto r = fields_[i].ops_->decodeKey(key, v, rec, given, path);
      if (!r || *r) return r;
    }
    return false;
  }
  void appendColumns(std::string& out) const {
    for (const auto& f : fields_) {
      if (HasOpt(f.opts_, FieldOpt::Embed)) f.ops_->appendColumns(out);
      if (f.column_.empty()) continue;
      if (!out.empty()) out += ", ";
      out += f.column_;
    }
  }
  void scanColumn(std::string_view col, const SqlCell& c, T& rec) const {
    auto it = std::lower_bound(byColumn_.begin(), byColumn_.end(), col,
                               [&](size_t i, std::string_view k) { return fields_[i].column_ < k; });
    if (it != byColumn_.end() && fields_[*it].column_ == col) return fields_[*it].ops_->scan(c, rec);
    for (size_t i : embeds_) fields_[i].ops_->scanColumn(col, c, rec);
  }

 private:
  std::vector<Field<T>> fields_;
  std::vector<size_t> byColumn_;  // own column fields that Scan fills, sorted by column
  std::vector<size_t> embeds_;
  std::vector<WriteColumn<T>> writes_;
};

namespace fields {
template <class M>
void decodeColumnText(std::string_view text, M& out) {
  out = M{};
  auto doc = JSONDoc::Parse(text);
  if (!doc) return;
  M v{};
  if (decodeValue(doc->Root(), v, "")) out = std::move(v);
}
}  // namespace fields

// ---- the record's own table, found through T::Fields() ----

template <HasFieldTable T>
void EncodeJSON(JSONWriter& w, const T& rec) {
  T::Fields().Encode(w, rec);
}
template <HasFieldTable T>
std::string ToJSON(const T& rec) {
  return T::Fields().ToJSON(rec);
}
// A JSON array of records ("[]" when empty).
template <HasFieldTable T>
std::string ToJSON(const std::vector<T>& list) {
  JSONWriter w;
  fields::encodeValue(w, list);
  return w.Take();
}
template <HasFieldTable T>
Result<FieldSet> DecodeJSON(std::string_view text, T& rec) {
  return T::Fields().Decode(text, rec);
}
template <HasFieldTable T, class RowT>
void ScanRow(const RowT& row, T& rec) {
  T::Fields().Scan(row, rec);
}
template <HasFieldTable T, class RowT>
T ScanRow(const RowT& row) {
  T rec{};
  T::Fields().Scan(row, rec);
  return rec;
}

}  // namespace kr
