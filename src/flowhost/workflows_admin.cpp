// The administration of workflows and custom node types: their routes, the
// checks of every save (validWorkflow, validateFlowNode, checkCustomNodes),
// the usage lookup of custom nodes, manual runs and revision restores.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>

#include "access/errors.h"
#include "api/author.h"
#include "api/body.h"
#include "api/errors.h"
#include "api/principal.h"
#include "api/reply_helpers.h"
#include "api/trash.h"
#include "cron/cron.h"
#include "flowhost/errors.h"
#include "flowhost/workflows_api.h"
#include "http/http.h"
#include "store/errors.h"
#include "store/flownodes.h"
#include "store/revisions.h"
#include "store/workflows.h"
#include "util/json_writer.h"
#include "util/log.h"
#include "util/strings.h"
#include "workflows/custom.h"
#include "workflows/httpin.h"

namespace kr::flowhost {

namespace {

namespace json = boost::json;
// Both kinds of run are answered within the request that starts them, so these limits also bound
// how long the caller waits.
constexpr auto kManualTimeout = std::chrono::minutes(5);
constexpr auto kTestTimeout = std::chrono::seconds(30);

int64_t systemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// True only for a token that belongs to no user and lacks the write right. A request without a
// principal gives false.
bool readOnlyCaller(const http::Request& r) {
  const api::Principal* p = api::PrincipalIn(r.Ctx());
  return p != nullptr && !p->User && p->Token && !p->Token->CanWrite;
}

// The URL without user information and with every query value emptied.
std::string maskURL(std::string_view url) {
  std::string out(url);
  auto scheme = out.find("://");
  size_t authStart = scheme == std::string::npos ? 0 : scheme + 3;
  // The authority ends at the first slash, question mark or hash, so an "@" in the path or query
  // is not taken for the end of user information.
  size_t authEnd = out.find_first_of("/?#", authStart);
  if (authEnd == std::string::npos) authEnd = out.size();
  // Searches from the back, so that a password that itself contains "@" is removed in full:
  // "u:p@q@host" leaves "host".
  auto at = out.rfind('@', authEnd - (authEnd > authStart ? 1 : 0));
  if (scheme != std::string::npos && at != std::string::npos && at >= authStart && at < authEnd)
    out.erase(authStart, at + 1 - authStart);
  auto q = out.find('?');
  if (q == std::string::npos) return out;
  auto hash = out.find('#', q);
  std::string query = out.substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
  std::string masked;
  size_t start = 0;
  // The test includes equality so that an empty last part is kept: for "a=1&" the second round
  // starts at 4, the length, and the result is "a=&".
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    auto eq = pair.find('=');
    masked += (start ? "&" : "") + (eq == std::string::npos ? pair : pair.substr(0, eq + 1));
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out.substr(0, q + 1) + masked + (hash == std::string::npos ? "" : out.substr(hash));
}

// What a read-only token may see of a flow: header values of HTTP requests
// and the secrets of their URLs removed.
std::string maskedFlow(const std::string& flow) {
  auto g = workflows::Parse(flow);
  if (!g) return flow;
  bool changed = false;
  for (auto& n : g->Nodes) {
    if (n.Type != "http-request") continue;
    if (auto* hs = n.Config.if_contains("headers"); hs && hs->is_array()) {
      for (auto& h : hs->as_array()) {
        // Only the value is emptied; the header's name stays visible.
        if (auto* o = h.if_object(); o && o->contains("value")) (*o)["value"] = "";
      }
      changed = true;
    }
    if (auto* u = n.Config.if_contains("url"); u && u->is_string()) {
      *u = maskURL(std::string(u->as_string()));
      changed = true;
    }
  }
  // Serialised anew only if something was masked; otherwise the stored text is returned as it is.
  return changed ? workflows::ToJSON(*g) : flow;
}

// Copies the fields that the engine works with. A field added to the definition needs a line here
// and in customNodeDef, which does the same for real runs, or tests and runs would differ.
workflows::CustomDef customDefOf(const store::FlowNode& n) {
  workflows::CustomDef d;
  d.Key = n.Key;
  d.Name = n.Name;
  d.Color = n.Color;
  d.Inputs = n.Inputs;
  d.Outputs = n.Outputs;
  d.Params = n.Params;
  d.Code = n.Code;
  return d;
}

// The definition checks of a custom node, its normalised name, outputs and
// params copied back.
Result<void> validateFlowNode(store::FlowNode& n) {
  // The validator works on a copy and may normalise it, so n is left untouched when the check
  // fails. Its error is marked Invalid, to be reported as a fault of the input.
  workflows::CustomDef d = customDefOf(n);
  if (auto v = workflows::ValidateCustomDef(d); !v) return Fail(Error::Kinded(v.error(), Kind::Invalid));
  n.Name = d.Name;
  n.Outputs = d.Outputs;
  n.Params = d.Params;
  return Ok();
}

// The values a new node starts with before the request body is laid over them: one input, one
// output and code that passes the message on.
store::FlowNode newFlowNode() {
  store::FlowNode n;
  n.Inputs = 1;
  n.Outputs = {""};
  n.Code = "return msg";
  return n;
}

// A JSON member's value as a document of its own.
Result<json::value> valueOf(JSONView v) {
  // Parses the member's text again, with the engine's own limit on nesting, and reports a failure
  // as the parser's message.
  boost::system::error_code ec;
  json::parse_options po;
  po.max_depth = workflows::kMaxDepth;
  json::value out = json::parse(v.Text(), ec, {}, po);
  if (ec) return Fail(Error::Plain(ec.message()));
  return out;
}

}  // namespace

// ---- Checks ----

Result<void> WorkflowsAPI::checkCustomNodes(store::Store& st, const workflows::Graph& g) const {
  // The engine does not know which custom nodes are stored, so this check stands apart from
  // engine_.Validate. It takes the store as an argument so that a save can look within its own
  // transaction.
  for (const auto& n : g.Nodes) {
    if (n.Type != "custom") continue;
    std::string key = n.Str("node");
    if (!store::GetFlowNodeByKey(st, key)) {
      return Fail(
          engine_.NodeError(n, kNodeCustomMissing, "custom node " + Quote(key) + " does not exist", "key", key));
    }
  }
  return Ok();
}

// Checks a workflow before a save and normalises it on the way: the name is trimmed and the flow
// rewritten. Call it under adminMu_ and inside the transaction that writes, as saveWorkflow and
// restoreKind do; otherwise another save could claim the same path between check and write.
Result<void> WorkflowsAPI::validWorkflow(store::Store& st, store::Workflow& wf) const {
  wf.Name = std::string(TrimSpace(wf.Name));
  if (wf.Name.empty()) return Fail(Error::Of(access::kNameRequired));
  auto g = workflows::Parse(wf.Flow);
  if (!g) return Fail(Error::Kinded(g.error(), Kind::Invalid));
  if (auto v = engine_.Validate(*g); !v) return Fail(Error::Kinded(v.error(), Kind::Invalid));
  if (auto c = checkCustomNodes(st, *g); !c) return c;
  // What gets stored is the parsed graph written out again, not the text the client sent.
  wf.Flow = workflows::ToJSON(*g);
  // A disabled workflow may share a path with another, since it does not answer. The conflict
  // shows up when it is enabled, because that save comes through here as well.
  if (!wf.Enabled) return Ok();
  auto all = store::ListWorkflows(st);
  if (!all) return Fail(all.error());
  for (const auto& other : *all) {
    // Skips the workflow's own stored row, which would otherwise clash with its new version on
    // every update.
    if (other.ID == wf.ID || !other.Enabled) continue;
    auto og = workflows::Parse(other.Flow);
    // A flow that does not parse claims no path; activeTriggers leaves it out as well.
    if (!og) continue;
    for (const auto& mine : g->Nodes) {
      if (mine.Type != "http-in") continue;
      for (const auto& theirs : og->Nodes) {
        // HookOverlap decides on the pair of nodes, not on equal path text, so inputs that differ
        // in spelling can still collide. The first collision found ends the save and names the
        // other workflow.
        if (theirs.Type != "http-in" || !workflows::HookOverlap(mine, theirs)) continue;
        const std::string path = "/api/v1/flows/" + workflows::HookPath(mine);
        return Fail(Error::Of(kHookTaken,
                              path + " is already used by the workflow \xE2\x80\x9C" + other.Name + "\xE2\x80\x9D",
                              {{"path", ParamText(path)}, {"workflow", ParamText(other.Name)}}));
      }
    }
  }
  return Ok();
}

// Gives the earliest next start over all scheduled nodes, in Unix seconds: with starts at 900 and
// 600 it returns 600. The result is 0 if the workflow is disabled, does not parse or has no
// schedule, which is why 0 also marks "none yet" in the loop.
int64_t WorkflowsAPI::withNextRun(const store::Workflow& wf, int64_t now) const {
  if (!wf.Enabled) return 0;
  auto g = workflows::Parse(wf.Flow);
  if (!g) return 0;
  int64_t best = 0;
  for (const auto& n : g->Nodes) {
    std::string spec = engine_.Cron(n);
    if (spec.empty()) continue;
    auto sched = cron::Parse(spec);
    if (!sched) continue;
    auto next = sched->Next(now);
    if (next && (best == 0 || *next < best)) best = *next;
  }
  return best;
}

// Lists the names of the workflows that use a custom node, disabled ones included, as they would
// break too once enabled. A workflow with several such nodes appears once, and one that does not
// parse is passed over.
Result<std::vector<std::string>> WorkflowsAPI::flowNodeUsage(store::Store& st, std::string_view key) const {
  auto all = store::ListWorkflows(st);
  if (!all) return Fail(all.error());
  std::vector<std::string> names;
  for (const auto& wf : *all) {
    auto g = workflows::Parse(wf.Flow);
    if (!g) continue;
    for (const auto& n : g->Nodes) {
      if (n.Type == "custom" && n.Str("node") == key) {
        names.push_back(wf.Name);
        break;
      }
    }
  }
  return names;
}

// ---- Workflows ----

// workflowOut: the record with next_run; flows masked for read-only tokens.
std::string WorkflowsAPI::workflowOut(const store::Workflow& wf, int64_t now, bool mask) const {
  store::Workflow shown = wf;
  if (mask) shown.Flow = maskedFlow(shown.Flow);
  std::string j = ToJSON(shown);
  // Removes the closing brace so that one more member can be appended: {"id":3} becomes
  // {"id":3,"next_run":0}. This relies on ToJSON giving a non-empty object without trailing
  // blanks.
  j.pop_back();
  // Computed from the unmasked record, so masking cannot influence the schedule.
  return j + ",\"next_run\":" + std::to_string(withNextRun(wf, now)) + "}";
}

http::Reply WorkflowsAPI::workflowReply(const http::Request& r, int status, const store::Workflow& wf) const {
  JSONWriter j;
  // now_ replaces the system clock where it is set.
  j.Raw(workflowOut(wf, now_ ? now_() : systemNow(), readOnlyCaller(r)));
  return http::Reply::JSON(status, j);
}

Result<http::Reply> WorkflowsAPI::listWorkflows(http::Request& r) {
  auto list = store::ListWorkflows(c_.Store);
  if (!list) return Fail(list.error());
  // Read once, so that all rows are masked alike and their next runs count from the same moment.
  const bool mask = readOnlyCaller(r);
  const int64_t now = now_ ? now_() : systemNow();
  JSONWriter j;
  j.BeginArray();
  for (const auto& wf : *list) j.Raw(workflowOut(wf, now, mask));
  j.EndArray();
  return http::Reply::JSON(200, j);
}

Result<http::Reply> WorkflowsAPI::getWorkflow(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  auto wf = store::GetWorkflow(c_.Store, *id);
  if (!wf) return Fail(wf.error());
  return workflowReply(r, 200, *wf);
}

// The common path of create and update; an ID of 0 means create. It fills in wf through
// validWorkflow, so callers see the normalised record.
Result<void> WorkflowsAPI::saveWorkflow(http::Request& r, store::Workflow& wf, bool revision) {
  const std::string author = api::authorOf(r);
  // Held across the check and the write, so two saves cannot both find a path free, and
  // deleteFlowNode cannot remove a custom node that this save has just found.
  std::lock_guard lock(adminMu_);
  // The transaction is cut loose from the request's cancellation: a client that hangs up does not
  // stop a save halfway.
  return c_.Store.WithTx(r.Ctx().WithoutCancel(), [&](store::Store& tx) -> Result<void> {
    if (auto v = validWorkflow(tx, wf); !v) return v;
    if (wf.ID == 0) return store::CreateWorkflow(tx, wf);
    // The revision is taken before the update, while the stored row still has its old content. If
    // either step fails, neither is kept.
    if (revision)
      if (auto rev = store::SaveRevision(tx, "workflow", wf.ID, author, false); !rev) return rev;
    return store::UpdateWorkflow(tx, wf);
  });
}

Result<http::Reply> WorkflowsAPI::createWorkflow(http::Request& r) {
  auto body = api::jsonBody(r);
  if (!body) return Fail(body.error());
  store::Workflow wf;
  // Set before the body is read, so a request that does not mention it creates an enabled
  // workflow.
  wf.Enabled = true;
  KR_TRY(body->Into(wf));
  // An ID in the body must not count: with any other value, saveWorkflow would take the update
  // branch.
  wf.ID = 0;
  KR_TRY(saveWorkflow(r, wf, false));
  // Read again to show what was stored. The save is already committed, so if this read fails, the
  // answer falls back to the record in memory.
  auto stored = store::GetWorkflow(c_.Store, wf.ID);
  return workflowReply(r, 201, stored ? *stored : wf);
}

Result<http::Reply> WorkflowsAPI::updateWorkflow(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  auto cur = store::GetWorkflow(c_.Store, *id);
  if (!cur) return Fail(cur.error());
  auto body = api::jsonBody(r);
  if (!body) return Fail(body.error());
  // The body is laid over the stored record, so members it leaves out keep their present values.
  store::Workflow wf = *cur;
  KR_TRY(body->Into(wf));
  // The body may have overwritten these two; the ID comes from the path and the creation time
  // stays as stored.
  wf.ID = cur->ID;
  wf.CreatedAt = cur->CreatedAt;
  // Compares the state the client started from with the stored one before anything is written, so
  // that an edit based on an older version can be turned down.
  KR_TRY(api::checkBase(body->BaseUpdatedAt(), cur->UpdatedAt));
  KR_TRY(saveWorkflow(r, wf, true));
  auto stored = store::GetWorkflow(c_.Store, wf.ID);
  return workflowReply(r, 200, stored ? *stored : wf);
}

Result<http::Reply> WorkflowsAPI::deleteWorkflow(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  const std::string author = api::authorOf(r);
  // The snapshot and the delete commit together.
  auto res = c_.Store.WithTx(r.Ctx().WithoutCancel(), [&](store::Store& tx) -> Result<void> {
    // The trash copy is taken first, as it needs the row that the next step removes.
    KR_TRY(api::toTrash(tx, author, "workflow", *id));
    if (auto d = store::DeleteWorkflow(tx, *id); !d) return d;
    return store::PruneRevisions(tx);
  });
  if (!res) return Fail(res.error());
  return http::Reply::NoContent();
}

Result<http::Reply> WorkflowsAPI::getWorkflowStore(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  // Looks the workflow up only to fail for an unknown ID, which could otherwise pass for a
  // workflow with an empty store.
  KR_TRY(store::GetWorkflow(c_.Store, *id));
  auto kv = store::WorkflowKV(c_.Store, *id);
  if (!kv) return Fail(kv.error());
  return http::Reply::Value(200, *kv);
}

Result<http::Reply> WorkflowsAPI::deleteWorkflowStore(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  KR_TRY(store::DeleteWorkflowKV(c_.Store, *id, r.Query("key")));
  return http::Reply::NoContent();
}

Result<http::Reply> WorkflowsAPI::listWorkflowRuns(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  auto runs = store::ListWorkflowRuns(c_.Store, *id);
  if (!runs) return Fail(runs.error());
  return http::Reply::Value(200, *runs);
}

Result<http::Reply> WorkflowsAPI::clearWorkflowRuns(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  KR_TRY(store::ClearWorkflowRuns(c_.Store, *id));
  return http::Reply::NoContent();
}

// Runs a workflow by hand and answers with the run's record and the flow's response, if any. The
// body may bring a flow that is not saved, a start node and a payload. A disabled workflow can be
// run too, and a run that fails still gives status 200, with the failure in the record.
Result<http::Reply> WorkflowsAPI::runWorkflowAPI(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  auto wf = store::GetWorkflow(c_.Store, *id);
  if (!wf) return Fail(wf.error());
  std::optional<api::Body> body;
  if (r.ContentLength() != 0) {
    auto read = api::jsonBody(r);
    if (!read) return Fail(read.error());
    body = std::move(*read);
  }
  std::string flow = wf->Flow;
  std::optional<JSONView> node, payload;
  if (body) {
    if (auto f = body->Member("flow"); f && !f->IsNull()) {
      // The flow may arrive as a string holding JSON or as the JSON object itself; both become
      // text here. Null or blank text keeps the stored flow.
      std::string text = f->kind() == JSONView::Kind::String ? std::string(f->AsString()) : f->Text();
      if (!TrimSpace(text).empty()) flow = std::move(text);
    }
    node = body->Member("node");
    payload = body->Member("payload");
  }
  auto parsed = workflows::Parse(flow);
  if (!parsed) return Fail(Error::Kinded(parsed.error(), Kind::Invalid));
  // A flow from the body has not been through a save, so it gets the engine's checks here. It is
  // used for this run and not stored.
  if (auto v = engine_.Validate(*parsed); !v) return Fail(Error::Kinded(v.error(), Kind::Invalid));
  auto g = std::make_shared<const workflows::Graph>(std::move(*parsed));

  const workflows::Node* start = nullptr;
  const std::string wanted = node && node->kind() == JSONView::Kind::String ? std::string(node->AsString()) : "";
  for (const auto& n : g->Nodes) {
    // Without a wanted ID, the first inject node starts the run; with one, only that node will do.
    // A "node" member that is no string counts as absent.
    if (wanted.empty() ? n.Type == "inject" : n.ID == wanted) {
      start = &n;
      break;
    }
  }
  // A node found by its ID need not be a trigger, so this is checked separately.
  if (start == nullptr || !engine_.IsTrigger(*start)) {
    return Fail(Error::Of(kNoStartNode));
  }
  workflows::Message msg;
  // A payload in the body takes the place of the start node's own setting.
  if (payload) {
    auto v = valueOf(*payload);
    if (!v) {
      return Fail(Error::Of(kPayloadInvalid, "payload is not valid JSON: " + v.error().Message(),
                            {{"error", ParamText(v.error().Message())}}));
    }
    msg["payload"] = std::move(*v);
  } else {
    msg["payload"] = injectPayload(*start);
  }
  // A real trigger adds these members to the message. They are imitated here, so that later nodes
  // which read them work in a manual run too.
  if (start->Type == "event") {
    msg["event"] = "created";
    msg["collection"] = start->Str("collection");
  } else if (start->Type == "http-in") {
    // Parameters, query and headers are empty, while the body repeats the payload as text.
    msg["req"] = json::object{{"method", workflows::HookMethod(*start)},
                              {"path", "/api/v1/flows/" + workflows::HookPath(*start)},
                              {"params", json::object()},
                              {"query", json::object()},
                              {"headers", json::object()},
                              {"body", json::serialize(msg["payload"])}};
  }
  // Recorded under the stored workflow even when the flow came from the body. The run goes on if
  // the client disconnects, up to kManualTimeout.
  FlowResult res = runFlow(r.Ctx().WithoutCancel(), *wf, g, *start, std::move(msg), "manual", kManualTimeout);
  JSONWriter j;
  j.BeginObject();
  j.Key("run");
  j.Raw(ToJSON(res.Run));
  if (res.Response) {
    j.Key("response");
    j.BeginObject();
    j.Key("status");
    j.Int(res.Response->Status);
    j.Key("headers");
    j.BeginObject();
    for (const auto& [k, v] : res.Response->Headers) {
      j.Key(k);
      j.String(v);
    }
    j.EndObject();
    j.Key("body");
    j.String(res.Response->Body);
    j.EndObject();
  }
  j.EndObject();
  return http::Reply::JSON(200, j);
}

// ---- Custom node types ----

Result<http::Reply> WorkflowsAPI::listFlowNodes(http::Request&) {
  auto list = store::ListFlowNodes(c_.Store);
  if (!list) return Fail(list.error());
  return http::Reply::Value(200, *list);
}

Result<http::Reply> WorkflowsAPI::getFlowNode(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  auto n = store::GetFlowNode(c_.Store, *id);
  if (!n) return Fail(n.error());
  return http::Reply::Value(200, *n);
}

Result<http::Reply> WorkflowsAPI::createFlowNode(http::Request& r) {
  auto body = api::jsonBody(r);
  if (!body) return Fail(body.error());
  store::FlowNode n = newFlowNode();
  KR_TRY(body->Into(n));
  // As with workflows, an ID sent by the client is dropped.
  n.ID = 0;
  // A blank key is derived from the name. This comes before validateFlowNode, so a derived key
  // passes the same checks as a given one.
  if (TrimSpace(n.Key).empty()) n.Key = workflows::CustomKey(n.Name);
  KR_TRY(validateFlowNode(n));
  std::lock_guard lock(adminMu_);
  auto res = c_.Store.WithTx(r.Ctx().WithoutCancel(), [&](store::Store& tx) -> Result<void> {
    // Looked up inside the transaction and under adminMu_, so two requests to create the same key
    // cannot both find it free.
    if (store::GetFlowNodeByKey(tx, n.Key)) {
      return Fail(
          Error::Of(kFlowNodeKeyTaken, "key " + Quote(n.Key) + " is already taken", {{"key", ParamText(n.Key)}}));
    }
    return store::CreateFlowNode(tx, n);
  });
  if (!res) return Fail(res.error());
  return http::Reply::Value(201, n);
}

Result<http::Reply> WorkflowsAPI::updateFlowNode(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  auto cur = store::GetFlowNode(c_.Store, *id);
  if (!cur) return Fail(cur.error());
  auto body = api::jsonBody(r);
  if (!body) return Fail(body.error());
  store::FlowNode n = *cur;
  KR_TRY(body->Into(n));
  // Refuses an edit that began from an older version, before the validation and the write.
  KR_TRY(api::checkBase(body->BaseUpdatedAt(), cur->UpdatedAt));
  n.ID = cur->ID;
  // Flows refer to a custom node by its key, so changing it would cut them off from their
  // definition.
  n.Key = cur->Key;  // fixed at creation
  n.CreatedAt = cur->CreatedAt;
  KR_TRY(validateFlowNode(n));
  const std::string author = api::authorOf(r);
  auto res = c_.Store.WithTx(r.Ctx().WithoutCancel(), [&](store::Store& tx) -> Result<void> {
    // Saved ahead of the update, so that the revision holds the definition being replaced.
    if (auto rev = store::SaveRevision(tx, "flownode", n.ID, author, false); !rev) return rev;
    return store::UpdateFlowNode(tx, n);
  });
  if (!res) return Fail(res.error());
  auto stored = store::GetFlowNode(c_.Store, n.ID);
  return http::Reply::Value(200, stored ? *stored : n);
}

Result<http::Reply> WorkflowsAPI::deleteFlowNode(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  const std::string author = api::authorOf(r);
  // saveWorkflow takes the same lock, so no workflow can begin to use the node between the usage
  // check and the delete.
  std::lock_guard lock(adminMu_);
  auto res = c_.Store.WithTx(r.Ctx().WithoutCancel(), [&](store::Store& tx) -> Result<void> {
    auto n = store::GetFlowNode(tx, *id);
    if (!n) return Fail(n.error());
    auto used = flowNodeUsage(tx, n->Key);
    if (!used) return Fail(used.error());
    // Refuses to delete a node in use and lists the workflows, as in "Orders, News"; their runs
    // would otherwise fail when the engine asks for the definition.
    if (!used->empty()) {
      std::string names;
      for (const auto& u : *used) names += (names.empty() ? "" : ", ") + u;
      return Fail(Error::Of(kFlowNodeInUse, "still used in: " + names, {{"workflows", ParamText(names)}}));
    }
    KR_TRY(api::toTrash(tx, author, "flow_node", n->ID));
    return store::DeleteFlowNode(tx, n->ID);
  });
  if (!res) return Fail(res.error());
  return http::Reply::NoContent();
}

Result<http::Reply> WorkflowsAPI::flowNodeUsageAPI(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  auto n = store::GetFlowNode(c_.Store, *id);
  if (!n) return Fail(n.error());
  auto used = flowNodeUsage(c_.Store, n->Key);
  if (!used) return Fail(used.error());
  return http::Reply::Value(200, *used);
}

// Tries out a definition straight from the request, without saving it or needing it to exist. The
// answer holds the status, the outputs, the logs and the duration.
Result<http::Reply> WorkflowsAPI::testFlowNode(http::Request& r) {
  auto body = api::jsonBody(r);
  if (!body) return Fail(body.error());
  store::FlowNode n;
  // Unlike newFlowNode, this sets no default code: the test runs what the request contains.
  n.Inputs = 1;
  n.Outputs = {""};
  if (auto m = body->Member("node"); m && m->kind() == JSONView::Kind::Object) {
    if (auto d = n.Fields().DecodeObject(*m, n, nullptr, ""); !d) return Fail(api::invalidJSON(d.error()));
  }
  std::optional<workflows::Message> params, msg;
  // Both members are optional. One that is missing or no object stays unset, and TestCustom is
  // told so through the empty optional.
  for (auto [key, dest] : {std::pair{"params", &params}, std::pair{"msg", &msg}}) {
    auto m = body->Member(key);
    if (!m || m->kind() != JSONView::Kind::Object) continue;
    auto v = valueOf(*m);
    if (!v) return Fail(api::invalidJSON(v.error()));
    *dest = std::move(v->as_object());
  }
  // Its ID stays 0, so the test is tied to no stored workflow.
  store::Workflow wf;
  wf.Name = "Test: " + n.Name;
  // One custom node: the run gets an interpreter and the script objects.
  auto g = std::make_shared<workflows::Graph>();
  g->Nodes.push_back(workflows::Node{"test", "custom", "", 0, 0, {}});
  auto res = workflows::TestCustom(engine_, r.Ctx().WithoutCancel(), customDefOf(n), std::move(params), std::move(msg),
                                   flowOptions(wf, g, kTestTimeout));
  if (!res) return Fail(Error::Kinded(res.error(), Kind::Invalid));
  JSONWriter j;
  j.BeginObject();
  j.Key("status");
  j.String(res->Status);
  j.Key("error");
  j.String(res->Error);
  j.Key("outputs");
  j.BeginArray();
  for (const auto& o : res->Outputs) j.String(o);
  j.EndArray();
  j.Key("logs");
  j.Raw(workflows::LogsJSON(res->Logs));
  j.Key("duration_ms");
  j.Int(res->DurationMS);
  j.EndObject();
  return http::Reply::JSON(200, j);
}

// ---- Revision restores ----

bool WorkflowsAPI::Restores(std::string_view kind) const { return kind == "workflow" || kind == "flownode"; }

// Brings back an old version of a workflow or custom node. Only the editable fields are copied
// onto the current record, so the ID and creation time stay. Any kind other than "workflow" is
// treated as a custom node, so callers should ask Restores first.
Result<http::Reply> WorkflowsAPI::restoreKind(http::Request& r, const store::Revision& rev) {
  const std::string author = api::authorOf(r);
  if (rev.Kind == "workflow") {
    auto cur = store::GetWorkflow(c_.Store, rev.ObjectID);
    if (!cur) return Fail(cur.error());
    store::Workflow old;
    if (auto d = DecodeJSON(rev.Data, old); !d) {
      return Fail(d.error().Wrap("revision " + std::to_string(rev.ID)));
    }
    store::Workflow wf = *cur;
    wf.Name = old.Name;
    wf.Description = old.Description;
    wf.Enabled = old.Enabled;
    wf.Flow = old.Flow;
    std::lock_guard lock(adminMu_);
    auto res = c_.Store.WithTx(r.Ctx().WithoutCancel(), [&](store::Store& tx) -> Result<void> {
      // The old version was valid when saved, but since then a custom node may have been deleted
      // or its path taken by another workflow.
      if (auto v = validWorkflow(tx, wf); !v) return v;
      // The present state is saved before it is replaced, so a restore can be undone in turn. The
      // last argument is true here, where ordinary saves pass false.
      if (auto s = store::SaveRevision(tx, "workflow", wf.ID, author, true); !s) return s;
      return store::UpdateWorkflow(tx, wf);
    });
    if (!res) return Fail(res.error());
    auto stored = store::GetWorkflow(c_.Store, wf.ID);
    return workflowReply(r, 200, stored ? *stored : wf);
  }
  auto cur = store::GetFlowNode(c_.Store, rev.ObjectID);
  if (!cur) return Fail(cur.error());
  store::FlowNode old;
  if (auto d = DecodeJSON(rev.Data, old); !d) {
    return Fail(d.error().Wrap("revision " + std::to_string(rev.ID)));
  }
  // The key is left out of the copied fields, so it remains the one that flows refer to.
  store::FlowNode n = *cur;
  n.Name = old.Name;
  n.Description = old.Description;
  n.Color = old.Color;
  n.Inputs = old.Inputs;
  n.Outputs = old.Outputs;
  n.Params = old.Params;
  n.Code = old.Code;
  // The old definition passes the same checks as an edited one, and its name, outputs and params
  // are normalised again.
  KR_TRY(validateFlowNode(n));
  auto res = c_.Store.WithTx(r.Ctx().WithoutCancel(), [&](store::Store& tx) -> Result<void> {
    if (auto s = store::SaveRevision(tx, "flownode", n.ID, author, true); !s) return s;
    return store::UpdateFlowNode(tx, n);
  });
  if (!res) return Fail(res.error());
  auto stored = store::GetFlowNode(c_.Store, n.ID);
  return http::Reply::Value(200, stored ? *stored : n);
}

}  // namespace kr::flowhost
