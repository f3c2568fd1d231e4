// The folder routes of the media library. Folders only organise: nothing
// here changes a file's key or URL, and folder changes announce nothing.
#include <optional>
#include "medialib/errors.h"
#include <string>

#include "http/http.h"
#include "http/json_answer.h"
#include "medialib/files_api.h"
#include "api/errors.h"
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

void nameRequired(http::ResponseWriter& w) { api::storeErr(w, Error::Of(kNameRequired)); }

}  // namespace

void FilesAPI::listFolders(http::ResponseWriter& w, http::Request&) {
  auto list = store::ListFolders(store_);
  if (!list) return api::storeErr(w, list.error());
  http::writeJSON(w, 200, *list);
}

void FilesAPI::createFolder(http::ResponseWriter& w, http::Request& r) {
  store::Folder f;
  if (!http::decode(w, r, f)) return;
  f.ID = 0;
  f.Name = std::string(TrimSpace(f.Name));
  if (f.Name.empty()) return nameRequired(w);
  if (auto c = store::CreateFolder(store_, f); !c) {
    // A parent that names no folder fails the reference check.
    if (c.error().Is(store::ErrConstraint) && !store::IsUniqueViolation(c.error()))
      return api::storeErr(w, ErrFolderInvalid);
    return api::storeErr(w, c.error());
  }
  http::writeJSON(w, 201, f);
}

// Rename, move or both, in one transaction: a refused move leaves the name.
void FilesAPI::renameFolder(http::ResponseWriter& w, http::Request& r) {
  auto id = http::pathID(w, r, "id");
  if (!id) return;
  FolderUpdate u;
  if (!http::decode(w, r, u)) return;
  if (!u.Name && !u.Move) return nameRequired(w);
  std::string name;
  if (u.Name) {
    name = std::string(TrimSpace(*u.Name));
    if (name.empty()) return nameRequired(w);
  }
  auto res = store_.WithTx(r.Ctx(), [&](store::Store& tx) -> Result<void> {
    if (u.Name)
      if (auto rn = store::RenameFolder(tx, *id, name); !rn) return rn;
    if (u.Move) return store::MoveFolder(tx, *id, u.ParentID);
    return Ok();
  });
  if (!res) return api::storeErr(w, res.error());
  w.WriteHeader(204);
}

void FilesAPI::deleteFolder(http::ResponseWriter& w, http::Request& r) {
  auto id = http::pathID(w, r, "id");
  if (!id) return;
  if (auto d = store::DeleteFolder(store_, *id); !d) return api::storeErr(w, d.error());
  w.WriteHeader(204);
}

}  // namespace kr::medialib
