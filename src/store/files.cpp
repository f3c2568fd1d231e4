// The media library's folders and files. The bytes live in the media
// storage; these rows hold what is known about them.
#include "store/files.h"
#include "store/internal/library.h"
#include "store/records_library.h"
#include "store/internal/store.h"
#include "store/internal/writes.h"
#include "util/fields.h"

namespace kr::store {

// Maps folders and files to their database rows and runs the queries of the media library. The
// field tables name the columns, and the selects, row scans and record inserts are built on them.
// Most operations are a single statement on the handle's connection, while MoveFolder needs a unit
// because it reads a chain of parents before it writes. Resized copies of a file are kept as JSON
// text in its own row: FilesLackingVariants finds rows without them, and SetLaterVariants fills
// such a row if it has not changed since.
const FieldTable<Folder>& Folder::Fields() {
  static const FieldTable<Folder> t{
      {"id", &Folder::ID, kRowID},
      {"parent_id", &Folder::ParentID},
      {"name", &Folder::Name},
  };
  return t;
}

// A variant has no row or id of its own: a file's whole list is written as JSON into
// files.variants.
const FieldTable<Variant>& Variant::Fields() {
  static const FieldTable<Variant> t{
      {"width", &Variant::Width},
      {"height", &Variant::Height},
      {"path", &Variant::Path},
  };
  return t;
}

const FieldTable<File>& File::Fields() {
  static const FieldTable<File> t{
      {"id", &File::ID, kRowID},
      {"folder_id", &File::FolderID},
      {"name", &File::Name},
      {"path", &File::Path},
      {"mime", &File::Mime},
      {"size", &File::Size},
      {"width", &File::Width},
      {"height", &File::Height},
      {"alt", &File::Alt},
      {"variants", &File::Variants},
      {"created_at", &File::CreatedAt},
      {"source_url", &File::SourceURL},
      {"source_hash", &File::SourceHash, kNoJSON},
      {"source_etag", &File::SourceETag, kNoJSON},
      {"private", &File::Private},
  };
  return t;
}

namespace {

// The longest chain of ancestors a new parent folder may have.
constexpr int kMaxFolderDepth = 200;

// Built once from the field table, so a column added to File::Fields reaches every query that
// starts from this text.
const std::string& fileSelect() {
  static const std::string s = "SELECT " + File::Fields().ColumnList() + " FROM files";
  return s;
}

File scanFile(const Row& row) { return ScanRow<File>(row); }
// ListFolders and FindOrCreateFolder write out their column list by hand, in the order of
// Folder::Fields, so all three must be changed together.
Folder scanFolder(const Row& row) { return ScanRow<Folder>(row); }

// The text form matters beyond storage, since FilesLackingVariants and SetLaterVariants recognise
// a file without variants by comparing the column with '[]'.
std::string variantsJSON(const File& f) { return ToJSON(f.Variants); }

}  // namespace

Result<std::vector<Folder>> ListFolders(Store& st) {
  return lib::queryList<Folder>(db(st), "SELECT id, parent_id, name FROM folders ORDER BY name", {}, scanFolder);
}

Result<void> CreateFolder(Store& st, Folder& f) {
  static const auto insert = RecordWrite<Folder>::Insert("folders");
  auto r = insert.Exec(db(st), f);
  if (!r) return Fail(r.error());
  f.ID = r->lastInsertId;
  return Ok();
}

Result<Folder> FindOrCreateFolder(Store& st, std::string_view name) {
  auto found = lib::queryOne<Folder>(
      db(st), "SELECT id, parent_id, name FROM folders WHERE parent_id IS NULL AND name = ? ORDER BY id LIMIT 1",
      Args({name}), scanFolder);
  // Only a definite "not found" leads on to the insert. Any other read error is returned, so a
  // failed lookup does not create a second folder of the same name.
  if (found || !found.error().Is(ErrNotFound)) return found;
  Folder f;
  f.Name = std::string(name);
  KR_TRY(CreateFolder(st, f));
  return f;
}

Result<void> RenameFolder(Store& st, int64_t id, std::string_view name) {
  return affected(db(st).Exec("UPDATE folders SET name = ? WHERE id = ?", {name, id}));
}

Result<void> MoveFolder(Store& st, int64_t id, std::optional<int64_t> parent) {
  // One unit, so no other move can change the ancestors examined below.
  auto unit = begin(st);
  if (!unit) return Fail(unit.error());
  const Querier q = (*unit)->Q();
  // Checked first, so that a folder that does not exist is reported as such before its new parent
  // is looked at.
  auto exists = q.QueryRow("SELECT 1 FROM folders WHERE id = ?", {id}, [](const Row&) {});
  if (!exists) return Fail(notFound(exists.error()));
  if (parent) {
    int64_t cur = *parent;
    for (int steps = 0;; ++steps) {
      // Walks from the new parent up to the top. Moving folder 5 under 9, where 9 lies in 7 and 7
      // in 5, visits 9, 7 and 5 and is refused at 5; a move into itself is refused at step 0. Step
      // 200 is the parent's 200th ancestor and still passes, step 201 does not. The bound also
      // ends the walk if the stored chain already loops without passing through the moved folder.
      if (cur == id || steps > kMaxFolderDepth) return Fail(ErrFolderCycle);
      std::optional<int64_t> up;
      auto r =
          q.QueryRow("SELECT parent_id FROM folders WHERE id = ?", {cur}, [&](const Row& row) { up = row.OptInt(0); });
      // A parent that does not exist fails here, before anything is written.
      if (!r) return Fail(notFound(r.error()));
      if (!up) break;
      cur = *up;
    }
  }
  if (auto r = affected(q.Exec("UPDATE folders SET parent_id = ? WHERE id = ?", {parent, id})); !r) return r;
  // The returns above leave without committing, so the move takes effect only here.
  return (*unit)->Commit();
}

// The statement names a single row. What files.h says about subfolders and their files is not done
// here and so rests on the database schema.
Result<void> DeleteFolder(Store& st, int64_t id) {
  return affected(db(st).Exec("DELETE FROM folders WHERE id = ?", {id}));
}

Result<std::vector<File>> ListFiles(Store& st, std::optional<int64_t> folderID, bool all, std::string_view search) {
  // The condition that is always true lets each filter below be added with AND, whichever of them
  // apply.
  std::string sql = fileSelect() + " WHERE 1 = 1";
  std::vector<Arg> args;
  if (!all) {
    if (folderID) {
      sql += " AND folder_id = ?";
      args.emplace_back(*folderID);
    } else {
      sql += " AND folder_id IS NULL";
    }
  }
  // Declared outside the block so that the text is still alive when the query runs.
  std::string pattern;
  if (!search.empty()) {
    pattern = "%" + std::string(search) + "%";
    sql += " AND (name LIKE ? OR alt LIKE ?)";
    args.emplace_back(pattern);
    args.emplace_back(pattern);
  }
  // The id settles the order of files created at the same moment, so the list does not shuffle
  // between calls.
  sql += " ORDER BY created_at DESC, id DESC";
  return lib::queryList<File>(db(st), sql, args, scanFile);
}

Result<File> GetFile(Store& st, int64_t id) {
  return lib::queryOne<File>(db(st), fileSelect() + " WHERE id = ?", Args({id}), scanFile);
}

Result<File> FileByPath(Store& st, std::string_view path) {
  int64_t id = 0;
  auto r = db(st).QueryRow("SELECT id FROM files WHERE path = ?", {path}, [&](const Row& row) { id = row.Int(0); });
  if (!r) return Fail(notFound(r.error()));
  return GetFile(st, id);
}

// CreatedAt is overwritten in the caller's object even if the insert then fails; ID changes only
// on success.
Result<void> CreateFile(Store& st, File& f) {
  static const auto insert = RecordWrite<File>::Insert("files");
  f.CreatedAt = now();
  auto r = insert.Exec(db(st), f);
  if (!r) return Fail(r.error());
  f.ID = r->lastInsertId;
  return Ok();
}

Result<void> UpdateFileMeta(Store& st, int64_t id, std::string_view name, std::string_view alt,
                            std::optional<int64_t> folderID) {
  return affected(
      db(st).Exec("UPDATE files SET name = ?, alt = ?, folder_id = ? WHERE id = ?", {name, alt, folderID, id}));
}

Result<void> SetFilePrivate(Store& st, int64_t id, bool priv) {
  return affected(db(st).Exec("UPDATE files SET private = ? WHERE id = ?", {priv, id}));
}

Result<void> UpdateFileMedia(Store& st, const File& f) {
  const std::string variants = variantsJSON(f);
  // Not a record write: the file's media columns only.
  return affected(db(st).Exec("UPDATE files SET mime = ?, size = ?, width = ?, height = ?, variants = ? WHERE id = ?",
                              {f.Mime, f.Size, f.Width, f.Height, variants, f.ID}));
}

Result<std::vector<std::string>> PrivateFilePaths(Store& st) {
  return lib::queryList<std::string>(db(st), "SELECT path FROM files WHERE private = 1", {},
                                     [](const Row& row) { return row.Text(0); });
}

// Top-level files are never found, because their folder_id is null and a null equals no number.
// Private files are left out, so a public use cannot end up sharing one.
Result<File> FindFileByContent(Store& st, int64_t folderID, std::string_view sourceHash) {
  auto id = db(st).QueryInt(
      "SELECT id FROM files WHERE source_hash = ? AND source_hash <> '' AND folder_id = ? AND private = 0"
      " ORDER BY id LIMIT 1",
      {sourceHash, folderID});
  if (!id) return Fail(notFound(id.error()));
  return GetFile(st, *id);
}

// Calling again with the last id received as `afterID` walks the whole table in batches, and a
// file whose variants could not be made does not hold up the rest. The flatness test in numbers:
// at width 6400 a height of 20 passes (20 * 320 = 6400), while 19 gives 6080 and is left out.
Result<std::vector<int64_t>> FilesLackingVariants(Store& st, int64_t afterID, int limit) {
  // The widths the media service makes start at 320; a row too flat for
  // any (a 320-wide copy 0 pixels high) or over its decode bound gets none.
  return lib::queryList<int64_t>(
      db(st),
      "SELECT id FROM files WHERE id > ? AND source_url <> '' AND mime IN ('image/jpeg', 'image/png')"
      " AND variants = '[]' AND width > 320 AND height * 320 >= width AND width * height <= 100000000"
      " ORDER BY id LIMIT ?",
      Args({afterID, int64_t{limit}}), [](const Row& row) { return row.Int(0); });
}

// The conditions and the write are one statement, so nothing can replace the file between check
// and update. A second caller finds the variants already set and gets false, as does one whose row
// has been deleted; neither is an error.
Result<bool> SetLaterVariants(Store& st, const File& f, const std::vector<Variant>& variants) {
  auto r = db(st).Exec(
      "UPDATE files SET variants = ? WHERE id = ? AND path = ? AND size = ? AND width = ? AND height = ?"
      " AND variants = '[]'",
      {ToJSON(variants), f.ID, f.Path, f.Size, f.Width, f.Height});
  if (!r) return Fail(r.error());
  return r->changes > 0;
}

// Only the row goes. The bytes in the media storage are not touched here.
Result<void> DeleteFile(Store& st, int64_t id) { return affected(db(st).Exec("DELETE FROM files WHERE id = ?", {id})); }

}  // namespace kr::store
