// Media files an import stored before their rows were written: a run that
// ends leaves none of them behind, and the next start removes those of a
// run that never ended.
#include <gtest/gtest.h>

#include <filesystem>

#include "import_fixture.h"
#include "importer/internal/pending.h"
#include "media/image.h"
#include "store/files.h"
#include "store/imports.h"

namespace kr::server {
namespace pending_fixture {  // named: this test binary is built in batches

class ImportPendingTest : public import_fixture::ImportFixture {
 protected:
  std::string tmp() { return dir_.File("tmp"); }
  bool stored(const std::string& key) { return std::filesystem::exists(dir_.File("media") + "/" + key); }
  std::vector<std::string> journals() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(tmp(), ec))
      if (e.path().extension() == ".pending") out.push_back(e.path().filename().string());
    return out;
  }
  // A PNG large enough for one resized variant, stored without a row.
  store::File saveImage(const std::string& name) {
    media::Image img;
    img.Width = 400;
    img.Height = 300;
    img.Pix.assign(size_t(400) * 300 * 4, 200);
    const std::string png = *media::EncodePNG(img);
    storage::BytesReader r(png);
    auto f = media_->SaveFile(Context::Background(), name, r, false);
    EXPECT_TRUE(f) << f.error().Message();
    EXPECT_FALSE(f->Variants.empty());
    return *f;
  }
};

TEST_F(ImportPendingTest, FinishedRunKeepsItsFilesAndNoJournal) {
  media::Image img;
  img.Width = img.Height = 8;
  img.Pix.assign(8 * 8 * 4, 9);
  site_.Put("example.test", "/p", "<!doctype html><html><head></head><body><img src=/i.png></body></html>");
  site_.Put("example.test", "/i.png", *media::EncodePNG(img), "image/png");
  const std::string job = import({"/p"});
  ASSERT_NE(job.find("\"status\":\"done\""), std::string::npos) << job;
  auto f = store::FindFileBySource(*store_, U("/i.png"));
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_TRUE(stored(f->Path));
  EXPECT_TRUE(journals().empty());
}

// The files a journal names lose their objects (and their variants') when
// no row names them: when the run closes its journal, and at the next
// start for a journal that a run which never ended (a crash) left.
TEST_F(ImportPendingTest, JournalRemovesWhatNoRowNames) {
  for (const bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "left by a crash" : "closed by its run");
    store::File orphan = saveImage("orphan.png");
    store::File kept = saveImage("kept.png");
    ASSERT_TRUE(store::CreateFile(*store_, kept));
    {
      importer::PendingJournal j(tmp(), crash ? "fedcba9876543210" : "0123456789abcdef");
      ASSERT_TRUE(j.Note(orphan));
      ASSERT_TRUE(j.Note(kept));
      ASSERT_EQ(journals().size(), 1u);
      if (!crash) j.Close(*store_, *media_);
    }
    if (crash) {
      ASSERT_TRUE(stored(orphan.Path));
      restart();
    }
    EXPECT_FALSE(stored(orphan.Path));
    EXPECT_FALSE(stored(orphan.Variants[0].Path));
    EXPECT_TRUE(stored(kept.Path));
    EXPECT_TRUE(stored(kept.Variants[0].Path));
    EXPECT_TRUE(journals().empty());
    EXPECT_EQ(serve("GET", "/media/" + orphan.Path).status, 404);
  }
}

}  // namespace pending_fixture
}  // namespace kr::server
