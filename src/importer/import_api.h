// The routes of website import jobs: starting a scan or an import run
// (into a new website if asked), re-importing one imported page, listing,
// reading and cancelling jobs.
//
// Thread-safety: handlers run on any request thread; the manager guards
// its jobs.
#pragma once

#include <functional>
#include <memory>
#include <span>

#include "api/family.h"
#include "api/route.h"
#include "http/reply.h"

namespace kr::api {
class Applier;
}

namespace kr::importer {

class Manager;

class ImportAPI : public api::Family {
 public:
  ImportAPI(Manager& m, api::Applier& apply, std::function<void()> purge)
      : m_(m), apply_(apply), purge_(std::move(purge)) {}
  // Uses the server's import manager (a shared object of the context).
  static std::unique_ptr<ImportAPI> New(api::FamilyContext& c);
  static std::span<const api::Route<ImportAPI>> Routes();

 private:
  friend struct kr::server::ServerTestAccess;
  Result<http::Reply> importScan(http::Request& r);
  Result<http::Reply> importRun(http::Request& r);
  Result<http::Reply> reimportPage(http::Request& r);
  Result<http::Reply> importJobs(http::Request& r);
  Result<http::Reply> importJob(http::Request& r);
  Result<http::Reply> importCancel(http::Request& r);

  Manager& m_;
  api::Applier& apply_;
  std::function<void()> purge_;  // empties the page cache
};

}  // namespace kr::importer
