// Preview links: a token that shows a page, drafts included, until it expires.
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

Result<PreviewLink> CreatePreviewLink(Store& st, int64_t pageID, std::string_view author, int64_t lifetimeSeconds);
// Removes stale links (expired, or of a page that is gone), then lists the
// page's links newest first.
Result<std::vector<PreviewLink>> PreviewLinks(Store& st, int64_t pageID);
// A valid link of a page that still exists; ErrNotFound otherwise.
Result<PreviewLink> PreviewLinkByToken(Store& st, std::string_view token);
// As above, valid at the Unix time `at` (a caller with its own clock).
Result<PreviewLink> PreviewLinkByToken(Store& st, std::string_view token, int64_t at);
Result<void> DeletePreviewLink(Store& st, int64_t id);

}  // namespace kr::store
