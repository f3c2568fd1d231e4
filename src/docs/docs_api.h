// DocsAPI: the routes that serve the built-in manuals to the admin app as
// HTML. Stateless; any request thread after the guard.
#pragma once

#include <memory>
#include <span>

#include "api/family.h"
#include "api/route.h"

namespace kr::docs {

class DocsAPI : public api::Family {
 public:
  static std::unique_ptr<DocsAPI> New(api::FamilyContext& c);
  static std::span<const api::Route<DocsAPI>> Routes();

 private:
  Result<http::Reply> listDocs(http::Request& r);
  Result<http::Reply> getDoc(http::Request& r);
};

}  // namespace kr::docs
