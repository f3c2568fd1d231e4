// Imported images: the same bytes under several addresses are one file, and
// the run does not wait for resized variants, which come after it (also
// after a restart that found them missing).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "import_fixture.h"
#include "store/files.h"
#include "store/imports.h"
#include "store/pages.h"

namespace kr::server {
namespace file_reuse_fixture {  // named: this test binary is built in batches

std::string htmlPage(const std::string& body) {
  return "<!doctype html><html><head></head><body>" + body + "</body></html>";
}

class FileReuseTest : public import_fixture::ImportFixture {
 protected:
  bool stored(const std::string& key) { return std::filesystem::exists(dir_.File("media") + "/" + key); }
  // The media objects that are files themselves (no variants or twins).
  std::vector<std::string> originals() {
    std::vector<std::string> out;
    const std::string root = dir_.File("media");
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root, ec)) {
      if (!e.is_regular_file()) continue;
      const std::string key = std::filesystem::relative(e.path(), root).string();
      if (media::Media::OriginalPath(key).size() == 1) out.push_back(key);
    }
    return out;
  }
  std::string html(const std::string& path) {
    auto r = store::ResolvePath(*store_, root_, path, false);
    EXPECT_TRUE(r) << path;
    return r ? r->Found.HTML : "";
  }
  int64_t result(const std::string& job, std::string_view key) {
    auto d = JSONDoc::Parse(job);
    auto r = d ? d->Root().Find("result") : std::nullopt;
    auto v = r && !r->IsNull() ? r->Find(key) : std::nullopt;
    return v ? v->AsInt() : -1;
  }
};

// One image under three addresses (another folder, an address without an
// extension named by a style) and a different one: two rows and two objects, every
// reference pointing at its file; a later run's fourth address of the same
// bytes finds the row of the run's folder.
TEST_F(FileReuseTest, SameBytesUnderSeveralAddressesAreOneFile) {
  const std::string logo = shadedPNG(40, 30, 7);
  site_.Put("example.test", "/img/logo.png", logo, "image/png");
  site_.Put("example.test", "/theme/logo-copy.png", logo, "image/png");
  site_.Put("example.test", "/logo", logo, "image/png");
  site_.Put("example.test", "/other.png", shadedPNG(40, 30, 200), "image/png");
  site_.Put("example.test", "/later.png", logo, "image/png");
  site_.Put("example.test", "/",
            htmlPage("<img src=/img/logo.png><img src=/theme/logo-copy.png><p style=\"background:url(/logo)\">x</p>"
                 "<img src=/other.png>"));
  site_.Put("example.test", "/more.html", htmlPage("<img src=/later.png>"));

  const std::string job = import({"/"}, ",\"overwrite\":true");
  ASSERT_NE(job.find("\"status\":\"done\""), std::string::npos) << job;
  auto all = store::ListFiles(*store_, std::nullopt, true, "");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u) << job;
  EXPECT_EQ(originals().size(), 2u);
  auto first = store::FindFileBySource(*store_, U("/img/logo.png"));
  ASSERT_TRUE(first);
  const std::string root = html("/");
  size_t uses = 0;
  for (size_t at = root.find("/media/" + first->Path); at != std::string::npos;
       at = root.find("/media/" + first->Path, at + 1))
    ++uses;
  EXPECT_EQ(uses, 3u) << root;
  EXPECT_EQ(root.find("logo-copy"), std::string::npos) << root;
  EXPECT_EQ(result(job, "files"), 2);
  EXPECT_EQ(result(job, "files_reused"), 2);

  const std::string again = import({"/more.html"});
  ASSERT_NE(again.find("\"status\":\"done\""), std::string::npos) << again;
  EXPECT_EQ(store::ListFiles(*store_, std::nullopt, true, "")->size(), 2u);
  EXPECT_NE(html("/more.html").find("/media/" + first->Path), std::string::npos);
  EXPECT_EQ(result(again, "files_reused"), 1);
}

// A variant maker held up: the run ends before the variants are made, its
// page already names them in the srcset, and once let go they are in the
// row and in storage.
TEST_F(FileReuseTest, RunEndsBeforeTheVariantsAreMade) {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false, reached = false;
  media_->StartLaterVariants(*store_, {.BeforeMake = [&](const store::File&) {
                               std::unique_lock lock(mu);
                               reached = true;
                               cv.notify_all();
                               // Bounded, so that a failed test still ends.
                               cv.wait_for(lock, std::chrono::seconds(60), [&] { return go; });
                             }});
  auto letGo = [&] {
    std::lock_guard lock(mu);
    go = true;
    cv.notify_all();
  };
  site_.Put("example.test", "/big.png", shadedPNG(1000, 500, 9), "image/png");
  site_.Put("example.test", "/", htmlPage("<img src=/big.png srcset=\"/big.png 1000w\">"));

  const std::string job = import({"/"}, ",\"overwrite\":true");
  ASSERT_NE(job.find("\"status\":\"done\""), std::string::npos) << job;
  auto f = store::FindFileBySource(*store_, U("/big.png"));
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->Variants.empty());
  const auto planned = media::Media::PlannedVariants(*f);
  ASSERT_EQ(planned.size(), 3u);  // 320, 640, 960
  EXPECT_FALSE(stored(planned[0].Path));
  store::File shown = *f;
  shown.Variants = planned;
  EXPECT_NE(html("/").find(media::Media::SrcsetURL(shown, media::Media::URL)), std::string::npos) << html("/");
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return reached; }));
  }
  letGo();

  const store::File made = withVariants(*store_, f->ID);
  ASSERT_EQ(made.Variants.size(), 3u);
  for (size_t i = 0; i < planned.size(); ++i) {
    EXPECT_EQ(made.Variants[i].Path, planned[i].Path);
    EXPECT_TRUE(stored(planned[i].Path)) << planned[i].Path;
  }
}

// Rows left without variants (the process stopped before it made them)
// get them from the maker of the next start.
TEST_F(FileReuseTest, NextStartMakesTheVariantsLeftUndone) {
  media_->StopLaterVariants();
  site_.Put("example.test", "/a.png", shadedPNG(700, 400, 1), "image/png");
  site_.Put("example.test", "/b.png", shadedPNG(400, 400, 2), "image/png");
  site_.Put("example.test", "/", htmlPage("<img src=/a.png><img src=/b.png>"));
  const std::string job = import({"/"}, ",\"overwrite\":true");
  ASSERT_NE(job.find("\"status\":\"done\""), std::string::npos) << job;
  auto a = store::FindFileBySource(*store_, U("/a.png"));
  auto b = store::FindFileBySource(*store_, U("/b.png"));
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->Variants.empty() && b->Variants.empty());

  media_->StartLaterVariants(*store_);
  EXPECT_EQ(withVariants(*store_, a->ID).Variants.size(), 2u);  // 320, 640
  EXPECT_EQ(withVariants(*store_, b->ID).Variants.size(), 1u);
}

}  // namespace file_reuse_fixture
}  // namespace kr::server
