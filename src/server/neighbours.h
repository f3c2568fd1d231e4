// The least of each neighbouring subsystem that the server core needs to be
// built and wired: media storage, the renderer, the site importer, single
// sign-on, the page cache, webhooks, the search index and the activity log.
// Each type here is the interface its own module fills in later; until then
// nothing in it pretends to work: operations that need the missing subsystem
// return ErrNotBuilt (or the route answers 501).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"
#include "util/context.h"

namespace kr::store {
class Store;
}
namespace kr::http {
class Client;
}

namespace kr::server {
// "<feature> is not built yet": what an unbuilt subsystem answers.
Error NotBuilt(std::string_view feature);
}  // namespace kr::server

namespace kr::storage {

// A blob storage backend. The operations (put, open, delete, walk) arrive
// with the media subsystem.
class Storage {
 public:
  virtual ~Storage() = default;
  virtual std::string Kind() const = 0;
};

// Files in one local directory.
class Local final : public Storage {
 public:
  explicit Local(std::string dir) : Dir(std::move(dir)) {}
  std::string Kind() const override { return "local"; }
  const std::string Dir;
};

// Hot-swappable wrapper: every operation goes to the backend it holds now,
// and the backend is replaced as a whole. Thread-safe.
class Switchable final : public Storage {
 public:
  explicit Switchable(std::shared_ptr<Storage> initial) : cur_(std::move(initial)) {}
  std::string Kind() const override { return Current()->Kind(); }
  std::shared_ptr<Storage> Current() const { return cur_.load(); }
  void Swap(std::shared_ptr<Storage> next) { cur_.store(std::move(next)); }

 private:
  std::atomic<std::shared_ptr<Storage>> cur_;
};

}  // namespace kr::storage

namespace kr::media {

// The media service: where uploads are stored.
struct Media {
  std::shared_ptr<storage::Storage> Storage;
  // Called with the storage path of each private file while it is stored.
  std::function<void(std::string_view path)> RegisterPrivate;
};

}  // namespace kr::media

namespace kr::render {

// Cached fetcher of remote JSON data sources.
class Fetcher {
 public:
  // Outbound client behind the address guard, without an overall limit.
  std::shared_ptr<http::Client> Client;

  // Drops every cached result at once.
  void Invalidate();
  size_t CachedCount() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> cache_;
};

// The page renderer with the hooks through which it calls back into the
// server. Rendering itself arrives with the template subsystem.
struct Renderer {
  store::Store* Store = nullptr;
  std::shared_ptr<::kr::render::Fetcher> Fetcher;
  std::function<Result<std::string>(const Context&, std::string_view path,
                                    const std::map<std::string, std::string>& args, bool memo)>
      Workflow;
  std::function<std::string(std::string_view filePath, std::string_view variant)> SignMedia;
  std::function<std::string()> FormsURL;
  std::function<Result<std::string>(std::string_view query)> Search;
};

}  // namespace kr::render

namespace kr::importer {

// The site-import manager: background jobs that import existing websites.
struct Manager {
  store::Store* Store = nullptr;
  std::shared_ptr<media::Media> Media;
  // Outbound client behind the address guard, 60 s per request.
  std::shared_ptr<http::Client> Client;
  // Called after an import has changed content.
  std::function<void()> OnChange;
};

}  // namespace kr::importer

namespace kr::sso {

// One OpenID Connect provider of the sign-on configuration.
struct ProviderConfig {
  std::string ID;
  bool FromEnv = false;
};

// Parses KR_SSO_PROVIDERS. Until single sign-on is built every non-empty
// value is refused, so that a configured provider is never silently ignored.
Result<std::vector<ProviderConfig>> ParseSSOEnv(std::string_view json);

}  // namespace kr::sso

namespace kr::server {

// The page cache. Entries arrive with public delivery; purging advances the
// generation so that a page rendered before a purge is not stored after it.
class pageCache {
 public:
  explicit pageCache(int64_t maxBytes) : maxBytes_(maxBytes) {}
  void Purge();
  uint64_t Generation() const { return gen_.load(); }
  int64_t MaxBytes() const { return maxBytes_; }

 private:
  const int64_t maxBytes_;
  std::atomic<uint64_t> gen_{0};
};

struct Event;

// Outgoing webhooks. Delivery is not built: events are not sent anywhere,
// and a stored webhook configuration is reported at start.
class webhookManager {
 public:
  explicit webhookManager(store::Store& st);
  void onEvent(const Event& ev);
  // Marks the manager closed; later events are ignored.
  void Close(std::chrono::milliseconds limit);
  bool Closed() const { return closed_.load(); }

 private:
  std::atomic<bool> closed_{false};
};

// State of the site-search index: a dirty signal with room for one.
struct searchIndex {
  std::mutex mu;
  std::condition_variable cv;
  bool dirty = false;
  bool running = false;
  std::atomic<bool> statsOff{false};

  // Non-blocking: a pending signal stays pending.
  void markDirty();
  // Takes a pending signal; false when there was none.
  bool takeDirty();
};

// A sign-in button of an enabled single-sign-on provider.
struct ssoButton {
  std::string ID;
  std::string Label;
};

// What a bundle import brought in: row counts per table name.
struct importResult {
  std::map<std::string, int64_t> Imported;
};

// Scheme and host of the request as the client used them: "http://host";
// X-Forwarded-Proto ("http" or "https") and the last X-Forwarded-Host are
// honoured only from a loopback or private peer.
std::string baseURL(std::string_view remoteAddr, std::string_view host, std::string_view forwardedProto,
                    std::string_view forwardedHost);

// A pending activity-log entry for a logged write.
struct pendingActivity {
  std::string Area;
  std::string Object;
};

// Whether the request can change public content (so the page cache must be
// purged after it succeeds).
bool changesContent(std::string_view method, std::string_view path, std::string_view dryRun);

// The on-behalf-of label of a token caller: percent-decoded when it holds
// "%" and decodes to valid UTF-8, else the raw header value.
std::string onBehalfFromHeader(std::string_view raw);
// Split at white space and control characters, joined with single blanks.
std::string normOnBehalf(std::string_view s);
// More than 100 code points after normalisation.
bool onBehalfTooLong(std::string_view s);
inline constexpr int kOnBehalfMax = 100;

}  // namespace kr::server
