// The content families without the server, with the callers the family
// fixture makes, the builders of the API tests and the activity log written
// around guarded handlers as the guard writes it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "content/activity.h"
#include "content/assets_api.h"
#include "content/batch_api.h"
#include "content/pages_api.h"
#include "content/preview_api.h"
#include "content/redirects.h"
#include "content/revisions_api.h"
#include "content/snippets_api.h"
#include "content/translations_api.h"
#include "content/trash_api.h"
#include "support/api_calls.h"
#include "support/family_access.h"
#include "support/family_fixture.h"
#include "support/guard_activity.h"

namespace kr::content {

using test::Answer;
using server::ServerTestAccess;

// The content families, after `before` (families of other modules that the
// content ones look up when they are made).
inline std::vector<api::FamilyEntry> contentFamilies(std::vector<api::FamilyEntry> before = {}) {
  std::vector<api::FamilyEntry> out = {api::Entry<ActivityLog>()};
  out.insert(out.end(), before.begin(), before.end());
  for (api::FamilyEntry e :
       {api::Entry<PagesAPI>(), api::Entry<PreviewAPI>(), api::Entry<AssetsAPI>(), api::Entry<SnippetsAPI>(),
        api::Entry<RedirectsAPI>(), api::Entry<RevisionsAPI>(), api::Entry<TranslationsAPI>(), api::Entry<BatchAPI>(),
        api::Entry<TrashAPI>()})
    out.push_back(e);
  return out;
}

template <class Derived>
class ContentFamilyBase : public test::GuardActivity<test::FamilyAPITest<Derived>> {
 protected:
  std::vector<api::FamilyEntry> families() override { return contentFamilies(); }

  // The preview's detail paths of catch-all pages come from the sitemaps
  // (delivery); the content tests have none.
  struct NoDetailPaths final : api::DetailPaths {
    Result<std::vector<std::string>> CatchAllPaths(const Context&, const store::Page&) override {
      return std::vector<std::string>{};
    }
  };
  void provide(api::FamilyContext& c) override { c.Objects.Provide<api::DetailPaths>(&noPaths_); }
  NoDetailPaths noPaths_;
};

class ContentFamilyTest : public ContentFamilyBase<ContentFamilyTest> {};

}  // namespace kr::content
