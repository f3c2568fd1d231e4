// Country lookups, not built yet.
#include "geo/geo.h"

#include "apierr/not_built.h"

namespace kr::geo {

Result<std::string> CountryOf(std::string_view) { return Fail(NotBuilt("country data")); }

}  // namespace kr::geo
