// Security headers: the administrator's security settings (stored as the JSON
// setting "security"), their validation, and the ready header lists built
// from them once per change, so that each request only assigns headers.
//
// A snapshot is immutable once published; SecurityPublisher swaps whole
// snapshots atomically.
//
// Thread-safety: the free functions are pure; SecurityPublisher may be used
// from any number of threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/answer.h"
#include "apierr/error.h"
#include "store/store_fwd.h"
#include "util/fields_fwd.h"
#include "util/snapshot.h"

namespace kr::access {

struct SecuritySettings {
  std::string ReferrerPolicy = "strict-origin-when-cross-origin";
  std::string Framing = "sameorigin";  // sameorigin, deny, domains, any
  std::vector<std::string> FrameDomains;
  bool HSTS = false;
  int64_t HSTSMaxAge = 31536000;
  bool HSTSSubdomains = false;
  bool HSTSPreload = false;
  bool Permissions = false;
  std::string CSP;
  bool CSPReportOnly = false;
  bool HideVersion = false;  // read by the health probe

  static const FieldTable<SecuritySettings>& Fields();
};

inline constexpr int64_t kHSTSMaxAgeLimit = 63072000;
inline constexpr size_t kCSPMax = 4000;
inline constexpr std::string_view kPermissionsPolicy =
    "camera=(), microphone=(), geolocation=(), payment=(), usb=(), serial=(), bluetooth=(), hid=(), midi=(), "
    "browsing-topics=()";

using HeaderPair = std::pair<std::string, std::string>;

// One published snapshot.
struct SecurityHeaders {
  std::vector<HeaderPair> all;   // every response
  std::vector<HeaderPair> site;  // public site responses only
  std::string hsts;              // empty when HSTS is off
  SecuritySettings settings;     // validated and normalised
};

// Normalises s in place; the first rule broken is the error (status 400).
Result<void> ValidateSecurity(SecuritySettings& s);
SecurityHeaders BuildSecurity(const SecuritySettings& s);
// The settings a stored value gives: defaults, overlaid key by key (a key of
// the wrong type keeps its default); invalid JSON or settings give defaults.
SecuritySettings SettingsFromStored(std::string_view stored);

// Paths that must never be framed (admin app and API).
bool FramingProtected(std::string_view path);

// Where the per-request headers are written.
class HeaderSetter {
 public:
  virtual ~HeaderSetter() = default;
  // Replaces any earlier value of the header.
  virtual void Set(std::string_view name, std::string_view value) = 0;
};

// Adapts any header map with Set(name, value).
template <class H>
class HeaderSetterOf final : public HeaderSetter {
 public:
  explicit HeaderSetterOf(H& h) : h_(h) {}
  void Set(std::string_view name, std::string_view value) override { h_.Set(name, value); }

 private:
  H& h_;
};

// The per-request step: framing protection, then the snapshot's headers.
// isHTTPS is asked only when HSTS is on. A null snapshot sends only the
// framing protection.
void SetSecurityHeaders(HeaderSetter& h, std::string_view path, const SecurityHeaders* snap,
                        const std::function<bool()>& isHTTPS);

// The headers of an answer that belongs to no path, such as the listener's
// own refusals: those of every answer, with the strictest framing.
void SetRefusalHeaders(HeaderSetter& h, const SecurityHeaders* snap);

// {settings, headers: {all, site}} of a snapshot.
std::string SecurityStateJSON(const SecurityHeaders& snap);

class SecurityPublisher {
 public:
  // Reads the setting and publishes its snapshot; a store failure is logged
  // and the defaults are used.
  void Load(store::Store& st);
  std::shared_ptr<const SecurityHeaders> Current() const { return cur_.Load(); }
  std::shared_ptr<const SecurityHeaders> Publish(const SecuritySettings& s);
  bool HideVersion() const;

 private:
  Snapshot<const SecurityHeaders> cur_;  // read on every request
};

// GET /api/v1/security.
Answer GetSecurity(const SecurityPublisher& pub);
// PUT /api/v1/security: `merged` is the published settings with the request
// body decoded over them. Validates, stores, publishes.
Answer PutSecurity(store::Store& st, SecurityPublisher& pub, SecuritySettings merged);

}  // namespace kr::access
