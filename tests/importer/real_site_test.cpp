// A real documentation website of several hundred pages, as Debian ships it
// (sqlite3-doc: pages, stylesheets, images, inline SVG), served on loopback,
// scanned and imported through the job API as a user would: the import ends
// done with the pages, stylesheets and images in place, and nothing is left
// running.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "http/recorder.h"
#include "importer/importer.h"
#include "store/pages.h"
#include "store/sites.h"
#include "support/fixture_site.h"
#include "importer/import_family.h"
#include "util/json_reader.h"

namespace kr::server {
namespace real_site {

namespace fs = std::filesystem;
using testsupport::FixtureSite;

constexpr const char* kSiteDir = "/usr/share/doc/sqlite3";

std::string ctypeOf(const fs::path& p) {
  const std::string ext = p.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".css") return "text/css";
  if (ext == ".js") return "text/javascript";
  if (ext == ".gif") return "image/gif";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg") return "image/jpeg";
  if (ext == ".svg") return "image/svg+xml";
  return "application/octet-stream";
}

class RealSiteImportTest : public ImportFamilyTest {
 protected:
  void SetUp() override {
    ImportFamilyTest::SetUp();
    ASSERT_TRUE(fs::is_directory(kSiteDir)) << kSiteDir << " is missing: scripts/install-deps.sh installs sqlite3-doc";
    importer().SetTestNetwork(site_.Resolve(), "");
    for (const auto& e : fs::recursive_directory_iterator(kSiteDir)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      const std::string rel = "/" + fs::relative(e.path(), kSiteDir).generic_string();
      if (rel == "/index.html") site_.Put("example.test", "/", ss.str(), ctypeOf(e.path()));
      if (e.path().extension() == ".html") ++htmlFiles_;
      site_.Put("example.test", rel, ss.str(), ctypeOf(e.path()));
      // The same site in a subfolder of a host whose root is refused.
      site_.Put("files.example.test", "/en-US" + rel, ss.str(), ctypeOf(e.path()));
    }
    auto s = store::CreateSite(*store_, "Docs", "docs.test");
    ASSERT_TRUE(s) << s.error().Message();
    root_ = s->ID;
  }

  std::optional<JSONDoc> job(const std::string& id) {
    auto a = serve("GET", "/api/v1/import/jobs/" + id, {bearer(writeToken_)});
    auto d = JSONDoc::Parse(a.body);
    return d ? std::optional<JSONDoc>(std::move(*d)) : std::nullopt;
  }
  // Polls until the job has ended; a sanitizer build on two cores takes a
  // while for a site of this size, so the bound is generous.
  JSONDoc wait(const std::string& id) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(15);
    while (std::chrono::steady_clock::now() < until) {
      auto d = job(id);
      if (d && d->Root().Find("status")->AsString() != "running") return std::move(*d);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "job did not end";
    return std::move(*job(id));
  }
  std::string start(const std::string& path, const std::string& body) {
    auto a = serveBody("POST", path, body, {bearer(writeToken_)});
    EXPECT_EQ(a.status, 202) << a.body;
    auto d = JSONDoc::Parse(a.body);
    return d ? std::string(d->Root().Find("id")->AsString()) : "";
  }
  int frontDoor(const std::string& path, std::string* body = nullptr, const std::string& host = "docs.test",
                std::string* location = nullptr) {
    cache_->Purge();
    auto req = http::Request::Make("GET", path);
    req->SetHost(host);
    http::Recorder rec;
    mux_->ServeHTTP(rec, *req);
    if (body) *body = rec.Body();
    if (location) *location = std::string(rec.SentHeader().Get("Location"));
    return rec.Status();
  }
  // The scan's pages that are not excluded, as a JSON list of their
  // addresses, and their paths.
  static std::string chosen(const JSONDoc& scan, std::vector<std::string>* paths = nullptr) {
    auto pages = scan.Root().Find("result")->Find("pages");
    std::string urls;
    for (size_t i = 0; i < pages->Size(); ++i) {
      JSONView p = pages->Item(i);
      if (p.Find("excluded")) continue;
      urls += std::string(urls.empty() ? "\"" : ",\"") + std::string(p.Find("url")->AsString()) + "\"";
      if (paths) paths->emplace_back(p.Find("path")->AsString());
    }
    return urls;
  }

  FixtureSite site_;
  int64_t root_ = 0;
  int htmlFiles_ = 0;
};

TEST_F(RealSiteImportTest, ScanAndImportADocumentationSite) {
  ASSERT_GT(htmlFiles_, 300);
  const std::string base = site_.URL("example.test");
  JSONDoc scan = wait(start("/api/v1/import/scan", "{\"url\":\"" + base + "/\",\"crawl\":true,\"max_pages\":5000}"));
  ASSERT_EQ(scan.Root().Find("status")->AsString(), "done") << scan.Root().Text().substr(0, 2000);
  std::vector<std::string> paths;
  const std::string urls = this->chosen(scan, &paths);
  const size_t chosen = paths.size();
  ASSERT_GT(chosen, 300u);

  JSONDoc run = wait(start("/api/v1/import/run", "{\"base\":\"" + base + "\",\"urls\":[" + urls +
                                                     "],\"target_page_id\":" + std::to_string(root_) +
                                                     ",\"overwrite\":true,\"publish\":true}"));
  JSONView root = run.Root();
  ASSERT_EQ(root.Find("status")->AsString(), "done") << root.Text().substr(0, 2000);
  JSONView res = *root.Find("result");
  EXPECT_GT(res.Find("created")->AsInt(), static_cast<int64_t>(chosen * 9 / 10));
  EXPECT_LT(res.Find("failed")->AsInt(), static_cast<int64_t>(chosen / 20)) << root.Text().substr(0, 4000);
  EXPECT_GT(res.Find("files")->AsInt(), 50);  // the site's images
  EXPECT_GE(res.Find("assets")->AsInt(), 1);  // its stylesheet

  // Pages answer with their text and their images; nothing of the import
  // is left running.
  std::string body;
  EXPECT_EQ(frontDoor("/", &body), 200);
  EXPECT_NE(body.find("SQLite"), std::string::npos) << body.substr(0, 2000);
  std::string selectPath;
  auto done = res.Find("pages");
  for (size_t i = 0; i < done->Size(); ++i)
    if (done->Item(i).Find("source")->AsString().ends_with("/lang_select.html"))
      selectPath = std::string(done->Item(i).Find("path")->AsString());
  ASSERT_FALSE(selectPath.empty());
  EXPECT_EQ(frontDoor(selectPath, &body), 200) << body.substr(0, 500);
  EXPECT_NE(body.find("SELECT"), std::string::npos);
  EXPECT_NE(body.find("<svg"), std::string::npos);  // its syntax diagrams
  EXPECT_EQ(frontDoor("/", &body), 200);
  const size_t img = body.find("src=\"/media/");
  ASSERT_NE(img, std::string::npos) << body.substr(0, 3000);
  const std::string media = body.substr(img + 5, body.find('"', img + 5) - img - 5);
  EXPECT_EQ(frontDoor(media), 200) << media;
  auto jobs = JSONDoc::Parse(serve("GET", "/api/v1/import/jobs", {bearer(writeToken_)}).body);
  ASSERT_TRUE(jobs);
  EXPECT_EQ(jobs->Root().Text().find("\"running\""), std::string::npos);
}

// The same site below /en-US/ of a host whose root answers 403, scanned
// and imported from the start address: the start page becomes "/", and
// every address of the source answers the page imported from it, at its
// path or through one 301.
TEST_F(RealSiteImportTest, ImportFromAStartAddressWithAPath) {
  site_.Handle("files.example.test", "/", [](http::ResponseWriter& w, http::Request&) {
    FixtureSite::Write(w, 403, "forbidden", "text/plain");
  });
  auto s = store::CreateSite(*store_, "Handbook", "handbook.test");
  ASSERT_TRUE(s) << s.error().Message();
  const std::string start = site_.URL("files.example.test", "/en-US/index.html");
  JSONDoc scan = wait(this->start("/api/v1/import/scan", "{\"url\":\"" + start + "\",\"crawl\":true,\"max_pages\":5000}"));
  ASSERT_EQ(scan.Root().Find("status")->AsString(), "done") << scan.Root().Text().substr(0, 2000);
  std::vector<std::string> paths;
  const std::string urls = chosen(scan, &paths);
  ASSERT_GT(paths.size(), 300u);
  JSONDoc run = wait(this->start("/api/v1/import/run", "{\"base\":\"" + start + "\",\"urls\":[" + urls +
                                                            "],\"target_page_id\":" + std::to_string(s->ID) +
                                                            ",\"overwrite\":true,\"publish\":true}"));
  ASSERT_EQ(run.Root().Find("status")->AsString(), "done") << run.Root().Text().substr(0, 2000);
  EXPECT_EQ(run.Root().Find("result")->Find("failed")->AsInt(), 0) << run.Root().Text().substr(0, 4000);
  EXPECT_EQ(site_.Hits("files.example.test", "/"), 0);

  // The source's addresses: the start address and every page found.
  std::vector<std::string> sources = {"/en-US/index.html"};
  for (const std::string& p : paths)
    if (p != "/") sources.push_back(p);
  int redirected = 0;
  for (const std::string& src : sources) {
    SCOPED_TRACE(src);
    std::string path = src, location;
    int status = frontDoor(path, nullptr, "handbook.test", &location);
    if (status == 301) {
      ++redirected;
      path = location;
      status = frontDoor(path, nullptr, "handbook.test");
    }
    ASSERT_EQ(status, 200) << path;
    auto r = store::ResolvePath(*store_, s->ID, path, true);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->Found.SourceURL, site_.URL("files.example.test", src));
  }
  EXPECT_GT(redirected, 0);  // the folder /en-US is the slug en-us
}

}  // namespace real_site
}  // namespace kr::server
