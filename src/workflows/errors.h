// Errors of the workflow engine: coded errors and the two retry marks.
//
// The engine's `Error` is the system's coded kr::Error ({Code, Msg, Params}),
// so the API layer's As() finds it through any wrapping and answers
// {error, code, params}. NewError builds one of a catalogue row from
// name/value pairs.
//
// A node's failure may carry a mark: Retryable (trying again later may
// succeed) or Permanent (trying again is pointless; a permanent mark wins over
// a retryable one anywhere in the chain). Marks are transparent: the marked
// error reads exactly as the one it wraps, has no code of its own, and
// Cause() gives the wrapped error back.
//
// Thread-safety: pure values and functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "apierr/error.h"
#include "apierr/common.h"
#include "util/json_tree_fwd.h"

namespace kr::workflows {

using Error = kr::Error;

// One element of a name/value pair list: a text, a number, a flag or a JSON
// value. Only text elements can name a param.
class ParamArg {
 public:
  ParamArg(const char* s) : text_(true), raw_(kr::ParamText(s)), name_(s) {}
  ParamArg(std::string_view s) : text_(true), raw_(kr::ParamText(s)), name_(s) {}
  ParamArg(const std::string& s) : ParamArg(std::string_view(s)) {}
  ParamArg(bool b) : raw_(b ? "true" : "false") {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  ParamArg(T v) : raw_(std::to_string(v)) {}
  ParamArg(double v);
  ParamArg(const JSONValue& v);

  bool IsText() const { return text_; }
  const std::string& Name() const { return name_; }  // the text itself
  const std::string& Raw() const { return raw_; }    // the value as JSON

 private:
  bool text_ = false;
  std::string raw_;
  std::string name_;
};

// A coded error of catalogue row `row` with the text `msg` and params from
// `pairs` (name, value, name, value, ...): a pair whose name is not a text
// is skipped, a trailing name without value is ignored.
Error NewErrorFrom(const ErrorCode& row, std::string msg, std::span<const ParamArg> pairs);

template <class... A>
Error NewError(const ErrorCode& row, std::string msg, const A&... pairs) {
  if constexpr (sizeof...(A) == 0) {
    return NewErrorFrom(row, std::move(msg), {});
  } else {
    const ParamArg args[] = {ParamArg(pairs)...};
    return NewErrorFrom(row, std::move(msg), args);
  }
}

// The catalogue: what checking a flow and a custom node's definition
// refuses, 400 each.
inline const ErrorCode& kNameRequired = CommonNameRequired();  // common.nameRequired
extern const ErrorCode kKeyInvalid;           // flowNode.keyInvalid
extern const ErrorCode kInputsInvalid;        // flowNode.inputsInvalid
extern const ErrorCode kTooManyOutputs;       // flowNode.tooManyOutputs
extern const ErrorCode kStartNeedsOutput;     // flowNode.startNeedsOutput
extern const ErrorCode kColorInvalid;         // flowNode.colorInvalid
extern const ErrorCode kParamsInvalid;        // flowNode.paramsInvalid
extern const ErrorCode kParamNameInvalid;     // flowNode.paramNameInvalid
extern const ErrorCode kParamDuplicate;       // flowNode.paramDuplicate
extern const ErrorCode kParamTypeUnknown;     // flowNode.paramTypeUnknown
extern const ErrorCode kParamOptionsMissing;  // flowNode.paramOptionsMissing
extern const ErrorCode kFlowInvalidJSON;      // workflow.flowInvalidJSON
extern const ErrorCode kNodeWithoutID;        // workflow.nodeWithoutID
extern const ErrorCode kDuplicateNodeID;      // workflow.duplicateNodeID
extern const ErrorCode kUnknownNodeType;      // workflow.unknownNodeType
extern const ErrorCode kDuplicateHook;        // workflow.duplicateHook
extern const ErrorCode kWireDangling;         // workflow.wireDangling

Error Retryable(const Error& e);
Error Permanent(const Error& e);
// A permanent mark anywhere in the chain.
bool IsPermanent(const Error& e);
// A retryable mark anywhere in the chain and no permanent one.
bool IsRetryable(const Error& e);

// A node's own check of its settings ("flowNode.<what>", made by
// Engine::NodeError with the node's label), 400 each.
extern const ErrorCode kNodeCustomWithoutDefinition;  // flowNode.customWithoutDefinition
extern const ErrorCode kNodeOutputsRange;             // flowNode.outputsRange
extern const ErrorCode kNodeNoSuchOutput;             // flowNode.noSuchOutput
extern const ErrorCode kNodeStartHasNoInput;          // flowNode.startHasNoInput
extern const ErrorCode kNodeEveryUnsupported;         // flowNode.everyUnsupported
extern const ErrorCode kNodeScheduleInvalid;          // flowNode.scheduleInvalid
extern const ErrorCode kNodeMethodUnknown;            // flowNode.methodUnknown
extern const ErrorCode kNodePathMissing;              // flowNode.pathMissing
extern const ErrorCode kNodePathSegmentInvalid;       // flowNode.pathSegmentInvalid
extern const ErrorCode kNodeRulesRange;               // flowNode.rulesRange
extern const ErrorCode kNodeRuleUnknown;              // flowNode.ruleUnknown
extern const ErrorCode kNodeRegexInvalid;             // flowNode.regexInvalid
extern const ErrorCode kNodeDelayRange;               // flowNode.delayRange
extern const ErrorCode kNodeCountInvalid;             // flowNode.countInvalid
extern const ErrorCode kNodeModeUnknown;              // flowNode.modeUnknown
extern const ErrorCode kNodeHeaderInvalid;            // flowNode.headerInvalid
extern const ErrorCode kNodeUrlMissing;               // flowNode.urlMissing
extern const ErrorCode kNodeStatusInvalid;            // flowNode.statusInvalid
extern const ErrorCode kNodeRecipientMissing;         // flowNode.recipientMissing

}  // namespace kr::workflows
