// The content families without the server, with a write token's caller and
// the builders of the API tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "content/activity.h"
#include "content/assets_api.h"
#include "content/pages_api.h"
#include "content/redirects.h"
#include "content/revisions_api.h"
#include "content/snippets_api.h"
#include "content/translations_api.h"
#include "support/api_calls.h"
#include "support/family_fixture.h"

namespace kr::content {

using test::Answer;

class ContentFamilyTest : public test::FamilyTest, public test::APICalls<ContentFamilyTest> {
 protected:
  void SetUp() override {
    Build({api::Entry<ActivityLog>(), api::Entry<PagesAPI>(), api::Entry<AssetsAPI>(), api::Entry<SnippetsAPI>(),
           api::Entry<RedirectsAPI>(), api::Entry<RevisionsAPI>(), api::Entry<TranslationsAPI>()});
    listen([this](api::EventSink sink) { bus_.OnEvent(std::move(sink)); });
  }

 public:
  store::Store& apiStore() { return *store_; }
  Answer call(std::string_view method, std::string_view target, std::string body = "",
              const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return serve(method, target, std::move(body), headers);
  }
};

}  // namespace kr::content
