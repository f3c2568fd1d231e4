/*
 * Connects a run to its JavaScript interpreter. setupVM installs the logging, store and fetch
 * natives, which hold a reference to the Run and report problems by throwing into the script.
 * callScript compiles a node's code on first use, keeps the outcome in the run's cache, calls the
 * function under the run's interrupt and has scriptOutputs sort the returned value into one
 * message list per output. Values cross the border as JSON text, with ImportJSON and ExportJSON
 * converting at either side.
 */
#include "workflows/script.h"

#include <boost/json/parse.hpp>

#include "util/format.h"
#include "util/strings.h"
#include "workflows/engine.h"

namespace kr::workflows {

namespace {

// None means the text is not valid JSON; the text "null" gives a null Value instead, so callers
// can tell the two apart.
std::optional<Value> decode(std::string_view text) {
  boost::system::error_code ec;
  Value v = boost::json::parse(text, ec);
  if (ec) return std::nullopt;
  return v;
}

js::Reply throwError(std::string_view prefix, const Error& e) {
  return js::Reply::Throw(std::string(prefix) + e.Message());
}

// The text of one log argument; none when the call must throw.
std::optional<std::string> logText(js::Args& a, size_t i) {
  // Texts are logged as they are, without the quotes that the JSON form would add.
  if (a.IsString(i)) return a.Text(i);
  if (a.IsUndefined(i)) return "undefined";
  auto j = a.JSON(i, kMaxLogBytes, true);
  if (!j) return std::nullopt;
  if (!*j) return "null";
  // Object keys in sorted order: through the engine's own JSON.
  auto v = decode(**j);
  if (!v) return std::move(**j);  // cut short: shown as far as it goes
  return CompactJSON(*v).value_or("null");
}

js::Native logger(Run& r, std::string level) {
  // The node is looked up when the script logs, not when the native is made, because one
  // interpreter serves all script nodes of the run.
  return [&r, level](js::Args& a) {
    std::string line;
    for (size_t i = 0; i < a.Size(); ++i) {
      auto t = logText(a, i);
      if (!t) return js::Reply::Rethrow();
      if (i > 0) line += ' ';
      line += *t;
      if (line.size() > kMaxLogBytes) break;  // the log keeps no more
    }
    r.Log(level, r.Current(), line);
    return js::Reply::Undefined();
  };
}

std::vector<js::Method> logMethods(Run& r) {
  return {{"log", logger(r, "info")}, {"info", logger(r, "info")}, {"warn", logger(r, "warn")},
          {"error", logger(r, "error")}};
}

const js::Reply kNoStore = js::Reply::Throw("store is not available");

std::vector<js::Method> storeMethods(Run& r) {
  // Gives null when the host set no store; the methods check for that on each call and throw, so a
  // script can catch it.
  auto store = [&r] { return r.Options().Store.get(); };
  return {
      {"get",
       [store](js::Args& a) {
         auto key = a.Text(0);
         if (!key) return js::Reply::Rethrow();
         KV* kv = store();
         if (!kv) return kNoStore;
         auto got = kv->Get(*key);
         if (!got) return throwError("", got.error());
         // A missing key yields the script's second argument as the default, or undefined without
         // one.
         if (!*got) return a.Size() > 1 ? js::Reply::Argument(1) : js::Reply::Undefined();
         // Parsing serves as a check only: valid text is handed over unchanged, and text that is
         // not JSON reads as null.
         return decode(**got) ? js::Reply::JSON(std::move(**got)) : js::Reply::JSON("null");
       }},
      {"set",
       [store](js::Args& a) {
         auto key = a.Text(0);
         if (!key) return js::Reply::Rethrow();
         // A value without a JSON form is stored as null. A later get finds that key and returns
         // null, not its default.
         auto v = ExportJSON(a, 1, kMaxStoreValueBytes);
         if (!v) {
           if (v.error() == js::Args::JSONError::TooLarge) {
             return js::Reply::Throw(Format("store.set: value larger than {} bytes", kMaxStoreValueBytes));
           }
           return js::Reply::Throw("store.set: " + a.TakeError());
         }
         KV* kv = store();
         if (!kv) return kNoStore;
         if (auto ok = kv->Set(*key, CompactJSON(*v).value_or("null")); !ok) return throwError("store.set: ", ok.error());
         // Returns the script's own value, not the stored copy, so the call can be used inside an
         // expression.
         return js::Reply::Argument(1);
       }},
      {"delete",
       [store](js::Args& a) {
         // An undefined or empty key is a no-op, decided before the store is looked up, so it does
         // not throw even without a store.
         if (a.IsUndefined(0)) return js::Reply::Undefined();
         auto key = a.Text(0);
         if (!key) return js::Reply::Rethrow();
         if (key->empty()) return js::Reply::Undefined();
         KV* kv = store();
         if (!kv) return kNoStore;
         (void)kv->Delete(*key);  // a failed delete is not the script's concern
         return js::Reply::Undefined();
       }},
      {"keys",
       [store](js::Args&) {
         KV* kv = store();
         if (!kv) return kNoStore;
         auto keys = kv->Keys();
         if (!keys) return throwError("", keys.error());
         boost::json::array out;
         for (auto& k : *keys) out.emplace_back(k);
         return ImportJSON(out);
       }},
  };
}

// A header value as a script gave it: texts as they are, other values in
// their text form.
std::string headerText(const Value& v) { return ValueString(v); }

js::Reply fetchReply(std::string url, FetchResponse resp) {
  boost::json::object o;
  o["status"] = resp.Status;
  o["ok"] = resp.Status >= 200 && resp.Status <= 299;
  o["url"] = url;
  boost::json::object headers;
  for (const auto& [name, values] : resp.Headers) {
    std::string joined;
    for (const auto& v : values) {
      if (!joined.empty()) joined += ", ";
      joined += v;
    }
    // Names are lowered so that scripts can rely on one spelling, and names differing just in case
    // are merged. "Set-A" with 1 and 2 followed by "set-a" with 3 gives "1, 2, 3".
    std::string key = LowerASCII(name);
    auto it = headers.find(key);
    if (it != headers.end() && it->value().is_string() && !joined.empty()) {
      joined = std::string(it->value().get_string()) + ", " + joined;
    }
    headers[key] = joined;
  }
  o["headers"] = std::move(headers);
  o["body"] = resp.Body;
  // The body was copied into the object above, so it can be moved now. Both methods share this
  // string, which has to live on after fetchReply returns.
  auto body = std::make_shared<std::string>(std::move(resp.Body));
  std::vector<js::Method> methods = {
      {"text", [body](js::Args&) { return js::Reply::String(*body); }},
      {"json",
       [body, url](js::Args&) {
         boost::system::error_code ec;
         // Parsed when the script calls json(), so a body that is not JSON does no harm to a
         // script that just reads the text.
         Value v = boost::json::parse(*body, ec);
         if (ec) return js::Reply::Throw(Format("fetch {}: no valid JSON response: {}", url, ec.message()));
         return ImportJSON(v);
       }},
  };
  return js::Reply::Object(CompactJSON(o).value_or("{}"), std::move(methods));
}

js::Native fetchFunction(Run& r) {
  return [&r](js::Args& a) {
    auto url = a.Text(0);
    if (!url) return js::Reply::Rethrow();
    std::string method = "GET";
    std::map<std::string, std::string> headers;
    std::string body;
    // Without a second argument this is null, and the request stays a GET with no headers and no
    // body.
    auto opts = ExportJSON(a, 1, kMaxScriptValueBytes);
    if (!opts) {
      if (opts.error() == js::Args::JSONError::TooLarge) {
        return js::Reply::Throw(Format("fetch {}: request larger than {} bytes", *url, kMaxScriptValueBytes));
      }
      return js::Reply::Rethrow();
    }
    if (opts->is_object()) {
      const auto& o = opts->get_object();
      if (auto m = o.if_contains("method"); m && m->is_string() && !m->get_string().empty()) {
        method = UpperASCII(std::string_view(m->get_string()));
      }
      if (auto h = o.if_contains("headers"); h && h->is_object()) {
        for (const auto& [k, v] : h->get_object()) headers[std::string(k)] = headerText(v);
      }
      if (auto b = o.if_contains("body"); b && !b->is_null()) {
        if (b->is_string()) {
          body = std::string(b->get_string());
        } else {
          // A body that is not text is sent as JSON. The content type is added only if the script
          // gave none, compared without regard to case, so its own choice stands.
          body = CompactJSON(*b).value_or("null");
          bool typed = false;
          for (const auto& [k, v] : headers) typed = typed || EqualFoldASCII(k, "content-type");
          if (!typed) headers["Content-Type"] = "application/json";
        }
      }
    }
    auto resp = r.Fetch(method, *url, headers, body);
    // A failed request, a missing Fetch hook included, becomes an exception the script can catch.
    if (!resp) return js::Reply::Throw(Format("fetch {}: {}", *url, resp.error().Message()));
    return fetchReply(*url, std::move(*resp));
  };
}

std::string kindOf(const Value& v) {
  if (v.is_number()) return "a number";
  if (v.is_string()) return "text";
  if (v.is_bool()) return "true/false";
  if (v.is_null()) return "null";
  if (v.is_array()) return "an array";
  return "an object";
}

Error notAMessage(const Value& v) {
  return Error::Plain(Format(
      "must return msg (an object), an array with one msg per output, or null \xE2\x80\x93 not {}", kindOf(v)));
}

}  // namespace

js::Reply ImportJSON(const Value& v) {
  auto text = CompactJSON(v);
  if (!text) return js::Reply::Throw("value has no JSON form");
  return js::Reply::JSON(std::move(*text));
}

// The error is kept for values that are too large or whose conversion failed. A value without a
// JSON form, or text that does not parse, comes back as null.
std::expected<Value, js::Args::JSONError> ExportJSON(const js::Args& a, size_t i, size_t limit) {
  auto j = a.JSON(i, limit);
  if (!j) return std::unexpected(j.error());
  if (!*j) return Value(nullptr);
  return decode(**j).value_or(Value(nullptr));
}

// The natives refer to r without owning it, which holds because the Run owns the interpreter they
// are installed in.
void setupVM(Run& r) {
  auto vm = r.VM();
  if (!vm) return;
  (*vm)->DefineObject("console", logMethods(r));
  (*vm)->DefineObject("node", logMethods(r));
  (*vm)->DefineObject("store", storeMethods(r));
  (*vm)->DefineFunction("fetch", fetchFunction(r));
}

// Adds the position of the first stack frame that belongs to the named script, skipping frames of
// other scripts. Failures other than exceptions keep their plain text.
std::string ScriptError(const js::Failure& f, std::string_view name) {
  std::string text = f.Text;
  if (f.What != js::Failure::Kind::Exception) return text;
  for (const js::Frame& fr : f.Stack) {
    if (fr.Script != name) continue;
    text += Format(" (line {}, column {})", fr.Line, fr.Column);
    break;
  }
  return text;
}

std::string callError(const js::Failure& f, std::string_view name) {
  if (f.What == js::Failure::Kind::Interrupted) return "cancelled";
  return ScriptError(f, name);
}

// With n = 2, an object goes to output 0; [a, null] sends a to output 0 and nothing to output 1;
// [[a, b], c] sends a and b to output 0 and c to output 1. No value or null sends nothing.
Result<OutputLists> scriptOutputs(const std::optional<std::string>& value, int n) {
  OutputLists out(static_cast<size_t>(std::max(n, 0)));
  if (!value) return out;
  auto v = decode(*value);
  if (!v || v->is_null()) return out;
  if (v->is_object()) {
    if (n == 0) return Fail(Error::Plain("the node has no output \xE2\x80\x93 return null or nothing"));
    out[0].push_back(std::move(v->get_object()));
    return out;
  }
  if (!v->is_array()) return Fail(notAMessage(*v));
  auto& arr = v->get_array();
  // A shorter array is fine, the outputs left over stay empty. A longer one must fail here, as the
  // loop below indexes out by position.
  if (arr.size() > out.size()) {
    return Fail(Error::Plain(Format("returns {} outputs, the node has {} \xE2\x80\x93 increase the number of outputs in "
                                    "the settings",
                                    arr.size(), n)));
  }
  for (size_t i = 0; i < arr.size(); ++i) {
    Value& el = arr[i];
    if (el.is_null()) continue;
    if (el.is_object()) {
      out[i].push_back(std::move(el.get_object()));
      continue;
    }
    if (!el.is_array()) return Fail(notAMessage(el));
    for (Value& m : el.get_array()) {
      if (!m.is_object()) return Fail(notAMessage(m));
      out[i].push_back(std::move(m.get_object()));
    }
  }
  return out;
}

// Turns "(function(msg){" into "(async function(msg){". The search for "await" is a plain text
// match that a comment or string also meets; that costs one more compile and nothing else, since
// callScript comes here only after a syntax error.
std::optional<std::string> AwaitingForm(std::string_view wrapped) {
  constexpr std::string_view plain = "(function(";
  if (!wrapped.starts_with(plain) || wrapped.find("await") == std::string_view::npos) return std::nullopt;
  return "(async function(" + std::string(wrapped.substr(plain.size()));
}

Result<OutputLists> callScript(Run& r, const Node& n, std::string_view name, std::string_view code,
                               std::span<const js::Arg> args, int outputs) {
  auto vm = r.VM();
  if (!vm) return Fail(vm.error());
  js::VM& m = **vm;
  // The deadline watcher ends whatever the script is doing, compile included
  // (code that closes the wrapper early runs while it is evaluated).
  r.SetInterrupt([&m] { m.Interrupt(); });
  // Removes the interrupt on each return path, since it holds a reference to the interpreter that
  // must not be used after this call.
  struct Unset {
    Run& r;
    ~Unset() { r.SetInterrupt(nullptr); }
  } unset{r};
  auto& cache = r.scripts();
  auto it = cache.find(n.ID);
  // Compile errors are cached like functions, so later messages to the node fail with the same
  // text without compiling again.
  if (it == cache.end()) {
    auto f = m.Compile(name, code);
    // The plain form goes first and the async form is tried only on a syntax error. If that fails
    // as well, f still holds the first error, which refers to the code as it was given.
    if (!f && f.error().What == js::Failure::Kind::Syntax)
      if (auto awaiting = AwaitingForm(code))
        if (auto g = m.Compile(name, *awaiting)) f = std::move(g);
    std::expected<uint32_t, std::string> entry =
        f ? std::expected<uint32_t, std::string>(f->Index) : std::unexpected(callError(f.error(), name));
    // An interrupted compile says nothing about the code, so it returns before the cache is
    // filled.
    if (!f && f.error().What == js::Failure::Kind::Interrupted) return Fail(Error::Plain("cancelled"));
    it = cache.emplace(n.ID, std::move(entry)).first;
  }
  if (!it->second) return Fail(Error::Plain(it->second.error()));
  auto result = m.Call(js::Function{*it->second}, args, kMaxScriptValueBytes);
  if (!result) return Fail(Error::Plain(callError(result.error(), name)));
  return scriptOutputs(*result, outputs);
}

// A missing setting counts as one output.
Result<void> validateFunction(const Engine& e, const Node& n) {
  int64_t outputs = n.Num("outputs", 1);
  if (outputs < 1 || outputs > kMaxScriptOutputs) {
    return Fail(
        e.NodeError(n, kNodeOutputsRange, Format("1 to {} outputs", kMaxScriptOutputs), "max", kMaxScriptOutputs));
  }
  return {};
}

Result<OutputLists> runFunction(Run& r, const Node& n, Message msg) {
  // The label doubles as the script name, by which ScriptError finds the frame to report.
  std::string name = r.Engine().Label(n);
  // The wrapper opens on the code's own first line, so reported line numbers match the node's
  // text. The line break before the closing brace keeps a trailing // comment from swallowing it,
  // and the opening is the one AwaitingForm looks for.
  std::string code = "(function(msg){\"use strict\";" + n.Str("code") + "\n})";
  js::Arg arg = MessageArg(msg);
  return callScript(r, n, name, code, std::span(&arg, 1), r.Engine().Outputs(n));
}

// The writer keeps a reference to the message, so the message must outlive the call that uses the
// argument.
js::Arg MessageArg(const Message& m) {
  // A message without JSON form arrives as an empty object.
  return {"{}", [&m](js::ValueWriter& w) { return WriteMessage(m, w); }};
}

}  // namespace kr::workflows
