// The block routes without the server: global blocks, block types and page
// layouts, with the snippet and page routes of the content module that
// define the types and place the blocks.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "blocks/blocks_api.h"
#include "content/pages_api.h"
#include "content/snippets_api.h"
#include "support/family_fixture.h"

namespace kr::blocks {

using test::Answer;

class BlocksFamilyTest : public test::FamilyAPITest<BlocksFamilyTest> {
 protected:
  std::vector<api::FamilyEntry> families() override {
    return {api::Entry<content::PagesAPI>(), api::Entry<content::SnippetsAPI>(), api::Entry<BlocksAPI>()};
  }
};

}  // namespace kr::blocks
