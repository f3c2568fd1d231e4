// TrashAPI: the recycle bin: listing, restoring and purging entries, and
// the expiry of entries 30 days after their delete.
//
// toTrash is what every delete calls first; purgeTrash removes an entry for
// good, and for a deleted file its stored media unless a current file has
// the same storage path (removed under a context that the request's end does
// not cancel).
//
// Owned by Server; handlers and trashNightly may run on any thread at once
// (the store serialises them; of a concurrent restore and purge of one entry
// exactly one succeeds).
#pragma once

#include <memory>

#include <cstdint>
#include <functional>
#include <string_view>

#include "api/apply.h"
#include "api/trash.h"
#include "api/family.h"
#include "store/records_library.h"

namespace kr::content {

class TrashAPI : public api::Family {
 public:
  // Removes a deleted file's media objects (original, variants, WebP twins).
  using RemoveMedia = std::function<Result<void>(const Context&, const store::File&)>;

  TrashAPI(api::Applier& apply, RemoveMedia remove) : apply_(apply), remove_(std::move(remove)) {}
  // Built from what every family may use.
  static std::unique_ptr<TrashAPI> New(api::FamilyContext& c);
  static std::span<const api::Route<TrashAPI>> Routes();

  // Deletes one entry for good, with its media.
  Result<void> purgeTrash(const Context& ctx, int64_t id);
  // Purges the entries deleted more than 30 calendar days before `now`
  // (Unix seconds, local time zone); single failures are logged.
  Result<void> trashNightly(int64_t now);

 private:
  friend struct server::ServerTestAccess;

  Result<http::Reply> listTrash(http::Request& r);
  Result<http::Reply> restoreTrash(http::Request& r);
  Result<http::Reply> deleteTrash(http::Request& r);
  Result<http::Reply> emptyTrash(http::Request& r);

  api::Applier& apply_;
  RemoveMedia remove_;
};

}  // namespace kr::content
