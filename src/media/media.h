// The media service: uploads, their variants and where their bytes live.
// Only the storage wiring exists so far; operations on files answer a
// "not built" error.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "apierr/error.h"
#include "storage/storage.h"

namespace kr::media {

class Media {
 public:
  // `backend` becomes the initial backend of the service's hot-swappable
  // storage (used as it is when it already is a Switchable).
  explicit Media(std::shared_ptr<storage::Storage> backend);

  // The storage every user of the service shares, so that all of them see
  // the same current backend when it is swapped.
  storage::Switchable& Storage() const { return *storage_; }

  // Stores an uploaded file under `name` and gives its storage path.
  // Fails with NotBuilt until uploads exist.
  Result<std::string> Upload(std::string_view name, std::string_view bytes);

 private:
  std::shared_ptr<storage::Switchable> storage_;
};

}  // namespace kr::media
