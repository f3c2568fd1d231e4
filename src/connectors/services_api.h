// ServicesAPI: the routes of the connections to the sibling database and
// forms services, and the owner of both connectors and of the one outbound
// client they share. It also hands the workflow host the `korvanedb` node
// type and the script object `kdb` (made before the host, see New).
//
// Thread-safety: handlers and the connector accessors may be called from any
// thread at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "api/family.h"
#include "api/route.h"
#include "http/reply.h"

namespace kr::connectors {

class KDBClient;
class FormsClient;
class ServicesTestAccess;

class ServicesAPI : public api::Family {
 public:
  static std::unique_ptr<ServicesAPI> New(api::FamilyContext& c);
  static std::span<const api::Route<ServicesAPI>> Routes();
  ~ServicesAPI() override;

  KDBClient& kdb();
  FormsClient& forms();
  // The renderer's seam to the forms address (render::Renderer::Options::FormsURL): ""
  // while the family is not made yet. `services` is called at each use.
  static std::function<std::string()> FormsURLHook(std::function<ServicesAPI*()> services);

  Result<http::Reply> listKDBConns(http::Request& r);
  Result<http::Reply> putKDBConns(http::Request& r);
  Result<http::Reply> testKDBConn(http::Request& r);
  Result<http::Reply> getKDBTables(http::Request& r);
  Result<http::Reply> getKDBTable(http::Request& r);
  Result<http::Reply> getFormsConn(http::Request& r);
  Result<http::Reply> putFormsConn(http::Request& r);
  Result<http::Reply> testFormsConn(http::Request& r);
  Result<http::Reply> listPublishedForms(http::Request& r);
  Result<http::Reply> listEmbeddableBookings(http::Request& r);

 private:
  friend class ServicesTestAccess;
  explicit ServicesAPI(api::FamilyContext& c);
  struct Parts;
  std::unique_ptr<Parts> p_;
  // The clock of both connectors' caches (replaced by tests).
  std::function<std::chrono::steady_clock::time_point()> now_ = [] { return std::chrono::steady_clock::now(); };
};

}  // namespace kr::connectors
