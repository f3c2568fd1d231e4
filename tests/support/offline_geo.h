// No test reaches a registry: the country data comes from a port on loopback
// where nothing listens, unless a test serves it.
#pragma once

#include <string>

#include "api/options.h"
#include "geo/geo.h"

namespace kr::test {

inline void OfflineGeo(api::StartOptions& o) {
  o.GeoSources.clear();
  for (const auto& src : geo::DefaultSources()) o.GeoSources.push_back({src.RIR, "http://127.0.0.1:1/" + src.RIR});
}

}  // namespace kr::test
