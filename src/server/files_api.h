// FilesAPI: the routes of files, folders, media storage and cleanup, and the
// public media path. Only signed URLs for private files are built so far;
// the other rows answer 501.
//
// Owned by Server and called from any request thread after the guard; the
// signer it owns is thread-safe.
#pragma once

#include <memory>

#include "server/route.h"
#include "store/store_fwd.h"

namespace kr::access {
class MediaSigner;
}

namespace kr::server {

class FilesAPI {
 public:
  // `st` must outlive the object.
  explicit FilesAPI(store::Store& st);
  ~FilesAPI();

  static std::span<const Route<FilesAPI>> Routes();
  // The one signer of media URLs, shared with the renderer's previews.
  access::MediaSigner& Signer() const { return *signer_; }

 private:
  friend struct ServerTestAccess;

  void createSignedURL(http::ResponseWriter& w, http::Request& r);

  store::Store& store_;
  std::unique_ptr<access::MediaSigner> signer_;
};

}  // namespace kr::server
