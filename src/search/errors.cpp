// The search module's catalogue of coded errors.
#include "search/errors.h"

namespace kr::search {

const ErrorCode kSiteNotFound{"search", "search.siteNotFound", "website not found", Kind::NotFound};
const Error ErrSiteNotFound = Error::Of(kSiteNotFound);

}  // namespace kr::search
