// Template values of decoded data: JSON conversion both ways, number
// normalisation and HTML character reference decoding.
#include <gumbo.h>

#include <boost/json.hpp>
#include <cmath>
#include <ctime>

#include "htmltok/parse.h"
#include "render/internal/render.h"
#include "util/format.h"
#include "util/json_writer.h"

namespace kr::render {

namespace {

constexpr int kMaxValueDepth = 512;  // nesting of a template value walked here (util's kMaxJSONDepth bounds parsing)
// 16 MiB. The encoder compares it with the text written so far as it enters each value, so a last
// long string can still end beyond it.
constexpr size_t kMaxJSONBytes = 16u << 20;

// Rebuilds lists and maps from the inside out and leaves the input untouched. A subtree below the
// depth limit comes back as it was, with its whole floats still floats.
tmpl::Value normalize(const tmpl::Value& v, int depth) {
  if (depth > kMaxValueDepth) return v;
  if (const double* d = v.AsFloat()) {
    // The range test keeps the cast defined and exact: from 2^53 on, a double can no longer hold
    // every integer. 3.0 becomes 3, while 2.5 stays a float.
    if (std::isfinite(*d) && std::trunc(*d) == *d && std::fabs(*d) < 9007199254740992.0) {
      return tmpl::Value(static_cast<int64_t>(*d));
    }
    return v;
  }
  if (auto l = v.AsList()) {
    tmpl::List out;
    out.reserve(l->size());
    for (const auto& e : *l) out.push_back(normalize(e, depth + 1));
    return tmpl::Value(std::move(out));
  }
  if (auto m = v.AsMap()) {
    tmpl::Map out;
    for (const auto& [k, e] : *m) out.emplace(k, normalize(e, depth + 1));
    return tmpl::Value(std::move(out));
  }
  return v;
}

std::string rfc3339(const tmpl::Time& t) {
  // Adding the offset first makes gmtime_r yield the local clock time: second 0 with offset 3600
  // prints 01:00:00, and the suffix then says +01:00.
  time_t s = static_cast<time_t>(t.sec + t.offset);
  struct tm tm {};
  gmtime_r(&s, &tm);
  char buf[40];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (t.nsec) {
    // Adding 10^9 and dropping the leading 1 pads to nine digits: 5000000 becomes "005000000",
    // then "005" once the trailing zeros go. A nonzero count below 10^9 keeps at least one digit.
    std::string frac = Format("{}", 1000000000 + t.nsec).substr(1);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (t.offset == 0) return out + "Z";
  int off = t.offset < 0 ? -t.offset : t.offset;
  char z[24];
  // The sign is written separately because the division works on the absolute value: -12600 gives
  // 03 and 30, so "-03:30".
  snprintf(z, sizeof z, "%c%02d:%02d", t.offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  return out + z;
}

// Appends the JSON of one value to out, calling itself for list and map members. After an error
// out holds a cut-off text, so the caller must discard it.
Result<void> encode(std::string& out, const tmpl::Value& v, int depth) {
  if (depth > kMaxValueDepth) return Fail(Error::Plain("json: the value is nested too deeply"));
  if (out.size() > kMaxJSONBytes) return Fail(Error::Plain("json: the value is too large"));
  using K = tmpl::Value::Kind;
  switch (v.kind()) {
    case K::Nil: out += "null"; return {};
    case K::Bool: out += *v.AsBool() ? "true" : "false"; return {};
    case K::Int: out += Format("{}", *v.AsInt()); return {};
    case K::Float: {
      double d = *v.AsFloat();
      // JSON has no notation for NaN or infinity, so these fail the whole encoding.
      if (!std::isfinite(d)) return Fail(Error::Plain("json: unsupported value: " + tmpl::FormatFloat(d)));
      AppendJSONDouble(out, d);
      return {};
    }
    case K::Decimal: out += v.AsDecimal()->String(); return {};
    case K::String: AppendJSONString(out, *v.AsString()); return {};
    case K::Time: AppendJSONString(out, rfc3339(*v.AsTime())); return {};
    case K::Object: AppendJSONString(out, v.String()); return {};
    case K::Func: return Fail(Error::Plain("json: unsupported type: func"));
    case K::List: {
      out += '[';
      bool first = true;
      for (const auto& e : *v.AsList()) {
        if (!first) out += ',';
        first = false;
        if (auto r = encode(out, e, depth + 1); !r) return r;
      }
      out += ']';
      return {};
    }
    case K::Map: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : *v.AsMap()) {  // keys in byte order
        if (!first) out += ',';
        first = false;
        AppendJSONString(out, k);
        out += ':';
        if (auto r = encode(out, e, depth + 1); !r) return r;
      }
      out += '}';
      return {};
    }
  }
  return {};
}

// Depth-first search in document order, returning the first match or null. Other node types are
// turned away first, because the union member v.element is only valid for elements.
const GumboNode* findTag(const GumboNode* n, GumboTag tag) {
  if (n == nullptr || (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_DOCUMENT)) return nullptr;
  if (n->type == GUMBO_NODE_ELEMENT && n->v.element.tag == tag) return n;
  const GumboVector& kids = n->type == GUMBO_NODE_DOCUMENT ? n->v.document.children : n->v.element.children;
  for (unsigned i = 0; i < kids.length; ++i) {
    if (auto* hit = findTag(static_cast<const GumboNode*>(kids.data[i]), tag)) return hit;
  }
  return nullptr;
}

}  // namespace

tmpl::Value Normalize(const tmpl::Value& v) { return normalize(v, 0); }

tmpl::Value fromJSON(const boost::json::value& j) {
  switch (j.kind()) {
    case boost::json::kind::null: return {};
    case boost::json::kind::bool_: return tmpl::Value(j.get_bool());
    // Integers become floats too, so all JSON numbers arrive as one kind; 3 is held as 3.0 until
    // Normalize makes it an integer again.
    case boost::json::kind::int64: return tmpl::Value(static_cast<double>(j.get_int64()));
    case boost::json::kind::uint64: return tmpl::Value(static_cast<double>(j.get_uint64()));
    case boost::json::kind::double_: return tmpl::Value(j.get_double());
    case boost::json::kind::string: return tmpl::Value(std::string_view(j.get_string()));
    case boost::json::kind::array: {
      tmpl::List l;
      l.reserve(j.get_array().size());
      for (const auto& e : j.get_array()) l.push_back(fromJSON(e));
      return tmpl::Value(std::move(l));
    }
    case boost::json::kind::object: {
      tmpl::Map m;
      for (const auto& [k, e] : j.get_object()) m[std::string(k)] = fromJSON(e);
      return tmpl::Value(std::move(m));
    }
  }
  return {};
}

tmpl::Value ValueFromJSON(const boost::json::value& j) { return fromJSON(j); }

Result<tmpl::Value> jsonFilterImpl(const tmpl::Value& in) {
  std::string out;
  // The text is local, so a failed encoding hands back its error and none of the partial output.
  KR_TRY(encode(out, in, 0));
  return tmpl::Value::Safe(std::move(out));
}

// Decodes character references by letting the HTML parser read the text as textarea content. The
// newline after the opening tag is the one the parser drops there, so a newline that starts the
// text itself survives.
std::string unescapeHTML(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  // The text of a textarea is parsed as the standard says for character
  // references without any tags being recognised; "</" is kept from closing it.
  std::string doc = "<textarea>\n";
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '<' && i + 1 < s.size() && s[i + 1] == '/') {
      // Only the "<" is replaced; the "/" follows on the next round. "a</b" goes in as "a&lt;/b"
      // and the parser turns it back into "a</b".
      doc += "&lt;";
    } else {
      doc += s[i];
    }
  }
  const htmltok::ParsedHTML parsed(doc);
  std::string out;
  if (const GumboNode* ta = findTag(parsed.Document(), GUMBO_TAG_TEXTAREA)) {
    const GumboVector& kids = ta->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
      auto* k = static_cast<const GumboNode*>(kids.data[i]);
      // Gumbo reports text made only of white space as its own node type, so without the second
      // test such input would come back empty.
      if (k->type == GUMBO_NODE_TEXT || k->type == GUMBO_NODE_WHITESPACE) out += k->v.text.text;
    }
  }
  return out;
}

}  // namespace kr::render
