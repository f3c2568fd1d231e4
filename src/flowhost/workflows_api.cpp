// Not built yet: the rows of this family answer 501 common.notImplemented.
#include "flowhost/workflows_api.h"

namespace kr::flowhost {

std::span<const api::Route<WorkflowsAPI>> WorkflowsAPI::Routes() {
  using R = api::Route<WorkflowsAPI>;
  static constexpr R table[] = {
      R::guarded("GET", "/api/v1/webhooks", api::Access::Write, "listWebhooks"),
      R::guarded("POST", "/api/v1/webhooks", api::Access::Write, "createWebhook"),
      R::guarded("GET", "/api/v1/webhooks/{id}", api::Access::Write, "getWebhook"),
      R::guarded("PUT", "/api/v1/webhooks/{id}", api::Access::Write, "updateWebhook"),
      R::guarded("DELETE", "/api/v1/webhooks/{id}", api::Access::Write, "deleteWebhook"),
      R::guarded("POST", "/api/v1/webhooks/{id}/test", api::Access::Write, "testWebhook"),
      R::guarded("GET", "/api/v1/webhooks/{id}/deliveries", api::Access::Write, "listWebhookDeliveries"),
      R::guarded("GET", "/api/v1/workflows", api::Access::Read, "listWorkflows"),
      R::guarded("POST", "/api/v1/workflows", api::Access::Write, "createWorkflow"),
      R::guarded("GET", "/api/v1/workflows/{id}", api::Access::Read, "getWorkflow"),
      R::guarded("PUT", "/api/v1/workflows/{id}", api::Access::Write, "updateWorkflow"),
      R::guarded("DELETE", "/api/v1/workflows/{id}", api::Access::Write, "deleteWorkflow"),
      R::guarded("GET", "/api/v1/workflows/{id}/store", api::Access::Write, "getWorkflowStore"),
      R::guarded("DELETE", "/api/v1/workflows/{id}/store", api::Access::Write, "deleteWorkflowStore"),
      R::guarded("POST", "/api/v1/workflows/{id}/run", api::Access::Write, "runWorkflowAPI"),
      R::guarded("GET", "/api/v1/workflows/{id}/runs", api::Access::Write, "listWorkflowRuns"),
      R::guarded("DELETE", "/api/v1/workflows/{id}/runs", api::Access::Write, "clearWorkflowRuns"),
      R::guarded("GET", "/api/v1/flow-nodes", api::Access::Read, "listFlowNodes"),
      R::guarded("POST", "/api/v1/flow-nodes", api::Access::Write, "createFlowNode"),
      R::guarded("POST", "/api/v1/flow-nodes/test", api::Access::Write, "testFlowNode"),
      R::guarded("GET", "/api/v1/flow-nodes/{id}", api::Access::Read, "getFlowNode"),
      R::guarded("GET", "/api/v1/flow-nodes/{id}/usage", api::Access::Read, "flowNodeUsageAPI"),
      R::guarded("PUT", "/api/v1/flow-nodes/{id}", api::Access::Write, "updateFlowNode"),
      R::guarded("DELETE", "/api/v1/flow-nodes/{id}", api::Access::Write, "deleteFlowNode"),
      R::open("GET", "/api/v1/flows/{path...}", "serveHook"),
      R::open("POST", "/api/v1/flows/{path...}", "serveHook"),
      R::open("PUT", "/api/v1/flows/{path...}", "serveHook"),
      R::open("PATCH", "/api/v1/flows/{path...}", "serveHook"),
      R::open("DELETE", "/api/v1/flows/{path...}", "serveHook"),
      R::open("OPTIONS", "/api/v1/flows/{path...}", "serveHook"),
  };
  return table;
}

}  // namespace kr::flowhost
