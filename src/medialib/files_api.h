// FilesAPI: the media library's routes: folders, the list and detail views
// of files, multipart upload, metadata changes, replacement of a file's
// bytes under its key, deletion into the trash, the usage lookup and the
// cleanup; also the signed URLs of private files. The storage settings and
// the public media path of the same table belong to other families and
// answer 501 here.
//
// Uploads and replacements write media objects first and rows after, with
// no transaction held across media I/O; metadata changes and deletions run
// in one apply transaction whose effects follow the commit.
//
// Owned by Server and called from any request thread after the guard; the
// signer it owns is thread-safe and the object keeps no other state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/family.h"
#include "http/reply.h"
#include "store/records_library.h"
#include "store/store_fwd.h"
#include "util/fields_fwd.h"

namespace kr::access {
class MediaSigner;
}
namespace kr::media {
class Media;
}

namespace kr::api {
class Applier;
struct ApplyCtx;
}  // namespace kr::api
namespace kr::medialib {

// An upload or a replacement holds the file it carries whole (up to 64 MiB,
// media::kMaxFileBytes) while the media service stores it: with the form's
// framing and fields, the most request body one request here keeps in
// memory, and so what the listener must be able to charge one request.
inline constexpr int64_t kMaxHeldUploadBytes = (int64_t{64} << 20) + (int64_t{1} << 20);


// A file as the API returns it: the record with its media URL, both srcset
// texts and, for images, the picture markup.
struct FileJSON {
  store::File File;
  std::string URL;
  std::string Srcset;
  std::string WebPSrcset;
  std::string Tag;  // omitted when empty
  static const FieldTable<FileJSON>& Fields();
};
FileJSON toFileJSON(const store::File& f);

// The metadata change of one file (also the data of a batch file operation).
struct FileUpdate {
  std::optional<std::string> Name;  // blank: unchanged
  std::optional<std::string> Alt;
  std::optional<int64_t> FolderID;  // read only when Move; absent: top level
  bool Move = false;
  std::optional<bool> Private;
  static const FieldTable<FileUpdate>& Fields();
};

// Inside an apply transaction: the change of name, alt text, folder and
// private flag; records the "updated" change. A folder that does not exist
// is 400 file.folderInvalid.
Result<store::File> applyUpdateFile(api::ApplyCtx& a, int64_t id, const FileUpdate& u);
// Inside an apply transaction: the file into the trash and its row deleted;
// its media objects stay until the trash entry is purged.
Result<void> applyDeleteFile(api::ApplyCtx& a, int64_t id);

// The empty text, "root" and "null" are the top level (an absent id); else a
// base-10 signed 64-bit integer; nothing when it is neither.
std::optional<std::optional<int64_t>> parseOptID(std::string_view s);

class FilesAPI : public api::Family {
 public:
  struct Deps {
    store::Store& Store;
    api::Applier& Apply;
    std::shared_ptr<media::Media> Media;
    access::MediaSigner& Signer;  // of signed file URLs
    // Ends the pending registration of a private upload's key.
    std::function<void(std::string_view key)> DonePrivate;
  };
  // Everything in `d` must outlive the object.
  explicit FilesAPI(Deps d);
  ~FilesAPI();

  // Built from what every family may use.
  static std::unique_ptr<FilesAPI> New(api::FamilyContext& c);
  static std::span<const api::Route<FilesAPI>> Routes();

 private:
  friend struct server::ServerTestAccess;

  Result<http::Reply> listFolders(http::Request& r);
  Result<http::Reply> createFolder(http::Request& r);
  Result<http::Reply> renameFolder(http::Request& r);
  Result<http::Reply> deleteFolder(http::Request& r);

  Result<http::Reply> listFiles(http::Request& r);
  Result<http::Reply> uploadFiles(http::Request& r);
  Result<http::Reply> getFile(http::Request& r);
  Result<http::Reply> updateFile(http::Request& r);
  Result<http::Reply> deleteFile(http::Request& r);
  Result<http::Reply> replaceFile(http::Request& r);
  Result<http::Reply> createSignedURL(http::Request& r);

  Result<http::Reply> postFilesUsage(http::Request& r);
  Result<http::Reply> getCleanup(http::Request& r);
  Result<http::Reply> runCleanup(http::Request& r);

  // Takes the files of a failed upload out again; the ones that stay are
  // announced.
  void undoUpload(const http::Request& r, const std::vector<store::File>& created);

  store::Store& store_;
  api::Applier& apply_;
  std::shared_ptr<media::Media> media_;
  std::function<void(std::string_view)> donePrivate_;
  access::MediaSigner* signer_;
};

}  // namespace kr::medialib
