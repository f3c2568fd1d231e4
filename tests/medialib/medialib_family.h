// The media library's families without the server: files, folders, usage
// and cleanup, with the page routes of the content module so that tests
// make the pages that use files through the API.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "content/pages_api.h"
#include "medialib/files_api.h"
#include "support/family_fixture.h"

namespace kr::medialib {

using test::Answer;

class FilesFamilyTest : public test::FamilyAPITest<FilesFamilyTest> {
 protected:
  std::vector<api::FamilyEntry> families() override { return {api::Entry<content::PagesAPI>(), api::Entry<FilesAPI>()}; }
};

}  // namespace kr::medialib
