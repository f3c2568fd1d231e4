// Route families and what they are built from. A family is one class of
// handlers with its table of routes (route.h); the server keeps one list of
// family entries, one line each, and builds every family from the same
// FamilyContext: the store, the apply layer, media, the renderer, the event
// bus, the start options and the services of the server core. A family that
// calls another one (or a shared object such as the page cache) finds it in
// the context's registry when every family exists (Family::Link).
//
// Lifetime: the context and everything it names outlive the families.
// Thread-safety: the registry is written only while the server is made; from
// then on every call is a read, from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "api/options.h"
#include "api/principal.h"
#include "api/route.h"
#include "http/reply.h"
#include "apierr/error.h"
#include "store/records_content.h"
#include "store/store_fwd.h"
#include "util/context.h"

namespace kr::access {
struct RateDecision;
class LoginLimiter;
class PrivateFiles;
class SecurityPublisher;
class MediaSigner;
}  // namespace kr::access
namespace kr::media {
class Media;
}
namespace kr::render {
class Renderer;
}
namespace kr::secrets {
class SecretKeeper;
}

namespace kr::api {

class Applier;
class EventBus;
class FileTree;

// Objects that families share, by type.
class Registry {
 public:
  template <class T>
  void Provide(T* obj) {
    objs_[std::type_index(typeid(T))] = obj;
  }
  // nullptr when nothing of that type was provided.
  template <class T>
  T* Find() const {
    auto it = objs_.find(std::type_index(typeid(T)));
    return it == objs_.end() ? nullptr : static_cast<T*>(it->second);
  }
  // A wiring fault when missing, found at start.
  template <class T>
  T& Need() const {
    if (T* p = Find<T>()) return *p;
    throw std::logic_error(std::string("route family needs an object it does not find: ") + typeid(T).name());
  }

 private:
  std::unordered_map<std::type_index, void*> objs_;
};

struct FamilyContext {
  store::Store& Store;
  Applier& Apply;
  EventBus& Events;
  std::shared_ptr<media::Media> Media;
  render::Renderer& Renderer;
  secrets::SecretKeeper& Secrets;
  const StartOptions& Options;
  std::shared_ptr<const FileTree> AdminFS;  // the admin app's files
  std::string BuildID;                      // the admin app's build id
  std::string Commit;                       // the source revision of this program
  // Access control of the server core.
  access::PrivateFiles& Private;
  access::MediaSigner& Signer;
  access::LoginLimiter& Limiter;
  access::SecurityPublisher& Security;
  std::atomic<bool>& AdminOff;
  // Services of the server core.
  std::function<bool()> Headless;      // started headless or admin switched off
  std::function<void()> PurgePages;    // empties the page cache and what is kept beside it
  std::function<void()> ForgetTokens;  // drops the checked API tokens
  std::function<std::optional<Principal>(const http::Request&)> Authenticate;
  // The API rate limit of a request's client (without authenticating).
  std::function<access::RateDecision(const http::Request&)> RateCheck;
  // The server's own handler, for in-process requests.
  std::function<void(http::ResponseWriter&, http::Request&)> ServeHTTP;
  // The route multiplexer alone, past the front handler (no security
  // headers, no API rate limit), for the in-process calls of the MCP tools.
  std::function<void(http::ResponseWriter&, http::Request&)> Mux;
  Registry Objects;
};

// The detail paths behind a catch-all page (percent-encoded), for the
// families that list a page's public URLs without building sitemaps.
class DetailPaths {
 public:
  virtual Result<std::vector<std::string>> CatchAllPaths(const Context& ctx, const store::Page& page) = 0;

 protected:
  ~DetailPaths() = default;
};

// A built route family.
class Family {
 public:
  virtual ~Family() = default;
  // Called once every family exists: finds what this one calls.
  virtual void Link(FamilyContext&) {}
};

// One route with its handler bound to the family's object; an empty handler
// is a route whose family is not built.
struct Endpoint {
  RouteInfo Info;
  std::string_view Strip;
  std::function<void(http::ResponseWriter&, http::Request&)> Handler;
};

// One line of the server's family list: its routes, and how to make and
// bind it (Make is nullptr for a family that is not built yet).
struct FamilyEntry {
  std::span<const RouteInfo> (*Rows)();
  std::unique_ptr<Family> (*Make)(FamilyContext&);
  std::vector<Endpoint> (*Bind)(Family*);
};

namespace internal_family {
template <class F>
std::span<const RouteInfo> rows() {
  static const std::vector<RouteInfo> all = [] {
    std::vector<RouteInfo> v;
    for (const Route<F>& r : F::Routes()) v.push_back({r.Method, r.Pattern, r.Guarded, r.Level, r.Name, r.Built()});
    return v;
  }();
  return all;
}
template <class F>
std::unique_ptr<Family> make(FamilyContext& c) {
  std::unique_ptr<F> f = F::New(c);
  c.Objects.Provide<F>(f.get());
  return f;
}
template <class F>
std::vector<Endpoint> bind(Family* family) {
  std::vector<Endpoint> out;
  F* self = nullptr;
  if constexpr (std::is_base_of_v<Family, F>) self = static_cast<F*>(family);
  for (const Route<F>& r : F::Routes()) {
    Endpoint e{{r.Method, r.Pattern, r.Guarded, r.Level, r.Name, r.Built()}, r.Strip, {}};
    // A family with handlers but no object is a wiring fault, found at start.
    if (r.Built() && self == nullptr) throw std::logic_error("route family without its object: " + std::string(r.Name));
    if (r.Handler != nullptr) {
      e.Handler = [self, fn = r.Handler](http::ResponseWriter& w, http::Request& q) { (self->*fn)(w, q); };
    } else if (r.Replier != nullptr) {
      e.Handler = [self, fn = r.Replier](http::ResponseWriter& w, http::Request& q) { writeReply(w, (self->*fn)(q)); };
    }
    out.push_back(std::move(e));
  }
  return out;
}
}  // namespace internal_family

// The entry of family F: a class derived from Family with a static
// `New(FamilyContext&)`, or (not built yet) a plain struct with only Routes().
template <class F>
constexpr FamilyEntry Entry() {
  if constexpr (std::is_base_of_v<Family, F>) {
    return {internal_family::rows<F>, internal_family::make<F>, internal_family::bind<F>};
  } else {
    return {internal_family::rows<F>, nullptr, internal_family::bind<F>};
  }
}

}  // namespace kr::api
