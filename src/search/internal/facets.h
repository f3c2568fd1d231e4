// The facets of a collection entry's search document, and the cache of
// referenced entries that one website's build reads them through.
//
// Thread-safety: a RefLabels belongs to one build (one thread).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/records_accounts.h"
#include "store/records_library.h"

namespace boost::json {
class value;
}
namespace kr::store {
class Store;
}

namespace kr::search {

class RefLabels {
 public:
  RefLabels(store::Store& st, const std::vector<store::Collection>& collections);
  // Key and label of a published entry; nothing for a missing or
  // unpublished one. Each entry is read once per build.
  std::optional<store::SearchValue> get(int64_t id);

 private:
  store::Store& st_;
  std::map<int64_t, const store::Collection*> byID_;
  std::map<int64_t, store::SearchValue> cache_;  // an empty key gives nothing
};

// The entry ids a reference field's value names (numbers above 0, cut to
// their integer part).
std::vector<int64_t> facetRefIDs(const boost::json::value& v);

std::map<std::string, store::SearchFacet> itemFacets(const store::Collection& c, const store::Item& it,
                                                     RefLabels& refs);

}  // namespace kr::search
