// The triggers that are not HTTP inputs: template calls, collection events
// and schedules, and the lookup of trigger nodes they share.
#include <boost/json/parse.hpp>

#include "api/apply.h"
#include "api/events.h"
#include "api/loop.h"
#include "cron/cron.h"
#include "flowhost/internal/run_pool.h"
#include "flowhost/workflows_api.h"
#include "render/renderer.h"
#include "store/workflows.h"
#include "util/fields.h"
#include "util/format.h"
#include "util/log.h"
#include "util/strings.h"
#include "workflows/httpin.h"

namespace kr::flowhost {

namespace {

using std::chrono::system_clock;

// Gives nothing for invalid or too deeply nested text, and leaves the fallback to the caller:
// injectPayload keeps the text, templateWorkflow the body, and collectionEvent uses an empty
// object.
std::optional<boost::json::value> parseJSON(std::string_view text) {
  boost::system::error_code ec;
  boost::json::parse_options po;
  po.max_depth = workflows::kMaxDepth;
  auto v = boost::json::parse(text, ec, {}, po);
  if (ec) return std::nullopt;
  return v;
}

// A template call's path as an input's path: no blanks or slashes around, no
// pasted "api/v1/flows/" or "flows/" in front.
std::string normalisedPath(std::string_view p) {
  // Goes through a throwaway node so that HookPath, which also yields the paths of the inputs,
  // applies the same rules to both sides of the later match.
  workflows::Node n;
  n.Config["path"] = std::string(p);
  return workflows::HookPath(n);
}

// Equal paths with equal arguments give equal keys. For the path "news" with b=2 and a=1 the key
// is news?{"a":"1","b":"2"}, whatever order the template named them in.
std::string memoKey(const std::string& path, const std::map<std::string, std::string>& args) {
  boost::json::object o;
  for (const auto& [k, v] : args) o.emplace(k, v);  // a std::map is sorted already
  return path + "?" + workflows::CompactJSON(o).value_or("{}");
}

int64_t unixSeconds(system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// Reads the node's payload setting as JSON if it can: blank gives {}, "42" the number 42, and text
// that does not parse, such as "hello", stays a string.
boost::json::value injectPayload(const workflows::Node& n) {
  std::string text(TrimSpace(n.Str("payload")));
  if (text.empty()) return boost::json::object();
  if (auto v = parseJSON(text)) return std::move(*v);
  return boost::json::value(text);
}

struct WorkflowsAPI::ActiveFlows {
  std::vector<std::pair<store::Workflow, std::shared_ptr<const workflows::Graph>>> Flows;
};

// Filters the cached snapshot of enabled workflows by node type. The result follows the order of
// ListWorkflows and then of the nodes in each graph, which decides the first match in
// templateWorkflow.
Result<std::vector<Trigger>> WorkflowsAPI::activeTriggers(std::string_view type) {
  // The rows' last run fields come from workflow_runs, which the snapshot
  // does not watch: no trigger reads them.
  auto active = active_.Get(
      c_.Store, [](store::Store& st) { return store::ListWorkflows(st); },
      [](std::vector<store::Workflow> all) {
        ActiveFlows a;
        for (auto& wf : all) {
          if (!wf.Enabled) continue;
          // A flow that does not parse is left out, so one bad row cannot stop the triggers of the
          // others.
          auto g = workflows::Parse(wf.Flow);
          if (!g) continue;
          auto graph = std::make_shared<const workflows::Graph>(std::move(*g));
          a.Flows.emplace_back(std::move(wf), std::move(graph));
        }
        return a;
      });
  if (!active) return Fail(active.error());
  std::vector<Trigger> out;
  for (const auto& [wf, graph] : (*active)->Flows) {
    for (const auto& n : graph->Nodes) {
      // The node pointer leads into graph->Nodes. The Trigger carries the shared graph along with
      // it, so the pointer stays valid even after a newer snapshot has replaced this one.
      if (n.Type == type) out.push_back(Trigger{wf, graph, &n});
    }
  }
  return out;
}

std::function<Result<tmpl::Value>(const Context&, std::string_view, const std::map<std::string, std::string>&, bool)>
WorkflowsAPI::TemplateWorkflowHook(Finder flows) {
  return [flows = std::move(flows)](const Context& ctx, std::string_view path,
                                    const std::map<std::string, std::string>& args, bool memo) -> Result<tmpl::Value> {
    auto v = flows()->templateWorkflow(ctx, path, args, memo);
    if (!v) return Fail(v.error());
    return render::ValueFromJSON(*v);
  };
}

std::function<Result<boost::json::value>(const Context&, std::string_view, const std::map<std::string, std::string>&)>
WorkflowsAPI::SitemapWorkflowHook(Finder flows) {
  return [flows = std::move(flows)](const Context& ctx, std::string_view path,
                                    const std::map<std::string, std::string>& params) {
    // Sitemap calls pass false for memo, so each one runs the workflow.
    return flows()->templateWorkflow(ctx, path, params, false);
  };
}

std::function<void(const Context&, const api::ItemEvent&)> WorkflowsAPI::CollectionEventHook(Finder flows) {
  return [flows = std::move(flows)](const Context& ctx, const api::ItemEvent& ev) {
    if (auto* f = flows()) f->collectionEvent(ctx, ev.Slug, ev.Event, ev.Item);
  };
}

Result<boost::json::value> WorkflowsAPI::templateWorkflow(const Context& ctx, std::string_view rawPath,
                                                          const std::map<std::string, std::string>& args, bool memo) {
  // Answers a template's call by running the matching HTTP input in this process as if it were a
  // GET request. The path is normalised first, because the memo key, the match and the error texts
  // all use it.
  const std::string path = normalisedPath(rawPath);
  const std::string key = memo ? memoKey(path, args) : std::string();
  // A fresh memo entry returns before the depth check and the trigger lookup; nothing runs then.
  if (memo) {
    std::lock_guard lock(memoMu_);
    if (auto it = memo_.find(key); it != memo_.end() && it->second.Expires > steady_()) return it->second.Value;
  }
  // Without this limit, a workflow that renders the very page calling it would go round without
  // end.
  if (api::InternalDepth(ctx) >= 3) {
    return Fail(Error::Plain("workflow(" + Quote(path) + "): nested too deeply (does the workflow call this page?)"));
  }
  auto triggers = activeTriggers("http-in");
  if (!triggers) return Fail(triggers.error());
  const Trigger* chosen = nullptr;
  std::map<std::string, std::string> params;
  // The first input that accepts GET and matches the path wins; later matches are not looked at.
  for (const Trigger& t : *triggers) {
    std::string m = workflows::HookMethod(*t.N);
    if (m != "GET" && m != "ANY") continue;
    if (auto found = workflows::MatchHook(workflows::HookPath(*t.N), path)) {
      chosen = &t;
      params = std::move(*found);
      break;
    }
  }
  if (chosen == nullptr) {
    return Fail(Error::Plain(
        Format("workflow({}): no active workflow with HTTP input GET {}{}", Quote(path), "/api/v1/flows/", path)));
  }

  boost::json::object argsJSON, paramsJSON;
  for (const auto& [k, v] : args) argsJSON.emplace(k, v);
  for (const auto& [k, v] : params) paramsJSON.emplace(k, v);
  workflows::Message msg;
  // The arguments serve both as the payload and as req.query, so that a flow written for real GET
  // requests finds them where it expects them.
  msg["payload"] = argsJSON;
  msg["req"] =
      boost::json::object{{"method", "GET"},   {"path", "/api/v1/flows/" + path},  {"params", std::move(paramsJSON)},
                          {"query", argsJSON}, {"headers", boost::json::object()}, {"body", ""}};
  FlowResult res = runFlow(ctx, chosen->WF, chosen->G, *chosen->N, std::move(msg), "template", templateTimeout_);
  if (res.Result.Status != "ok") return Fail(Error::Plain("workflow(" + Quote(path) + "): " + res.Result.Error));

  // Stays null when the flow sent no response or a blank body.
  boost::json::value value;
  if (res.Response && !TrimSpace(res.Response->Body).empty()) {
    std::string type;
    for (const auto& [k, v] : res.Response->Headers) {
      if (EqualFoldASCII(k, "Content-Type")) type = LowerASCII(v);
    }
    std::optional<boost::json::value> decoded;
    // A body labelled as JSON that does not parse is handed over as text instead of failing the
    // call.
    if (type.find("json") != std::string::npos) decoded = parseJSON(res.Response->Body);
    value = decoded ? std::move(*decoded) : boost::json::value(res.Response->Body);
  }
  // Failed runs have returned above, so an error is not remembered and the next call tries again.
  if (memo) rememberMemo(key, value);
  return value;
}

// The memo keeps at most memoMax_ entries: expired ones go first, and when
// every entry is still fresh the table starts over.
void WorkflowsAPI::rememberMemo(const std::string& key, boost::json::value v) {
  auto now = steady_();
  std::lock_guard lock(memoMu_);
  // Overwriting an existing key does not grow the table, so it needs no room. With memoMax_ at 100
  // and 100 entries stored, a new key first drops the expired ones, and clears everything if none
  // was.
  if (memo_.size() >= memoMax_ && !memo_.contains(key)) {
    std::erase_if(memo_, [&](const auto& kv) { return kv.second.Expires <= now; });
    if (memo_.size() >= memoMax_) memo_.clear();
  }
  memo_[key] = Memo{std::move(v), now + std::chrono::seconds(30)};
}

// Queues one background run for each event node that names this collection and has the flag for
// this event set. Nothing is returned to the writer: refusals are only logged.
void WorkflowsAPI::collectionEvent(const Context& ctx, std::string_view slug, std::string_view event,
                                   const store::Item& item) {
  auto triggers = activeTriggers("event");
  if (!triggers || triggers->empty()) return;
  const int depth = api::InternalDepth(ctx);
  const int hop = api::WebhookHop(ctx);
  std::optional<boost::json::value> entry;
  for (const Trigger& t : *triggers) {
    if (t.N->Str("collection") != slug || !t.N->Flag(event)) continue;
    // Checked after the match, so the log names just the workflows that would have run.
    if (depth >= 3) {
      log::Printf("workflow {}: event {}/{} skipped (nested too deeply)", Quote(t.WF.Name), slug, event);
      continue;
    }
    // The item is serialised at the first matching trigger and reused for the rest; a write that
    // no flow listens to costs nothing here.
    if (!entry) entry = parseJSON(ToJSON(item)).value_or(boost::json::object());
    workflows::Message msg;
    msg["payload"] = *entry;
    msg["event"] = std::string(event);
    msg["collection"] = std::string(slug);
    msg = workflows::CloneMsg(msg);
    // The trigger is captured by value: it keeps the graph alive and runs the flow as it was at
    // the event, even if the workflow is edited while the job waits.
    bool queued = startBackground([this, t, msg = std::move(msg), depth, hop](const Context& stop) mutable {
      // A fresh context: the writing request may end long before the run.
      Context run = api::WithInternalDepth(stop, depth);
      // Depth and hop are carried over by hand, since the pool's context does not come from the
      // request. Losing them would start the counts anew for a flow whose own writes trigger it
      // again.
      if (hop > 0) run = api::WithWebhookHop(run, hop);
      runFlow(run, t.WF, t.G, *t.N, std::move(msg), "event", backgroundTimeout_);
    });
    if (!queued) {
      log::Printf("workflow {}: event {}/{} dropped (too many runs waiting)", Quote(t.WF.Name), slug, event);
    }
  }
}

void WorkflowsAPI::WorkflowScheduler(const Context& ctx) {
  api::StopWait wait(ctx);
  auto prev = system_clock::now();
  while (wait.Sleep(std::chrono::seconds(15))) {
    // The same reading ends this window and starts the next, so no time falls between two ticks.
    // With ticks at 11:59:50 and 12:00:05, a schedule for 12:00 is due at the second.
    auto now = system_clock::now();
    runDueWorkflows(ctx, prev, now);
    prev = now;
  }
  // Shutdown: the background runs end with the loops.
  Close();
}

// Starts the flows whose schedule came due after prev and up to now, and returns the
// "workflow/node" keys of those it could queue. It waits for none of them.
std::vector<std::string> WorkflowsAPI::runDueWorkflows(const Context&, system_clock::time_point prev,
                                                       system_clock::time_point now) {
  std::vector<std::string> started;
  auto triggers = activeTriggers("inject");
  if (!triggers) {
    log::Printf("workflows: {}", triggers.error());
    return started;
  }
  // Custom nodes may carry a schedule too; those without one give an empty spec below. If this
  // lookup fails, the inject nodes still run.
  if (auto custom = activeTriggers("custom")) {
    for (auto& t : *custom) triggers->push_back(std::move(t));
  }
  for (const Trigger& t : *triggers) {
    std::string spec = engine_.Cron(*t.N);
    if (spec.empty()) continue;
    auto sched = cron::Parse(spec);
    if (!sched) continue;
    // Only the first due time after prev is compared, so a long gap starts a flow once: from
    // 12:00:30 to 12:03:45, a schedule for every minute finds 12:01 and runs one time, not three.
    auto next = sched->Next(unixSeconds(prev));
    if (!next || *next > unixSeconds(now)) continue;
    std::string key = Format("{}/{}", t.WF.ID, t.N->ID);
    {
      std::lock_guard lock(runningMu_);
      // The key is claimed before the job is queued, so a run still waiting in the pool also
      // blocks the next one. It names the node as well as the workflow, which lets two schedules
      // of one flow overlap.
      if (!running_.emplace(key, true).second) {
        log::Printf("workflow {}: still running, schedule skipped", Quote(t.WF.Name));
        continue;
      }
    }
    workflows::Message msg;
    msg["payload"] = injectPayload(*t.N);
    // The pool's context ends with the scheduler (Close), so shutdown ends the run.
    bool queued = startBackground([this, t, key, msg = std::move(msg)](const Context& stop) mutable {
      FlowResult res = runFlow(stop, t.WF, t.G, *t.N, std::move(msg), "cron", backgroundTimeout_);
      if (res.Result.Status != "ok") log::Printf("workflow {}: {}", Quote(t.WF.Name), res.Result.Error);
      // Taken after the run has ended; holding it during runFlow would block the scheduler and the
      // other runs.
      std::lock_guard lock(runningMu_);
      running_.erase(key);
    });
    // The job will never run and so cannot release its key. Without this, the schedule would count
    // as still running from then on.
    if (!queued) {
      std::lock_guard lock(runningMu_);
      running_.erase(key);
      log::Printf("workflow {}: scheduled run dropped (too many runs waiting)", Quote(t.WF.Name));
      continue;
    }
    started.push_back(std::move(key));
  }
  return started;
}

}  // namespace kr::flowhost
