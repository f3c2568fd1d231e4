// Site-search queries, not built yet.
#include "search/search.h"

#include "apierr/not_built.h"

namespace kr::search {

Result<std::string> Index::Query(std::string_view) { return Fail(NotBuilt("site search")); }

}  // namespace kr::search
