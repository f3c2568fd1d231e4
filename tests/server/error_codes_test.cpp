// The table of every error code, its kind, status and module is kept in the
// repository (src/server/error_codes.md), so a change of a status is a diff
// a reviewer sees. KR_WRITE_ERROR_TABLE=1 rewrites it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "server/server.h"
#include "support/error_table.h"

namespace kr::server {
namespace {

const char* kTable = KR_SOURCE_DIR "/src/server/error_codes.md";

TEST(ErrorCodes, TheCheckedInTableIsTheCatalogue) {
  const std::string now = "# Error codes\n\nGenerated from the error catalogues by tests/server/error_codes_test.cpp.\n\n" +
                          test::ErrorTable();
  if (std::getenv("KR_WRITE_ERROR_TABLE") != nullptr) std::ofstream(kTable, std::ios::binary) << now;
  std::ifstream in(kTable, std::ios::binary);
  std::stringstream was;
  was << in.rdbuf();
  EXPECT_EQ(was.str(), now) << "the error catalogue changed: run with KR_WRITE_ERROR_TABLE=1 and commit the table";
}

// A code means one thing to a client: every row of it answers its kind's one
// status, but for the rows that name a documented exception.
TEST(ErrorCodes, EveryCodeHasOneKindStatus) {
  std::map<std::string_view, std::set<int>> statuses;
  for (const ErrorCode* c : Catalogue())
    if (c->Status == 0) statuses[c->Code].insert(c->HTTPStatus());
  for (const auto& [code, s] : statuses) EXPECT_EQ(s.size(), 1u) << code;
}

}  // namespace
}  // namespace kr::server
