// The media library's families without the server: files, folders, usage
// and cleanup, with the page routes of the content module so that tests
// make the pages that use files through the API.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "content/pages_api.h"
#include "medialib/files_api.h"
#include "support/api_calls.h"
#include "support/family_fixture.h"

namespace kr::medialib {

using test::Answer;

class FilesFamilyTest : public test::FamilyTest, public test::APICalls<FilesFamilyTest> {
 protected:
  void SetUp() override {
    Build({api::Entry<content::PagesAPI>(), api::Entry<FilesAPI>()});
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

}  // namespace kr::medialib
