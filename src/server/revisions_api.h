// RevisionsAPI: listing, reading and restoring the stored earlier states of
// pages, snippets, assets, global blocks, workflows and custom nodes.
//
// A restore first keeps the state it replaces as a forced revision, then
// writes the restorable fields back; the revision, the write and the asset
// links of one restore run in one transaction, so a failure leaves nothing
// half-restored. Workflow and custom-node restores need the workflow
// validators, which are not built yet: they answer 501.
//
// Owned by Server; handlers are called from any request thread.
#pragma once

#include "server/apply.h"
#include "server/route.h"

namespace kr::server {

class RevisionsAPI {
 public:
  explicit RevisionsAPI(Applier& apply) : apply_(apply) {}
  static std::span<const Route<RevisionsAPI>> Routes();

 private:
  void listRevisions(http::ResponseWriter& w, http::Request& r);
  void getRevision(http::ResponseWriter& w, http::Request& r);
  void restoreRevision(http::ResponseWriter& w, http::Request& r);

  void restorePage(http::ResponseWriter& w, http::Request& r, const store::Revision& rev);
  void restoreSnippet(http::ResponseWriter& w, http::Request& r, const store::Revision& rev);
  void restoreAsset(http::ResponseWriter& w, http::Request& r, const store::Revision& rev);
  void restoreGlobalBlock(http::ResponseWriter& w, http::Request& r, const store::Revision& rev);

  Applier& apply_;
};

}  // namespace kr::server
