// The MCP tools' catalogue of coded errors: what a tool call fails with (a
// tool result, not an HTTP answer), and the endpoint's refusal of a caller
// without a valid bearer token.
#pragma once

#include "apierr/error.h"

namespace kr::mcp {

extern const ErrorCode kFieldNotAllowed;  // mcp.fieldNotAllowed
extern const ErrorCode kPageRef;          // mcp.pageRef
extern const ErrorCode kSiteRequired;     // mcp.siteRequired
extern const ErrorCode kNotFound;         // common.notFound
extern const ErrorCode kInvalidJSON;      // common.invalidJSON
extern const ErrorCode kInternal;         // common.internalError
extern const ErrorCode kKindInvalid;      // revision.kindInvalid
extern const ErrorCode kTemplateError;    // render.templateError
extern const ErrorCode kAuthRequired;     // auth.required, 401

}  // namespace kr::mcp
