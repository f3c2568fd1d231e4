// The script object `kr`: calls of this server's own API from workflow
// scripts, in-process through the run's fetch hook, as the workflow caller.
#include <boost/json/parse.hpp>
#include <charconv>
#include <cmath>

#include "flowhost/internal/flow_run.h"
#include "flowhost/workflows_api.h"
#include "util/format.h"
#include "util/strings.h"
#include "util/url.h"
#include "workflows/script.h"

namespace kr::flowhost {

namespace {

// Each `kr` method turns its script arguments into a method, a path and an optional JSON body, and
// passes them to FlowRun::api. That sends the request through wfFetch and decodes the answer,
// which goes back to the script as a value, or as a thrown error when the request fails or the
// status is 400 or more. The limit here applies to each JSON argument separately.
constexpr size_t kMaxArgBytes = workflows::kMaxScriptValueBytes;

// A number as a query value: shortest digits, in exponent form from a
// million on and below 0.0001 (1e+06, 1e-05).
std::string numberText(double d) {
  // The scientific form is written first because its exponent decides the notation: 1500000 gives
  // "1.5e+06" and is returned so, while 0.0001 has exponent -4 and goes out in fixed form.
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  auto e = s.find('e');
  int exp = 0;
  // from_chars takes no leading "+", so the sign is skipped here and applied on the next line.
  std::from_chars(s.data() + e + 2, s.data() + s.size(), exp);  // after "e+" or "e-"
  if (s[e + 1] == '-') exp = -exp;
  if (d != 0 && (exp < -4 || exp >= 6)) return std::string(s);
  // This overwrites the text `s` points into. The exponent is between -4 and 5 here, so the fixed
  // form fits the buffer easily.
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, static_cast<size_t>(fixed.ptr - buf));
}

// Whole numbers pass through double too, so 1000000 becomes "1e+06". An array or object becomes
// one compact JSON text, not repeated parameters.
std::string paramText(const boost::json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_bool()) return v.get_bool() ? "true" : "false";
  if (v.is_number()) return numberText(v.to_number<double>());
  if (v.is_null()) return "";
  return workflows::CompactJSON(v).value_or("");
}

// {data, published?}: published only when the options name it (not null).
boost::json::value entryBody(const boost::json::value& data, const boost::json::value& opts) {
  boost::json::object body;
  body["data"] = data;
  if (opts.is_object()) {
    if (auto* p = opts.get_object().if_contains("published"); p && !p->is_null()) body["published"] = *p;
  }
  return body;
}

}  // namespace

// Keeps a script's collection name or id within its own segment, so that it cannot lengthen the
// path or start a query.
std::string pathSegment(std::string_view s) {
  std::string out;
  AppendPathSegmentEscaped(out, s);
  return out;
}

boost::json::value decodeAnswer(std::string_view body) {
  if (body.empty()) return nullptr;
  boost::system::error_code ec;
  boost::json::parse_options po;
  po.max_depth = workflows::kMaxDepth;
  auto v = boost::json::parse(body, ec, {}, po);
  // JSON nested deeper than kMaxDepth also ends here and is handed on as plain text, not as an
  // error.
  if (ec) return boost::json::value(body);
  return v;
}

Result<boost::json::value> FlowRun::api(std::string_view method, std::string_view path,
                                        const std::optional<boost::json::value>& body) {
  std::map<std::string, std::string> headers;
  std::string text;
  if (body) {
    text = workflows::CompactJSON(*body).value_or("null");
    headers["Content-Type"] = "application/json";
  }
  // The fixed prefix makes the URL start with a single slash, so wfFetch always serves it
  // in-process. Ctx carries the nesting depth, which stops a flow that keeps calling itself.
  auto res = S->wfFetch(Ctx, method, "/api/v1" + std::string(path), headers, text);
  if (!res) return Fail(res.error());
  boost::json::value v = decodeAnswer(res->Body);
  if (res->Status < 400) return v;
  // The raw body is the detail unless the answer is an object with a non-null "error". A 404 with
  // the text "gone" for GET /x reads "GET /x: 404 gone".
  std::string detail = res->Body;
  if (v.is_object()) {
    if (auto* e = v.get_object().if_contains("error"); e && !e->is_null()) detail = workflows::ValueString(*e);
  }
  return Fail(Error::Plain(Format("{} {}: {} {}", method, path, res->Status, detail)));
}

void FlowRun::setupVM(workflows::Run& r) {
  auto vm = r.VM();
  // Without an interpreter the extension's hook at the end is skipped as well.
  if (!vm) return;
  using js::Args;
  using js::Reply;
  // Every method: converted arguments, one call through api, the answer or
  // a thrown error.
  auto call = [this](std::string method, std::string path, std::optional<boost::json::value> body,
                     bool discard = false) {
    // The methods keep copies of this lambda and, through it, `this`, so the FlowRun must outlive
    // the interpreter's use of `kr`.
    auto v = api(method, path, body);
    if (!v) return Reply::Throw(v.error().Message());
    // Checked after the error, so a failed delete still throws.
    if (discard) return Reply::Undefined();
    return workflows::ImportJSON(*v);
  };
  auto json = [](Args& a, size_t i) { return workflows::ExportJSON(a, i, kMaxArgBytes); };
  // An oversized argument has no script exception of its own, so one is made; other failures pass
  // on the exception already raised.
  auto jsonFailed = [](js::Args::JSONError e) {
    return e == js::Args::JSONError::TooLarge ? Reply::Throw(Format("kr: argument larger than {} bytes", kMaxArgBytes))
                                              : Reply::Rethrow();
  };
  std::vector<js::Method> methods = {
      {"api",
       [=](Args& a) {
         auto m = a.Text(0);
         // The second argument is converted only if the first succeeded, so the first exception is
         // the one rethrown.
         auto p = m ? a.Text(1) : std::nullopt;
         if (!p) return Reply::Rethrow();
         std::string_view path = *p;
         while (path.starts_with("/")) path.remove_prefix(1);
         auto b = json(a, 2);
         if (!b) return jsonFailed(b.error());
         std::optional<boost::json::value> body;
         // A null body is sent as no body at all, without a Content-Type.
         if (!b->is_null()) body = std::move(*b);
         return call(UpperASCII(*m), "/" + std::string(path), std::move(body));
       }},
      {"items",
       [=](Args& a) {
         auto c = a.Text(0);
         if (!c) return Reply::Rethrow();
         return call("GET", "/collections/" + pathSegment(*c) + "/items", std::nullopt);
       }},
      {"item",
       [=](Args& a) {
         auto c = a.Text(0);
         auto id = c ? a.Text(1) : std::nullopt;
         if (!id) return Reply::Rethrow();
         return call("GET", "/collections/" + pathSegment(*c) + "/items/" + pathSegment(*id), std::nullopt);
       }},
      {"createItem",
       [=](Args& a) {
         auto c = a.Text(0);
         if (!c) return Reply::Rethrow();
         auto data = json(a, 1);
         if (!data) return jsonFailed(data.error());
         auto opts = json(a, 2);
         if (!opts) return jsonFailed(opts.error());
         return call("POST", "/collections/" + pathSegment(*c) + "/items", entryBody(*data, *opts));
       }},
      {"updateItem",
       [=](Args& a) {
         auto c = a.Text(0);
         auto id = c ? a.Text(1) : std::nullopt;
         if (!id) return Reply::Rethrow();
         auto data = json(a, 2);
         if (!data) return jsonFailed(data.error());
         auto opts = json(a, 3);
         if (!opts) return jsonFailed(opts.error());
         return call("PUT", "/collections/" + pathSegment(*c) + "/items/" + pathSegment(*id), entryBody(*data, *opts));
       }},
      {"deleteItem",
       [=](Args& a) {
         auto c = a.Text(0);
         auto id = c ? a.Text(1) : std::nullopt;
         if (!id) return Reply::Rethrow();
         return call("DELETE", "/collections/" + pathSegment(*c) + "/items/" + pathSegment(*id), std::nullopt, true);
       }},
      {"data",
       [=](Args& a) {
         auto slug = a.Text(0);
         if (!slug) return Reply::Rethrow();
         auto params = json(a, 1);
         if (!params) return jsonFailed(params.error());
         std::string path = "/data/" + pathSegment(*slug);
         if (params->is_object() && !params->get_object().empty()) {
           // Sorted by key, so the order in the script does not change the URL: {b: 2, a: true}
           // gives "?a=true&b=2".
           std::map<std::string, std::string> sorted;
           for (const auto& [k, v] : params->get_object()) sorted[std::string(k)] = paramText(v);
           std::string q;
           for (const auto& [k, v] : sorted) {
             if (!q.empty()) q += '&';
             AppendQueryEscaped(q, k);
             q += '=';
             AppendQueryEscaped(q, v);
           }
           path += "?" + q;
         }
         return call("GET", path, std::nullopt);
       }},
  };
  (*vm)->DefineObject("kr", std::move(methods));
  // Runs after `kr` is defined, so the extension's setup can rely on it.
  if (S->ext_.SetupVM) S->ext_.SetupVM(r);
}

}  // namespace kr::flowhost
