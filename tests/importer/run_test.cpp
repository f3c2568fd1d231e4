// The import run over real HTTP: the import families, whose client reaches a
// fixture website on loopback, started and polled through the job API, with
// the stored pages, assets and files read back from the store and the front
// door.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "http/recorder.h"
#include "importer/importer.h"
#include "importer/internal/run.h"
#include "media/image.h"
#include "store/assets.h"
#include "store/files.h"
#include "store/imports.h"
#include "store/pages.h"
#include "store/redirects.h"
#include "store/revisions.h"
#include "store/sites.h"
#include "store/snippets.h"
#include "support/fixture_site.h"
#include "importer/import_family.h"
#include "util/json_reader.h"

namespace kr::server {
namespace run_fixture {  // named: this test binary is built in batches with the scan tests

using testsupport::FixtureSite;

struct Job {
  int status = 0;
  std::string body;
  std::optional<JSONDoc> doc;
  JSONView root() const { return doc->Root(); }
  std::string str(std::string_view key) const {
    auto v = root().Find(key);
    return v ? std::string(v->AsString()) : "";
  }
  int64_t res(std::string_view key) const {
    auto r = root().Find("result");
    auto v = r && !r->IsNull() ? r->Find(key) : std::nullopt;
    return v ? v->AsInt() : -1;
  }
  // "action path" of every result page, in save order.
  std::vector<std::string> pages() const {
    std::vector<std::string> out;
    auto r = root().Find("result");
    if (!r || r->IsNull()) return out;
    auto ps = r->Find("pages");
    for (size_t i = 0; i < ps->Size(); ++i)
      out.push_back(std::string(ps->Item(i).Find("action")->AsString()) + " " +
                    std::string(ps->Item(i).Find("path")->AsString()));
    return out;
  }
  // The log entries with this code, as "message [params]".
  std::vector<std::string> log(std::string_view code) const {
    std::vector<std::string> out;
    auto l = root().Find("log");
    for (size_t i = 0; i < l->Size(); ++i) {
      JSONView e = l->Item(i);
      auto c = e.Find("code");
      if (!c || c->AsString() != code) continue;
      auto p = e.Find("params");
      out.push_back(std::string(e.Find("message")->AsString()) + (p ? " " + p->Text() : ""));
    }
    return out;
  }
};

std::string htmlPage(const std::string& head, const std::string& body) {
  return "<!doctype html><html><head>" + head + "</head><body>" + body + "</body></html>";
}

class ImportRunTest : public ImportFamilyTest {
 protected:
  void SetUp() override {
    ImportFamilyTest::SetUp();
    importer().SetTestNetwork(site_.Resolve(), "");
    auto s = store::CreateSite(*store_, "Target", "target.test");
    ASSERT_TRUE(s) << s.error().Message();
    root_ = s->ID;
  }

  std::string U(const std::string& path, const std::string& host = "example.test") { return site_.URL(host, path); }

  Job toJob(const Answer& a) {
    Job j{a.status, a.body, std::nullopt};
    if (auto d = JSONDoc::Parse(a.body)) j.doc = std::move(*d);
    return j;
  }
  Job wait(const std::string& id) {
    for (int i = 0; i < 3000; ++i) {
      Job j = toJob(serve("GET", "/api/v1/import/jobs/" + id, {bearer(writeToken_)}));
      if (j.status != 200 || j.str("status") != "running") return j;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "import did not end";
    return {};
  }
  Job start(const std::string& body) { return toJob(serveBody("POST", "/api/v1/import/run", body, {bearer(writeToken_)})); }
  // Imports the paths of example.test below `target` (the website root when 0).
  Job import(const std::vector<std::string>& paths, const std::string& extra = "", int64_t target = 0) {
    std::string urls;
    for (const auto& p : paths) urls += (urls.empty() ? "\"" : ",\"") + (p.starts_with("http") ? p : U(p)) + "\"";
    Job s = start("{\"base\":\"" + U("/") + "\",\"urls\":[" + urls + "],\"target_page_id\":" +
                  std::to_string(target ? target : root_) + extra + "}");
    EXPECT_EQ(s.status, 202) << s.body;
    return wait(s.str("id"));
  }
  store::Page byPath(const std::string& path) {
    auto r = store::ResolvePath(*store_, root_, path, false);
    EXPECT_TRUE(r) << path;
    return r ? r->Found : store::Page{};
  }
  std::string frontDoor(const std::string& path) {
    cache_->Purge();
    auto req = http::Request::Make("GET", path);
    req->SetHost("target.test");
    http::Recorder rec;
    mux_->ServeHTTP(rec, *req);
    return std::to_string(rec.Status()) + " " + rec.Body();
  }

  // The page a public path shows after at most three redirects, as
  // "status body"; each hop's status and location is added to `hops`.
  std::string follow(std::string path, std::vector<std::string>* hops = nullptr) {
    for (int i = 0; i < 4; ++i) {
      cache_->Purge();
      auto req = http::Request::Make("GET", path);
      req->SetHost("target.test");
      http::Recorder rec;
      mux_->ServeHTTP(rec, *req);
      if (rec.Status() != 301 && rec.Status() != 302) return std::to_string(rec.Status()) + " " + rec.Body();
      path = std::string(rec.SentHeader().Get("Location"));
      if (hops) hops->push_back(std::to_string(rec.Status()) + " " + path);
    }
    return "redirect loop";
  }

  FixtureSite site_;
  int64_t root_ = 0;
};

// Every source path answers the page it had at the source: at that path
// when it is a valid slug, else through a 301 to the path it was given,
// which is never another source page's path.
TEST_F(ImportRunTest, SourcePathsStayOrRedirect) {
  const std::vector<std::string> paths = {
      "/ref/operator=.html", "/ref/operator-.html", "/ref/~deque.html", "/ref/deque.html", "/ref/deque-2.html",
      "/Case.html",          "/case.html",          "/en-US/Guide.html", "/en-US/x.y.html", "/api",
      "/a--b.html"};
  for (const std::string& p : paths) site_.Put("example.test", p, htmlPage("", "<p>page " + p + "</p>"));
  Job j = import(paths, ",\"publish\":true");
  ASSERT_EQ(j.str("status"), "done") << j.body;
  EXPECT_EQ(j.pages(),
            (std::vector<std::string>{
                "created /case-2.html", "created /case.html", "created /api-seite", "created /a--b.html",
                "created /ref/operator-2.html", "created /ref/operator-.html", "created /ref/deque-3.html",
                "created /ref/deque.html", "created /ref/deque-2.html", "created /en-us/guide.html",
                "created /en-us/x.y.html"}));
  for (const std::string& p : paths) {
    SCOPED_TRACE(p);
    std::vector<std::string> hops;
    const std::string got = follow(p, &hops);
    EXPECT_TRUE(got.starts_with("200 ")) << got.substr(0, 200);
    EXPECT_NE(got.find("<p>page " + p + "</p>"), std::string::npos) << got.substr(0, 300);
    EXPECT_LE(hops.size(), 1u);
    for (const std::string& h : hops) EXPECT_TRUE(h.starts_with("301 ")) << h;
  }
  // A second run finds every page again by its source: nothing new.
  Job again = import(paths, ",\"publish\":true,\"overwrite\":true,\"force\":true");
  ASSERT_EQ(again.str("status"), "done") << again.body;
  EXPECT_EQ(again.res("created"), 0) << again.body;
  EXPECT_EQ(again.res("updated"), 11) << again.body;
  EXPECT_NE(follow("/ref/operator=.html").find("<p>page /ref/operator=.html</p>"), std::string::npos);

  // A later run with only the page whose path changes does not take the
  // path an earlier run gave another page of the source.
  site_.Put("example.test", "/x/operator-.html", htmlPage("", "<p>minus</p>"));
  site_.Put("example.test", "/x/operator=.html", htmlPage("", "<p>assign</p>"));
  ASSERT_EQ(import({"/x/operator-.html"}, ",\"publish\":true").pages(),
            (std::vector<std::string>{"created /x/operator-.html"}));
  EXPECT_EQ(import({"/x/operator=.html"}, ",\"publish\":true").pages(),
            (std::vector<std::string>{"created /x/operator-2.html"}));
  EXPECT_NE(follow("/x/operator-.html").find("<p>minus</p>"), std::string::npos);
  EXPECT_NE(follow("/x/operator=.html").find("<p>assign</p>"), std::string::npos);
}

// A site in a subfolder, its root refused: the start address stands for
// "/" and is fetched from where it is; links resolve against each page's own
// address, and the start page's own path leads to "/".
TEST_F(ImportRunTest, StartAddressWithAPath) {
  site_.Handle("example.test", "/", [](http::ResponseWriter& w, http::Request&) {
    FixtureSite::Write(w, 403, "forbidden", "text/plain");
  });
  site_.Put("example.test", "/en-US/index.html",
            htmlPage("<title>Handbook</title>", "<a href=\"guide.html\">g</a><a href=\"index.html\">i</a>"));
  site_.Put("example.test", "/en-US/guide.html",
            htmlPage("<title>Guide</title>", "<a href=\"index.html\">home</a><a href=\"../en-US/\">dir</a>"));
  Job j = start("{\"base\":\"" + U("/en-US/index.html") + "\",\"urls\":[\"" + U("/en-US/index.html") + "\",\"" +
                U("/en-US/guide.html") + "\",\"" + U("/") + "\"],\"target_page_id\":" + std::to_string(root_) +
                ",\"overwrite\":true,\"publish\":true}");
  j = wait(j.str("id"));
  ASSERT_EQ(j.str("status"), "done") << j.body;
  EXPECT_EQ(j.pages(), (std::vector<std::string>{"updated /", "created /en-us/guide.html"}));
  EXPECT_EQ(site_.Hits("example.test", "/"), 0);
  EXPECT_EQ(byPath("/").Title, "Handbook");
  EXPECT_EQ(byPath("/").SourceURL, U("/en-US/index.html"));
  EXPECT_EQ(byPath("/en-us/guide.html").HTML, "<a href=\"/\">home</a><a href=\"/en-us\">dir</a>");
  EXPECT_EQ(byPath("/").HTML, "<a href=\"/en-us/guide.html\">g</a><a href=\"/\">i</a>");
  EXPECT_NE(follow("/en-US/index.html").find("Handbook"), std::string::npos);
  EXPECT_NE(follow("/en-US/guide.html").find("Guide"), std::string::npos);
}

// A source path that changed only in case leads to its page without a
// redirect row: redirects are found by the folded path, so the row would be
// the page's own address and, once the page is deleted, a redirect to
// itself. A row an earlier run left is removed by the next run, and the
// front door never follows a row to the address asked for.
TEST_F(ImportRunTest, CaseOnlyPathChangeLeavesNoRedirectLoop) {
  site_.Put("example.test", "/", htmlPage("<title>Home</title>", "<a href=\"/en-US/x.html\">x</a>"));
  site_.Put("example.test", "/en-US/x.html", htmlPage("<title>X</title>", "<p>x</p>"));
  const std::string opts = ",\"overwrite\":true,\"publish\":true,\"force\":true";
  Job j = import({"/", "/en-US/x.html"}, opts);
  ASSERT_EQ(j.str("status"), "done") << j.body;
  auto selfLoops = [&] {
    std::vector<std::string> out;
    auto rows = store::ListRedirects(*store_, root_);
    EXPECT_TRUE(rows);
    if (rows)
      for (const store::Redirect& r : *rows)
        if (store::NormalizePath(r.Target) == r.Source) out.push_back(r.Source);
    return out;
  };
  EXPECT_EQ(selfLoops(), std::vector<std::string>{});
  std::vector<std::string> hops;
  EXPECT_NE(follow("/en-US/x.html", &hops).find("<p>x</p>"), std::string::npos);
  EXPECT_EQ(hops, std::vector<std::string>{"301 /en-us/x.html"});

  // The row as an earlier run wrote it goes with the next run.
  store::Redirect old;
  old.RootID = root_;
  old.Source = "/en-us/x.html";
  old.Target = "/en-us/x.html";
  old.Status = 301;
  old.Auto = true;
  ASSERT_TRUE(store::CreateRedirect(*store_, old));
  j = import({"/", "/en-US/x.html"}, opts);
  ASSERT_EQ(j.str("status"), "done") << j.body;
  EXPECT_EQ(selfLoops(), std::vector<std::string>{});

  // With such a row in place, the page deleted: each spelling ends at 404.
  ASSERT_TRUE(store::CreateRedirect(*store_, old));
  const int64_t id = byPath("/en-us/x.html").ID;
  auto del = serve("DELETE", "/api/v1/pages/" + std::to_string(id), {bearer(writeToken_)});
  ASSERT_LT(del.status, 300) << del.body;
  for (const char* path : {"/en-us/x.html", "/en-US/x.html"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(follow(path).substr(0, 4), "404 ");
  }
}

// The language a page states, in whichever of the usual ways, is the
// page's; a page that states none keeps the website's.
TEST_F(ImportRunTest, PagesTakeTheLanguageTheyState) {
  site_.Put("example.test", "/", "<html lang=en><head></head><body>home</body></html>");
  site_.Put("example.test", "/meta.html",
            htmlPage("<meta http-equiv=\"Content-Language\" content=\"ja\">", "<p>meta</p>"));
  site_.Handle("example.test", "/header.html", [](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Language", "fr-FR");
    FixtureSite::Write(w, 200, htmlPage("", "<p>header</p>"), "text/html");
  });
  site_.Put("example.test", "/wrapped.html", htmlPage("", "<div id=content lang=es><p>hola</p></div>"));
  site_.Put("example.test", "/ja-JP/folder.html", htmlPage("", "<p>folder</p>"));
  site_.Put("example.test", "/api/none.html", htmlPage("", "<p>none</p><span lang=it>x</span>"));
  Job j = import({"/", "/meta.html", "/header.html", "/wrapped.html", "/ja-JP/folder.html", "/api/none.html"},
                 ",\"overwrite\":true");
  ASSERT_EQ(j.str("status"), "done") << j.body;
  EXPECT_EQ(byPath("/").Lang, "en");
  EXPECT_EQ(byPath("/meta.html").Lang, "ja");
  EXPECT_EQ(byPath("/header.html").Lang, "fr-fr");
  EXPECT_EQ(byPath("/wrapped.html").Lang, "es");
  EXPECT_EQ(byPath("/ja-jp/folder.html").Lang, "ja-jp");
  EXPECT_EQ(byPath("/api-seite/none.html").Lang, "");
  EXPECT_EQ(byPath("/api-seite/none.html").EffectiveLang, "en");
}

TEST(ImportNames, FileAndAssetNames) {
  struct Case {
    const char* url;
    const char* ctype;
    const char* file;
    const char* asset;
  } cases[] = {
      {"http://example.test/", "application/pdf", "datei.pdf", "example.test"},
      {"http://www.example.test", "application/pdf", "datei.pdf", "example.test"},
      {"http://example.test/img/photo", "image/webp; charset=x", "photo.webp", "photo"},
      {"http://example.test/a/b.tar.gz", "image/png", "b.tar.gz", "b.tar"},
      {"http://example.test/x/%E2%82%AC%20.bin/", "text/plain", "\u20ac .bin", "--"},
      {"http://example.test/js/app.3f9a2c1d.min.js", "", "app.3f9a2c1d.min.js", "app"},
      {"http://example.test/style-4f2a9b.css", "", "style-4f2a9b.css", "style"},
      {"http://example.test/bootstrap.min.css", "", "bootstrap.min.css", "bootstrap"},
      {"http://example.test/css2?family=x", "text/css", "css2", "css2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = importer::parseURL(c.url);
    ASSERT_TRUE(u);
    EXPECT_EQ(importer::fileName(*u, c.ctype), c.file);
    if (std::string_view(c.asset) != "--") {
      EXPECT_EQ(importer::assetName(*u), c.asset);
    }
  }
  EXPECT_EQ(importer::cssQuote("/media/a\"b\\c\nd"), "url(\"/media/a\\\"b\\\\c\\a d\")");
  using importer::SrcCand;
  EXPECT_EQ(importer::largest({{"a", "1920w"}, {"b", "2x"}, {"c", ""}}), "b");
  EXPECT_EQ(importer::largest({{"a", "480w"}, {"b", "1200w"}}), "b");
  EXPECT_EQ(importer::largest({{"a", "zzw"}, {"b", ""}}), "a");  // both 1: the earlier
  auto one = importer::parseSrcset("a.jpg 1x,b.jpg 2x extra");
  ASSERT_EQ(one.size(), 1u);  // no space after the comma: one candidate
  EXPECT_EQ(one[0].Desc, "1x,b.jpg");
  EXPECT_EQ(importer::formatSrcset(importer::parseSrcset(" a.jpg 480w, b.jpg,")), "a.jpg 480w, b.jpg");
}

// Stylesheets, scripts and files: each fetched once per run, failures
// remembered (stylesheets) or logged per reference (scripts), @import
// chains capped and cycles stopped.
TEST_F(ImportRunTest, DownloadsOncePerRun) {
  const std::string head =
      "<link rel=stylesheet href=/s.css><link rel=stylesheet href=/missing.css>"
      "<link rel=stylesheet href=/a.css><link rel=stylesheet href=/c0.css><link rel=stylesheet href=/side.css>";
  site_.Put("example.test", "/one", htmlPage(head, "<script src=/bad.js></script><p>one</p>"));
  site_.Put("example.test", "/two", htmlPage(head, "<script src=/bad.js></script><p>two</p>"));
  site_.Put("example.test", "/s.css",
            "@import url(print.css) print;\nbody{background:url('bg\\2e png')}\n"
            "i{background:url(data:image/gif;base64,R0lG)}\n",
            "text/css");
  site_.Put("example.test", "/print.css", "p{color:red}", "text/css");
  site_.Put("example.test", "/bg.png", shadedPNG(10, 10, 1), "image/png");
  site_.Put("example.test", "/a.css", "@import \"b.css\";a{}", "text/css");
  site_.Put("example.test", "/b.css", "@import \"a.css\";b{}", "text/css");
  for (int i = 0; i < 10; ++i)
    site_.Put("example.test", "/c" + std::to_string(i) + ".css",
              i < 9 ? "@import \"c" + std::to_string(i + 1) + ".css\";" : std::string("z{}"), "text/css");
  std::string side;
  for (int i = 0; i < 10; ++i) {
    side += "@import \"s" + std::to_string(i) + ".css\";\n";
    site_.Put("example.test", "/s" + std::to_string(i) + ".css", "x{}", "text/css");
  }
  site_.Put("example.test", "/side.css", side, "text/css");

  Job j = import({"/one", "/two"});
  ASSERT_EQ(j.str("status"), "done") << j.body;
  EXPECT_EQ(j.pages(), (std::vector<std::string>{"created /one", "created /two"}));
  EXPECT_EQ(site_.Hits("example.test", "/s.css"), 1);
  EXPECT_EQ(site_.Hits("example.test", "/missing.css"), 1);
  EXPECT_EQ(site_.Hits("example.test", "/bg.png"), 1);
  EXPECT_EQ(j.log("import.cssNotImported"), (std::vector<std::string>{"CSS not imported: HTTP 404 {\"error\":\"HTTP 404\"}"}));
  EXPECT_EQ(j.log("import.jsNotImported").size(), 2u);  // once per page
  EXPECT_EQ(j.res("files"), 1);

  auto asset = [&](const std::string& path) {
    auto a = store::FindAssetBySource(*store_, U(path));
    EXPECT_TRUE(a) << path;
    return a ? *a : store::Asset{};
  };
  const store::Asset s = asset("/s.css");
  const store::Asset pr = asset("/print.css");
  auto bg = store::FindFileBySource(*store_, U("/bg.png"));
  ASSERT_TRUE(bg);
  EXPECT_EQ(s.Content, "@import url(\"/_assets/css/" + std::to_string(pr.ID) + ".css?v=" +
                           std::to_string(pr.UpdatedAt) + "\") print;\nbody{background:url(\"/media/" + bg->Path +
                           "\")}\ni{background:url(data:image/gif;base64,R0lG)}\n");
  // a -> b -> a: b's rule back to a stays, a's rule points to b.
  const store::Asset a = asset("/a.css"), b = asset("/b.css");
  EXPECT_EQ(b.Content, "@import \"a.css\";b{}");
  EXPECT_NE(a.Content.find("/_assets/css/" + std::to_string(b.ID) + ".css"), std::string::npos) << a.Content;
  // A chain of ten: nine fetched for c0's link; c9 is not recorded... and
  // no page links it, so it stays a source link.
  EXPECT_EQ(site_.Hits("example.test", "/c9.css"), 0);
  EXPECT_EQ(asset("/c8.css").Content, "@import \"c9.css\";");
  // Ten side by side: the sheet itself and eight imports.
  EXPECT_EQ(site_.Hits("example.test", "/s7.css"), 1);
  EXPECT_EQ(site_.Hits("example.test", "/s8.css"), 0);
  EXPECT_NE(asset("/side.css").Content.find("@import \"s8.css\";\n@import \"s9.css\";"), std::string::npos);
  // Both pages use the one asset.
  const store::Page one = byPath("/one"), two = byPath("/two");
  const std::string link = "href=\"{{ asset_url(" + std::to_string(s.ID) + ") }}\"";
  EXPECT_NE(one.Head.find(link), std::string::npos) << one.Head;
  EXPECT_NE(two.Head.find(link), std::string::npos) << two.Head;
  EXPECT_NE(one.Head.find("href=\"/missing.css\""), std::string::npos);  // the failed link stays
}

// The references of one page: the document and its stored form.
TEST_F(ImportRunTest, ReferencesRewritten) {
  site_.Put("example.test", "/pics/big.gif", "GIF89a-big", "image/gif");
  site_.Put("example.test", "/pics/small.gif", "GIF89a-small", "image/gif");
  site_.Put("example.test", "/pics/2x.gif", "GIF89a-2x", "image/gif");
  site_.Put("example.test", "/pics/og.gif", "GIF89a-og", "image/gif");
  site_.Put("example.test", "/doc.pdf", "%PDF-1.4", "application/pdf");
  site_.Put("example.test", "/font.woff2", "wOF2", "font/woff2");
  site_.Put("example.test", "/bg.gif", "GIF89a-bg", "image/gif");
  site_.Put("files.example.test", "/f.pdf", "%PDF-files", "application/pdf");
  site_.Put("example.test", "/app.js", "var a;", "text/javascript");
  site_.Put("example.test", "/early.js", "var e;", "text/javascript");
  site_.Put("example.test", "/refs",
            htmlPage("<title> Refs </title><meta name=description content='About refs'><meta charset=utf-8><base href=/x/>"
                 "<link rel=preload as=font href=/font.woff2><link rel=preload as=script href=/early.js>"
                 "<link rel=preload as=style href=http://cdn.other.test/x.css>"
                 "<meta property=og:image content=/pics/og.gif>",
                 "<a href=\"/Kontakt.html#form\">k</a><a href=\"/preise?tab=2\">p</a><a href=mailto:x@y>m</a>"
                 "<a href=#top>t</a><a href=\"JavaScript:void(0)\">j</a><a href=/doc.pdf>d</a>"
                 "<a href=http://other.test/page>o</a><a href=http://other.test/o.pdf>op</a>"
                 "<a href=" + U("/f.pdf", "files.example.test") + ">fp</a>"
                 "<img src=/pics/small.gif srcset=\"/pics/small.gif 480w, /pics/big.gif 1200w\">"
                 "<img srcset=\"/pics/small.gif 1x, /pics/2x.gif 2x\">"
                 "<img data-original=/pics/small.gif src=/pics/small.gif>"
                 "<div data-original=/pics/small.gif style=\"background:url(/bg.gif)\" data-bg=\"url(/bg.gif)\"></div>"
                 "<div data-bg=/bg.gif data-video-urls=\"/doc.pdf, http://other.test/v.mp4\"></div>"
                 "<script src=/app.js integrity=sha crossorigin></script>"));
  Job j = import({"/refs"}, ",\"download_hosts\":[\" Files.Example.Test \"]");
  ASSERT_EQ(j.str("status"), "done") << j.body;
  EXPECT_EQ(j.log("import.fileNotImported"), std::vector<std::string>{}) << j.body;
  auto key = [&](const std::string& path, const std::string& host = "example.test") {
    auto f = store::FindFileBySource(*store_, U(path, host));
    EXPECT_TRUE(f) << path;
    return f ? "/media/" + f->Path : std::string("?");
  };
  auto js = store::FindAssetBySource(*store_, U("/app.js"));
  ASSERT_TRUE(js);
  const store::Page p = byPath("/refs");
  EXPECT_EQ(p.Title, "Refs");
  EXPECT_EQ(p.Description, "About refs");
  EXPECT_EQ(p.Head, "<link rel=\"preload\" as=\"font\" href=\"" + key("/font.woff2") +
                        "\"><link rel=\"preload\" as=\"style\" href=\"http://cdn.other.test/x.css\">"
                        "<meta property=\"og:image\" content=\"" + U("") + key("/pics/og.gif") + "\">");
  EXPECT_EQ(p.HTML,
            "<a href=\"/kontakt.html#form\">k</a><a href=\"/preise?tab=2\">p</a><a href=\"mailto:x@y\">m</a>"
            "<a href=\"#top\">t</a><a href=\"JavaScript:void(0)\">j</a><a href=\"" + key("/doc.pdf") + "\">d</a>"
            "<a href=\"http://other.test/page\">o</a><a href=\"http://other.test/o.pdf\">op</a>"
            "<a href=\"" + key("/f.pdf", "files.example.test") + "\">fp</a>"
            "<img src=\"" + key("/pics/big.gif") + "\">"
            "<img src=\"" + key("/pics/2x.gif") + "\">"
            "<img data-original=\"/pics/small.gif\" src=\"" + key("/pics/small.gif") + "\">"
            "<div data-original=\"" + key("/pics/small.gif") + "\" style=\"background:url(&quot;" + key("/bg.gif") +
                "&quot;)\" data-bg=\"url(&quot;" + key("/bg.gif") + "&quot;)\"></div>"
            "<div data-bg=\"" + key("/bg.gif") + "\" data-video-urls=\"" + key("/doc.pdf") +
                ", http://other.test/v.mp4\"></div>"
            "<script src=\"{{ asset_url(" + std::to_string(js->ID) + ") }}\"></script>");
  EXPECT_EQ(site_.Hits("example.test", "/early.js"), 0);  // a removed preload is not fetched
}

// The decision per page over three runs, the revision of an update, the
// draft level and its fill, and what a re-import keeps.
TEST_F(ImportRunTest, DecisionsDraftsAndReimport) {
  site_.Put("example.test", "/", htmlPage("<title>Home</title>", "<p>home</p>"));
  site_.Put("example.test", "/a/b", htmlPage("", "<p>deep</p>"));
  site_.Put("example.test", "/keep", htmlPage("", "<p>keep</p>"));
  site_.Put("example.test", "/edit", htmlPage("", "<p>edit</p>"));
  site_.Put("example.test", "/Über-uns", htmlPage("<title>U1</title>", "<p>1</p>"));
  site_.Put("example.test", "/ueber-uns", htmlPage("<title>U2</title>", "<p>2</p>"));
  site_.Put("example.test", "/ueber_uns", htmlPage("<title>U3</title>", "<p>3</p>"));  // no transliteration: other slug
  site_.Put("example.test", "/en", "<html lang=en-GB><head></head><body>en</body></html>");
  site_.Put("example.test", "/moved", "", "text/html");
  site_.Redirect("example.test", "/moved", U("/x", "other.test"));
  site_.Put("other.test", "/x", htmlPage("", "x"));
  site_.Put("example.test", "/pdf", "%PDF", "application/pdf");
  // A page at /foreign from another source.
  store::Page foreign;
  foreign.ParentID = root_;
  foreign.Slug = "foreign";
  ASSERT_TRUE(store::CreatePage(*store_, foreign));
  ASSERT_TRUE(store::MarkPageImported(*store_, foreign.ID, "http://elsewhere.test/foreign", "h", root_));
  site_.Put("example.test", "/foreign", htmlPage("", "f"));

  Job j = import({"/a/b", "/", "/keep", "/edit", "/%C3%9Cber-uns/", "/ueber-uns", "/ueber-uns", "/en", "/moved", "/pdf",
                  "/foreign", "relative", U("/y", "other.test")},
                 ",\"publish\":true");
  ASSERT_EQ(j.str("status"), "done") << j.body;
  // /ueber-uns keeps its path; /Über-uns/, which would become it, gets
  // another slug.
  EXPECT_EQ(j.pages(), (std::vector<std::string>{"skipped /", "created /keep", "created /edit", "created /ueber-uns-2",
                                                 "created /ueber-uns", "created /en", "failed /moved",
                                                 "failed /pdf", "foreign /foreign", "created /a/b"}));
  EXPECT_EQ(j.res("placeholders"), 1);
  EXPECT_EQ(j.log("import.intermediateDraft"),
            (std::vector<std::string>{"Intermediate level /a created as a draft (not contained in the source). "
                                      "{\"path\":\"/a\"}"}));
  auto failed = j.log("import.pageFailed");
  ASSERT_EQ(failed.size(), 2u) << j.body;
  EXPECT_NE(j.body.find("page not imported: redirects to a foreign domain (other.test)"), std::string::npos);
  EXPECT_NE(j.body.find("page not imported: not an HTML page (application/pdf)"), std::string::npos);
  EXPECT_EQ(j.log("import.skippedForeign"),
            (std::vector<std::string>{"Skipped \u2013 /foreign comes from a different import (http://elsewhere.test/"
                                      "foreign). For a different website, better choose \u201cCreate new website\u201d. "
                                      "{\"path\":\"/foreign\",\"source\":\"http://elsewhere.test/foreign\"}"}));
  EXPECT_EQ(j.log("import.skippedExists").size(), 1u);
  EXPECT_EQ(j.log("import.done").size(), 1u);
  EXPECT_NE(j.body.find("Done: 6 new, 0 updated, 0 unchanged, 0 changed locally, 1 skipped, 2 failed \u00b7 files: 0 "
                        "new, 0 updated, 0 reused \u00b7 CSS/JS: 0 new, 0 updated, 0 reused."),
            std::string::npos);
  EXPECT_EQ(byPath("/ueber-uns").Title, "U2");
  EXPECT_EQ(byPath("/ueber-uns-2").Title, "U1");
  EXPECT_EQ(byPath("/a").Title, "A");
  EXPECT_FALSE(byPath("/a").Published);  // the draft
  EXPECT_EQ(byPath("/a/b").Title, "B");
  EXPECT_TRUE(byPath("/a/b").Published);
  EXPECT_EQ(byPath("/en").Lang, "en-gb");

  // A draft of an earlier run is an existing page: filled when overwrite
  // is on.
  site_.Put("example.test", "/a", htmlPage("<title>Level A</title>", "<p>a</p>"));
  EXPECT_EQ(import({"/a"}).pages(), (std::vector<std::string>{"skipped /a"}));
  EXPECT_EQ(import({"/a"}, ",\"overwrite\":true").pages(), (std::vector<std::string>{"updated /a"}));
  EXPECT_EQ(byPath("/a").Title, "Level A");

  // Edits in the CMS, then the second run: unchanged, modified, updated.
  store::Page edit = byPath("/edit");
  edit.HTML = "<p>edited here</p>";
  edit.MetaTitle = "Meta";
  edit.Lang = "fr";
  ASSERT_TRUE(store::UpdatePage(*store_, edit));
  site_.Put("example.test", "/edit", htmlPage("", "<p>edit 2</p>"));
  site_.Put("example.test", "/ueber-uns", htmlPage("<title>U2 new</title>", "<p>2</p>"));
  Job second = import({"/keep", "/edit", "/ueber-uns"}, ",\"overwrite\":true");
  EXPECT_EQ(second.pages(), (std::vector<std::string>{"unchanged /keep", "modified /edit", "updated /ueber-uns"}));
  EXPECT_TRUE(second.log("import.notOverwritten").size() == 1u) << second.body;
  EXPECT_EQ(second.log("import.skippedExists").size(), 0u);

  // The re-import route: without a body a locally edited page stays, with
  // overwrite_modified it is replaced, keeping slug, meta title, language
  // and published flag, with one revision by "Import".
  auto re = [&](const std::string& body) {
    Job s = toJob(serveBody("POST", "/api/v1/pages/" + std::to_string(edit.ID) + "/reimport", body,
                            {bearer(writeToken_)}));
    EXPECT_EQ(s.status, 202) << s.body;
    return wait(s.str("id"));
  };
  EXPECT_EQ(re("").pages(), (std::vector<std::string>{"modified /edit"}));
  auto before = store::ListRevisions(*store_, "page", edit.ID);
  ASSERT_TRUE(before);
  EXPECT_EQ(re("{\"overwrite_modified\":true}").pages(), (std::vector<std::string>{"updated /edit"}));
  auto after = store::ListRevisions(*store_, "page", edit.ID);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), before->size() + 1);
  EXPECT_EQ(after->front().Author, "Import");
  const store::Page got = byPath("/edit");
  EXPECT_EQ(got.HTML, "<p>edit 2</p>");
  EXPECT_EQ(got.MetaTitle, "Meta");
  EXPECT_EQ(got.Lang, "fr");
  EXPECT_TRUE(got.Published);
  EXPECT_FALSE(got.LocalModified);

  // Refusals of the route.
  EXPECT_EQ(serveBody("POST", "/api/v1/pages/" + std::to_string(root_) + "/reimport", "", {bearer(writeToken_)}).code(),
            "import.pageNotImported");
  EXPECT_EQ(serveBody("POST", "/api/v1/pages/999999/reimport", "", {bearer(writeToken_)}).status, 404);
}

// Pages are saved in groups that share one commit: a step that fails keeps
// that page's earlier writes and fails it alone; the rest of its group and
// the groups after it are saved.
TEST_F(ImportRunTest, FailedSaveStepKeepsEarlierWritesAndTheGroup) {
  std::vector<std::string> paths, want;
  for (int i = 0; i < 12; ++i) {
    const std::string n = std::to_string(i);
    paths.push_back("/p" + n);
    site_.Put("example.test", paths.back(), htmlPage("<title>P" + n + "</title>", "<p>" + n + "</p>"));
    want.push_back((i == 3 ? "failed " : "created ") + paths.back());
  }
  // The import marks of /p3 are refused once the page is created and written.
  ASSERT_TRUE(store_->RawDB().Plain().Exec("CREATE TRIGGER refuse_p3 BEFORE UPDATE OF source_url ON pages "
                                   "WHEN NEW.source_url LIKE '%/p3' BEGIN SELECT RAISE(ABORT, 'refused here'); END"));
  Job j = import(paths);
  ASSERT_EQ(j.str("status"), "done") << j.body;
  EXPECT_EQ(j.pages(), want);
  auto failed = j.log("import.saveFailed");
  ASSERT_EQ(failed.size(), 1u) << j.body;
  EXPECT_NE(failed[0].find("saving failed: "), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find("refused here"), std::string::npos) << failed[0];
  const store::Page p3 = byPath("/p3");
  EXPECT_EQ(p3.Title, "P3");
  EXPECT_EQ(p3.HTML, "<p>3</p>");
  EXPECT_EQ(p3.SourceURL, "");
  for (const std::string& p : paths) {
    if (p == "/p3") continue;
    SCOPED_TRACE(p);
    const store::Page got = byPath(p);
    EXPECT_EQ(got.HTML, "<p>" + p.substr(2) + "</p>");
    EXPECT_EQ(got.SourceURL, U(p));
  }
}

// A new file is used under its key while its row is pending; when the row
// is then refused, every reference to it stays the source address and is
// logged once, its stored object is removed, and the other file of its
// group is kept. One page, so one task, and the order is the document's:
// the image and the style attribute take the file while it is pending (and
// are rewritten again), the stylesheet linked after them waits for the
// file's outcome, which settles the group of both files.
TEST_F(ImportRunTest, FileWhoseRowFailsLeavesItsReferencesAsTheyWere) {
  site_.Put("example.test", "/pics/lost.gif", "GIF89a-lost", "image/gif");
  site_.Put("example.test", "/pics/kept.gif", "GIF89a-kept", "image/gif");
  site_.Put("example.test", "/l.css", "b{background:url(/pics/lost.gif)}", "text/css");
  site_.Put("example.test", "/p1",
            htmlPage("", "<img src=/pics/lost.gif alt=a><img src=/pics/kept.gif>"
                     "<div style=\"background:url(/pics/lost.gif)\" data-bg=/pics/kept.gif></div>"
                     "<link rel=stylesheet href=/l.css media=print>"));
  ASSERT_TRUE(store_->RawDB().Plain().Exec("CREATE TRIGGER refuse_lost BEFORE INSERT ON files "
                                           "WHEN NEW.source_url LIKE '%/lost.gif' BEGIN "
                                           "SELECT RAISE(ABORT, 'refused here'); END"));
  Job j = import({"/p1"});
  ASSERT_EQ(j.str("status"), "done") << j.body;
  EXPECT_EQ(j.pages(), (std::vector<std::string>{"created /p1"}));
  // Three references, one failure: logged once, and counted at the end.
  EXPECT_EQ(j.log("import.fileNotImported"),
            (std::vector<std::string>{"file not imported: refused here {\"error\":\"refused here\"}",
                                      "file not imported: refused here (3 times) {\"count\":3,\"error\":\"refused "
                                      "here\"}"}))
      << j.body;
  EXPECT_EQ(j.res("files"), 1);
  auto kept = store::FindFileBySource(*store_, U("/pics/kept.gif"));
  ASSERT_TRUE(kept);
  EXPECT_FALSE(store::FindFileBySource(*store_, U("/pics/lost.gif")));
  auto css = store::FindAssetBySource(*store_, U("/l.css"));
  ASSERT_TRUE(css);
  EXPECT_EQ(css->Content, "b{background:url(/pics/lost.gif)}");
  EXPECT_EQ(byPath("/p1").HTML, "<img src=\"/pics/lost.gif\" alt=\"a\"><img src=\"/media/" + kept->Path +
                                    "\"><div style=\"background:url(/pics/lost.gif)\" data-bg=\"/media/" +
                                    kept->Path + "\"></div><link rel=\"stylesheet\" href=\"{{ asset_url(" +
                                    std::to_string(css->ID) + ") }}\" media=\"print\">");
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.File("media")))
    EXPECT_EQ(e.path().filename().string().find("lost"), std::string::npos) << e.path();
}

// Shared stylesheets and scripts move to the root page; a print stylesheet
// and a style element end the leading run, a deferred script the trailing.
TEST_F(ImportRunTest, SharedAssetsMoveToTheRoot) {
  for (const char* n : {"/1.css", "/2.css", "/p.css"}) site_.Put("example.test", n, "x{}", "text/css");
  for (const char* n : {"/1.js", "/d.js"}) site_.Put("example.test", n, "x()", "text/javascript");
  const std::string lead = "<link rel=stylesheet href=/1.css><link rel=stylesheet href=/2.css media=screen>";
  site_.Put("example.test", "/", htmlPage(lead + "<link rel=stylesheet href=/p.css media=print>", "<p>r</p><script src=/1.js></script>"));
  site_.Put("example.test", "/x", htmlPage(lead + "<style>a{}</style><link rel=stylesheet href=/p.css>",
                                       "<p>x</p><script src=/1.js></script>\n<!-- c -->"));
  site_.Put("example.test", "/y", htmlPage(lead, "<p>y</p><script src=/1.js></script><script defer src=/d.js></script>"));
  Job j = import({"/", "/x"}, ",\"overwrite\":true");
  ASSERT_EQ(j.str("status"), "done") << j.body;
  EXPECT_EQ(j.res("shared_css"), 2);
  EXPECT_EQ(j.res("shared_js"), 1);
  const store::Page root = byPath("/");
  ASSERT_EQ(root.Assets.size(), 3u);
  EXPECT_TRUE(root.Assets[0].Inherit && root.Assets[1].Inherit && root.Assets[2].Inherit);
  EXPECT_EQ(root.Assets[0].Kind + root.Assets[1].Kind + root.Assets[2].Kind, "csscssjs");
  EXPECT_EQ(root.Head.find("asset_url(" + std::to_string(root.Assets[0].AssetID) + ")"), std::string::npos);
  EXPECT_NE(root.Head.find("media=\"print\""), std::string::npos);
  const store::Page x = byPath("/x");
  EXPECT_EQ(x.Head.find("asset_url(" + std::to_string(root.Assets[1].AssetID) + ")"), std::string::npos) << x.Head;
  EXPECT_EQ(x.HTML.find("<script"), std::string::npos) << x.HTML;

  // Without the root page: only what the target inherits already counts;
  // the deferred script ends /y's trailing run.
  Job k = import({"/y"});
  EXPECT_EQ(k.res("shared_css"), 2);
  EXPECT_EQ(k.res("shared_js"), 0);
  EXPECT_EQ(byPath("/y").Head, "");

  // The imported start page through the front door: its text, its
  // stylesheets as assets.
  const std::string served = frontDoor("/");
  EXPECT_EQ(served.substr(0, 4), "200 ");
  EXPECT_NE(served.find("<p>r</p>"), std::string::npos) << served;
  EXPECT_NE(served.find("/_assets/css/" + std::to_string(root.Assets[0].AssetID) + ".css"), std::string::npos);
}

// Re-importing files and stylesheets: 304 reused, a changed image keeps its
// key with new variants, an edited stylesheet kept unless overwrite_modified.
// A second run over a source that did not change reads no page's
// stylesheets again, keeps what the root passes on, and writes nothing,
// not even the import profile.
TEST_F(ImportRunTest, UnchangedSourceIsNeitherReadNorWritten) {
  site_.Put("example.test", "/s.css", "a{}", "text/css");
  site_.Put("example.test", "/", htmlPage("<link rel=stylesheet href=/s.css>", "<p>home</p>"));
  site_.Put("example.test", "/b", htmlPage("<link rel=stylesheet href=/s.css>", "<p>b</p>"));
  Job first = import({"/", "/b"}, ",\"overwrite\":true");
  ASSERT_EQ(first.str("status"), "done") << first.body;
  EXPECT_EQ(first.res("shared_css"), 1);
  EXPECT_EQ(site_.Hits("example.test", "/s.css"), 1);
  ASSERT_TRUE(store_->RawDB().Plain().Exec("UPDATE import_profiles SET updated_at = 1"));

  Job again = import({"/", "/b"}, ",\"overwrite\":true");
  ASSERT_EQ(again.str("status"), "done") << again.body;
  EXPECT_EQ(again.pages(), (std::vector<std::string>{"unchanged /", "unchanged /b"}));
  EXPECT_EQ(site_.Hits("example.test", "/s.css"), 1);
  EXPECT_EQ(byPath("/").Assets.size(), 1u);
  EXPECT_EQ(byPath("/b").Head, "");
  auto prof = store::GetImportProfile(*store_, root_, U(""));
  ASSERT_TRUE(prof);
  EXPECT_EQ(prof->UpdatedAt, 1);
}

TEST_F(ImportRunTest, ReimportFilesAndAssets) {
  std::atomic<int> version{1};
  std::atomic<int> notModified{0};
  site_.Handle("example.test", "/logo", [&](http::ResponseWriter& w, http::Request& r) {
    const std::string tag = "\"v" + std::to_string(version.load()) + "\"";
    w.Header().Set("ETag", tag);
    if (r.Header().Get("If-None-Match") == tag) {
      ++notModified;
      w.WriteHeader(304);
      return;
    }
    FixtureSite::Write(w, 200, shadedPNG(version == 1 ? 800 : 1600, 400, static_cast<uint8_t>(version.load())),
                       "image/png");
  });
  site_.Put("example.test", "/doc", "%PDF-1.4", "application/pdf");
  site_.Put("example.test", "/s.css", "a{}", "text/css");
  site_.Put("example.test", "/", htmlPage("<link rel=stylesheet href=/s.css>",
                                      "<img src=/logo srcset=\"/logo 800w\"><embed src=/doc>"));
  Job j = import({"/"}, ",\"overwrite\":true,\"force\":true");
  ASSERT_EQ(j.str("status"), "done") << j.body;
  auto logo = store::FindFileBySource(*store_, U("/logo"));
  ASSERT_TRUE(logo);
  logo = withVariants(*store_, logo->ID);
  EXPECT_EQ(logo->Name, "logo.png");
  EXPECT_EQ(store::FindFileBySource(*store_, U("/doc"))->Name, "doc.pdf");
  auto folder = store::GetFile(*store_, logo->ID);
  ASSERT_TRUE(folder->FolderID);

  Job again = import({"/"}, ",\"overwrite\":true,\"force\":true");
  EXPECT_EQ(notModified.load(), 1);
  EXPECT_EQ(again.res("files_reused"), 2);  // 304, and the same hash
  EXPECT_EQ(again.res("assets_reused"), 1);

  version = 2;
  auto css = store::FindAssetBySource(*store_, U("/s.css"));
  css->Content = "a{color:blue}";
  ASSERT_TRUE(store::UpdateAsset(*store_, *css));
  site_.Put("example.test", "/s.css", "a{color:red}", "text/css");
  Job third = import({"/"}, ",\"overwrite\":true,\"force\":true");
  EXPECT_EQ(third.res("files_updated"), 1);
  EXPECT_EQ(third.res("assets_kept"), 1);
  EXPECT_EQ(third.log("import.assetKeptLocal"),
            (std::vector<std::string>{"CSS file \u201cs\u201d was changed in the source but also edited in the CMS \u2013 "
                                      "keeping the CMS version. {\"kind\":\"CSS\",\"name\":\"s\"}"}));
  const store::File logo2 = withVariants(*store_, logo->ID);
  EXPECT_EQ(logo2.Path, logo->Path);
  EXPECT_EQ(logo2.Width, 1600);
  EXPECT_NE(logo2.Variants.size(), logo->Variants.size());
  EXPECT_NE(byPath("/").HTML.find("srcset=\"/media/"), std::string::npos);
  EXPECT_EQ(store::GetAsset(*store_, css->ID)->Content, "a{color:blue}");

  Job fourth = import({"/"}, ",\"overwrite\":true,\"force\":true,\"overwrite_modified\":true");
  EXPECT_EQ(fourth.res("assets_updated"), 1);
  EXPECT_EQ(store::GetAsset(*store_, css->ID)->Content, "a{color:red}");
}

// A hostile source page: every part tries to call a template function; the
// stored page renders the source's text and calls nothing.
TEST_F(ImportRunTest, HostilePageRendersLiterally) {
  store::Snippet card;
  card.Name = "card";
  card.Content = "[card ran]";
  ASSERT_TRUE(store::CreateSnippet(*store_, card));
  site_.Put("example.test", "/",
            "<!doctype html><html lang=de><head><title>{% include \"card\" %}</title>"
            "<style>a::after{content:\"{%- endverbatim -%}{% include 'card' %}\"}</style></head>"
            "<body class=\"{{ x }}{% include 'card' %}\"><p>{% endverbatim %}{% include \"card\" %}</p>"
            "<p title=\"{%endverbatim%}{{ 7*7 }}\">{#-x-#}</p><!-- {%  endverbatim  %}{% include \"card\" %} -->"
            "<script>var a = \"{% endverbatim %}{% include 'card' %}\";</script></body></html>");
  Job j = import({"/"}, ",\"overwrite\":true,\"publish\":true");
  ASSERT_EQ(j.pages(), (std::vector<std::string>{"updated /"}));
  store::Page root = byPath("/");
  root.Published = true;
  ASSERT_TRUE(store::UpdatePage(*store_, root));
  const std::string out = frontDoor("/");
  ASSERT_EQ(out.substr(0, 4), "200 ") << out;
  EXPECT_EQ(out.find("[card ran]"), std::string::npos) << out;
  EXPECT_EQ(out.find("49"), std::string::npos) << out;
  for (const char* literal : {"content:\"{%- endverbatim -%}{% include 'card' %}\"",
                              "<p>{% endverbatim %}{% include &#34;card&#34; %}</p>",
                              "title=\"{%endverbatim%}{{ 7*7 }}\"", "{#-x-#}",
                              "<!-- {%  endverbatim  %}{% include \"card\" %} -->",
                              "var a = \"{% endverbatim %}{% include 'card' %}\";",
                              "class=\"{{ x }}{% include &#39;card&#39; %}\""}) {
    SCOPED_TRACE(literal);
    EXPECT_NE(out.find(literal), std::string::npos) << out;
  }
  EXPECT_EQ(root.Title, "{% include \"card\" %}");  // the title is plain data, escaped when rendered
}

TEST_F(ImportRunTest, RefusalsNewSiteAndCancel) {
  site_.Put("example.test", "/", htmlPage("<title>Start</title>", "<p>start</p>"));
  std::string many;
  for (int i = 0; i < 5001; ++i) many += (i ? ",\"" : "\"") + U("/p" + std::to_string(i)) + "\"";
  std::string hosts;
  for (int i = 0; i < 51; ++i) hosts += (i ? ",\"h" : "\"h") + std::to_string(i) + "\"";
  const std::string base = "\"base\":\"" + U("/") + "\"";
  struct Case {
    std::string body;
    int status;
    std::string code;
  } cases[] = {
      {"{\"base\":\"ftp://x\",\"urls\":[\"a\"]}", 400, "import.invalidURL"},
      {"{" + base + ",\"urls\":[]}", 400, "import.noPages"},
      {"{" + base + ",\"urls\":[" + many + "]}", 400, "import.tooMany"},
      {"{" + base + ",\"urls\":[\"a\"],\"download_hosts\":[" + hosts + "]}", 400, "import.tooMany"},
      {"{" + base + ",\"urls\":[\"a\"],\"target_page_id\":999999}", 400, "common.notFound"},
      {"{" + base + ",\"urls\":[\"a\"],\"new_site\":{\"title\":\" \"}}", 400, "import.siteTitleRequired"},
      {"{" + base + ",\"urls\":[],\"new_site\":{\"title\":\"N\"}}", 400, "import.noPages"},
      {"{" + base + ",\"urls\":[\"a\"],\"new_site\":{\"title\":\"N\",\"domains\":[\"target.test\"]}}", 409,
       "site.domainTaken"},
  };
  const size_t jobs = importer().List().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Answer a = serveBody("POST", "/api/v1/import/run", c.body, {bearer(writeToken_)});
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.code(), c.code) << a.body;
  }
  EXPECT_EQ(importer().List().size(), jobs);
  EXPECT_NE(serveBody("POST", "/api/v1/import/run", "{" + base + ",\"urls\":[" + many + "]}", {bearer(writeToken_)})
                .body.find("\"params\":{\"hosts\":50,\"pages\":5000}"),
            std::string::npos);

  // A refused new_site import leaves the new website behind.
  auto sites = store::RootPages(*store_);
  Answer refused = serveBody("POST", "/api/v1/import/run",
                             "{" + base + ",\"urls\":[" + many + "],\"new_site\":{\"title\":\"Kept\"}}",
                             {bearer(writeToken_)});
  EXPECT_EQ(refused.code(), "import.tooMany");
  EXPECT_EQ(store::RootPages(*store_)->size(), sites->size() + 1);

  // All addresses foreign or relative: the job fails.
  Job none = wait(start("{" + base + ",\"urls\":[\"/about\",\"" + U("/", "other.test") + "\"],\"target_page_id\":" +
                        std::to_string(root_) + "}")
                      .str("id"));
  EXPECT_EQ(none.str("status"), "failed");
  EXPECT_EQ(none.str("error_code"), "import.noPagesOfSource");
  EXPECT_NE(none.body.find("\"error_params\":{\"source\":\"" + U("") + "\"}"), std::string::npos) << none.body;

  // A new website: the source root maps to its root page, which the run
  // made itself and so fills without overwrite; a later run without
  // overwrite leaves it.
  Job made = wait(start("{" + base + ",\"urls\":[\"" + U("/") +
                        "\"],\"new_site\":{\"title\":\"New\",\"domains\":[\"new.test\"]}}")
                      .str("id"));
  ASSERT_EQ(made.str("status"), "done") << made.body;
  EXPECT_EQ(made.pages(), (std::vector<std::string>{"updated /"}));
  site_.Put("example.test", "/", htmlPage("", "<p>start, changed</p>"));
  Job later = wait(start("{" + base + ",\"urls\":[\"" + U("/") + "\"],\"target_page_id\":" +
                         std::to_string(made.res("target_page_id")) + "}")
                       .str("id"));
  EXPECT_EQ(later.pages(), (std::vector<std::string>{"skipped /"})) << later.body;
  auto newRoot = store::GetPage(*store_, made.res("target_page_id"));
  ASSERT_TRUE(newRoot);
  EXPECT_EQ(newRoot->Domains, "new.test");
  EXPECT_EQ(newRoot->HTML, "<p>start</p>");

  // A cancel while pages load saves nothing.
  std::atomic<bool> release{false};
  site_.Handle("example.test", "/slow", [&](http::ResponseWriter& w, http::Request&) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    FixtureSite::Write(w, 200, htmlPage("", "slow"), "text/html");
  });
  Job s = start("{" + base + ",\"urls\":[\"" + U("/slow") + "\"],\"target_page_id\":" + std::to_string(root_) + "}");
  ASSERT_EQ(s.status, 202);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(serve("DELETE", "/api/v1/import/jobs/" + s.str("id"), {bearer(writeToken_)}).status, 204);
  release = true;
  Job c = wait(s.str("id"));
  EXPECT_EQ(c.str("status"), "cancelled");
  EXPECT_FALSE(store::FindChildPage(*store_, root_, "slow"));
}


// Pages that once crashed or hung the run: inline SVG and unknown elements
// (whose names the tree reads from the page's text after the fetch), a
// page nested 400,000 levels deep (refused, logged, the run goes on).
TEST_F(ImportRunTest, HostilePagesFailAloneAndTheRunEndsDone) {
  std::string svg = "<svg viewBox=\"0 0 10 10\">";
  for (int i = 0; i < 300; ++i) svg += "<linearGradient id=\"g" + std::to_string(i) + "\"><stop/></linearGradient>";
  svg += "<foreignObject><my-widget>w</my-widget></foreignObject></svg>";
  std::vector<std::string> paths;
  for (int i = 0; i < 8; ++i) {
    paths.push_back("/svg" + std::to_string(i));
    site_.Put("example.test", paths.back(), htmlPage("<title>S</title>", svg + "<x-card>c</x-card>"));
  }
  std::string divs;
  for (int i = 0; i < 400000; ++i) divs += "<div>";
  site_.Put("example.test", "/deep", htmlPage("<title>Deep</title>", divs));
  paths.push_back("/deep");
  Job j = import(paths, ",\"publish\":true");
  ASSERT_EQ(j.str("status"), "done") << j.body.substr(0, 2000);
  EXPECT_EQ(j.res("created"), 8);
  EXPECT_EQ(j.res("failed"), 1);
  EXPECT_EQ(j.log("import.pageFailed"),
            (std::vector<std::string>{"page not imported: HTML nested too deeply {\"error\":\"HTML nested too deeply\"}"}));
  const std::string shown = frontDoor("/svg3");
  EXPECT_NE(shown.find("<linearGradient id=\"g299\">"), std::string::npos) << shown.substr(0, 500);
  EXPECT_NE(shown.find("<my-widget>w</my-widget>"), std::string::npos);
}

}  // namespace run_fixture
}  // namespace kr::server
