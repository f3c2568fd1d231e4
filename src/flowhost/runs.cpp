// runFlow and the hooks every run gets: the workflow's key-value store,
// custom node definitions, the fetch hook and the per-run setup; the memory
// of sent webhook deliveries and the hop rule of incoming requests.
#include <charconv>

#include "api/events.h"
#include "apierr/not_built.h"
#include "flowhost/internal/flow_run.h"
#include "flowhost/workflows_api.h"
#include "mail/mail_api.h"
#include "store/errors.h"
#include "store/flownodes.h"
#include "store/workflows.h"
#include "util/log.h"
#include "util/strings.h"
#include "workflows/custom.h"
#include "workflows/errors.h"

namespace kr::flowhost {

namespace {

using std::chrono::milliseconds;

// The engine's key-value interface over one workflow's rows.
class WorkflowKV : public workflows::KV {
 public:
  // Every call passes id_, which keeps the keys of one workflow apart from those of another. The
  // store is held by reference and must outlive the run.
  WorkflowKV(store::Store& st, int64_t id) : st_(st), id_(id) {}
  Result<void> Delete(std::string_view key) override { return store::DeleteWorkflowKV(st_, id_, key); }
  Result<std::optional<std::string>> Get(std::string_view key) override {
    auto v = store::GetWorkflowKV(st_, id_, key);
    if (!v) return Fail(v.error());
    // The second member tells whether the key exists, so a missing key gives an empty optional
    // while a stored empty text is still returned as a value.
    if (!v->second) return std::optional<std::string>();
    return std::optional<std::string>(std::move(v->first));
  }
  Result<std::vector<std::string>> Keys() override {
    auto all = store::WorkflowKV(st_, id_);
    if (!all) return Fail(all.error());
    std::vector<std::string> keys;
    keys.reserve(all->size());
    for (auto& e : *all) keys.push_back(std::move(e.Key));
    return keys;
  }
  Result<void> Set(std::string_view key, std::string_view value) override {
    return store::SetWorkflowKV(st_, id_, key, value);
  }

 private:
  store::Store& st_;
  int64_t id_;
};

// Loads a custom node's definition from the store when the engine asks for it, so a run sees the
// node as it is saved at that moment. A missing key gets a message of its own, as the node may
// have gone after the flow was saved; other store errors pass unchanged.
Result<std::shared_ptr<const workflows::CustomDef>> customNodeDef(store::Store& st, std::string_view key) {
  auto n = store::GetFlowNodeByKey(st, key);
  if (!n) {
    if (n.error().Is(store::ErrNotFound)) {
      return Fail(Error::Plain("custom node " + Quote(key) + " does not exist (anymore)"));
    }
    return Fail(n.error());
  }
  auto d = std::make_shared<workflows::CustomDef>();
  d->Key = n->Key;
  d->Name = n->Name;
  d->Color = n->Color;
  d->Inputs = n->Inputs;
  d->Outputs = n->Outputs;
  d->Params = n->Params;
  d->Code = n->Code;
  return std::shared_ptr<const workflows::CustomDef>(std::move(d));
}

// Only graphs with script nodes get an interpreter (and `kr`) at setup: the
// rest never pay for one.
bool hasScripts(const workflows::Graph& g) {
  for (const auto& n : g.Nodes) {
    if (n.Type == "function" || n.Type == "custom") return true;
  }
  return false;
}

int64_t unixMillis(workflows::TimePoint t) {
  return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// The pointer form of any_cast gives null instead of throwing when App holds another type. The
// type must match exactly what flowOptions stores, a shared_ptr<FlowRun>.
FlowRun* flowRunOf(workflows::Run& r) {
  auto* p = std::any_cast<std::shared_ptr<FlowRun>>(&r.App());
  return p ? p->get() : nullptr;
}

// Builds the options for a single run: each call creates a new FlowRun and a key-value view of
// wf's rows. The graph is needed here only to see whether it has script nodes.
workflows::RunOptions WorkflowsAPI::flowOptions(const store::Workflow& wf, std::shared_ptr<const workflows::Graph> g,
                                                milliseconds timeout) {
  workflows::RunOptions o;
  o.Timeout = timeout;
  o.Fetch = [this](const Context& ctx, std::string_view method, std::string_view url,
                   const std::map<std::string, std::string>& headers,
                   std::string_view body) { return wfFetch(ctx, method, url, headers, body); };
  o.Mail = [this](const Context& ctx, const workflows::Mail& m) -> Result<void> { return sendFlowMail(ctx, m); };
  o.Store = std::make_shared<WorkflowKV>(c_.Store, wf.ID);
  o.Custom = [this](const Context&, std::string_view key) { return customNodeDef(c_.Store, key); };
  auto fr = std::make_shared<FlowRun>();
  fr->S = this;
  fr->WF = wf;
  const bool scripts = hasScripts(*g);
  // Setup captures the bare pointer, while ownership moves into o.App below. Moving the shared_ptr
  // does not move the FlowRun, so the pointer stays good as long as App is held.
  o.Setup = [fr = fr.get(), scripts](workflows::Run& r) {
    // The Run exists only once the engine starts, so its pointer and context are filled in here.
    // They must be set before setupVM is called.
    fr->R = &r;
    fr->Ctx = r.Context();
    if (scripts) fr->setupVM(r);
  };
  o.App = std::move(fr);
  return o;
}

// Refusals of the SMTP server may pass on a later try; faults of the
// settings or the addresses never do.
Result<void> WorkflowsAPI::sendFlowMail(const Context& ctx, const workflows::Mail& m) {
  // mailer_ is set by Link; if that found no mail API, sending fails here with a plain "not built"
  // error.
  if (mailer_ == nullptr) return Fail(NotBuilt("sending email from workflows"));
  auto sent = mailer_->sendFlowMail(ctx, m.To, m.ReplyTo, m.Subject, m.Body, m.HTML);
  if (sent) return Ok();
  return Fail(mail::IsServerRefusal(sent.error()) ? workflows::Retryable(sent.error())
                                                  : workflows::Permanent(sent.error()));
}

void WorkflowsAPI::Link(api::FamilyContext& c) {
  if (auto* m = c.Objects.Find<mail::MailAPI>()) mailer_ = &m->mailer();
}

// Executes the flow on the calling thread and builds the record of the run from its outcome. A
// failed run is no error of this function: callers have to look at Result.Status, which is "ok" on
// success.
FlowResult WorkflowsAPI::runFlow(const Context& ctx, const store::Workflow& wf,
                                 std::shared_ptr<const workflows::Graph> g, const workflows::Node& start,
                                 workflows::Message msg, std::string_view trigger, milliseconds timeout) {
  FlowResult out;
  out.Result = engine_.Execute(ctx, *g, start, std::move(msg), flowOptions(wf, g, timeout));
  const workflows::RunResult& res = out.Result;
  store::WorkflowRun& rec = out.Run;
  rec.WorkflowID = wf.ID;
  rec.Trigger = std::string(trigger);
  rec.Status = res.Status;
  rec.Error = res.Error;
  rec.Result = res.Summary();
  rec.Logs = workflows::LogsJSON(res.Logs);
  rec.Trace = workflows::TraceJSON(res.Trace);
  rec.StartedAt = unixMillis(res.Started);
  rec.DurationMS = std::chrono::duration_cast<milliseconds>(res.Duration).count();
  // A workflow with ID 0 has no row to attach a run to. If storing the record fails, that is only
  // logged and its ID reset to 0, because the flow has already run and its result still counts.
  if (wf.ID != 0) {
    if (auto added = store::AddWorkflowRun(c_.Store, rec); !added) {
      log::Printf("workflows: {}", added.error());
      rec.ID = 0;
    }
  }
  out.Response = res.Response;
  return out;
}

// ---- Hops and deliveries ----

Context withWebhookHop(const Context& ctx, std::string_view header) {
  // The header counts only if its whole trimmed text is a positive number. "2" gives hop 2 and "9"
  // is capped to 3, while "", "2x", "-1" and a number too large for 64 bits leave the context as
  // it was.
  std::string_view text = TrimSpace(header);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v <= 0) return ctx;
  int hop = static_cast<int>(std::min<int64_t>(v, 3));
  // The hop can only rise: a header of 1 on a context already at 2 changes nothing, so a request
  // cannot lower its own count.
  if (hop <= api::WebhookHop(ctx)) return ctx;
  return api::WithWebhookHop(ctx, hop);
}

// The finder is asked at each delivery, not when the hook is built, and a null result makes the
// hook do nothing.
std::function<void(std::string_view)> WorkflowsAPI::NoteDeliveryHook(Finder flows) {
  return [flows = std::move(flows)](std::string_view id) {
    if (auto* f = flows()) f->noteDelivery(id);
  };
}

void WorkflowsAPI::noteDelivery(std::string_view id) {
  auto now = steady_();
  std::lock_guard lock(deliveriesMu_);
  // Old entries are removed only here, so an ID stays known for at least ten minutes and then
  // until the next delivery is noted. Noting the same ID again restarts its time.
  std::erase_if(deliveries_, [&](const auto& kv) { return now - kv.second > std::chrono::minutes(10); });
  deliveries_[std::string(id)] = now;
}

bool WorkflowsAPI::knownDelivery(std::string_view id) {
  // A request without a delivery ID never counts as known.
  if (id.empty()) return false;
  std::lock_guard lock(deliveriesMu_);
  return deliveries_.contains(std::string(id));
}

}  // namespace kr::flowhost
