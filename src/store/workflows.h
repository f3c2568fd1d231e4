// Workflows and their runs.
//
// Each operation takes the store handle first and runs as described in
// store.h: on the unbound handle it commits by itself, on a bound one it
// joins that transaction; thread-safety is the handle's.
#pragma once

#include <cstdint>
#include <vector>

#include "store/records_accounts.h"
#include "store/store.h"

namespace kr::store {

Result<std::vector<Workflow>> ListWorkflows(Store& st);
Result<Workflow> GetWorkflow(Store& st, int64_t id);
Result<void> CreateWorkflow(Store& st, Workflow& w);
Result<void> UpdateWorkflow(Store& st, Workflow& w);
// Also removes the workflow's runs and (best effort) its key-value entries.
Result<void> DeleteWorkflow(Store& st, int64_t id);
// Stores the run and keeps only the workflow's newest 50.
Result<void> AddWorkflowRun(Store& st, WorkflowRun& run);
Result<std::vector<WorkflowRun>> ListWorkflowRuns(Store& st, int64_t workflowID);
Result<void> ClearWorkflowRuns(Store& st, int64_t workflowID);

}  // namespace kr::store
