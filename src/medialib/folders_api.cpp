// The folder routes of the media library. Folders only organise: nothing
// here changes a file's key or URL, and folder changes announce nothing.
#include <optional>
#include "medialib/errors.h"
#include <string>

#include "api/errors.h"
#include "api/reply_helpers.h"
#include "http/http.h"
#include "medialib/files_api.h"
#include "store/db.h"
#include "store/files.h"
#include "store/store.h"
#include "util/fields.h"
#include "util/strings.h"

namespace kr::medialib {

namespace {

struct FolderUpdate {
  std::optional<std::string> Name;
  std::optional<int64_t> ParentID;
  bool Move = false;
  static const FieldTable<FolderUpdate>& Fields() {
    static const FieldTable<FolderUpdate> t{
        {"name", &FolderUpdate::Name},
        {"parent_id", &FolderUpdate::ParentID},
        {"move", &FolderUpdate::Move},
    };
    return t;
  }
};

}  // namespace

Result<http::Reply> FilesAPI::listFolders(http::Request&) {
  auto list = store::ListFolders(store_);
  if (!list) return Fail(list.error());
  return http::Reply::Value(200, *list);
}

Result<http::Reply> FilesAPI::createFolder(http::Request& r) {
  store::Folder f;
  if (auto d = api::decodeBody(r, f); !d) return Fail(d.error());
  f.ID = 0;
  f.Name = std::string(TrimSpace(f.Name));
  if (f.Name.empty()) return Fail(Error::Of(kNameRequired));
  if (auto c = store::CreateFolder(store_, f); !c) {
    // A parent that names no folder fails the reference check.
    if (c.error().Is(store::ErrConstraint) && !store::IsUniqueViolation(c.error())) return Fail(ErrFolderInvalid);
    return Fail(c.error());
  }
  return http::Reply::Value(201, f);
}

// Rename, move or both, in one transaction: a refused move leaves the name.
Result<http::Reply> FilesAPI::renameFolder(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  FolderUpdate u;
  if (auto d = api::decodeBody(r, u); !d) return Fail(d.error());
  if (!u.Name && !u.Move) return Fail(Error::Of(kNameRequired));
  std::string name;
  if (u.Name) {
    name = std::string(TrimSpace(*u.Name));
    if (name.empty()) return Fail(Error::Of(kNameRequired));
  }
  auto res = store_.WithTx(r.Ctx(), [&](store::Store& tx) -> Result<void> {
    if (u.Name)
      if (auto rn = store::RenameFolder(tx, *id, name); !rn) return rn;
    if (u.Move) return store::MoveFolder(tx, *id, u.ParentID);
    return Ok();
  });
  if (!res) return Fail(res.error());
  return http::Reply::NoContent();
}

Result<http::Reply> FilesAPI::deleteFolder(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  if (auto d = store::DeleteFolder(store_, *id); !d) return Fail(d.error());
  return http::Reply::NoContent();
}

}  // namespace kr::medialib
