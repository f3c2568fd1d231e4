/*
 * Defines the catalogue rows, turns name/value pairs into error params and attaches the retry
 * marks. A caller picks a row and passes its own text and pairs; each pair element becomes a
 * ParamArg holding ready JSON, and NewErrorFrom collects these into the params. The marks are
 * added afterwards around a finished error and are read back only through IsPermanent and
 * IsRetryable.
 */
#include "workflows/errors.h"

#include "util/json_writer.h"
#include "workflows/values.h"

namespace kr::workflows {

namespace {
// Two separate objects have two different addresses, which is what tells the marks apart. Being
// local to this file, they can be attached and looked up only through the four functions at its
// end.
char retryTag = 'r';  // only the addresses matter
char permanentTag = 'p';
}  // namespace

// A const object at namespace scope is private to its file by default. The extern declarations in
// the header give these rows external linkage, so a new row needs one there too.
const ErrorCode kKeyInvalid{"workflows", "flowNode.keyInvalid", "key: lowercase letters, digits and - (max. 64)",
                            Kind::Invalid};
const ErrorCode kInputsInvalid{"workflows", "flowNode.inputsInvalid", "input: 0 (start node) or 1", Kind::Invalid};
const ErrorCode kTooManyOutputs{"workflows", "flowNode.tooManyOutputs", "too many outputs", Kind::Invalid};
const ErrorCode kStartNeedsOutput{"workflows", "flowNode.startNeedsOutput", "a start node needs at least one output",
                                  Kind::Invalid};
const ErrorCode kColorInvalid{"workflows", "flowNode.colorInvalid", "invalid color", Kind::Invalid};
const ErrorCode kParamsInvalid{"workflows", "flowNode.paramsInvalid", "invalid parameters", Kind::Invalid};
const ErrorCode kParamNameInvalid{"workflows", "flowNode.paramNameInvalid", "parameter name of letters, digits and _",
                                  Kind::Invalid};
const ErrorCode kParamDuplicate{"workflows", "flowNode.paramDuplicate", "duplicate parameter", Kind::Invalid};
const ErrorCode kParamTypeUnknown{"workflows", "flowNode.paramTypeUnknown", "unknown parameter type", Kind::Invalid};
const ErrorCode kParamOptionsMissing{"workflows", "flowNode.paramOptionsMissing", "a selection needs options",
                                     Kind::Invalid};
const ErrorCode kFlowInvalidJSON{"workflows", "workflow.flowInvalidJSON", "flow is not valid JSON", Kind::Invalid};
const ErrorCode kNodeWithoutID{"workflows", "workflow.nodeWithoutID", "node without ID", Kind::Invalid};
const ErrorCode kDuplicateNodeID{"workflows", "workflow.duplicateNodeID", "duplicate node ID", Kind::Invalid};
const ErrorCode kUnknownNodeType{"workflows", "workflow.unknownNodeType", "unknown node type", Kind::Invalid};
const ErrorCode kDuplicateHook{"workflows", "workflow.duplicateHook", "an HTTP input appears twice in the flow",
                               Kind::Invalid};
const ErrorCode kWireDangling{"workflows", "workflow.wireDangling", "wire to a node that does not exist",
                              Kind::Invalid};

// Nodes' checks of their settings.
const ErrorCode kNodeCustomWithoutDefinition{"workflows", "flowNode.customWithoutDefinition",
                                             "custom without definition", Kind::Invalid};
const ErrorCode kNodeOutputsRange{"workflows", "flowNode.outputsRange", "outputs range", Kind::Invalid};
const ErrorCode kNodeNoSuchOutput{"workflows", "flowNode.noSuchOutput", "no such output", Kind::Invalid};
const ErrorCode kNodeStartHasNoInput{"workflows", "flowNode.startHasNoInput", "start has no input", Kind::Invalid};
const ErrorCode kNodeEveryUnsupported{"workflows", "flowNode.everyUnsupported", "every unsupported", Kind::Invalid};
const ErrorCode kNodeScheduleInvalid{"workflows", "flowNode.scheduleInvalid", "schedule invalid", Kind::Invalid};
const ErrorCode kNodeMethodUnknown{"workflows", "flowNode.methodUnknown", "method unknown", Kind::Invalid};
const ErrorCode kNodePathMissing{"workflows", "flowNode.pathMissing", "path missing", Kind::Invalid};
const ErrorCode kNodePathSegmentInvalid{"workflows", "flowNode.pathSegmentInvalid", "path segment invalid",
                                        Kind::Invalid};
const ErrorCode kNodeRulesRange{"workflows", "flowNode.rulesRange", "rules range", Kind::Invalid};
const ErrorCode kNodeRuleUnknown{"workflows", "flowNode.ruleUnknown", "rule unknown", Kind::Invalid};
const ErrorCode kNodeRegexInvalid{"workflows", "flowNode.regexInvalid", "regex invalid", Kind::Invalid};
const ErrorCode kNodeDelayRange{"workflows", "flowNode.delayRange", "delay range", Kind::Invalid};
const ErrorCode kNodeCountInvalid{"workflows", "flowNode.countInvalid", "count invalid", Kind::Invalid};
const ErrorCode kNodeModeUnknown{"workflows", "flowNode.modeUnknown", "mode unknown", Kind::Invalid};
const ErrorCode kNodeHeaderInvalid{"workflows", "flowNode.headerInvalid", "header invalid", Kind::Invalid};
const ErrorCode kNodeUrlMissing{"workflows", "flowNode.urlMissing", "url missing", Kind::Invalid};
const ErrorCode kNodeStatusInvalid{"workflows", "flowNode.statusInvalid", "status invalid", Kind::Invalid};
const ErrorCode kNodeRecipientMissing{"workflows", "flowNode.recipientMissing", "recipient missing", Kind::Invalid};

// Leaves text_ false, so a number can be a param's value but never its name.
ParamArg::ParamArg(double v) { AppendJSONDouble(raw_, v); }

// A value that cannot be written as JSON becomes null, so raw_ still holds something that can
// stand as a param value.
ParamArg::ParamArg(const boost::json::value& v) : raw_(CompactJSON(v).value_or("null")) {
  // A JSON string counts as text like the other text constructors: name_ takes the bare characters
  // for use as a param name, while raw_ keeps the JSON form.
  if (v.is_string()) {
    text_ = true;
    name_ = std::string(v.get_string());
  }
}

Error NewErrorFrom(const ErrorCode& row, std::string msg, std::span<const ParamArg> pairs) {
  Params params;
  // Testing i + 1 rather than size() - 1 keeps an empty list from wrapping around. With three
  // elements, i = 0 is a pair, then i = 2 fails 3 < 3 and the lone name is dropped.
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    // Skips name and value together, so the pairs after it stay aligned.
    if (!pairs[i].IsText()) continue;
    // A repeated name keeps its last value.
    params.insert_or_assign(pairs[i].Name(), pairs[i + 1].Raw());
  }
  return Error::Of(row, std::move(msg), std::move(params));
}

// The argument is left as it is; the mark is on the returned error, so the result must be used.
Error Retryable(const Error& e) { return Error::Mark(e, &retryTag); }
Error Permanent(const Error& e) { return Error::Mark(e, &permanentTag); }
bool IsPermanent(const Error& e) { return e.HasMark(&permanentTag); }
// The permanent mark is tested first so that nesting order does not matter:
// Permanent(Retryable(e)) and Retryable(Permanent(e)) are both permanent and not retryable. An
// error without marks is neither, so a false IsPermanent does not mean that a retry is wanted.
bool IsRetryable(const Error& e) { return !IsPermanent(e) && e.HasMark(&retryTag); }

}  // namespace kr::workflows
