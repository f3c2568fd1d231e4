// Custom flow node types and the per-workflow key-value store.

#include "store/flownodes.h"
#include "store/records_accounts.h"
#include "store/internal/store.h"
#include "store/internal/writes.h"
#include "util/fields.h"
#include "util/format.h"
#include "util/json_writer.h"
#include "util/strings.h"

namespace kr::store {

namespace {

// ---- stored forms of a node type ----

// No outputs are stored as null.
std::string outputsJSON(const std::vector<std::string>& outputs) {
  // An empty list does not come back empty: scanFlowNode turns the stored null into one output
  // with an empty name.
  if (outputs.empty()) return "null";
  std::string out = "[";
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (i) out += ',';
    AppendJSONString(out, outputs[i]);
  }
  out += ']';
  return out;
}

// No parameters are stored as [].
std::string paramsJSON(const std::string& params) { return params.empty() || params == "null" ? "[]" : params; }

}  // namespace

// Outputs and params pass through the two functions above on their way to the database, so inserts
// and updates store the same forms.
const FieldTable<FlowNode>& FlowNode::Fields() {
  static const FieldTable<FlowNode> t{
      {"id", &FlowNode::ID, kRowID},
      {"key", &FlowNode::Key, kNoUpdate},
      {"name", &FlowNode::Name},
      {"description", &FlowNode::Description},
      {"color", &FlowNode::Color},
      {"inputs", &FlowNode::Inputs},
      {"outputs", &FlowNode::Outputs, FieldOpt::None, outputsJSON},
      {"params", &FlowNode::Params, kRaw, paramsJSON},
      {"code", &FlowNode::Code},
      {"created_at", &FlowNode::CreatedAt, kNoUpdate},
      {"updated_at", &FlowNode::UpdatedAt},
  };
  return t;
}

// Holds no workflow_id: WorkflowKV filters by it and selects just these three columns, in this
// order.
const FieldTable<KVEntry>& KVEntry::Fields() {
  static const FieldTable<KVEntry> t{
      {"key", &KVEntry::Key},
      {"value", &KVEntry::Value},
      {"updated_at", &KVEntry::UpdatedAt},
  };
  return t;
}

namespace {

// Counted in bytes of UTF-8, not letters: 200 letters of two bytes each make 400 and are refused.
constexpr size_t kMaxKeyBytes = 200;
constexpr size_t kMaxValueBytes = 64 * 1024;
constexpr int64_t kMaxKeys = 1000;

const std::string& flowNodeSelect() {
  static const std::string s = "SELECT " + FlowNode::Fields().ColumnList() + " FROM flow_nodes";
  return s;
}

// Every read of a node goes through here, so callers can count on at least one output and on
// params that are not empty.
FlowNode scanFlowNode(const Row& row) {
  FlowNode n = ScanRow<FlowNode>(row);
  // A list that does not decode, an empty list or null gives one output with an empty name.
  if (n.Outputs.empty()) n.Outputs.emplace_back();
  if (n.Params.empty()) n.Params = "[]";
  return n;
}

}  // namespace

// ---- Custom flow nodes ----

Result<std::vector<FlowNode>> ListFlowNodes(Store& st) {
  std::vector<FlowNode> out;
  // NOCASE ignores case for ASCII letters only; the id orders nodes whose names then compare
  // equal.
  auto r = db(st).Query(flowNodeSelect() + " ORDER BY name COLLATE NOCASE, id", {},
                        [&](const Row& row) { out.push_back(scanFlowNode(row)); });
  if (!r) return Fail(r.error());
  return out;
}

Result<FlowNode> GetFlowNode(Store& st, int64_t id) {
  FlowNode n;
  auto r = db(st).QueryRow(flowNodeSelect() + " WHERE id = ?", {id},
                           [&](const Row& row) { n = scanFlowNode(row); });
  if (!r) return Fail(notFound(r.error()));
  return n;
}

Result<FlowNode> GetFlowNodeByKey(Store& st, std::string_view key) {
  FlowNode n;
  auto r = db(st).QueryRow(flowNodeSelect() + " WHERE key = ?", {key},
                           [&](const Row& row) { n = scanFlowNode(row); });
  if (!r) return Fail(notFound(r.error()));
  return n;
}

Result<void> CreateFlowNode(Store& st, FlowNode& n) {
  static const auto insert = RecordWrite<FlowNode>::Insert("flow_nodes");
  // Both times come from one call of now(), so they are equal on a node that was never updated.
  n.CreatedAt = n.UpdatedAt = now();
  auto r = insert.Exec(db(st), n);
  if (!r) return Fail(r.error());
  n.ID = r->lastInsertId;
  return {};
}

// The row is chosen by n.ID. A key changed in `n` is not written, so after the call the object can
// differ from its row, and UpdatedAt is set in `n` even when the update fails.
Result<void> UpdateFlowNode(Store& st, FlowNode& n) {
  static const auto update = RecordWrite<FlowNode>::Update("flow_nodes");
  n.UpdatedAt = now();
  return affected(update.Exec(db(st), n));
}

Result<void> DeleteFlowNode(Store& st, int64_t id) {
  return affected(db(st).Exec("DELETE FROM flow_nodes WHERE id = ?", {id}));
}

// ---- Workflow key-value entries ----

Result<std::vector<KVEntry>> WorkflowKV(Store& st, int64_t workflowID) {
  std::vector<KVEntry> out;
  auto r = db(st).Query("SELECT key, value, updated_at FROM workflow_kv WHERE workflow_id = ? ORDER BY key",
                        {workflowID}, [&](const Row& row) { out.push_back(ScanRow<KVEntry>(row)); });
  if (!r) return Fail(r.error());
  return out;
}

// The flag is what tells a missing key from an empty value: a stored empty text gives {"", true},
// no row gives {"", false}.
Result<std::pair<std::string, bool>> GetWorkflowKV(Store& st, int64_t workflowID, std::string_view key) {
  std::string value;
  auto r = db(st).QueryRow("SELECT value FROM workflow_kv WHERE workflow_id = ? AND key = ?", {workflowID, key},
                           [&](const Row& row) { value = row.Text(0); });
  if (r) return std::pair{std::move(value), true};
  // ErrNoRows is tested directly, without notFound(), because here a missing row is an answer.
  // Other errors still fail, so a broken read is not taken for an absent key.
  if (r.error().Is(ErrNoRows)) return std::pair{std::string(), false};
  return Fail(r.error());
}

Result<void> SetWorkflowKV(Store& st, int64_t workflowID, std::string_view key, std::string_view value) {
  // Both size checks come before the unit begins, so a refused call does not touch the database.
  if (key.empty() || key.size() > kMaxKeyBytes) {
    return Fail(Error::Plain(Format("key is missing or longer than {} characters", kMaxKeyBytes)));
  }
  if (value.size() > kMaxValueBytes) {
    return Fail(Error::Plain(Format("value for {} is larger than {} KB", Quote(key), kMaxValueBytes / 1024)));
  }
  // The count and the write are one unit, so concurrent writers cannot pass
  // the limit together; a count that cannot be read refuses the write.
  auto t = begin(st);
  if (!t) return Fail(t.error());
  Querier q = (*t)->Q();
  // Leaving out the key being written keeps overwriting possible at the limit. With 1000 keys
  // stored, rewriting one of them counts 999 others and passes, while a new key counts 1000 and is
  // refused.
  auto others = q.QueryInt("SELECT COUNT(*) FROM workflow_kv WHERE workflow_id = ? AND key <> ?", {workflowID, key});
  if (!others) return Fail(others.error());
  if (*others >= kMaxKeys) return Fail(Error::Plain(Format("at most {} keys per workflow", kMaxKeys)));
  // Not a record write: one key's value, from the call's arguments.
  auto r = q.Exec(
      "INSERT INTO workflow_kv (workflow_id, key, value, updated_at) VALUES (?, ?, ?, ?)"
      " ON CONFLICT (workflow_id, key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
      {workflowID, key, value, now()});
  if (!r) return Fail(r.error());
  // The value is kept only once this succeeds, so its result is the result of the whole call.
  return (*t)->Commit();
}

Result<void> DeleteWorkflowKV(Store& st, int64_t workflowID, std::string_view key) {
  // SetWorkflowKV refuses an empty key, which leaves it free to mean "all entries" here. The
  // number of deleted rows is not looked at, unlike in DeleteFlowNode, so deleting a key that is
  // not there succeeds.
  Result<ExecResult> r =
      key.empty() ? db(st).Exec("DELETE FROM workflow_kv WHERE workflow_id = ?", {workflowID})
                  : db(st).Exec("DELETE FROM workflow_kv WHERE workflow_id = ? AND key = ?", {workflowID, key});
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace kr::store
