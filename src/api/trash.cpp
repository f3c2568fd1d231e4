// Moving a deleted object into the recycle bin.
#include "api/trash.h"

#include "store/store.h"
#include "store/trash.h"

namespace kr::api {

Result<store::TrashEntry> toTrash(store::Store& st, std::string_view author, std::string_view kind, int64_t id,
                                  std::string_view uuid) {
  auto e = store::SnapshotForTrash(st, kind, id, uuid);
  if (!e) return Fail(e.error());
  e->Author = std::string(author);
  KR_TRY(store::AddTrash(st, *e));
  return e;
}

}  // namespace kr::api
