// Custom flow nodes and the workflows' key-value entries.
//
// Each operation takes the store handle first and runs as described in
// store.h: on the unbound handle it commits by itself, on a bound one it
// joins that transaction; thread-safety is the handle's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/records_accounts.h"
#include "store/store.h"

namespace kr::store {

// ---- Custom flow nodes ----
Result<std::vector<FlowNode>> ListFlowNodes(Store& st);
Result<FlowNode> GetFlowNode(Store& st, int64_t id);
Result<FlowNode> GetFlowNodeByKey(Store& st, std::string_view key);
Result<void> CreateFlowNode(Store& st, FlowNode& n);
// Never changes the key or created_at.
Result<void> UpdateFlowNode(Store& st, FlowNode& n);
Result<void> DeleteFlowNode(Store& st, int64_t id);

// ---- Workflow key-value entries ----
Result<std::vector<KVEntry>> WorkflowKV(Store& st, int64_t workflowID);
// {value, found}; a missing key is no error.
Result<std::pair<std::string, bool>> GetWorkflowKV(Store& st, int64_t workflowID, std::string_view key);
// Keys 1..200 bytes, values up to 64 KiB, at most 1000 keys per workflow;
// the limit check and the write are one unit.
Result<void> SetWorkflowKV(Store& st, int64_t workflowID, std::string_view key, std::string_view value);
// An empty key deletes every entry of the workflow.
Result<void> DeleteWorkflowKV(Store& st, int64_t workflowID, std::string_view key);

}  // namespace kr::store
