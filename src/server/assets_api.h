// AssetsAPI: the routes of shared CSS and JavaScript assets. They write the
// store directly (no apply transaction) and announce their change
// themselves; a delete whose store delete fails takes its trash entry back.
//
// Owned by Server; handlers are called from any request thread.
#pragma once

#include "server/apply.h"
#include "server/route.h"

namespace kr::server {

class AssetsAPI {
 public:
  explicit AssetsAPI(Applier& apply) : apply_(apply) {}
  static std::span<const Route<AssetsAPI>> Routes();

 private:
  void listAssets(http::ResponseWriter& w, http::Request& r);
  void createAsset(http::ResponseWriter& w, http::Request& r);
  void getAsset(http::ResponseWriter& w, http::Request& r);
  void updateAsset(http::ResponseWriter& w, http::Request& r);
  void deleteAsset(http::ResponseWriter& w, http::Request& r);

  Applier& apply_;
};

}  // namespace kr::server
