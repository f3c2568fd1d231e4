// The workflow host's catalogue of coded errors: what the workflow and custom
// node administration and the HTTP inputs of flows refuse.
#pragma once

#include "apierr/error.h"
#include "apierr/common.h"

namespace kr::flowhost {

extern const ErrorCode kHookTaken;         // workflow.hookTaken, 409
extern const ErrorCode kNoStartNode;       // workflow.noStartNode, 400
extern const ErrorCode kPayloadInvalid;    // workflow.payloadInvalid, 400
extern const ErrorCode kFlowNodeKeyTaken;  // flowNode.keyTaken, 409
extern const ErrorCode kFlowNodeInUse;     // flowNode.inUse, 409
extern const ErrorCode kMethodNotAllowed;  // common.methodNotAllowed, 405
inline const ErrorCode& kBodyTooLarge = CommonBodyTooLarge();      // common.bodyTooLarge, 413
extern const ErrorCode kFlowFailed;        // workflow.failed, shown with its code (500)

// A node's own check of its settings ("flowNode.<what>", made by
// Engine::NodeError with the node's label), 400 each.
extern const ErrorCode kNodeCustomMissing;      // flowNode.customMissing
extern const ErrorCode kNodeCollectionMissing;  // flowNode.collectionMissing
extern const ErrorCode kNodeActionUnknown;      // flowNode.actionUnknown

}  // namespace kr::flowhost
