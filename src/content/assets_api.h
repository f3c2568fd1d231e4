// AssetsAPI: the routes of shared CSS and JavaScript assets. They write the
// store directly (no apply transaction) and announce their change
// themselves; a delete whose store delete fails takes its trash entry back.
//
// Owned by Server; handlers are called from any request thread.
#pragma once

#include <memory>

#include "api/apply.h"
#include "api/family.h"

namespace kr::content {

class AssetsAPI : public api::Family {
 public:
  explicit AssetsAPI(api::Applier& apply) : apply_(apply) {}
  // Built from what every family may use.
  static std::unique_ptr<AssetsAPI> New(api::FamilyContext& c);
  static std::span<const api::Route<AssetsAPI>> Routes();

 private:
  Result<http::Reply> listAssets(http::Request& r);
  Result<http::Reply> createAsset(http::Request& r);
  Result<http::Reply> getAsset(http::Request& r);
  Result<http::Reply> updateAsset(http::Request& r);
  Result<http::Reply> deleteAsset(http::Request& r);

  api::Applier& apply_;
};

}  // namespace kr::content
