// AssetDelivery: the delivery of what a website needs besides its pages:
// minified CSS and JavaScript assets, favicons, and media files with their
// variants and WebP twins, private-file protection and download counting.
//
// Owned by Server; its handlers run on any request thread at once. Its own
// mutable state is the asset cache (under a mutex, never held while
// minifying); everything else it reads belongs to its dependencies, which
// must outlive it.
// Refusals are the plain "404 page not found"; failures never leave as
// exceptions.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/family.h"
#include "store/records_content.h"
#include "store/store_fwd.h"

namespace kr::access {
class MediaSigner;
class PrivateFiles;
}  // namespace kr::access
namespace kr::stats {
class Visits;
}
namespace kr::media {
class Media;
}
namespace kr::http {
class Headers;
}
namespace kr::render {
class Renderer;
}

namespace kr::delivery {

class FrontDoor;

// The safe Content-Type and sandbox headers of a stored media file, by the
// extension of `key`.
void hardenMedia(http::Headers& h, std::string_view key);
// Whether the key names a file still being written or staged.
bool isTempMedia(std::string_view key);

// The minified form of one stored asset, made once per content version.
struct MinifiedAsset {
  uint64_t Hash = 0;
  std::string Body;
  std::optional<std::string> GZ;
};

class AssetDelivery : public api::Family {
 public:
  struct Deps {
    store::Store& Store;
    const render::Renderer& Renderer;
    FrontDoor& Front;  // the website of a favicon request
    std::shared_ptr<media::Media> Media;
    const access::PrivateFiles& Private;
    access::MediaSigner& Signer;
    // Whether any caller (session, API token, master token) is authenticated.
    std::function<bool(const http::Request&)> Authenticated;
  };
  struct Options {
    std::string Minifier = "esbuild";  // the program's name or path
  };

  AssetDelivery(Deps deps, Options opts) : d_(std::move(deps)), opts_(std::move(opts)) {}

  // Built from what every family may use.
  static std::unique_ptr<AssetDelivery> New(api::FamilyContext& c);
  static std::span<const api::Route<AssetDelivery>> Routes();
  // Finds the visit counter (none: downloads are not counted).
  void Link(api::FamilyContext& c) override;

  // The minified asset, made on the first request of each content version.
  MinifiedAsset assetEntry(const store::Asset& a);

 private:
  void serveAsset(http::ResponseWriter& w, http::Request& r);
  void serveFavicon(http::ResponseWriter& w, http::Request& r);
  void mediaHandler(http::ResponseWriter& w, http::Request& r);
  void serveMedia(http::ResponseWriter& w, http::Request& r, std::string key, bool isPrivate,
                  const std::string& original, std::string& served);

  Deps d_;
  Options opts_;
  stats::Visits* visits_ = nullptr;
  std::mutex assetMu_;
  std::map<int64_t, MinifiedAsset> assets_;
};

}  // namespace kr::delivery
