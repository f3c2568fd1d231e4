// Websites: the root pages of the page tree, their host names and the default website.
//
// Each operation takes the store handle first and runs as described in
// store.h: on the unbound handle it commits by itself, on a bound one it
// joins that transaction; thread-safety is the handle's.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "store/records_content.h"
#include "store/store.h"

namespace kr::store {

// Every root page, the default website first, then by id.
Result<std::vector<Page>> RootPages(Store& st);
// The website for a request host: an exact domain match, else the default
// (or oldest) website. ErrNotFound only when there is no website.
Result<Page> SiteForHost(Store& st, std::string_view host);
// The first website but `skipID` that lists the host; ErrNotFound when free.
Result<Page> DomainOwner(Store& st, std::string_view host, int64_t skipID);
Result<Page> CreateSite(Store& st, std::string_view title, std::string_view domains);
// Marks exactly this root as the default website; ErrNotFound for a non-root.
Result<void> SetDefaultSite(Store& st, int64_t rootID);

}  // namespace kr::store
