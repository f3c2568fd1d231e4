// CountryData: the country table the server uses, kept filled and current.
// The registries' files are downloaded on the nightly schedule (Nightly),
// on demand (StartUpdate) or uploaded by hand; their ranges live in the
// store, and the table in memory is always built from what is stored.
//
// Thread-safety: countryOf, Off, Running and Len may be called from any
// number of request threads: they read atomics and an immutable table
// without a lock. One download run exists at a time (Refresh fails with
// geo.updateRunning while another runs); uploads may run beside it.
// Lifetime: Stop (also run by the destructor) ends a download that is
// under way and waits for the task StartUpdate began.
// Failure: store errors are returned; a failing registry keeps its ranges
// and records the error in its stored state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "access/clientip.h"
#include "api/client_info.h"
#include "apierr/error.h"
#include "geo/geo.h"
#include "store/records_accounts.h"
#include "store/store_fwd.h"
#include "util/context.h"
#include "util/fields_fwd.h"
#include "util/time.h"

namespace kr::http {
class Client;
}
namespace kr::server {
struct ServerTestAccess;
}

namespace kr::stats {

// "update already running": a second download run.
extern const Error ErrGeoUpdateRunning;

// What GET /api/v1/geo answers.
struct GeoState {
  bool Enabled = false;
  bool Running = false;
  int64_t Ranges = 0;     // of the table in memory, after merging
  int64_t UpdatedAt = 0;  // the latest of the stored registries
  int64_t CheckedAt = 0;
  std::vector<store::GeoSource> Sources;

  static const FieldTable<GeoState>& Fields();
};

class CountryData final : public api::Countries {
 public:
  struct Options {
    std::vector<geo::Source> Sources;
    std::string Version;  // named in the User-Agent of downloads
    access::TrustedProxies Proxies = access::TrustedProxies::Default();
    std::function<int64_t()> Now = NowUnix;
    std::chrono::milliseconds ClientTimeout = std::chrono::seconds(600);
    std::chrono::milliseconds SourceTimeout = std::chrono::minutes(5);
  };

  // Reads the setting geo_disabled and loads the stored table (a failure
  // is logged; the data then starts empty).
  CountryData(store::Store& st, Options opts);
  ~CountryData();
  CountryData(const CountryData&) = delete;
  CountryData& operator=(const CountryData&) = delete;

  // The client's country: "" when off or without data, "(unbekannt)" for
  // an address that does not parse or is in no range.
  std::string countryOf(const http::Request& r) const override;
  std::string countryOfIP(std::string_view ip) const override;

  bool Off() const { return off_.load(); }
  void SetOff(bool off) { off_.store(off); }
  bool Running() const { return running_.load(); }

  // Builds the table from every stored range and puts it in use; on a
  // store error the table in use stays.
  Result<void> Load();
  // Whether a scheduled run is due at `now`.
  Result<bool> Due(int64_t now);
  // The nightly step: a run when one is due.
  Result<void> Nightly(const Context& ctx, int64_t now);
  // Downloads every source once; the first failure, "<rir>: <error>".
  Result<void> Refresh(const Context& ctx);
  // Refresh in a task of its own, not bound to any request; false when a
  // run is already under way.
  bool StartUpdate();
  // Stores the ranges of one parsed file (an upload).
  Result<void> Store(const geo::Parsed& file);
  Result<GeoState> State();
  // Ends a running download and waits for the task of StartUpdate.
  void Stop();

 private:
  friend struct server::ServerTestAccess;

  // One run over every source, with the running flag taken.
  Result<void> run(const Context& ctx);
  // The ranges stored for `src` (0 when the file was not changed).
  Result<int64_t> fetch(const Context& ctx, const geo::Source& src, const store::GeoSource& stored);

  store::Store& st_;
  const Options opts_;
  // Immutable from construction on, so no lock guards them.
  std::unique_ptr<http::Client> client_;
  std::atomic<std::shared_ptr<const geo::Table>> tab_;
  std::atomic<bool> off_{false};
  std::atomic<bool> running_{false};
  std::function<int64_t()> now_;  // replaced by tests
  // The task of StartUpdate, and the stop that ends its download.
  std::mutex taskMu_;
  std::thread task_;
  Context stop_ = Context::Background().WithCancel();
};

}  // namespace kr::stats
