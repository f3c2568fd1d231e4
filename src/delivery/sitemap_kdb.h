// The database-service loaders of the sitemap sources, over the connectors'
// services family. The family is made after the sources: each call looks
// it up anew, and the connection by name, as every reader of the service
// does.
//
// Thread-safety: the loaders may be called from any thread at once.
#pragma once

#include <functional>

#include "delivery/sitemap_sources.h"

namespace kr::connectors {
class ServicesAPI;
}

namespace kr::delivery {

void FillKDBLoaders(SitemapLoaders& l, std::function<connectors::ServicesAPI*()> services);

}  // namespace kr::delivery
