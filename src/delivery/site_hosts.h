// SiteHosts: an in-memory copy of the website roots, so that choosing the
// website of a public request (SiteForHost) touches no database on the hit
// path. It answers exactly as the store does; it is dropped on every content
// change and purge and loaded again by the next request.
//
// Thread-safety: every member may be called from any thread. A load that
// overlaps a drop is not kept, so no snapshot older than a change survives it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"
#include "store/records_content.h"
#include "store/store_fwd.h"
#include "util/snapshot.h"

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

 private:
  struct Entry {
    SitePtr site;
    std::vector<std::string> domains;
  };
  struct Sites {
    std::vector<Entry> sites;  // default website first
  };
  Result<std::shared_ptr<const Sites>> current();

  store::Store& st_;
  Snapshot<const Sites> snap_;  // read on every public request
  std::atomic<uint64_t> version_{0};
  std::mutex loadMu_;
};

}  // namespace kr::delivery
