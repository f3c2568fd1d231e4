// The family: the engine made at start, the route table, and the HTTP inputs
// (serveHook) with the answer a flow gives.
#include "flowhost/workflows_api.h"

#include <algorithm>
#include <boost/json/parse.hpp>

#include "access/errors.h"
#include "api/errors.h"
#include "api/events.h"
#include "flowhost/errors.h"
#include "flowhost/internal/flow_run.h"
#include "flowhost/internal/run_pool.h"
#include "http/client.h"
#include "http/errors.h"
#include "http/http.h"
#include "safenet/safenet.h"
#include "store/errors.h"
#include "util/json_writer.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/url.h"
#include "workflows/httpin.h"

namespace kr::flowhost {

namespace {

// Ten MiB, 10,485,760 bytes. serveHook refuses a longer body as too large before any run starts.
constexpr int64_t kMaxHookBody = int64_t(10) << 20;

// Headers a flow's answer never sets: cookies on the system's own origin,
// the security headers, and the framing the server writes itself.
bool flowMayNotSet(std::string_view name) {
  for (std::string_view h :
       {"Set-Cookie", "Set-Cookie2", "Content-Security-Policy", "Content-Security-Policy-Report-Only",
        "X-Content-Type-Options", "X-Frame-Options", "Strict-Transport-Security", "Referrer-Policy",
        "Permissions-Policy", "Cross-Origin-Opener-Policy", "Cross-Origin-Embedder-Policy",
        "Cross-Origin-Resource-Policy", "Content-Length", "Transfer-Encoding", "Connection"}) {
    if (EqualFoldASCII(name, h)) return true;
  }
  return false;
}

// Gives the type without its parameters, trimmed and in lower case, so serveHook can compare it
// with plain ==: "Application/JSON; charset=utf-8" becomes "application/json". Without a ';' the
// find gives npos and substr keeps the whole value.
std::string mediaType(std::string_view contentType) {
  auto semi = contentType.find(';');
  return LowerASCII(TrimSpace(contentType.substr(0, semi)));
}

bool isReadMethod(std::string_view m) { return m == "GET" || m == "HEAD"; }

// The form fields with their first values, or none when the body is not a form.
std::optional<boost::json::object> formFields(std::string_view body) {
  boost::json::object out;
  size_t start = 0;
  // The bound is inclusive and the last pair sets start to size + 1, which ends the loop. For
  // "a=1&b=2" (7 bytes) start goes 0, 4, 8. An empty body or a trailing '&' costs one pass with an
  // empty pair, which is skipped.
  while (start <= body.size()) {
    size_t amp = body.find('&', start);
    std::string_view pair = body.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    start = amp == std::string_view::npos ? body.size() + 1 : amp + 1;
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // Splits at the first '=' only, so "a=b=c" gives "a" the value "b=c". A pair without '=' is
    // all key, with an empty value.
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value =
        eq == std::string_view::npos ? std::optional<std::string>("") : QueryUnescape(pair.substr(eq + 1));
    // One pair that cannot be unescaped voids the whole form; serveHook then passes the raw body
    // on as a string.
    if (!key || !value) return std::nullopt;
    if (!out.contains(*key)) out.emplace(*key, *value);
  }
  return out;
}

}  // namespace

// The span points into a static table, so it stays valid after the return. Reading a workflow's
// store or its runs asks for Write, unlike the other guarded GETs. The flows paths are open here
// because whether a caller is needed depends on the matched node, which serveHook finds out
// itself.
std::span<const api::Route<WorkflowsAPI>> WorkflowsAPI::Routes() {
  using R = api::Route<WorkflowsAPI>;
  static constexpr R table[] = {
      R::guarded("GET", "/api/v1/workflows", api::Access::Read, "listWorkflows", &WorkflowsAPI::listWorkflows),
      R::guarded("POST", "/api/v1/workflows", api::Access::Write, "createWorkflow", &WorkflowsAPI::createWorkflow),
      R::guarded("GET", "/api/v1/workflows/{id}", api::Access::Read, "getWorkflow", &WorkflowsAPI::getWorkflow),
      R::guarded("PUT", "/api/v1/workflows/{id}", api::Access::Write, "updateWorkflow", &WorkflowsAPI::updateWorkflow),
      R::guarded("DELETE", "/api/v1/workflows/{id}", api::Access::Write, "deleteWorkflow", &WorkflowsAPI::deleteWorkflow),
      R::guarded("GET", "/api/v1/workflows/{id}/store", api::Access::Write, "getWorkflowStore", &WorkflowsAPI::getWorkflowStore),
      R::guarded("DELETE", "/api/v1/workflows/{id}/store", api::Access::Write, "deleteWorkflowStore", &WorkflowsAPI::deleteWorkflowStore),
      R::guarded("POST", "/api/v1/workflows/{id}/run", api::Access::Write, "runWorkflowAPI", &WorkflowsAPI::runWorkflowAPI),
      R::guarded("GET", "/api/v1/workflows/{id}/runs", api::Access::Write, "listWorkflowRuns", &WorkflowsAPI::listWorkflowRuns),
      R::guarded("DELETE", "/api/v1/workflows/{id}/runs", api::Access::Write, "clearWorkflowRuns", &WorkflowsAPI::clearWorkflowRuns),
      R::guarded("GET", "/api/v1/flow-nodes", api::Access::Read, "listFlowNodes", &WorkflowsAPI::listFlowNodes),
      R::guarded("POST", "/api/v1/flow-nodes", api::Access::Write, "createFlowNode", &WorkflowsAPI::createFlowNode),
      R::guarded("POST", "/api/v1/flow-nodes/test", api::Access::Write, "testFlowNode", &WorkflowsAPI::testFlowNode),
      R::guarded("GET", "/api/v1/flow-nodes/{id}", api::Access::Read, "getFlowNode", &WorkflowsAPI::getFlowNode),
      R::guarded("GET", "/api/v1/flow-nodes/{id}/usage", api::Access::Read, "flowNodeUsageAPI", &WorkflowsAPI::flowNodeUsageAPI),
      R::guarded("PUT", "/api/v1/flow-nodes/{id}", api::Access::Write, "updateFlowNode", &WorkflowsAPI::updateFlowNode),
      R::guarded("DELETE", "/api/v1/flow-nodes/{id}", api::Access::Write, "deleteFlowNode", &WorkflowsAPI::deleteFlowNode),
      R::open("GET", "/api/v1/flows/{path...}", "serveHook", &WorkflowsAPI::serveHook),
      R::open("POST", "/api/v1/flows/{path...}", "serveHook", &WorkflowsAPI::serveHook),
      R::open("PUT", "/api/v1/flows/{path...}", "serveHook", &WorkflowsAPI::serveHook),
      R::open("PATCH", "/api/v1/flows/{path...}", "serveHook", &WorkflowsAPI::serveHook),
      R::open("DELETE", "/api/v1/flows/{path...}", "serveHook", &WorkflowsAPI::serveHook),
      R::open("OPTIONS", "/api/v1/flows/{path...}", "serveHook", &WorkflowsAPI::serveHook),
  };
  return table;
}

// Uses plain new because the constructor is private and make_unique could not reach it. The
// registry gets only a raw pointer: ownership leaves with the return value, so the owner must keep
// the family alive while the registry may still use it.
std::unique_ptr<WorkflowsAPI> WorkflowsAPI::New(api::FamilyContext& c) {
  auto f = std::unique_ptr<WorkflowsAPI>(new WorkflowsAPI(c));
  c.Objects.Provide<api::KindRestorer>(f.get());
  return f;
}

WorkflowsAPI::WorkflowsAPI(api::FamilyContext& c)
    : c_(c), engine_(workflows::New(std::chrono::minutes(5), "/api/v1/flows/")) {
  registerServerNodes(engine_);
  // The extension is copied once, here; one provided later is not seen. Without one, ext_ keeps
  // empty functions, so each must be tested before it is called.
  if (auto* x = c.Objects.Find<RunExtension>()) ext_ = *x;
  if (ext_.Register) ext_.Register(engine_);
  // Comes after both registrations, so it works on an engine that already holds the extension's
  // node types.
  guardHTTPRequestNode(engine_);
  http::ClientOptions o = safenet::Transport();
  o.FollowRedirects = false;  // followed hop by hop in fetchRemote
  o.MaxResponseBytes = int64_t(10) << 20;
  client_ = std::make_unique<http::Client>(std::move(o));
  pool_ = std::make_unique<RunPool>(c.Options.WorkflowWorkers, c.Options.WorkflowQueue);
}

// Closing in the destructor's body stops the pool before any member is destroyed. Left to member
// order, members declared after pool_, such as adminMu_ and steady_, would go first while jobs
// might still use them. Close may have been called already, so the pool must bear a second call.
WorkflowsAPI::~WorkflowsAPI() { Close(); }

void WorkflowsAPI::Close() { pool_->Close(); }

bool WorkflowsAPI::startBackground(std::function<void(const Context&)> job) { return pool_->Submit(std::move(job)); }

void WorkflowsAPI::writeFlowAnswer(http::ResponseWriter& w, const workflows::Response& res) {
  for (const auto& [k, v] : res.Headers) {
    // The explicit length 3 keeps the NUL in the searched set; a plain C string would end before
    // it. A line break in a value could start a header of its own, so such a header is dropped and
    // the rest of the answer still goes out.
    if (flowMayNotSet(k) || v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) continue;
    w.Header().Set(http::CanonicalHeaderKey(k), v);
  }
  // A flow answers on the system's own origin: whatever it echoes must not
  // run as a page of it.
  w.Header().Set("X-Content-Type-Options", "nosniff");
  // With no allow- tokens, sandbox gives the document an opaque origin and blocks its scripts and
  // forms.
  w.Header().Set("Content-Security-Policy", "sandbox");
  w.WriteHeader(res.Status);
  if (!res.Body.empty()) w.Write(res.Body);
}

// Matches the path, answers a preflight, checks the caller, reads the body, builds the message,
// then runs the flow and waits for its result. Each refusal returns before the run. `chosen`
// points into `triggers`, so that vector must stay unchanged until the end.
void WorkflowsAPI::serveHook(http::ResponseWriter& w, http::Request& r) {
  const std::string path(r.PathValue("path"));
  auto triggers = activeTriggers("http-in");
  if (!triggers) return api::storeErr(w, triggers.error());

  const std::string method = r.Method();
  // HEAD is matched as GET, but the flow still sees "HEAD" in req.method.
  const std::string match = method == "HEAD" ? "GET" : method;
  std::vector<std::string> methods;
  bool anyPublic = false;
  const Trigger* chosen = nullptr;
  std::map<std::string, std::string> params;
  // Goes on after a match, because the preflight and the method-not-allowed answer need the
  // methods of every trigger on this path.
  for (const Trigger& t : *triggers) {
    auto found = workflows::MatchHook(workflows::HookPath(*t.N), path);
    if (!found) continue;
    std::string hm = workflows::HookMethod(*t.N);
    if (std::find(methods.begin(), methods.end(), hm) == methods.end()) methods.push_back(hm);
    anyPublic = anyPublic || t.N->Flag("public");
    // The first fit in activeTriggers' order wins: an "ANY" node listed earlier beats a later node
    // that names the method exactly. The params are taken only here, so they belong to the chosen
    // node.
    if (chosen == nullptr && (hm == "ANY" || hm == match)) {
      chosen = &t;
      params = std::move(*found);
    }
  }

  // Answered before the caller check, since browsers send a preflight without credentials. With no
  // public trigger on the path, OPTIONS goes on like other methods and needs an "ANY" or "OPTIONS"
  // node.
  if (method == "OPTIONS" && anyPublic) {
    std::string allow;
    if (std::find(methods.begin(), methods.end(), "ANY") != methods.end()) {
      allow = "GET, POST, PUT, PATCH, DELETE";
    } else {
      for (const auto& m : methods) allow += (allow.empty() ? "" : ", ") + m;
    }
    w.Header().Set("Access-Control-Allow-Origin", "*");
    w.Header().Set("Access-Control-Allow-Methods", allow);
    w.Header().Set("Access-Control-Allow-Headers", "Content-Type");
    w.Header().Set("Access-Control-Max-Age", "600");
    w.WriteHeader(204);
    return;
  }
  if (chosen == nullptr) {
    // The path exists but not for this method; with no match at all the answer is not found.
    if (!methods.empty()) return api::storeErr(w, Error::Of(kMethodNotAllowed));
    return api::storeErr(w, store::ErrNotFound);
  }

  // Taken from the chosen node, not from anyPublic: with a public GET and a private POST on one
  // path, the POST still needs a caller.
  const bool isPublic = chosen->N->Flag("public");
  if (isPublic) {
    w.Header().Set("Access-Control-Allow-Origin", "*");
  } else {
    auto caller = c_.Authenticate(r);
    if (!caller) return api::storeErr(w, access::ErrAuthRequired);
    const bool read = isReadMethod(method);
    if (!read && caller->Token && !caller->Token->CanWrite) {
      return api::storeErr(w, access::ErrTokenReadOnly);
    }
    if (caller->User) {
      std::string_view site = r.Header().Get("Sec-Fetch-Site");
      // Another site's page cannot add X-KR-CSRF without a preflight, so writes must carry it.
      // Reads start flows too, so they are refused when the browser reports another site as their
      // source; "same-origin", "none" or no header passes.
      if ((!read && r.Header().Get("X-KR-CSRF").empty()) || (read && (site == "cross-site" || site == "same-site"))) {
        return api::storeErr(w, access::ErrCSRFMissing);
      }
    }
  }

  auto body = r.ReadAll(kMaxHookBody);
  if (!body) return api::storeErr(w, Error::Of(kBodyTooLarge));

  boost::json::object query;
  for (const auto& [k, v] : r.QueryValues()) {
    // The first value of a repeated key wins, and "token" stays out of the message, also when the
    // query becomes the payload below.
    if (k == "token" || query.contains(k)) continue;
    query.emplace(k, v);
  }
  boost::json::object headers;
  for (const auto& [k, v] : r.Header().Entries()) {
    std::string key = LowerASCII(k);
    if (key == "cookie" || key == "authorization") continue;
    auto it = headers.find(key);
    if (it == headers.end()) {
      headers.emplace(key, v);
    } else {
      // Repeated headers are joined under one lower-case key: "X-A: 1" and "X-A: 2" give "x-a" the
      // value "1, 2".
      it->value() = std::string(it->value().get_string()) + ", " + v;
    }
  }
  boost::json::object paramsJSON;
  for (const auto& [k, v] : params) paramsJSON.emplace(k, v);

  boost::json::value payload;
  if (body->empty()) {
    // A copy, because `query` is moved into req later. Testing for an empty body first also means
    // an empty JSON request is no parse error.
    payload = query;
  } else {
    std::string type = mediaType(r.Header().Get("Content-Type"));
    if (type == "application/json" || type.ends_with("+json")) {
      boost::system::error_code ec;
      boost::json::parse_options po;
      // JSON nested deeper than the engine's own limit fails to parse and is answered as invalid
      // JSON.
      po.max_depth = workflows::kMaxDepth;
      payload = boost::json::parse(*body, ec, {}, po);
      if (ec) return api::storeErr(w, Error::WithBody(Error::Of(http::kInvalidJSON), R"({"error":"invalid JSON"})"));
    } else if (type == "application/x-www-form-urlencoded") {
      auto form = formFields(*body);
      payload = form ? boost::json::value(std::move(*form)) : boost::json::value(*body);
    } else {
      payload = boost::json::value(*body);
    }
  }

  workflows::Message msg;
  msg["payload"] = std::move(payload);
  msg["req"] = boost::json::object{
      {"method", method},          {"path", "/api/v1/flows/" + path}, {"params", std::move(paramsJSON)},
      {"query", std::move(query)}, {"headers", std::move(headers)},   {"body", *body}};

  Context ctx = r.Ctx();
  // Anyone can send a hop header to a public flow, so there it counts only with the id of a
  // delivery this server noted.
  if (!isPublic || knownDelivery(r.Header().Get("X-KR-Delivery"))) {
    ctx = withWebhookHop(ctx, r.Header().Get("X-KR-Webhook-Hop"));
  }
  FlowResult res = runFlow(ctx, chosen->WF, chosen->G, *chosen->N, std::move(msg), "http", hookTimeout_);

  // An answer the flow gave is sent whatever the run's status; the status matters only without
  // one.
  if (res.Response) return writeFlowAnswer(w, *res.Response);
  if (res.Result.Status == "ok") {
    w.WriteHeader(204);
    return;
  }
  // On the public path no caller was looked up before, so it is done now; a private flow's caller
  // has already been checked.
  if (!isPublic || c_.Authenticate(r)) {
    // A caller who may see the flow is told why it failed.
    std::string text = "workflow \xE2\x80\x9C" + chosen->WF.Name + "\xE2\x80\x9D: " + res.Result.Error;
    return api::storeErr(w, Error::Kinded(Error::Plain(std::move(text)), Kind::Internal));
  }
  api::storeErr(w, Error::Of(kFlowFailed));
}

}  // namespace kr::flowhost
