// Custom flow node types and the per-workflow key-value store.

#include "store/flownodes.h"
#include "store/records_accounts.h"
#include "store/store_internal.h"
#include "util/fields.h"
#include "util/format.h"
#include "util/json_writer.h"
#include "util/strings.h"

namespace kr::store {

const FieldTable<FlowNode>& FlowNode::Fields() {
  static const FieldTable<FlowNode> t{
      {"id", &FlowNode::ID},
      {"key", &FlowNode::Key},
      {"name", &FlowNode::Name},
      {"description", &FlowNode::Description},
      {"color", &FlowNode::Color},
      {"inputs", &FlowNode::Inputs},
      {"outputs", &FlowNode::Outputs},
      {"params", &FlowNode::Params, kRaw},
      {"code", &FlowNode::Code},
      {"created_at", &FlowNode::CreatedAt},
      {"updated_at", &FlowNode::UpdatedAt},
  };
  return t;
}

const FieldTable<KVEntry>& KVEntry::Fields() {
  static const FieldTable<KVEntry> t{
      {"key", &KVEntry::Key},
      {"value", &KVEntry::Value},
      {"updated_at", &KVEntry::UpdatedAt},
  };
  return t;
}

namespace {

constexpr size_t kMaxKeyBytes = 200;
constexpr size_t kMaxValueBytes = 64 * 1024;
constexpr int64_t kMaxKeys = 1000;

// ---- stored forms of a node type ----

std::string outputsJSON(const std::vector<std::string>& outputs) {
  if (outputs.empty()) return "null";
  std::string out = "[";
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (i) out += ',';
    AppendJsonString(out, outputs[i]);
  }
  out += ']';
  return out;
}

// A list of strings; anything else, an empty list or null gives one output
// with an empty name.
std::vector<std::string> scanOutputs(std::string_view text) {
  std::vector<std::string> out;
  auto doc = JsonDoc::Parse(text);
  if (doc && doc->Root().kind() == JsonView::Kind::Array) {
    JsonView list = doc->Root();
    for (size_t i = 0; i < list.Size(); ++i) {
      if (list.Item(i).kind() != JsonView::Kind::String) {
        out.clear();
        break;
      }
      out.emplace_back(list.Item(i).AsString());
    }
  }
  if (out.empty()) out.emplace_back();
  return out;
}

std::string paramsJSON(const std::string& params) { return params.empty() || params == "null" ? "[]" : params; }

constexpr std::string_view kFlowNodeSelect =
    "SELECT id, key, name, description, color, inputs, outputs, params, code, created_at, updated_at FROM flow_nodes";

FlowNode scanFlowNode(const Row& row) {
  FlowNode n;
  n.ID = row.Int(0);
  n.Key = row.Text(1);
  n.Name = row.Text(2);
  n.Description = row.Text(3);
  n.Color = row.Text(4);
  n.Inputs = row.Int(5);
  n.Outputs = scanOutputs(row.TextView(6));
  n.Params = row.Text(7);
  if (n.Params.empty()) n.Params = "[]";
  n.Code = row.Text(8);
  n.CreatedAt = row.Int(9);
  n.UpdatedAt = row.Int(10);
  return n;
}

}  // namespace

// ---- Custom flow nodes ----

Result<std::vector<FlowNode>> ListFlowNodes(Store& st) {
  std::vector<FlowNode> out;
  auto r = db(st).Query(std::string(kFlowNodeSelect) + " ORDER BY name COLLATE NOCASE, id", {},
                        [&](const Row& row) { out.push_back(scanFlowNode(row)); });
  if (!r) return Fail(r.error());
  return out;
}

Result<FlowNode> GetFlowNode(Store& st, int64_t id) {
  FlowNode n;
  auto r = db(st).QueryRow(std::string(kFlowNodeSelect) + " WHERE id = ?", {id},
                           [&](const Row& row) { n = scanFlowNode(row); });
  if (!r) return Fail(notFound(r.error()));
  return n;
}

Result<FlowNode> GetFlowNodeByKey(Store& st, std::string_view key) {
  FlowNode n;
  auto r = db(st).QueryRow(std::string(kFlowNodeSelect) + " WHERE key = ?", {key},
                           [&](const Row& row) { n = scanFlowNode(row); });
  if (!r) return Fail(notFound(r.error()));
  return n;
}

Result<void> CreateFlowNode(Store& st, FlowNode& n) {
  n.CreatedAt = n.UpdatedAt = now();
  auto r = db(st).Exec(
      "INSERT INTO flow_nodes (key, name, description, color, inputs, outputs, params, code, created_at, updated_at)"
      " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {n.Key, n.Name, n.Description, n.Color, n.Inputs, outputsJSON(n.Outputs), paramsJSON(n.Params), n.Code,
       n.CreatedAt, n.UpdatedAt});
  if (!r) return Fail(r.error());
  n.ID = r->lastInsertId;
  return {};
}

Result<void> UpdateFlowNode(Store& st, FlowNode& n) {
  n.UpdatedAt = now();
  return affected(db(st).Exec(
      "UPDATE flow_nodes SET name = ?, description = ?, color = ?, inputs = ?, outputs = ?, params = ?, code = ?,"
      " updated_at = ? WHERE id = ?",
      {n.Name, n.Description, n.Color, n.Inputs, outputsJSON(n.Outputs), paramsJSON(n.Params), n.Code, n.UpdatedAt,
       n.ID}));
}

Result<void> DeleteFlowNode(Store& st, int64_t id) {
  return affected(db(st).Exec("DELETE FROM flow_nodes WHERE id = ?", {id}));
}

// ---- Workflow key-value entries ----

Result<std::vector<KVEntry>> WorkflowKV(Store& st, int64_t workflowID) {
  std::vector<KVEntry> out;
  auto r = db(st).Query("SELECT key, value, updated_at FROM workflow_kv WHERE workflow_id = ? ORDER BY key",
                        {workflowID}, [&](const Row& row) {
                          out.push_back(KVEntry{row.Text(0), row.Text(1), row.Int(2)});
                        });
  if (!r) return Fail(r.error());
  return out;
}

Result<std::pair<std::string, bool>> GetWorkflowKV(Store& st, int64_t workflowID, std::string_view key) {
  std::string value;
  auto r = db(st).QueryRow("SELECT value FROM workflow_kv WHERE workflow_id = ? AND key = ?", {workflowID, key},
                           [&](const Row& row) { value = row.Text(0); });
  if (r) return std::pair{std::move(value), true};
  if (r.error().Is(ErrNoRows)) return std::pair{std::string(), false};
  return Fail(r.error());
}

Result<void> SetWorkflowKV(Store& st, int64_t workflowID, std::string_view key, std::string_view value) {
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
  auto others = q.QueryInt("SELECT COUNT(*) FROM workflow_kv WHERE workflow_id = ? AND key <> ?", {workflowID, key});
  if (!others) return Fail(others.error());
  if (*others >= kMaxKeys) return Fail(Error::Plain(Format("at most {} keys per workflow", kMaxKeys)));
  auto r = q.Exec(
      "INSERT INTO workflow_kv (workflow_id, key, value, updated_at) VALUES (?, ?, ?, ?)"
      " ON CONFLICT (workflow_id, key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
      {workflowID, key, value, now()});
  if (!r) return Fail(r.error());
  return (*t)->Commit();
}

Result<void> DeleteWorkflowKV(Store& st, int64_t workflowID, std::string_view key) {
  Result<ExecResult> r =
      key.empty() ? db(st).Exec("DELETE FROM workflow_kv WHERE workflow_id = ?", {workflowID})
                  : db(st).Exec("DELETE FROM workflow_kv WHERE workflow_id = ? AND key = ?", {workflowID, key});
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace kr::store
