// The field value checks and their helpers.
#include "blocks/field_values.h"
#include "blocks/errors.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "blocks/blocks_clean.h"
#include "util/strings.h"
#include "util/hex.h"

namespace kr::blocks {

namespace json = boost::json;

namespace {

// Turns loosely typed JSON values into the one form each field type is stored in, or into a coded
// error that names the field. cleanItemData drives the work: it walks the collection's fields,
// settles empty values first, then picks a converter by the field's type. The small parsers report
// failure as an empty optional and know nothing of labels, so cleanItemData chooses the error row
// and text. No state is shared between calls.
std::optional<int64_t> parseID(std::string_view s) {
  s = TrimSpace(s);
  if (s.empty()) return std::nullopt;
  // Index of the first digit. The sign is stepped over by hand because from_chars refuses a
  // leading plus.
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data() + i, s.data() + s.size(), v);
  // A number above 9223372036854775807 ends here, as from_chars reports it out of range.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  // The digits were parsed without their sign, so "-5" arrives as 5 and must be refused by its
  // first character. "+7" gives 7, and "0" is refused.
  if (s[0] == '-' || v <= 0) return std::nullopt;
  return v;
}

// A decimal floating-point text (sign, fraction, exponent); nothing else.
std::optional<double> parseFloat(std::string_view s) {
  s = TrimSpace(s);
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Once the sign is gone a digit or point must follow. This keeps out "inf", "nan" and a second
  // sign as in "+-5", which from_chars would accept.
  if (s.empty() || !((s[0] >= '0' && s[0] <= '9') || s[0] == '.')) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // The whole text must be consumed, so "12px" fails although its start parses.
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return neg ? -v : v;
}

Error fieldErr(const ErrorCode& row, std::string_view label, std::string_view what) {
  return Error::Of(row, "field " + Quote(label) + " " + std::string(what),
                    {{"field", ParamText(label)}});
}

// Only a missing member, null and "" count as empty. False, 0, an empty array and a text of blanks
// go on to the type checks.
bool emptyItemValue(const json::value* v) {
  return v == nullptr || v->is_null() || (v->is_string() && v->get_string().empty());
}

}  // namespace

std::optional<int64_t> refID(const json::value& v) {
  if (v.is_int64()) return v.get_int64() > 0 ? std::optional(v.get_int64()) : std::nullopt;
  if (v.is_uint64()) {
    // The upper bound keeps the cast to a signed number from changing the value.
    return v.get_uint64() > 0 && v.get_uint64() <= uint64_t(INT64_MAX) ? std::optional(int64_t(v.get_uint64()))
                                                                        : std::nullopt;
  }
  if (v.is_double()) {
    double d = v.get_double();
    // Written as !(d > 0) so that NaN is refused as well. The last limit is 2^63, the first double
    // the cast below cannot represent. 3.0 gives 3, while 3.5 fails the floor test.
    if (!(d > 0) || d != std::floor(d) || d >= 9.2233720368547758e18) return std::nullopt;
    return int64_t(d);
  }
  if (v.is_string()) return parseID(v.get_string());
  return std::nullopt;
}

std::optional<json::array> refIDs(const json::value& v) {
  std::vector<int64_t> ids;
  if (v.is_array()) {
    for (const json::value& e : v.get_array()) {
      auto id = refID(e);
      // One bad element refuses the whole list; nothing is skipped silently.
      if (!id) return std::nullopt;
      ids.push_back(*id);
    }
  } else if (v.is_string()) {
    std::string_view s = v.get_string();
    size_t start = 0;
    // Runs one step past the end so that the last piece is closed like the others. "3, 5;3" yields
    // 3, 5 and 3, and the repeat is dropped below.
    for (size_t i = 0; i <= s.size(); ++i) {
      if (i < s.size() && s[i] != ',' && s[i] != ';' && s[i] != ' ') continue;
      // Neighbouring separators leave an empty piece, which is passed over rather than refused.
      if (i > start) {
        auto id = parseID(s.substr(start, i - start));
        if (!id) return std::nullopt;
        ids.push_back(*id);
      }
      start = i + 1;
    }
  } else {
    return std::nullopt;
  }
  json::array out;
  std::set<int64_t> seen;
  for (int64_t id : ids)
    if (seen.insert(id).second) out.emplace_back(double(id));
  return out;
}

bool validFormKey(std::string_view key) {
  if (key.empty() || key.size() > 60) return false;
  bool prevHyphen = true;  // a key may not open with a hyphen
  for (char c : key) {
    if (c == '-') {
      if (prevHyphen) return false;
      prevHyphen = true;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      prevHyphen = false;
    } else {
      return false;
    }
  }
  // Refuses a closing hyphen, and "a-b" passes. In "a--b" the second hyphen already failed inside
  // the loop.
  return !prevHyphen;
}

std::optional<std::string> normColor(std::string_view s) {
  s = TrimSpace(s);
  if ((s.size() != 4 && s.size() != 7) || s[0] != '#') return std::nullopt;
  std::string out = "#";
  for (char c : s.substr(1)) {
    if (!IsHexDigit(c)) return std::nullopt;
    out += LowerASCII(c);
    // The short form doubles each digit, so "#1Af" becomes "#11aaff".
    if (s.size() == 4) out += LowerASCII(c);
  }
  return out;
}

ColorOptions cleanColorOptions(const std::vector<std::string>& options) {
  ColorOptions r;
  for (const std::string& o : options) {
    if (TrimSpace(o).empty()) continue;
    auto c = normColor(o);
    if (!c) {
      // Drops the colours gathered so far, so a failed result carries no partial list.
      r.Clean.clear();
      r.Bad = o;
      r.OK = false;
      return r;
    }
    // Compared after normalising, so "#FFF" and "#ffffff" count as one colour.
    if (std::find(r.Clean.begin(), r.Clean.end(), *c) == r.Clean.end()) r.Clean.push_back(std::move(*c));
  }
  return r;
}

std::string PlainText(const json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_bool()) return v.get_bool() ? "true" : "false";
  if (v.is_null()) return "";
  if (v.is_number()) {
    double d = v.to_number<double>();
    char buf[64];
    // The scientific form comes first because its exponent decides which form is returned.
    auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view t(buf, sci.ptr - buf);
    int exp = 0;
    size_t e = t.find('e');
    // Steps over the "e" and a plus sign, which from_chars would refuse; a minus sign is left for
    // it to read.
    std::from_chars(t.data() + e + (t[e + 1] == '+' ? 2 : 1), t.data() + t.size(), exp);
    // 123456 has exponent 5 and stays "123456"; 1000000 has exponent 6 and becomes "1e+06". The
    // bounds also keep the fixed form below short enough for the buffer.
    if (d != 0 && (exp < -4 || exp >= 6)) return std::string(t);  // "1e+06", "1.5e-05"
    // Overwrites the buffer that t views, so t must not be read from here on.
    auto fix = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return std::string(buf, fix.ptr - buf);
  }
  return CanonicalJSON(v);
}

Result<json::object> cleanItemData(const store::Collection& c, const json::object* data) {
  json::object out;
  // Walks the fields, not the data, so members that match no field are left out of the result.
  for (const store::Field& f : c.Fields) {
    const std::string& label = f.Label.empty() ? f.Name : f.Label;
    const json::value* v = data ? data->if_contains(f.Name) : nullptr;
    auto required = [&] { return fieldErr(kFieldRequired, label, "is required"); };
    if (emptyItemValue(v)) {
      if (f.Required) return Fail(required());
      // An optional boolean falls back to false, the other types to null, so each field still gets
      // its member.
      out[f.Name] = f.Type == "boolean" ? json::value(false) : json::value(nullptr);
      continue;
    }
    const std::string& t = f.Type;
    if (t == "number" || t == "image" || t == "file") {
      std::optional<double> n;
      if (v->is_number()) n = v->to_number<double>();
      else if (v->is_string()) n = parseFloat(v->get_string());
      if (!n || !std::isfinite(*n)) return Fail(fieldErr(kFieldNumber, label, "must be a number"));
      out[f.Name] = *n;
    } else if (t == "boolean") {
      if (!v->is_bool()) return Fail(fieldErr(kFieldBoolean, label, "must be true or false"));
      out[f.Name] = v->get_bool();
    } else if (t == "color") {
      auto col = v->is_string() ? normColor(v->get_string()) : std::nullopt;
      if (!col) return Fail(fieldErr(kFieldColor, label, "must be a color like #1e40af"));
      out[f.Name] = *col;
    } else if (t == "form" || t == "booking") {
      std::string key = v->is_string() ? std::string(v->get_string()) : std::string();
      if (key.empty()) {
        if (f.Required) return Fail(required());
      } else if (!validFormKey(key)) {
        return Fail(t == "form" ? fieldErr(kFieldForm, label, "must be the key of a form (letters, digits, -)")
                                : fieldErr(kFieldBooking, label,
                                           "must be the key of an appointment booking (letters, digits, -)"));
      }
      out[f.Name] = key;
    } else if (t == "reference") {
      auto id = refID(*v);
      if (!id) return Fail(fieldErr(kFieldReference, label, "must be an item ID"));
      out[f.Name] = double(*id);
    } else if (t == "references") {
      auto ids = refIDs(*v);
      if (!ids) return Fail(fieldErr(kFieldReferences, label, "must be a list of item IDs"));
      // A text of separators alone, such as ", ;", passes the first emptiness test and only shows
      // as empty once parsed. The required rule must therefore be applied again.
      if (ids->empty()) {
        if (f.Required) return Fail(required());
        out[f.Name] = nullptr;
      } else {
        out[f.Name] = std::move(*ids);
      }
    } else if (t == "blocks") {
      auto tree = blocksInput(v);
      // A tree that is too deep keeps its own error; other failures are reported as a wrong field
      // value.
      if (!tree)
        return Fail(tree.error().Is(kTooDeep) ? FieldTreeErr(f, tree.error())
                                                           : fieldErr(kFieldBlocks, label, "must be a list of blocks"));
      if (tree->empty()) {
        if (f.Required) return Fail(required());
        out[f.Name] = nullptr;
      } else {
        out[f.Name] = std::move(*tree);
      }
    } else {
      // Types not named above end here as text. A select compares in text form too, so the number
      // 5 matches the option "5", and a select without options takes any text.
      std::string text = PlainText(*v);
      if (t == "select" && !f.Options.empty() &&
          std::find(f.Options.begin(), f.Options.end(), text) == f.Options.end())
        return Fail(Error::Of(kFieldOption, "field " + Quote(label) + ": " + Quote(text) + " is not an allowed option",
                               {{"field", ParamText(label)}, {"value", ParamText(text)}}));
      out[f.Name] = text;
    }
  }
  return out;
}

}  // namespace kr::blocks
