// The workflow host's catalogue of coded errors.
#include "flowhost/errors.h"

namespace kr::flowhost {

const ErrorCode kHookTaken{"flowhost", "workflow.hookTaken", "the HTTP input is already used by another workflow",
                           Kind::Conflict};
const ErrorCode kNoStartNode{"flowhost", "workflow.noStartNode",
                             "no start node found \u2013 runs begin at Start, HTTP input or collection event",
                             Kind::Invalid};
const ErrorCode kPayloadInvalid{"flowhost", "workflow.payloadInvalid", "payload is not valid JSON", Kind::Invalid};
const ErrorCode kFlowNodeKeyTaken{"flowhost", "flowNode.keyTaken", "the key is already taken", Kind::Conflict};
const ErrorCode kFlowNodeInUse{"flowhost", "flowNode.inUse", "still used in workflows", Kind::Conflict};
// An HTTP input that has a flow for the path, but not for the method.
const ErrorCode kMethodNotAllowed{"flowhost", "common.methodNotAllowed", "method not allowed", Kind::MethodNotAllowed};
const ErrorCode kFlowFailed{"flowhost", "workflow.failed", "workflow failed", Kind::Internal, 500};

// Nodes' checks of their settings.
const ErrorCode kNodeCustomMissing{"flowhost", "flowNode.customMissing", "custom missing", Kind::Invalid};
const ErrorCode kNodeCollectionMissing{"flowhost", "flowNode.collectionMissing", "collection missing", Kind::Invalid};
const ErrorCode kNodeActionUnknown{"flowhost", "flowNode.actionUnknown", "action unknown", Kind::Invalid};

}  // namespace kr::flowhost
