// The connector to the sibling forms service: one connection in the
// settings (address and sealed token), its published forms and embeddable
// booking pages (each list cached 60 s per address and token), and the
// address templates load the embed script from (formsURL).
//
// Errors: coded "korvaneforms." errors; a failure to read or open the
// setting is returned unchanged. Calls are bounded to 10 s and 10 MiB.
//
// Thread-safety: every method may be called from any thread at once; one
// mutex guards the remembered address and the lists and is never held
// during a call to the service.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"
#include "connectors/kdb.h"
#include "store/store_fwd.h"
#include "util/context.h"

namespace kr::connectors {

struct FormsConn {
  std::string URL;  // empty: no connection
  std::string Token;
};

struct FormInfo {
  std::string Key, Name;
  int64_t Version = 0;
};

class FormsClient {
 public:
  using Deps = ConnectorDeps;
  struct Options {
    std::chrono::milliseconds Deadline = std::chrono::seconds(10);
    SteadyClock Now;  // the lists' clock
  };
  FormsClient(Deps d, Options o);

  Result<FormsConn> formsConn();
  // Saves the connection (an empty address removes it) and drops the form list.
  Result<void> storeFormsConn(const FormsConn& c);
  // The connected address, "" when none or unreadable; read once, then kept.
  std::string formsURL();
  Result<std::vector<FormInfo>> publishedForms(const Context& ctx, bool fresh);
  Result<std::vector<FormInfo>> embeddableBookings(const Context& ctx, bool fresh);

 private:
  struct Cached {
    std::optional<std::vector<FormInfo>> list;
    std::string key;
    std::chrono::steady_clock::time_point expires;
  };
  std::chrono::steady_clock::time_point now() const;
  // GET url + "/api/v1" + path as a list of forms; a null answer gives none.
  Result<std::optional<std::vector<FormInfo>>> formsDo(const Context& ctx, const FormsConn& c, std::string_view path);
  Result<std::vector<FormInfo>> cachedList(const Context& ctx, bool fresh, bool bookings);

  Deps d_;
  Options o_;
  std::mutex mu_;
  bool loaded_ = false;
  std::string url_;
  Cached forms_, bookings_;
};

}  // namespace kr::connectors
