// Redirects of a website and its log of paths that found no page.
//
// Each operation takes the store handle first and runs as described in
// store.h: on the unbound handle it commits by itself, on a bound one it
// joins that transaction; thread-safety is the handle's.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "store/records_content.h"
#include "store/store.h"

namespace kr::store {

Result<std::vector<Redirect>> ListRedirects(Store& st, int64_t rootID);
Result<Redirect> GetRedirect(Store& st, int64_t id);
Result<Redirect> FindRedirect(Store& st, int64_t rootID, std::string_view source);
// Inserts and removes the source from the 404 log. ErrRedirectExists.
Result<void> CreateRedirect(Store& st, Redirect& r);
// Changes source, target and status and makes it manual. ErrRedirectExists.
Result<void> UpdateRedirect(Store& st, const Redirect& r);
Result<void> DeleteRedirect(Store& st, int64_t id);
Result<void> HitRedirect(Store& st, int64_t id);
// Automatic 301s for changed page paths (old -> new), keeping chains short.
Result<void> PageMoved(Store& st, int64_t rootID, const std::map<std::string, std::string>& moves);
// Deletes, updates (target, status) and creates in one unit.
Result<void> ApplyRedirects(Store& st, int64_t rootID, const std::vector<Redirect>& creates,
                            const std::vector<Redirect>& updates, const std::vector<int64_t>& deleteIDs);
// Counts a 404 hit and trims the log to its limits.
Result<void> LogNotFound(Store& st, int64_t rootID, std::string_view path, std::string_view referer);
Result<std::vector<NotFoundEntry>> ListNotFound(Store& st, int64_t rootID);
// The empty path acts on the website's whole log.
Result<void> SetNotFoundIgnored(Store& st, int64_t rootID, std::string_view path, bool ignored);
Result<void> ApplyIgnoredNotFound(Store& st, int64_t rootID, const std::vector<std::string>& add,
                                  const std::vector<std::string>& ignore, const std::vector<std::string>& restore);
Result<void> DeleteNotFound(Store& st, int64_t rootID, std::string_view path);

}  // namespace kr::store
