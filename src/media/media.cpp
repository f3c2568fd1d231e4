// The media service's storage wiring and its operations that are not built yet.
#include "media/media.h"

#include "apierr/not_built.h"

namespace kr::media {

Media::Media(std::shared_ptr<storage::Storage> backend)
    : storage_(std::dynamic_pointer_cast<storage::Switchable>(backend)) {
  if (!storage_) storage_ = std::make_shared<storage::Switchable>(std::move(backend));
}

Result<std::string> Media::Upload(std::string_view, std::string_view) { return Fail(NotBuilt("media uploads")); }

}  // namespace kr::media
