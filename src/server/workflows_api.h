// The routes of workflows, custom flow nodes, webhooks and the workflow inputs.
// Not built yet: every row answers 501 common.notImplemented (after the
// guard, when it is guarded).
#pragma once

#include "server/route.h"

namespace kr::server {

// Declares the route table for webhooks, workflows, flow nodes and the flow inputs, naming a
// handler for each row without binding a function to it. Guarded rows state the access they need,
// while the rows below /api/v1/flows/ are open and carry no access level. Routes() hands the table
// out as a span; the type keeps no state.
struct WorkflowsAPI {
  static std::span<const Route<WorkflowsAPI>> Routes() {
    using R = Route<WorkflowsAPI>;
    // Access is chosen per row and does not follow from the method: reading webhooks, a workflow's
    // store or its runs asks for Write although these are GET rows, while reading workflows and
    // flow nodes asks for Read. The open rows repeat one path and one name, once per method, so
    // another method there needs its own row.
    static constexpr R table[] = {
        R::guarded("GET", "/api/v1/webhooks", Access::Write, "listWebhooks"),
        R::guarded("POST", "/api/v1/webhooks", Access::Write, "createWebhook"),
        R::guarded("GET", "/api/v1/webhooks/{id}", Access::Write, "getWebhook"),
        R::guarded("PUT", "/api/v1/webhooks/{id}", Access::Write, "updateWebhook"),
        R::guarded("DELETE", "/api/v1/webhooks/{id}", Access::Write, "deleteWebhook"),
        R::guarded("POST", "/api/v1/webhooks/{id}/test", Access::Write, "testWebhook"),
        R::guarded("GET", "/api/v1/webhooks/{id}/deliveries", Access::Write, "listWebhookDeliveries"),
        R::guarded("GET", "/api/v1/workflows", Access::Read, "listWorkflows"),
        R::guarded("POST", "/api/v1/workflows", Access::Write, "createWorkflow"),
        R::guarded("GET", "/api/v1/workflows/{id}", Access::Read, "getWorkflow"),
        R::guarded("PUT", "/api/v1/workflows/{id}", Access::Write, "updateWorkflow"),
        R::guarded("DELETE", "/api/v1/workflows/{id}", Access::Write, "deleteWorkflow"),
        R::guarded("GET", "/api/v1/workflows/{id}/store", Access::Write, "getWorkflowStore"),
        R::guarded("DELETE", "/api/v1/workflows/{id}/store", Access::Write, "deleteWorkflowStore"),
        R::guarded("POST", "/api/v1/workflows/{id}/run", Access::Write, "runWorkflowAPI"),
        R::guarded("GET", "/api/v1/workflows/{id}/runs", Access::Write, "listWorkflowRuns"),
        R::guarded("DELETE", "/api/v1/workflows/{id}/runs", Access::Write, "clearWorkflowRuns"),
        R::guarded("GET", "/api/v1/flow-nodes", Access::Read, "listFlowNodes"),
        R::guarded("POST", "/api/v1/flow-nodes", Access::Write, "createFlowNode"),
        R::guarded("POST", "/api/v1/flow-nodes/test", Access::Write, "testFlowNode"),
        R::guarded("GET", "/api/v1/flow-nodes/{id}", Access::Read, "getFlowNode"),
        R::guarded("GET", "/api/v1/flow-nodes/{id}/usage", Access::Read, "flowNodeUsageAPI"),
        R::guarded("PUT", "/api/v1/flow-nodes/{id}", Access::Write, "updateFlowNode"),
        R::guarded("DELETE", "/api/v1/flow-nodes/{id}", Access::Write, "deleteFlowNode"),
        R::open("GET", "/api/v1/flows/{path...}", "serveHook"),
        R::open("POST", "/api/v1/flows/{path...}", "serveHook"),
        R::open("PUT", "/api/v1/flows/{path...}", "serveHook"),
        R::open("PATCH", "/api/v1/flows/{path...}", "serveHook"),
        R::open("DELETE", "/api/v1/flows/{path...}", "serveHook"),
        R::open("OPTIONS", "/api/v1/flows/{path...}", "serveHook"),
    };
    // The span points into the static table; a plain local array would leave it dangling.
    return table;
  }
};

}  // namespace kr::server
