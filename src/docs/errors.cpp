// The manuals module's catalogue of coded errors.
#include "docs/errors.h"

namespace kr::docs {

const ErrorCode kManualNotFound{"docs", "common.notFound", "not found", Kind::NotFound};

}  // namespace kr::docs
