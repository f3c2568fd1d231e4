// The media service: uploads, variants, WebP twins and URLs.
#include "media/media.h"

#include "apierr/not_built.h"

namespace kr::media {

const Error ErrTooLarge = Error::New("upload.tooLarge", "file too large (max 64 MB)", {{"max", ParamInt(64)}});
const Error ErrTooManyPixels = Error::Plain("image has too many pixels");

Media::Media(std::shared_ptr<storage::Storage> backend)
    : storage_(std::dynamic_pointer_cast<storage::Switchable>(backend)),
      hooks_(std::make_shared<const PrivateHooks>()) {
  if (!storage_) storage_ = std::make_shared<storage::Switchable>(std::move(backend));
}

void Media::SetPrivateHooks(PrivateHooks hooks) {
  hooks_.store(std::make_shared<const PrivateHooks>(std::move(hooks)));
}

Result<store::File> Media::SaveFile(const Context&, std::string_view, storage::Reader&, bool) {
  return Fail(NotBuilt("media uploads"));
}
Result<void> Media::Replace(const Context&, store::File&, std::string_view) { return Fail(NotBuilt("media uploads")); }
void Media::Remove(const Context&, const store::File&) {}
std::string Media::URL(std::string_view key) { return "/media/" + std::string(key); }
std::string Media::SrcsetURL(const store::File&, const URLFor&) { return ""; }
std::string Media::WebPSrcsetURL(const store::File&, const URLFor&) { return ""; }
std::vector<std::string> Media::OriginalPath(std::string_view key) { return {std::string(key)}; }
bool Media::IsTwinKey(std::string_view) { return false; }
Result<bool> Media::EnsureWebP(const Context&, std::string_view) { return Fail(NotBuilt("WebP twins")); }
std::string Media::Resolve(const Context&, std::string_view key, int64_t, std::string_view) { return std::string(key); }

}  // namespace kr::media
