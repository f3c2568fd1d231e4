// Website import jobs, not built yet.
#include "importer/importer.h"

#include "apierr/not_built.h"

namespace kr::importer {

Result<int64_t> Manager::Start(const Context&, std::string_view) { return Fail(NotBuilt("website import")); }

}  // namespace kr::importer
