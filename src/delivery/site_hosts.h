// SiteHosts: an in-memory copy of the website roots, so that choosing the
// website of a public request (SiteForHost) touches no database on the hit
// path. It answers exactly as the store does: the owner drops it when a
// change may have touched a root page (OnChanges decides from the changes a
// write announced) and on purges; the next request loads it again.
//
// Thread-safety: every member may be called from any thread. Every drop
// advances a version; a table is given out only while its version is the
// current one, so no request that starts after a drop sees rows read before
// it. A load that a drop overlaps is not thrown away for its own request but
// loaded again for the next ones, by one loader at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"
#include "store/records_content.h"
#include "store/store_fwd.h"
#include "util/snapshot.h"

namespace kr::api {
struct Change;
}

namespace kr::delivery {

using SitePtr = std::shared_ptr<const store::Page>;

class SiteHosts {
 public:
  explicit SiteHosts(store::Store& st) : st_(st) {}

  struct Found {
    SitePtr Site;
    bool OwnDomain = false;  // the host is one of the website's domains
  };
  // The website whose domains list the host, else the default website;
  // store::ErrNotFound when there is none.
  Result<Found> ForHost(std::string_view host);
  void Drop();
  // Drops the table when one of the changes may have changed a root page:
  // any page change but the update of a page that is no root, and any kind
  // of change not known to leave pages alone.
  void OnChanges(std::span<const api::Change> changes);
  // How many times the table was read from the store.
  uint64_t Loads() const { return loads_.load(); }

 private:
  struct Sites {
    uint64_t version = 0;            // of the drops, when the rows were read
    std::vector<store::Page> roots;  // as store::RootPages gives them
  };
  Result<std::shared_ptr<const Sites>> current();
  Result<std::shared_ptr<const Sites>> load(uint64_t version);
  bool mayChangeRoots(const api::Change& c) const;

  store::Store& st_;
  Snapshot<const Sites> snap_;  // read on every public request
  std::atomic<uint64_t> version_{0};
  std::atomic<uint64_t> loads_{0};
  std::mutex loadMu_;  // one load at a time: the others wait for its rows
};

}  // namespace kr::delivery
