// Workflow definitions and their run log (the newest 50 runs per workflow).
#include "store/flownodes.h"
#include "store/records_accounts.h"
#include "store/internal/store.h"
#include "store/workflows.h"
#include "store/internal/writes.h"
#include "util/fields.h"

namespace kr::store {

// The table has to be static: a built RecordWrite keeps pointers to its columns for as long as it
// lives. The flags decide which statements write a column, so created_at is set by the insert and
// left alone by updates.
const FieldTable<Workflow>& Workflow::Fields() {
  static const FieldTable<Workflow> t{
      {"id", &Workflow::ID, kRowID},
      {"name", &Workflow::Name},
      {"description", &Workflow::Description},
      {"enabled", &Workflow::Enabled},
      {"flow", &Workflow::Flow, kRaw},
      {"created_at", &Workflow::CreatedAt, kNoUpdate},
      {"updated_at", &Workflow::UpdatedAt},
      // Read from the newest run (see kWorkflowSelect), never written.
      {"last_run_at", &Workflow::LastRunAt, kNoWrite},
      {"last_status", &Workflow::LastStatus, kNoWrite},
  };
  return t;
}

// Unlike Workflow's, each of these columns is stored in the row itself; none is computed by the
// select.
const FieldTable<WorkflowRun>& WorkflowRun::Fields() {
  static const FieldTable<WorkflowRun> t{
      {"id", &WorkflowRun::ID, kRowID},
      {"workflow_id", &WorkflowRun::WorkflowID},
      {"trigger", &WorkflowRun::Trigger},
      {"status", &WorkflowRun::Status},
      {"error", &WorkflowRun::Error},
      {"result", &WorkflowRun::Result},
      {"logs", &WorkflowRun::Logs, kRaw},
      {"trace", &WorkflowRun::Trace, kRaw},
      {"started_at", &WorkflowRun::StartedAt},
      {"duration_ms", &WorkflowRun::DurationMS},
  };
  return t;
}

namespace {

constexpr int kRunRetention = 50;
constexpr std::string_view kEmptyFlow = R"({"nodes":[],"wires":[]})";

// Replaces only an empty text or exactly "null"; other text passes unchanged, without a check that
// it is valid JSON.
void normalizeFlow(std::string& flow) {
  if (flow.empty() || flow == "null") flow = std::string(kEmptyFlow);
}

// The stored columns and, per workflow, its newest run (highest id).
constexpr std::string_view kWorkflowSelect =
    "SELECT id, name, description, enabled, flow, created_at, updated_at,"
    " COALESCE((SELECT r.started_at FROM workflow_runs r WHERE r.workflow_id = w.id ORDER BY r.id DESC LIMIT 1), 0)"
    " AS last_run_at,"
    " COALESCE((SELECT r.status FROM workflow_runs r WHERE r.workflow_id = w.id ORDER BY r.id DESC LIMIT 1), '')"
    " AS last_status"
    " FROM workflows w";

// Normalises on reading too, so a row whose flow was stored empty still reaches callers as a graph
// with empty nodes and wires.
Workflow scanWorkflow(const Row& row) {
  Workflow w = ScanRow<Workflow>(row);
  normalizeFlow(w.Flow);
  return w;
}

}  // namespace

// The id settles ties between names that differ only in ASCII case, which keeps the order stable.
// A workflow without runs is listed with last_run_at 0 and an empty last_status.
Result<std::vector<Workflow>> ListWorkflows(Store& st) {
  std::vector<Workflow> out;
  auto r = db(st).Query(std::string(kWorkflowSelect) + " ORDER BY w.name COLLATE NOCASE, w.id", {},
                        [&](const Row& row) { out.push_back(scanWorkflow(row)); });
  if (!r) return Fail(r.error());
  return out;
}

// The error passes through notFound, because here a missing row is a failure, whereas a list may
// simply be empty.
Result<Workflow> GetWorkflow(Store& st, int64_t id) {
  Workflow w;
  auto r = db(st).QueryRow(std::string(kWorkflowSelect) + " WHERE w.id = ?", {id},
                           [&](const Row& row) { w = scanWorkflow(row); });
  if (!r) return Fail(notFound(r.error()));
  return w;
}

// Changes `w` in place: both timestamps get the same value and the flow is normalised before the
// insert, while the new ID is set only once the insert has succeeded.
Result<void> CreateWorkflow(Store& st, Workflow& w) {
  static const auto insert = RecordWrite<Workflow>::Insert("workflows");
  w.CreatedAt = w.UpdatedAt = now();
  normalizeFlow(w.Flow);
  auto r = insert.Exec(db(st), w);
  if (!r) return Fail(r.error());
  w.ID = r->lastInsertId;
  return {};
}

// The row is found by w.ID. CreatedAt, LastRunAt and LastStatus in `w` are not written, so stale
// values there do no harm to the row.
Result<void> UpdateWorkflow(Store& st, Workflow& w) {
  static const auto update = RecordWrite<Workflow>::Update("workflows");
  w.UpdatedAt = now();
  normalizeFlow(w.Flow);
  return affected(update.Exec(db(st), w));
}

Result<void> DeleteWorkflow(Store& st, int64_t id) {
  // The workflow's row goes first: if that fails, the function returns with the key-value entries
  // untouched. Once it is gone, a failed cleanup of those entries does not turn the delete into an
  // error.
  if (auto r = affected(db(st).Exec("DELETE FROM workflows WHERE id = ?", {id})); !r) return r;
  // The key-value table has no foreign key; its rows go explicitly, best effort.
  (void)DeleteWorkflowKV(st, id, "");
  return {};
}

// Empty logs and trace become "[]" in the caller's `run` as well, so both columns hold a JSON
// array even for a run that recorded nothing.
Result<void> AddWorkflowRun(Store& st, WorkflowRun& run) {
  if (run.Logs.empty()) run.Logs = "[]";
  if (run.Trace.empty()) run.Trace = "[]";
  static const auto insert = RecordWrite<WorkflowRun>::Insert("workflow_runs");
  auto r = insert.Exec(db(st), run);
  if (!r) return Fail(r.error());
  run.ID = r->lastInsertId;
  // Runs after the insert so that the new run counts towards the limit. With ids 1 to 51 for one
  // workflow, the subquery yields 51 down to 2 and run 1 is deleted. Newest means highest id, not
  // latest started_at, and the outer workflow_id test protects other workflows' runs.
  auto prune = db(st).Exec(
      "DELETE FROM workflow_runs WHERE workflow_id = ?1 AND id NOT IN"
      " (SELECT id FROM workflow_runs WHERE workflow_id = ?1 ORDER BY id DESC LIMIT ?2)",
      {run.WorkflowID, kRunRetention});
  if (!prune) return Fail(prune.error());
  return {};
}

// Newest first, by id. "trigger" is quoted because it is an SQL keyword. A workflow without runs,
// or an unknown id, gives an empty list.
Result<std::vector<WorkflowRun>> ListWorkflowRuns(Store& st, int64_t workflowID) {
  std::vector<WorkflowRun> out;
  auto r = db(st).Query(
      "SELECT id, workflow_id, \"trigger\", status, error, result, logs, trace, started_at, duration_ms"
      " FROM workflow_runs WHERE workflow_id = ? ORDER BY id DESC",
      {workflowID}, [&](const Row& row) { out.push_back(ScanRow<WorkflowRun>(row)); });
  if (!r) return Fail(r.error());
  return out;
}

// Deleting no rows is a success here, so the result does not pass through affected() as in
// DeleteWorkflow. Afterwards the workflow reads as never run, since its last-run columns are taken
// from these rows.
Result<void> ClearWorkflowRuns(Store& st, int64_t workflowID) {
  auto r = db(st).Exec("DELETE FROM workflow_runs WHERE workflow_id = ?", {workflowID});
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace kr::store
