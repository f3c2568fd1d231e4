// The MCP tools' catalogue of coded errors.
#include "mcp/errors.h"

namespace kr::mcp {

const ErrorCode kFieldNotAllowed{"mcp", "mcp.fieldNotAllowed", "the field cannot be changed via MCP", Kind::Invalid};
const ErrorCode kPageRef{"mcp", "mcp.pageRef", "page must be an ID or a path starting with /", Kind::Invalid};
const ErrorCode kSiteRequired{"mcp", "mcp.siteRequired", "a website must be named", Kind::Invalid};
const ErrorCode kNotFound{"mcp", "common.notFound", "not found", Kind::NotFound};
const ErrorCode kInvalidJSON{"mcp", "common.invalidJSON", "invalid JSON", Kind::Invalid};
const ErrorCode kInternal{"mcp", "common.internalError", "internal error", Kind::Internal};
const ErrorCode kKindInvalid{"mcp", "revision.kindInvalid", "kind must be page, snippet, asset or globalblock",
                             Kind::Invalid};
// A page's template error, as the preview answers it.
const ErrorCode kTemplateError{"mcp", "render.templateError", "template error", Kind::Invalid, 422};
const ErrorCode kAuthRequired{"mcp", "auth.required", "authentication required", Kind::Unauthenticated};

}  // namespace kr::mcp
