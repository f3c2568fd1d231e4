// WorkflowsAPI: the server's side of the workflow engine. It owns the one
// engine of the process (made in New, with the server's node types
// registered, and only read afterwards), runs flows for every trigger
// (HTTP inputs, template calls, collection events, schedules) through
// runFlow, which stores one run record per run, and gives each run the
// server's hooks: in-process and outgoing HTTP, the workflow's key-value
// store, custom node definitions and the script object `kr`.
//
// It also serves the administration of workflows and custom node types
// (and restores their revisions for the revision routes). The HTTP inputs
// under /api/v1/flows/ are served here.
//
// Thread-safety: every public method may be called from any thread at once.
// Collection-event and scheduled runs go to a bounded pool of workers; Close
// (or destruction) cancels them and drops what is still queued.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/family.h"
#include "api/restore.h"
#include "api/route.h"
#include "http/reply.h"
#include "store/records_accounts.h"
#include "store/records_library.h"
#include "store/snapshot.h"
#include "util/json_tree.h"
#include "workflows/engine.h"

namespace kr::http {
class Client;
}
namespace kr::mail {
class Mailer;
}
namespace kr::tmpl {
class Value;
}
namespace kr::api {
struct ItemEvent;
}

namespace kr::flowhost {

class FlowTestAccess;
class RunPool;
struct FlowRun;

// What runFlow gives back: the stored record (ID 0 when storing failed), the
// flow's HTTP answer and the engine's whole result.
struct FlowResult {
  store::WorkflowRun Run;
  std::optional<workflows::Response> Response;
  workflows::RunResult Result;
};

// One trigger node of an enabled workflow.
struct Trigger {
  store::Workflow WF;
  std::shared_ptr<const workflows::Graph> G;
  const workflows::Node* N = nullptr;  // inside *G
};

// The hop value an incoming request asks for: "X-KR-Webhook-Hop" as a decimal
// integer, capped at 3; a value of 0 or less, or junk, changes nothing, and
// the hop never goes down.
Context withWebhookHop(const Context& ctx, std::string_view header);

// The start payload of an inject or custom start node.
JSONValue injectPayload(const workflows::Node& n);

// What another module adds to the server's runs: node types, registered
// right after the server's own while the engine is made, and a script
// object set up right after `kr` in every run that has an interpreter. A
// family provides it in the registry before this family is made.
struct RunExtension {
  std::function<void(workflows::Engine&)> Register;
  std::function<void(workflows::Run&)> SetupVM;
};

class WorkflowsAPI : public api::Family, public api::KindRestorer {
 public:
  static std::unique_ptr<WorkflowsAPI> New(api::FamilyContext& c);
  static std::span<const api::Route<WorkflowsAPI>> Routes();
  ~WorkflowsAPI() override;
  void Link(api::FamilyContext& c) override;

  const workflows::Engine& Engine() const { return engine_; }

  // ---- Runs ----
  FlowResult runFlow(const Context& ctx, const store::Workflow& wf, std::shared_ptr<const workflows::Graph> g,
                     const workflows::Node& start, workflows::Message msg, std::string_view trigger,
                     std::chrono::milliseconds timeout);
  // The fetch hook of every run: a path of this server ("/...") is served
  // in-process one level deeper; http(s) URLs go out through the guarded
  // client.
  Result<workflows::FetchResponse> wfFetch(const Context& ctx, std::string_view method, std::string_view url,
                                           const std::map<std::string, std::string>& headers, std::string_view body);

  // ---- The hooks other objects call into this family with ----
  // Made before the family is (the apply layer, the renderer, the sitemap
  // sources and the webhook manager get their hooks when they are made), so
  // each finds the family when it is called through `flows`. The server and
  // the family tests install the same hooks.
  using Finder = std::function<WorkflowsAPI*()>;
  // The renderer's workflow(): templateWorkflow, its answer as a template
  // value. Called only while the family exists.
  static std::function<Result<tmpl::Value>(const Context&, std::string_view, const std::map<std::string, std::string>&,
                                           bool)>
  TemplateWorkflowHook(Finder flows);
  // The sitemap sources' workflow loader: templateWorkflow without the
  // memo. Called only while the family exists.
  static std::function<Result<JSONValue>(const Context&, std::string_view, const std::map<std::string, std::string>&)>
  SitemapWorkflowHook(Finder flows);
  // The apply layer's collection-event hook: collectionEvent; nothing
  // while `flows` gives nullptr.
  static std::function<void(const Context&, const api::ItemEvent&)> CollectionEventHook(Finder flows);
  // The webhook manager's delivery note: noteDelivery; nothing while
  // `flows` gives nullptr.
  static std::function<void(std::string_view)> NoteDeliveryHook(Finder flows);

  // ---- Webhook deliveries this server sent (for the hop rule) ----
  void noteDelivery(std::string_view id);
  bool knownDelivery(std::string_view id);

  // ---- Triggers ----
  // The trigger nodes of `type` in enabled, parsable workflows, by name
  // (case-folded), then id, then node order.
  Result<std::vector<Trigger>> activeTriggers(std::string_view type);
  void serveHook(http::ResponseWriter& w, http::Request& r);
  Result<JSONValue> templateWorkflow(const Context& ctx, std::string_view path,
                                     const std::map<std::string, std::string>& args, bool memo);
  void collectionEvent(const Context& ctx, std::string_view slug, std::string_view event, const store::Item& item);
  // The schedule loop: a tick every 15 s until ctx ends.
  void WorkflowScheduler(const Context& ctx);
  // Starts the runs due after `prev` up to `now`; their trigger keys.
  std::vector<std::string> runDueWorkflows(const Context& ctx, std::chrono::system_clock::time_point prev,
                                           std::chrono::system_clock::time_point now);
  // Cancels the background runs and drops the queued ones; later events and
  // ticks start nothing.
  void Close();

  // ---- Administration (workflows_admin.cpp) ----
  // The checks of every save: a trimmed name, a flow that parses and
  // validates with existing custom nodes (stored normalised), and no HTTP
  // input taken from another enabled workflow. Errors carry their status.
  Result<void> validWorkflow(store::Store& st, store::Workflow& wf) const;
  // The earliest coming scheduled run in Unix seconds after `now`; 0 for none.
  int64_t withNextRun(const store::Workflow& wf, int64_t now) const;
  Result<void> checkCustomNodes(store::Store& st, const workflows::Graph& g) const;
  // The names of the workflows whose flow uses the custom node `key`.
  Result<std::vector<std::string>> flowNodeUsage(store::Store& st, std::string_view key) const;

  bool Restores(std::string_view kind) const override;
  Result<http::Reply> restoreKind(http::Request& r, const store::Revision& rev) override;

 private:
  friend class FlowTestAccess;
  friend struct FlowRun;
  explicit WorkflowsAPI(api::FamilyContext& c);

  struct Memo {
    JSONValue Value;
    std::chrono::steady_clock::time_point Expires;
  };

  Result<workflows::FetchResponse> serveLocal(const Context& ctx, std::string_view method, std::string_view target,
                                              const std::map<std::string, std::string>& headers, std::string_view body);
  Result<workflows::FetchResponse> fetchRemote(const Context& ctx, std::string_view method, std::string_view url,
                                               const std::map<std::string, std::string>& headers,
                                               std::string_view body);
  workflows::RunOptions flowOptions(const store::Workflow& wf, std::shared_ptr<const workflows::Graph> g,
                                    std::chrono::milliseconds timeout);
  Result<void> sendFlowMail(const Context& ctx, const workflows::Mail& m);

  Result<http::Reply> listWorkflows(http::Request& r);
  Result<http::Reply> createWorkflow(http::Request& r);
  Result<http::Reply> getWorkflow(http::Request& r);
  Result<http::Reply> updateWorkflow(http::Request& r);
  Result<http::Reply> deleteWorkflow(http::Request& r);
  Result<http::Reply> getWorkflowStore(http::Request& r);
  Result<http::Reply> deleteWorkflowStore(http::Request& r);
  Result<http::Reply> runWorkflowAPI(http::Request& r);
  Result<http::Reply> listWorkflowRuns(http::Request& r);
  Result<http::Reply> clearWorkflowRuns(http::Request& r);
  Result<http::Reply> listFlowNodes(http::Request& r);
  Result<http::Reply> createFlowNode(http::Request& r);
  Result<http::Reply> testFlowNode(http::Request& r);
  Result<http::Reply> getFlowNode(http::Request& r);
  Result<http::Reply> flowNodeUsageAPI(http::Request& r);
  Result<http::Reply> updateFlowNode(http::Request& r);
  Result<http::Reply> deleteFlowNode(http::Request& r);
  std::string workflowOut(const store::Workflow& wf, int64_t now, bool mask) const;
  http::Reply workflowReply(const http::Request& r, int status, const store::Workflow& wf) const;
  // Stores `wf` (new when its id is 0) after validWorkflow, under adminMu_.
  Result<void> saveWorkflow(http::Request& r, store::Workflow& wf, bool revision);
  void writeFlowAnswer(http::ResponseWriter& w, const workflows::Response& res);
  bool startBackground(std::function<void(const Context&)> job);
  void rememberMemo(const std::string& key, JSONValue v);

  api::FamilyContext& c_;
  RunExtension ext_;
  workflows::Engine engine_;
  std::unique_ptr<http::Client> client_;
  const mail::Mailer* mailer_ = nullptr;  // found at Link

  std::mutex deliveriesMu_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> deliveries_;
  std::mutex runningMu_;
  std::unordered_map<std::string, bool> running_;
  std::mutex memoMu_;
  std::unordered_map<std::string, Memo> memo_;
  // The enabled workflows with their parsed flows, kept until a write
  // changes the workflows table: every entry event and hook request asks.
  struct ActiveFlows;
  store::ReadSnapshot<ActiveFlows> active_{{"workflows"}};
  std::unique_ptr<RunPool> pool_;
  // Held across the checks of a save and the save: the HTTP-input clash of
  // workflows, the key and usage checks of custom nodes.
  std::mutex adminMu_;

  // Replaced by tests.
  std::function<std::chrono::steady_clock::time_point()> steady_ = [] { return std::chrono::steady_clock::now(); };
  std::chrono::milliseconds hookTimeout_ = std::chrono::seconds(30);
  std::chrono::milliseconds templateTimeout_ = std::chrono::seconds(10);
  std::chrono::milliseconds backgroundTimeout_ = std::chrono::minutes(5);
  size_t memoMax_ = 1000;
  std::function<int64_t()> now_;  // Unix seconds; empty: the system clock
};

}  // namespace kr::flowhost
