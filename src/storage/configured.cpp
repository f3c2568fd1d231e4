// The backends a stored setting may select.
#include "apierr/not_built.h"
#include "storage/storage.h"

namespace kr::storage {

// Any stored configuration may select the S3-compatible backend, which does
// not exist yet: say so rather than quietly staying on local files.
Result<std::shared_ptr<Storage>> Open(std::string_view) { return Fail(NotBuilt("configurable media storage")); }

}  // namespace kr::storage
