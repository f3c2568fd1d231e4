// Value: what templates compute with. A small tagged value: nil, booleans,
// 64-bit integers (optionally of a distinct integer type of the embedding
// program), floats, exact decimals, text (optionally marked safe), lists,
// maps with string keys, time values, callable functions and native objects
// of the embedding program.
//
// Lists and maps are shared by reference: copying a Value copies a pointer,
// and Identity() names the shared object (the renderer keys block lists by
// it). Values are not synchronised; a value tree handed to one render must
// not be changed by another thread while that render runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "apierr/error.h"
#include "tmpl/flat_map.h"
#include "tmpl/pool.h"

namespace kr::tmpl {

// An exact decimal number: coef / 10^scale, scale in 0..18.
struct Decimal {
  int64_t coef = 0;
  int32_t scale = 0;

  // Plain decimal notation: optional sign, digits, optional fraction. No
  // exponent. Fails when the digits do not fit.
  static std::optional<Decimal> Parse(std::string_view s);
  std::string String() const;  // plain digits, trailing fraction zeros kept
  double ToDouble() const;
  int64_t Truncate() const;  // toward zero
};

// A moment with the zone offset it is shown in.
struct Time {
  int64_t sec = 0;     // Unix seconds
  int32_t nsec = 0;    // 0..999999999
  int32_t offset = 0;  // seconds east of UTC

  // The moment in the process's local time zone.
  static Time Local(int64_t sec, int32_t nsec = 0);
};

class Value;
using List = std::vector<Value>;
using Map = FlatMap<Value>;
// A context function. Arguments arrive as template values; an error ends the
// execution of the template and reaches the caller with the call's position.
using Func = std::function<kr::Result<Value>(std::span<const Value> args)>;

// A native value of the embedding program (a renderer handle, a record).
// Attr gives dotted access; the default has no attributes. Find may lend an
// attribute the object holds, without a copy, valid while the object lives
// unchanged; nullptr sends the caller to Attr.
class Object {
 public:
  virtual ~Object();
  virtual std::optional<Value> Attr(std::string_view name) const;
  virtual const Value* Find(std::string_view name) const;
  virtual std::string String() const;
  virtual bool Truth() const { return true; }
};

class Value {
 public:
  enum class Kind : uint8_t { Nil, Bool, Int, Float, Decimal, String, List, Map, Time, Func, Object };

  Value() = default;
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(int i) : v_(int64_t{i}) {}
  Value(int64_t i) : v_(i) {}
  Value(double d) : v_(d) {}
  Value(Decimal d) : v_(d) {}
  Value(Time t) : v_(t) {}
  template <class B>
    requires std::same_as<B, bool>
  Value(B b) : v_(b) {}
  Value(List l) : v_(std::allocate_shared<List>(NodeAlloc<List>(), std::move(l))) {}
  Value(Map m) : v_(std::allocate_shared<Map>(NodeAlloc<Map>(), std::move(m))) {}
  Value(std::shared_ptr<List> l) : v_(l ? std::move(l) : std::allocate_shared<List>(NodeAlloc<List>())) {}
  Value(std::shared_ptr<Map> m) : v_(m ? std::move(m) : std::allocate_shared<Map>(NodeAlloc<Map>())) {}
  Value(Func f) : v_(std::allocate_shared<const Func>(NodeAlloc<const Func>(), std::move(f))) {}
  Value(std::shared_ptr<const Object> o) : v_(std::move(o)) {}

  // Text that is written without HTML escaping.
  static Value Safe(std::string s) {
    Value v(std::move(s));
    v.safe_ = true;
    return v;
  }
  // An integer of a distinct integer type of the embedding program, `type`
  // naming it (not 0). It is an Int to every operator, filter and function,
  // so that templates cannot tell it from a plain integer; copies keep the
  // type, arithmetic gives plain integers.
  static Value TypedInt(int64_t i, uint8_t type) {
    Value v(i);
    v.intType_ = type;
    return v;
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNil() const { return kind() == Kind::Nil; }
  bool IsString() const { return kind() == Kind::String; }
  bool IsNumber() const { return kind() == Kind::Int || kind() == Kind::Float || kind() == Kind::Decimal; }
  bool IsSafe() const { return safe_ && kind() == Kind::String; }
  // The type a TypedInt was made with; 0 for every other value.
  uint8_t IntType() const { return kind() == Kind::Int ? intType_ : 0; }

  // Typed access; nullptr when the value is of another kind.
  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  const int64_t* AsInt() const { return std::get_if<int64_t>(&v_); }
  const double* AsFloat() const { return std::get_if<double>(&v_); }
  const Decimal* AsDecimal() const { return std::get_if<Decimal>(&v_); }
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const Time* AsTime() const { return std::get_if<Time>(&v_); }
  std::shared_ptr<List> AsList() const;
  std::shared_ptr<Map> AsMap() const;
  // The map itself, without a share of it; nullptr for other kinds.
  const Map* PeekMap() const {
    auto* p = std::get_if<std::shared_ptr<Map>>(&v_);
    return p ? p->get() : nullptr;
  }
  const Func* AsFunc() const;
  std::shared_ptr<const Object> AsObject() const;
  // The object itself, without a share of it; nullptr for other kinds.
  const Object* PeekObject() const {
    auto* p = std::get_if<std::shared_ptr<const Object>>(&v_);
    return p ? p->get() : nullptr;
  }
  // Address of the shared list or map; nullptr for other kinds.
  const void* Identity() const;

  // The text form: nil and functions "", booleans true/false, numbers in
  // plain decimal, lists "[a b]", maps "map[k:v ...]" by key, times
  // "2006-01-02 15:04:05 -0700".
  std::string String() const;
  void AppendTo(std::string& out) const;
  // Truthiness: nil, false, zero, "" and empty lists and maps are false.
  bool Truth() const;
  // Integer value: numbers truncated toward zero, numeric text read as a
  // number, true as 1, anything else 0.
  int64_t ToInt() const;
  // Floating value by the same rules; nullopt when not numeric.
  std::optional<double> ToFloat() const;
  // Number of elements (lists, maps) or code points (text); 0 otherwise.
  size_t Len() const;
  // Dotted access: map key (or, for a key the map lacks, its views "items",
  // "keys" and "values" as lists in key order), list index, object
  // attribute; nil when absent.
  Value Attr(std::string_view name) const;
  // The element a map key or a list index names, or an attribute an object
  // lends, without a copy; nullptr when absent and for other kinds (map
  // views, attributes objects compute).
  const Value* Find(std::string_view name) const;
  // Moves the text out of a text value ("" for other kinds).
  std::string TakeString() &&;
  // The text of a text value, to edit in place; nullptr for other kinds.
  std::string* EditString() { return std::get_if<std::string>(&v_); }
  // Takes the safe mark off (after an edit that may have made markup).
  void DropSafe() { safe_ = false; }

  // Equality as the template operators see it: numbers by value across
  // kinds, text by bytes, lists element by element, maps by identity.
  friend bool Equal(const Value& a, const Value& b);
  // -1, 0, 1 for comparable values (numbers, texts, times); nullopt otherwise.
  friend std::optional<int> Compare(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, int64_t, double, Decimal, std::string, std::shared_ptr<List>,
               std::shared_ptr<Map>, Time, std::shared_ptr<const Func>, std::shared_ptr<const Object>>
      v_;
  bool safe_ = false;
  uint8_t intType_ = 0;  // fits in the padding after safe_
};

bool Equal(const Value& a, const Value& b);
std::optional<int> Compare(const Value& a, const Value& b);

// HTML escaping of the five special characters, as autoescape writes them.
void AppendEscaped(std::string& out, std::string_view s);
std::string Escape(std::string_view s);

// Shortest plain decimal text of a float that reads back as the same value
// (no exponent); "NaN", "+Inf", "-Inf" for the non-finite ones.
std::string FormatFloat(double d);

}  // namespace kr::tmpl
