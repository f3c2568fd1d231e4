// The private set the server reads at start knows the private files that
// uploads did not tell it about.
#include <gtest/gtest.h>

#include "media/media.h"
#include "server/content_fixture.h"
#include "support/file_uploads.h"

namespace kr::server {
namespace {

using test::field;
using test::file;
using test::image;
using test::kPDF;
using test::Part;

class FilesAPITest : public test::UploadCalls<LoopbackAPITest> {
 protected:
  bool protectedPath(const std::string& key) {
    // As the media route asks: the key and the originals it may stand for.
    return ServerTestAccess::privateFiles(*srv_).Original(media::Media::OriginalPath(key)).has_value();
  }
};

// Each private part used to read the whole private set from the store
// again, so an upload cost grew with the private files already there. The
// upload adds its own paths: a row the server was not told about stays
// unknown until the next rebuild.
TEST_F(FilesAPITest, PrivateUploadsAddTheirPathsWithoutReadingTheSetAgain) {
  exec("INSERT INTO files (name, path, mime, size, private, variants, created_at) VALUES ('hidden.pdf', "
       "'elsewhere/hidden.pdf', 'application/pdf', 3, 1, '[]', 0)");
  Answer a = upload({field("private", "1"), file("a.pdf", kPDF), file("b.png", image(700, 10, true)),
                     file("c.pdf", kPDF)});
  ASSERT_EQ(a.status, 201) << a.body;
  for (int64_t id : ids(a.body)) {
    const store::File f = stored(id);
    SCOPED_TRACE(f.Path);
    EXPECT_TRUE(protectedPath(f.Path));
    for (const auto& v : f.Variants) EXPECT_TRUE(protectedPath(v.Path));
  }
  EXPECT_FALSE(protectedPath("elsewhere/hidden.pdf"));
  restart();
  EXPECT_TRUE(protectedPath("elsewhere/hidden.pdf"));
}

}  // namespace
}  // namespace kr::server
