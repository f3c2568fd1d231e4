// The private-file set the server rebuilds from the store at start-up keeps
// a deleted private file private until the trash purges it.
#include <gtest/gtest.h>

#include "api/trash.h"
#include "server/content_fixture.h"
#include "store/files.h"
#include "store/trash.h"

namespace kr::server {
namespace {

class TrashTest : public ContentAPITest {
 protected:
  int64_t file(const std::string& path, bool priv) {
    store::File f;
    f.Name = "a.jpg";
    f.Path = path;
    f.Mime = "image/jpeg";
    f.Private = priv;
    EXPECT_TRUE(store::CreateFile(*store_, f));
    return f.ID;
  }
  // What the file delete of the media library does: trash, then the row.
  int64_t trashFile(int64_t id) {
    auto e = api::toTrash(*store_, "t", "file", id);
    EXPECT_TRUE(e) << e.error().Message();
    EXPECT_TRUE(store::DeleteFile(*store_, id));
    return e ? e->ID : 0;
  }
};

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
