// RevisionsAPI: listing, reading and restoring the stored earlier states of
// pages, snippets, assets, global blocks, workflows and custom nodes.
//
// A restore first keeps the state it replaces as a forced revision, then
// writes the restorable fields back; the revision, the write and the asset
// links of one restore run in one transaction, so a failure leaves nothing
// half-restored. Workflow and custom-node restores need the workflow
// validators: they go to the KindRestorer their module provides (501
// without one).
//
// Owned by Server; handlers are called from any request thread.
#pragma once

#include <memory>

#include "api/apply.h"
#include "api/family.h"
#include "api/restore.h"

namespace kr::content {

class RevisionsAPI : public api::Family {
 public:
  explicit RevisionsAPI(api::Applier& apply) : apply_(apply) {}
  // Built from what every family may use.
  static std::unique_ptr<RevisionsAPI> New(api::FamilyContext& c);
  static std::span<const api::Route<RevisionsAPI>> Routes();
  void Link(api::FamilyContext& c) override;

 private:
  Result<http::Reply> listRevisions(http::Request& r);
  Result<http::Reply> getRevision(http::Request& r);
  // Revisions of other modules' kinds go to their KindRestorer.
  Result<http::Reply> restoreRevision(http::Request& r);

  Result<http::Reply> restorePage(http::Request& r, const store::Revision& rev);
  Result<http::Reply> restoreSnippet(http::Request& r, const store::Revision& rev);
  Result<http::Reply> restoreAsset(http::Request& r, const store::Revision& rev);
  Result<http::Reply> restoreGlobalBlock(http::Request& r, const store::Revision& rev);

  api::Applier& apply_;
  api::KindRestorer* restorer_ = nullptr;  // found at Link
};

}  // namespace kr::content
