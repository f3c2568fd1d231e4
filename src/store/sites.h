// Websites: the root pages of the page tree, their host names and the default website.
//
// Each operation takes the store handle first and runs as described in
// store.h: on the unbound handle it commits by itself, on a bound one it
// joins that transaction; thread-safety is the handle's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "store/records_content.h"
#include "store/store.h"

namespace kr::store {

// Every root page, the default website first, then by id.
Result<std::vector<Page>> RootPages(Store& st);
// Which of `roots` (in RootPages' order) serves a request host: the first
// whose domains list the host (its port dropped), else the first root, with
// Listed false; nothing for no roots. The one rule of both look-ups, this
// store's and the front door's table of roots.
struct SiteChoice {
  size_t Index = 0;
  bool Listed = false;
};
std::optional<SiteChoice> ChooseSite(std::span<const Page> roots, std::string_view host);
// The website for a request host (ChooseSite over RootPages). ErrNotFound
// only when there is no website.
Result<Page> SiteForHost(Store& st, std::string_view host);
// The first website but `skipID` that lists the host; ErrNotFound when free.
Result<Page> DomainOwner(Store& st, std::string_view host, int64_t skipID);
Result<Page> CreateSite(Store& st, std::string_view title, std::string_view domains);
// Marks exactly this root as the default website; ErrNotFound for a non-root.
Result<void> SetDefaultSite(Store& st, int64_t rootID);

}  // namespace kr::store
