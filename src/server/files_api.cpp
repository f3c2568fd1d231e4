// The file, folder, storage and cleanup routes; the signed-URL handler.
#include "server/files_api.h"

#include "access/media_sign.h"
#include "http/http.h"
#include "http/json_answer.h"
#include "server/store_answer.h"

namespace kr::server {

// Lists method, path pattern, access level and handler name in one table, and carries out the
// single row that is bound to a member function. For that row the id comes from the path and the
// options from an optional JSON body; both go to access::CreateSignedURL with the store and the
// signer, and its result becomes the answer. The signer is built once with the object, so requests
// share it.
std::span<const Route<FilesAPI>> FilesAPI::Routes() {
  using R = Route<FilesAPI>;
  // The returned span only points at this array, so it needs static storage; an ordinary local
  // would leave the caller with a dangling view.
  static constexpr R table[] = {
      R::guarded("GET", "/api/v1/folders", Access::Read, "listFolders"),
      R::guarded("POST", "/api/v1/folders", Access::Write, "createFolder"),
      R::guarded("PUT", "/api/v1/folders/{id}", Access::Write, "renameFolder"),
      R::guarded("DELETE", "/api/v1/folders/{id}", Access::Write, "deleteFolder"),
      R::guarded("GET", "/api/v1/files", Access::Read, "listFiles"),
      R::guarded("POST", "/api/v1/files", Access::Write, "uploadFiles"),
      R::guarded("POST", "/api/v1/files/usage", Access::Read, "postFilesUsage"),
      R::guarded("GET", "/api/v1/files/{id}", Access::Read, "getFile"),
      R::guarded("PUT", "/api/v1/files/{id}", Access::Write, "updateFile"),
      R::guarded("DELETE", "/api/v1/files/{id}", Access::Write, "deleteFile"),
      R::guarded("POST", "/api/v1/files/{id}/replace", Access::Write, "replaceFile"),
      R::guarded("POST", "/api/v1/files/{id}/signed-url", Access::Read, "createSignedURL",
                 &FilesAPI::createSignedURL),
      R::guarded("GET", "/api/v1/storage", Access::Write, "getStorage"),
      R::guarded("PUT", "/api/v1/storage", Access::Write, "putStorage"),
      R::guarded("POST", "/api/v1/storage/check", Access::Write, "checkStorage"),
      R::guarded("GET", "/api/v1/storage/migrate", Access::Write, "migrationStatus"),
      R::guarded("POST", "/api/v1/storage/migrate", Access::Write, "startMigration"),
      R::guarded("DELETE", "/api/v1/storage/migrate", Access::Write, "cancelMigration"),
      R::guarded("GET", "/api/v1/cleanup", Access::Write, "getCleanup"),
      R::guarded("POST", "/api/v1/cleanup", Access::Write, "runCleanup"),
  };
  return table;
}

FilesAPI::FilesAPI(store::Store& st) : store_(st), signer_(std::make_unique<access::MediaSigner>(st)) {}
// Defined here because the header only forward-declares MediaSigner, and unique_ptr needs the
// complete type to delete it.
FilesAPI::~FilesAPI() = default;

void FilesAPI::createSignedURL(http::ResponseWriter& w, http::Request& r) {
  auto id = http::pathID(w, r, "id");
  if (!id) return;
  access::SignedURLRequest body;
  // A Content-Length of 0 skips decoding, so a call without a body goes on with the defaults of
  // SignedURLRequest.
  if (r.ContentLength() != 0 && !http::decode(w, r, body)) return;
  writeAnswer(w, access::CreateSignedURL(store_, *signer_, *id, body));
}

}  // namespace kr::server
