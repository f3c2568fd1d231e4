// Stylesheets and files of an import run, the website it may create, and
// runs that import the same pages at once.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "import_fixture.h"
#include "store/assets.h"
#include "store/files.h"
#include "store/imports.h"
#include "store/pages.h"

namespace kr::server {
namespace downloads_fixture {  // named: this test binary is built in batches

class ImportDownloadsTest : public import_fixture::ImportFixture {
 protected:
  std::string page(const std::string& head, const std::string& body) {
    return "<!doctype html><html><head>" + head + "</head><body>" + body + "</body></html>";
  }
};

// An @import the stylesheet step leaves as it was (it would close a cycle)
// is not then taken for a file by the url() pass.
TEST_F(ImportDownloadsTest, ImportRuleLeftUnchangedStaysARule) {
  site_.Put("example.test", "/p", page("<link rel=stylesheet href=/a.css>", "<p>p</p>"));
  site_.Put("example.test", "/a.css", "@import url(b.css);a{}", "text/css");
  site_.Put("example.test", "/b.css", "@import url(\"a.css\") print;b{}", "text/css");
  const std::string job = import({"/p"});
  ASSERT_NE(job.find("\"status\":\"done\""), std::string::npos) << job;
  auto b = store::FindAssetBySource(*store_, U("/b.css"));
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->Content, "@import url(\"a.css\") print;b{}");
  auto a = store::FindAssetBySource(*store_, U("/a.css"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Content, "@import url(\"/_assets/css/" + std::to_string(b->ID) + ".css?v=" +
                            std::to_string(b->UpdatedAt) + "\");a{}");
  EXPECT_TRUE(store::FindFileBySource(*store_, U("/a.css")).error().Is(store::ErrNotFound));
  EXPECT_EQ(site_.Hits("example.test", "/a.css"), 1);
}

// new_site.domains takes the domain lines as every website route does, and
// a list as before.
TEST_F(ImportDownloadsTest, NewSiteDomainsAsTextOrList) {
  site_.Put("example.test", "/", page("", "<p>home</p>"));
  struct Case {
    const char* domains;
    int status;
    const char* want;
  } cases[] = {
      {R"("one.test\ntwo.test")", 202, "one.test\ntwo.test"},
      {R"(["three.test","four.test"])", 202, "three.test\nfour.test"},
      {R"("")", 202, ""},
      {"5", 400, ""},
      {R"(["five.test",6])", 400, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domains);
    const std::string json = "{\"base\":\"" + U("/") + "\",\"urls\":[\"" + U("/") +
                             "\"],\"new_site\":{\"title\":\"New " + std::to_string(++n) +
                             "\",\"domains\":" + c.domains + "}}";
    auto a = serveBody("POST", "/api/v1/import/run", json, {bearer(writeToken_)});
    ASSERT_EQ(a.status, c.status) << a.body;
    if (c.status != 202) {
      EXPECT_NE(a.body.find("common.invalidJSON"), std::string::npos) << a.body;
      continue;
    }
    auto d = JSONDoc::Parse(a.body);
    ASSERT_TRUE(d);
    const std::string job = wait(std::string(d->Root().Find("id")->AsString()));
    auto j = JSONDoc::Parse(job);
    ASSERT_TRUE(j);
    auto site = store::GetPage(*store_, j->Root().Find("result")->Find("target_page_id")->AsInt());
    ASSERT_TRUE(site);
    EXPECT_EQ(site->Domains, c.want);
  }
}

// Two runs that import the same pages at once download each new file,
// stylesheet and script both, and keep one of each: the look-up and the
// insert are one transaction.
TEST_F(ImportDownloadsTest, TwoRunsAtOnceKeepOneFileEach) {
  // Each download answers only once both runs have asked for it, so that
  // neither run can find the other's row before it stores its own copy.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> asked;
  for (const std::string path : {"/img0.gif", "/img1.gif", "/img2.gif", "/s.css", "/j.js"}) {
    site_.Handle("example.test", path, [&, path](http::ResponseWriter& w, http::Request&) {
      std::unique_lock lock(mu);
      ++asked[path];
      cv.notify_all();
      // A safety net for a run that never asks, not a wait for timing.
      cv.wait_for(lock, std::chrono::seconds(60), [&] { return asked[path] >= 2; });
      lock.unlock();
      if (path.ends_with(".gif")) testsupport::FixtureSite::Write(w, 200, "GIF89a" + path, "image/gif");
      else testsupport::FixtureSite::Write(w, 200, "/*" + path + "*/", path.ends_with(".css") ? "text/css" : "text/javascript");
    });
  }
  const std::string head = "<link rel=stylesheet href=/s.css><script src=/j.js></script>";
  site_.Put("example.test", "/a", page(head, "<img src=/img0.gif><img src=/img1.gif>"));
  site_.Put("example.test", "/b", page(head, "<img src=/img1.gif><img src=/img2.gif>"));
  const std::string first = start(body({"/a", "/b"}, ",\"overwrite\":true"));
  const std::string second = start(body({"/b", "/a"}, ",\"overwrite\":true"));
  for (const std::string& job : {wait(first), wait(second)}) EXPECT_NE(job.find("\"status\":\"done\""), std::string::npos) << job;

  auto files = store::ListFiles(*store_, std::nullopt, true, "");
  ASSERT_TRUE(files);
  std::map<std::string, std::vector<std::string>> bySource;
  for (const auto& f : *files) bySource[f.SourceURL].push_back(f.Path);
  ASSERT_EQ(bySource.size(), 3u);
  for (const auto& [source, paths] : bySource) EXPECT_EQ(paths.size(), 1u) << source;
  // The copies of the run that came second are gone.
  int objects = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.File("media")))
    if (e.is_regular_file()) ++objects;
  EXPECT_EQ(objects, 3);
  // And one stylesheet and one script.
  for (const char* kind : {"css", "js"}) {
    auto assets = store::ListAssets(*store_, kind);
    ASSERT_TRUE(assets);
    EXPECT_EQ(assets->size(), 1u) << kind;
  }
  for (const char* p : {"/a", "/b"}) {
    SCOPED_TRACE(p);
    auto pg = store::ResolvePath(*store_, root_, p, false);
    ASSERT_TRUE(pg);
    const std::string& html = pg->Found.HTML;
    for (size_t at = html.find("/media/"); at != std::string::npos; at = html.find("/media/", at + 1)) {
      const std::string key = html.substr(at + 7, html.find('"', at) - at - 7);
      EXPECT_TRUE(store::FileByPath(*store_, key)) << key;
    }
  }
}

// A search link is a link: to its page's target path, or to a media file
// for a search description.
TEST_F(ImportDownloadsTest, SearchLinksAreImported) {
  site_.Put("example.test", "/Docs/Using.html",
            page("<link rel=search title=Search href=Suche.html>"
                 "<link rel=search type=application/opensearchdescription+xml href=/os.xml>",
                 "<p>using</p>"));
  site_.Put("example.test", "/Docs/Suche.html", page("", "<p>search</p>"));
  site_.Put("example.test", "/os.xml", "<OpenSearchDescription/>", "application/opensearchdescription+xml");
  const std::string job = import({"/Docs/Using.html", "/Docs/Suche.html"});
  ASSERT_NE(job.find("\"status\":\"done\""), std::string::npos) << job;
  auto os = store::FindFileBySource(*store_, U("/os.xml"));
  ASSERT_TRUE(os) << os.error().Message();
  auto pg = store::ResolvePath(*store_, root_, "/docs/using.html", false);
  ASSERT_TRUE(pg);
  EXPECT_NE(pg->Found.Head.find("href=\"/docs/suche.html\""), std::string::npos) << pg->Found.Head;
  EXPECT_NE(pg->Found.Head.find("href=\"/media/" + os->Path + "\""), std::string::npos) << pg->Found.Head;
}

// Files that answer 404 with a body leave the connection open for the next
// request: the body is read and dropped, not cut off, so that a site's
// missing files do not each cost a new connection.
TEST_F(ImportDownloadsTest, MissingFilesKeepTheConnection) {
  std::mutex mu;
  std::set<std::string> conns;  // the remote addresses seen: one per connection
  int missing = 0;
  auto seen = [&](http::Request& r) {
    std::lock_guard lock(mu);
    conns.insert(r.RemoteAddr());
  };
  std::string imgs;
  for (int i = 0; i < 12; ++i) {
    const std::string path = "/missing" + std::to_string(i) + ".png";
    imgs += "<img src=" + path + ">";
    site_.Handle("example.test", path, [&](http::ResponseWriter& w, http::Request& r) {
      seen(r);
      {
        std::lock_guard lock(mu);
        ++missing;
      }
      testsupport::FixtureSite::Write(w, 404, std::string(2000, 'x'), "text/html");
    });
  }
  // A larger error body is cut off, as before: reading it would cost more.
  site_.Handle("example.test", "/huge.png", [&](http::ResponseWriter& w, http::Request& r) {
    seen(r);
    testsupport::FixtureSite::Write(w, 404, std::string(1 << 20, 'x'), "text/html");
  });
  const std::string html = page("", imgs + "<img src=/huge.png><img src=/found.png>");
  site_.Handle("example.test", "/p", [&](http::ResponseWriter& w, http::Request& r) {
    seen(r);
    testsupport::FixtureSite::Write(w, 200, html, "text/html");
  });
  site_.Handle("example.test", "/found.png", [&](http::ResponseWriter& w, http::Request& r) {
    seen(r);
    testsupport::FixtureSite::Write(w, 200, "GIF89a", "image/gif");
  });
  const std::string job = import({"/p"});
  ASSERT_NE(job.find("\"status\":\"done\""), std::string::npos) << job;
  EXPECT_NE(job.find("file not imported: HTTP 404"), std::string::npos) << job;
  std::lock_guard lock(mu);
  EXPECT_EQ(missing, 12);
  // The page and the twelve missing files on one connection; the huge
  // answer's connection is dropped, so the found file takes a second.
  EXPECT_LE(conns.size(), 2u) << conns.size();
  EXPECT_TRUE(store::FindFileBySource(*store_, U("/found.png")));
}

}  // namespace downloads_fixture
}  // namespace kr::server
