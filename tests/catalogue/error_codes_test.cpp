// The table of every error code, its kind, status and module is kept in the
// repository (src/server/error_codes.md), so a change of a status is a diff
// a reviewer sees. KR_WRITE_ERROR_TABLE=1 rewrites it:
//   KR_WRITE_ERROR_TABLE=1 <build>/tests/catalogue/test_catalogue --gtest_filter='ErrorCodes.*'
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "support/error_table.h"

namespace kr {
namespace {

const char* kTable = KR_SOURCE_DIR "/src/server/error_codes.md";

TEST(ErrorCodes, TheCheckedInTableIsTheCatalogue) {
  const std::string now = "# Error codes\n\nGenerated from the error catalogues by tests/catalogue/error_codes_test.cpp.\n\n" +
                          test::ErrorTable();
  if (std::getenv("KR_WRITE_ERROR_TABLE") != nullptr) std::ofstream(kTable, std::ios::binary) << now;
  std::ifstream in(kTable, std::ios::binary);
  std::stringstream was;
  was << in.rdbuf();
  EXPECT_EQ(was.str(), now) << "the error catalogue changed: run with KR_WRITE_ERROR_TABLE=1 and commit the table";
}

// A code means one thing to a client: it has one row, so one kind and one
// status, whichever module answers it. A site whose route answers the code
// with another status says so with Error::Kinded.
TEST(ErrorCodes, EveryCodeHasOneRow) {
  std::map<std::string_view, std::vector<std::string_view>> modules;
  for (const ErrorCode* c : Catalogue()) modules[c->Code].push_back(c->Module);
  for (const auto& [code, m] : modules) EXPECT_EQ(m.size(), 1u) << code << " has a row in " << testing::PrintToString(m);
}

// The statuses that routes give otherwise are each a row's code answered
// with a status the row does not have: an entry whose row went or whose
// row came to agree is stale.
TEST(ErrorCodes, RouteStatusesAreOtherThanTheirRows) {
  for (const test::RouteStatus& r : test::kRouteStatuses) {
    const ErrorCode* row = nullptr;
    for (const ErrorCode* c : Catalogue())
      if (c->Code == r.Code) row = c;
    ASSERT_NE(row, nullptr) << r.Code;
    EXPECT_NE(row->HTTPStatus(), r.Status) << r.Code;
  }
}

// A row names a status of its own only where no kind has it.
TEST(ErrorCodes, OwnStatusesAreOnlyThoseNoKindHas) {
  for (const ErrorCode* c : Catalogue()) {
    if (c->Status == 0) continue;
    const bool showsInternalBody = c->K == Kind::Internal && c->Status == 500;
    EXPECT_TRUE(showsInternalBody || c->Status == 507) << c->Code << " carries " << c->Status;
  }
}

}  // namespace
}  // namespace kr
