// The routes of website import jobs: starting a scan, listing, reading and
// cancelling jobs. Starting an import run is not built yet (501).
//
// Thread-safety: handlers run on any request thread; the manager guards
// its jobs.
#pragma once

#include <memory>
#include <span>

#include "api/family.h"
#include "api/route.h"

namespace kr::importer {

class Manager;

class ImportAPI : public api::Family {
 public:
  explicit ImportAPI(Manager& m) : m_(m) {}
  // Uses the server's import manager (a shared object of the context).
  static std::unique_ptr<ImportAPI> New(api::FamilyContext& c);
  static std::span<const api::Route<ImportAPI>> Routes();

 private:
  friend struct kr::server::ServerTestAccess;
  void importScan(http::ResponseWriter& w, http::Request& r);
  void importJobs(http::ResponseWriter& w, http::Request& r);
  void importJob(http::ResponseWriter& w, http::Request& r);
  void importCancel(http::ResponseWriter& w, http::Request& r);

  Manager& m_;
};

}  // namespace kr::importer
