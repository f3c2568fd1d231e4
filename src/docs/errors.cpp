// The manuals module's catalogue of coded errors.
#include "docs/errors.h"

namespace kr::docs {


}  // namespace kr::docs
