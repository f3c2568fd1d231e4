/*
 * Turns one POST body into a classified message or a coded refusal, and writes the two forms of
 * JSON-RPC answer. The id is held as JSON text from parsing on, so the writers paste it in raw and
 * a number stays a number, a string a string. Parameters are a view into the parsed document,
 * which the message shares ownership of, so they stay usable as long as a copy of the message
 * lives.
 */
#include "mcp/jsonrpc.h"

#include "util/json_writer.h"

namespace kr::mcp {

namespace {

using K = JSONView::Kind;

std::unexpected<RPCError> refuse(int code, std::string msg, std::string id = "null") {
  return std::unexpected<RPCError>(RPCError{code, std::move(msg), std::move(id)});
}

// A request id is a string or a number; MCP forbids null.
bool idKindOK(K k) { return k == K::String || k == K::Int || k == K::Uint || k == K::Double; }

}  // namespace

std::expected<Message, RPCError> ParseMessage(std::string_view body) {
  auto parsed = JSONDoc::Parse(body);
  if (!parsed) return refuse(kParseError, "parse error: " + parsed.error().Message());
  auto doc = std::make_shared<const JSONDoc>(std::move(*parsed));
  const JSONView root = doc->Root();
  if (root.kind() == K::Array) return refuse(kInvalidRequest, "batch requests are not supported");
  if (root.kind() != K::Object) return refuse(kInvalidRequest, "a message must be a JSON object");

  Message m;
  m.doc = doc;
  // The id is read before the other checks so that their refusals can carry it:
  // {"jsonrpc":"1.0","id":7} is refused under id 7, not null.
  const auto id = root.Find("id");
  const bool idOK = id && idKindOK(id->kind());
  const std::string idText = idOK ? id->Text() : "null";
  const auto version = root.Find("jsonrpc");
  if (!version || version->kind() != K::String || version->AsString() != "2.0")
    return refuse(kInvalidRequest, "jsonrpc must be \"2.0\"", idText);
  // An id of null is found but has the wrong kind, so it stops here instead of passing as a
  // notification, which has no id member.
  if (id && !idOK) return refuse(kInvalidRequest, "id must be a string or a number");

  const auto method = root.Find("method");
  if (!method) {
    // Without a method, only an id together with a result or an error makes a response.
    if (id && (root.Find("result") || root.Find("error"))) {
      m.kind = Message::Kind::Response;
      m.id = idText;
      return m;
    }
    return refuse(kInvalidRequest, "method is missing", idText);
  }
  if (method->kind() != K::String || method->AsString().empty())
    return refuse(kInvalidRequest, "method must be a non-empty string", idText);
  m.method = std::string(method->AsString());
  m.kind = id ? Message::Kind::Request : Message::Kind::Notification;
  m.id = id ? idText : "";
  if (const auto params = root.Find("params"); params && !params->IsNull()) {
    if (params->kind() != K::Object) return refuse(kInvalidParams, "params must be an object", idText);
    m.params = *params;
  }
  return m;
}

std::string ResultJSON(std::string_view id, std::string_view resultJSON) {
  JSONWriter w;
  w.BeginObject().Key("jsonrpc").String("2.0").Key("id").Raw(id).Key("result").Raw(resultJSON).EndObject();
  return w.Take();
}

std::string ErrorJSON(const RPCError& e) {
  JSONWriter w;
  w.BeginObject().Key("jsonrpc").String("2.0").Key("id").Raw(e.id.empty() ? "null" : e.id);
  w.Key("error").BeginObject().Key("code").Int(e.code).Key("message").String(e.message).EndObject();
  w.EndObject();
  return w.Take();
}

}  // namespace kr::mcp
