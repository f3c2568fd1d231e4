// The MCP tools' catalogue of coded errors.
#include "mcp/errors.h"

namespace kr::mcp {

const ErrorCode kFieldNotAllowed{"mcp", "mcp.fieldNotAllowed", "the field cannot be changed via MCP", Kind::Invalid};
const ErrorCode kPageRef{"mcp", "mcp.pageRef", "page must be an ID or a path starting with /", Kind::Invalid};
const ErrorCode kSiteRequired{"mcp", "mcp.siteRequired", "a website must be named", Kind::Invalid};
const ErrorCode kKindInvalid{"mcp", "revision.kindInvalid", "kind must be page, snippet, asset or globalblock",
                             Kind::Invalid};
// A page's template error, as the preview answers it.
const ErrorCode kOriginNotAllowed{"mcp", "mcp.originNotAllowed", "browser origins are not allowed for MCP", Kind::Forbidden};
const ErrorCode kTooMany{"mcp", "mcp.tooMany", "too many requests, try again later", Kind::TooMany};
const ErrorCode kTemplateError{"mcp", "render.templateError", "template error", Kind::Unprocessable};

}  // namespace kr::mcp
