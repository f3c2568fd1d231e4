// The MCP tools' catalogue of coded errors: what a tool call fails with (a
// tool result, not an HTTP answer), and the endpoint's refusals of a caller
// (without a valid bearer token, from a browser, over its budget).
#pragma once

#include "apierr/error.h"
#include "apierr/common.h"
#include "access/errors.h"

namespace kr::mcp {

extern const ErrorCode kFieldNotAllowed;  // mcp.fieldNotAllowed
extern const ErrorCode kPageRef;          // mcp.pageRef
extern const ErrorCode kSiteRequired;     // mcp.siteRequired
inline const ErrorCode& kNotFound = CommonNotFound();
inline const ErrorCode& kInvalidJSON = CommonInvalidJSON();
inline const ErrorCode& kInternal = CommonInternalError();
extern const ErrorCode kKindInvalid;      // revision.kindInvalid
extern const ErrorCode kTemplateError;    // render.templateError
inline constexpr const ErrorCode& kAuthRequired = access::kAuthRequired;  // auth.required
extern const ErrorCode kOriginNotAllowed;  // mcp.originNotAllowed: a browser's request
extern const ErrorCode kTooMany;           // mcp.tooMany: over a caller's or an address's budget

}  // namespace kr::mcp
