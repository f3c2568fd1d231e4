// The block routes without the server: global blocks, block types and page
// layouts, with the snippet and page routes of the content module that
// define the types and place the blocks.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "blocks/blocks_api.h"
#include "content/pages_api.h"
#include "content/snippets_api.h"
#include "support/api_calls.h"
#include "support/family_fixture.h"

namespace kr::blocks {

using test::Answer;

class BlocksFamilyTest : public test::FamilyTest, public test::APICalls<BlocksFamilyTest> {
 protected:
  void SetUp() override {
    Build({api::Entry<content::PagesAPI>(), api::Entry<content::SnippetsAPI>(), api::Entry<BlocksAPI>()});
    listen([this](api::EventSink sink) { bus_.OnEvent(std::move(sink)); });
  }

 public:
  store::Store& apiStore() { return *store_; }
  Answer call(std::string_view method, std::string_view target, std::string body = "",
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.push_back(bearer(writeToken_));
    return serveBody(method, target, std::move(body), headers);
  }
};

}  // namespace kr::blocks
