/*
 * Parses JSON text with Boost.JSON into one tree owned by a JSONDoc, and answers questions about
 * it through views that are bare pointers into that tree. Parsing feeds parser events to a handler
 * that builds the tree bottom-up on a value stack and converts decimals again from their literal
 * text. The finished tree moves into the document's heap-held Impl, where views find it. Turning a
 * view back into text walks its subtree recursively through a JSONWriter.
 */
#include "util/json_reader.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>

#include "util/json_exact.h"
#include "util/json_writer.h"

namespace kr {

namespace json = boost::json;

namespace {
const json::value& val(const void* p) { return *static_cast<const json::value*>(p); }

// Recurses once per nesting level. Views come only from documents made by JSONDoc::Parse, so
// kMaxJSONDepth bounds the stack used here.
void writeValue(JSONWriter& w, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: w.Null(); break;
    case json::kind::bool_: w.Bool(v.get_bool()); break;
    case json::kind::int64: w.Int(v.get_int64()); break;
    case json::kind::uint64: w.Uint(v.get_uint64()); break;
    case json::kind::double_: w.Double(v.get_double()); break;
    case json::kind::string: w.String(std::string_view(v.get_string())); break;
    case json::kind::array:
      w.BeginArray();
      for (const auto& x : v.get_array()) writeValue(w, x);
      w.EndArray();
      break;
    case json::kind::object:
      w.BeginObject();
      for (const auto& kv : v.get_object()) {
        w.Key(std::string_view(kv.key()));
        writeValue(w, kv.value());
      }
      w.EndObject();
      break;
  }
}
}  // namespace

// ---- JSONView ----

JSONView::Kind JSONView::kind() const {
  // The parser stores an integer as int64 when it fits and as uint64 only above that: 5 is Int,
  // 9223372036854775808 is Uint, and 5.0 is Double.
  switch (val(v_).kind()) {
    case json::kind::null: return Kind::Null;
    case json::kind::bool_: return Kind::Bool;
    case json::kind::int64: return Kind::Int;
    case json::kind::uint64: return Kind::Uint;
    case json::kind::double_: return Kind::Double;
    case json::kind::string: return Kind::String;
    case json::kind::array: return Kind::Array;
    case json::kind::object: return Kind::Object;
  }
  return Kind::Null;
}

const json::value& BoostValue(JSONView v) { return val(v.v_); }

bool JSONView::AsBool() const { return val(v_).is_bool() && val(v_).get_bool(); }
// No conversion between the integer kinds: AsUint on a parsed 5 answers 0, because 5 is held as
// int64. Callers choose the accessor by kind().
int64_t JSONView::AsInt() const { return val(v_).is_int64() ? val(v_).get_int64() : 0; }
uint64_t JSONView::AsUint() const { return val(v_).is_uint64() ? val(v_).get_uint64() : 0; }
double JSONView::AsDouble() const {
  const auto& v = val(v_);
  if (v.is_double()) return v.get_double();
  // Integers beyond 2^53 may round: 9007199254740993 becomes 9007199254740992.
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return 0;
}
std::string_view JSONView::AsString() const {
  return val(v_).is_string() ? std::string_view(val(v_).get_string()) : std::string_view();
}
size_t JSONView::Size() const {
  const auto& v = val(v_);
  if (v.is_array()) return v.get_array().size();
  if (v.is_object()) return v.get_object().size();
  return 0;
}
// Needs an array and i below Size(); neither is checked here. KeyAt and ValueAt need the same of
// an object.
JSONView JSONView::Item(size_t i) const { return JSONView(&val(v_).get_array()[i]); }
std::string_view JSONView::KeyAt(size_t i) const { return std::string_view(val(v_).get_object().begin()[i].key()); }
JSONView JSONView::ValueAt(size_t i) const { return JSONView(&val(v_).get_object().begin()[i].value()); }
// A member whose value is null is still found, as a view of Kind::Null; nullopt means that the key
// is absent or the value is no object.
std::optional<JSONView> JSONView::Find(std::string_view key) const {
  const auto& v = val(v_);
  if (!v.is_object()) return std::nullopt;
  const auto* p = v.get_object().if_contains(key);
  if (!p) return std::nullopt;
  return JSONView(p);
}
std::string JSONView::Text() const {
  JSONWriter w;
  writeValue(w, val(v_));
  return w.Take();
}
const char* JSONView::KindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "boolean";
    case Kind::Int:
    case Kind::Uint:
    case Kind::Double: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

// ---- JSONDoc ----

struct JSONDoc::Impl {
  // Held on the heap, so the root keeps its address when the JSONDoc is moved and existing views
  // stay valid.
  json::value root;
};

JSONDoc::JSONDoc(std::unique_ptr<Impl> p) : p_(std::move(p)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Impl to
// delete it. A moved-from document holds no Impl, so Root() must not be called on it.
JSONDoc::JSONDoc(JSONDoc&&) noexcept = default;
JSONDoc& JSONDoc::operator=(JSONDoc&&) noexcept = default;
JSONDoc::~JSONDoc() = default;
JSONView JSONDoc::Root() const { return JSONView(&p_->root); }

namespace {

// json::parser's own handler, but each decimal is converted again from its
// text (util/json_exact.h says why).
struct exactHandler {
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  // Finished values wait here until their container ends; push_array(n) and push_object(n) then
  // replace the last n elements or members with one value. That is why the begin events do
  // nothing.
  json::value_stack st;
  std::string number;  // the parts of a number split across writes

  using ec_t = json::error_code;
  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) { return true; }
  bool on_object_end(std::size_t n, ec_t&) { return st.push_object(n), true; }
  bool on_array_begin(ec_t&) { return true; }
  bool on_array_end(std::size_t n, ec_t&) { return st.push_array(n), true; }
  // Pieces gather on the stack until push_key or push_string adds the last one and closes the
  // text.
  bool on_key_part(json::string_view s, std::size_t, ec_t&) { return st.push_chars(s), true; }
  bool on_key(json::string_view s, std::size_t, ec_t&) { return st.push_key(s), true; }
  bool on_string_part(json::string_view s, std::size_t, ec_t&) { return st.push_chars(s), true; }
  bool on_string(json::string_view s, std::size_t, ec_t&) { return st.push_string(s), true; }
  bool on_number_part(json::string_view s, ec_t&) { return number.append(s.data(), s.size()), true; }
  // Clearing drops any parts gathered for this integer, which would otherwise become the front of
  // the next decimal.
  bool on_int64(int64_t i, json::string_view, ec_t&) { return number.clear(), st.push_int64(i), true; }
  bool on_uint64(uint64_t u, json::string_view, ec_t&) { return number.clear(), st.push_uint64(u), true; }
  // Here s is only the last piece of the literal, so it is joined to the earlier parts before
  // conversion. The new result counts only if from_chars consumed the whole literal.
  bool on_double(double d, json::string_view s, ec_t&) {
    number.append(s.data(), s.size());
    double exact = 0;
    // Out of range keeps the parser's own value.
    if (auto r = std::from_chars(number.data(), number.data() + number.size(), exact);
        r.ec == std::errc() && r.ptr == number.data() + number.size())
      d = exact;
    number.clear();
    return st.push_double(d), true;
  }
  bool on_bool(bool b, ec_t&) { return st.push_bool(b), true; }
  bool on_null(ec_t&) { return st.push_null(), true; }
  bool on_comment_part(json::string_view, ec_t&) { return true; }
  bool on_comment(json::string_view, ec_t&) { return true; }
};

}  // namespace

// The tree allocates from sp. A failure returns a null value, just as the text "null" does, so
// callers must look at ec to tell them apart.
json::value ParseJSONExact(std::string_view text, json::error_code& ec, json::storage_ptr sp,
                           const json::parse_options& opt) {
  json::basic_parser<exactHandler> p(opt);
  p.handler().st.reset(std::move(sp));
  // Passing false says that no more input follows, so a text cut short is an error. Parsing stops
  // after one value and its trailing white space: for "1 2" n is 2 of 3 bytes, which the next line
  // reports as extra data.
  const size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) ec = json::error::extra_data;
  if (ec) return nullptr;
  return p.handler().st.release();
}

Result<JSONDoc> JSONDoc::Parse(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }))
    return Fail(Error::Plain("unexpected end of JSON input"));
  json::parse_options opt;
  // Boost.JSON's default limit is 32 levels, which would refuse deeper documents.
  opt.max_depth = kMaxJSONDepth;
  json::error_code ec;
  auto impl = std::make_unique<Impl>();
  impl->root = ParseJSONExact(text, ec, json::storage_ptr(), opt);
  if (ec) return Fail(Error::Plain(ec.message()));
  return JSONDoc(std::move(impl));
}

}  // namespace kr
