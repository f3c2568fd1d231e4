// The server's node types: the `event` trigger, the `collection` node and
// its runner, and the guard around the built-in HTTP request node.
#include "flowhost/errors.h"
#include "flowhost/internal/flow_run.h"
#include "flowhost/workflows_api.h"
#include "util/strings.h"
#include "workflows/placeholders.h"

namespace kr::flowhost {

namespace {

using workflows::Engine;
using workflows::Message;
using workflows::Node;
using workflows::OutputLists;

// Stands in for a blank ID setting in entryID and is quoted in its error message, so both name the
// same placeholder.
constexpr const char* kDefaultID = "{{ msg.payload.id }}";

Result<void> validateEvent(const Engine& e, const Node& n) {
  if (n.Str("collection").empty()) return Fail(e.NodeError(n, kNodeCollectionMissing, "collection missing"));
  return Ok();
}

// Accepts the same five action names that runCollection branches on. A new action needs a change
// in both places, or it is refused here or ends in the fallback error there.
Result<void> validateCollectionNode(const Engine& e, const Node& n) {
  std::string action = n.Str("action");
  if (action != "list" && action != "get" && action != "create" && action != "update" && action != "delete") {
    return Fail(e.NodeError(n, kNodeActionUnknown, "unknown action " + Quote(action), "action", action));
  }
  if (n.Str("collection").empty()) return Fail(e.NodeError(n, kNodeCollectionMissing, "collection missing"));
  return Ok();
}

// Trims twice: a setting of blanks alone falls back to kDefaultID, and a template that resolves to
// blanks counts as no ID. Without the second check, the request path would end in "/items/" with
// nothing after it.
Result<std::string> entryID(const Node& n, const Message& msg) {
  std::string tpl = n.Str("id");
  if (TrimSpace(tpl).empty()) tpl = kDefaultID;
  std::string id(TrimSpace(workflows::Interpolate(tpl, msg)));
  if (id.empty()) {
    return Fail(Error::Plain("no item ID (field \xE2\x80\x9CID\xE2\x80\x9D, default " + std::string(kDefaultID) + ")"));
  }
  return pathSegment(id);
}

// Accepts two payload shapes. A whole item, recognised by an object "data" plus a non-null
// "collection_id", yields its fields alone: {"id":7,"collection_id":2,"data":{"title":"A"}} gives
// {"title":"A"}. Anything else is taken as the fields themselves, so {"data":{"x":1}} without a
// collection_id goes out whole.
Result<boost::json::value> entryData(const Message& msg) {
  auto p = msg.find("payload");
  if (p == msg.end() || !p->value().is_object()) {
    return Fail(Error::Plain("msg.payload must be an object with the fields of the item"));
  }
  const auto& payload = p->value().get_object();
  auto* data = payload.if_contains("data");
  auto* coll = payload.if_contains("collection_id");
  if (data && data->is_object() && coll && !coll->is_null()) return *data;
  return p->value();
}

// The published setting has three states: "yes" and "no" send true and false, and any other value
// leaves the member out, so the request says nothing about it.
boost::json::value entryBody(const Node& n, boost::json::value data) {
  boost::json::object body;
  body["data"] = std::move(data);
  std::string published = n.Str("published");
  if (published == "yes") body["published"] = true;
  if (published == "no") body["published"] = false;
  return body;
}

// Whether a URL setting is one placeholder and nothing else.
bool lonePlaceholder(std::string_view tpl) {
  tpl = TrimSpace(tpl);
  if (!tpl.starts_with("{{") || !tpl.ends_with("}}") || tpl.size() < 4) return false;
  std::string_view inner = TrimSpace(tpl.substr(2, tpl.size() - 4));
  // Braces inside rule out several placeholders in a row: "{{msg.a}}/{{msg.b}}" starts and ends
  // correctly, but its inner part holds "}}/{{".
  return inner.starts_with("msg") && inner.find_first_of("{}") == std::string_view::npos;
}

}  // namespace

// Turns the node's action into one API call under the collection's items path and returns the
// reply, which the collection node makes its new payload. Errors of the call go back to the engine
// unchanged.
Result<boost::json::value> FlowRun::runCollection(const Node& n, const Message& msg) {
  const std::string base = "/collections/" + pathSegment(n.Str("collection")) + "/items";
  std::string action = n.Str("action");
  if (action == "list") {
    auto v = api("GET", base, std::nullopt);
    // An error, a reply that is no array and an unset flag all pass through unfiltered.
    if (!v || !v->is_array() || !n.Flag("onlyPublished")) return v;
    boost::json::array kept;
    for (auto& e : v->get_array()) {
      if (!e.is_object()) continue;
      auto* p = e.get_object().if_contains("published");
      // Keeps an item only if "published" is the boolean true; a missing member or another type
      // drops it.
      if (p && p->is_bool() && p->get_bool()) kept.push_back(std::move(e));
    }
    return boost::json::value(std::move(kept));
  }
  if (action == "create") {
    auto data = entryData(msg);
    if (!data) return Fail(data.error());
    return api("POST", base, entryBody(n, std::move(*data)));
  }
  // The remaining actions address a single item; list and create have returned by now and never
  // need an ID.
  auto id = entryID(n, msg);
  if (!id) return Fail(id.error());
  if (action == "get") return api("GET", base + "/" + *id, std::nullopt);
  if (action == "update") {
    auto data = entryData(msg);
    if (!data) return Fail(data.error());
    return api("PUT", base + "/" + *id, entryBody(n, std::move(*data)));
  }
  if (action == "delete") {
    auto v = api("DELETE", base + "/" + *id, std::nullopt);
    if (!v) return Fail(v.error());
    // The reply of the DELETE call is replaced by the ID, so that later nodes can tell which item
    // went.
    return boost::json::value(boost::json::object{{"deleted", *id}});
  }
  return Fail(Error::Plain("unknown action " + Quote(action)));
}

void registerServerNodes(Engine& e) {
  workflows::NodeType event;
  event.Label = "Collection event";
  event.Trigger = true;
  event.Validate = validateEvent;
  e.Register("event", event);

  workflows::NodeType collection;
  collection.Label = "Collection";
  collection.Validate = validateCollectionNode;
  collection.Run = [](workflows::Run& r, const Node& n, Message msg) -> Result<OutputLists> {
    // Null when the run's App holds no FlowRun, that is, when its options did not come from
    // flowOptions.
    FlowRun* fr = flowRunOf(r);
    if (fr == nullptr) return Fail(Error::Plain("the collection node runs only on the server"));
    auto v = fr->runCollection(n, msg);
    if (!v) return Fail(v.error());
    // Only the payload is replaced; the other members of the message travel on to the next node.
    msg.insert_or_assign("payload", std::move(*v));
    return workflows::One(std::move(msg));
  };
  e.Register("collection", collection);
}

// Wraps the Run of the registered HTTP request node and registers the copy under the same name. It
// must be called after the built-in type is registered, since it returns without effect when there
// is none.
void guardHTTPRequestNode(Engine& e) {
  const workflows::NodeType* builtin = e.Type("http-request");
  if (builtin == nullptr) return;
  workflows::NodeType t = *builtin;
  // The lambda holds its own copy of the built-in Run, so it does not depend on the old entry once
  // the name is registered again.
  t.Run = [inner = builtin->Run](workflows::Run& r, const Node& n, Message msg) -> Result<OutputLists> {
    std::string tpl = n.Str("url");
    // Only a URL made of a single placeholder is checked. "{{ msg.payload.url }}" resolving to
    // "/api/x" is refused, while "/items/{{ msg.payload.id }}" passes, because there the flow
    // itself spells out the server path.
    if (lonePlaceholder(tpl)) {
      std::string url = workflows::InterpolateURL(tpl, msg);
      if (url.starts_with("/") && !url.starts_with("//")) {
        return Fail(
            Error::Plain("a URL taken wholly from message data must be an http(s) URL, not a path of this server"));
      }
    }
    return inner(r, n, std::move(msg));
  };
  e.Register("http-request", std::move(t));
}

}  // namespace kr::flowhost
