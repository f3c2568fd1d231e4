// The private-file set the server rebuilds from the store at start-up keeps
// a deleted private file private until the trash purges it.
#include <gtest/gtest.h>

#include "server/content_fixture.h"
#include "support/trash_files.h"

namespace kr::server {
namespace {

class TrashTest : public test::TrashFiles<ContentAPITest> {};

TEST_F(TrashTest, ADeletedPrivateFileStaysPrivateUntilPurged) {
  int64_t entry = trashFile(file("2026/01/Secret.pdf", true));
  restart();  // the set is rebuilt from the store
  ServerTestAccess::setMediaRemover(*srv_, [](const Context&, const store::File&) -> Result<void> { return Ok(); });
  EXPECT_TRUE(ServerTestAccess::privateFiles(*srv_).Contains("2026/01/secret.pdf"));
  EXPECT_EQ(call("DELETE", "/api/v1/trash/" + std::to_string(entry)).status, 204);
  EXPECT_FALSE(ServerTestAccess::privateFiles(*srv_).Contains("2026/01/secret.pdf"));
}

}  // namespace
}  // namespace kr::server
