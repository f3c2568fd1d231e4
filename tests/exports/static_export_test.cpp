// The static export: file names, links, bases and .htaccess as tables, then
// the crawl, its report and the ZIP archive of a small site over the API.
#include <gtest/gtest.h>


#include <cstdio>
#include <filesystem>
#include <fstream>

#include "exports/exports_family.h"
#include "exports/static_export.h"
#include "render/static_render.h"
#include "storage/storage.h"
#include "store/pages.h"
#include "store/redirects.h"
#include "support/resident.h"

namespace kr::exports {
namespace {

// Every entry of an archive in order, as "== name\n" and its bytes.
std::string entries(const std::string& file, const std::string& dump) {
  // The script uses only single quotes, because the whole of it stands between double quotes on
  // the shell's command line. The doubled backslash leaves `\n` for Python to turn into the
  // newline after each name and after each entry's bytes.
  const std::string py = "import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); o=open(sys.argv[2],'wb'); "
                         "[o.write(b'== '+n.encode()+b'\\n'+z.read(n)+b'\\n') for n in z.namelist()]";
  // A failed run gives a word that no expected text equals, as those start with "== ", so the
  // caller's comparison fails and names the cause.
  if (std::system(("python3 -c \"" + py + "\" " + file + " " + dump).c_str()) != 0) return "unreadable";
  std::ifstream in(dump, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// An empty result means the path has no file name in the export. A last segment with a dot is
// taken as a file name, even when nothing follows the dot ("/v1." stays "v1."); other paths become
// a folder with index.html. Colons, pipes, backslashes, question marks, empty segments and dot
// segments are refused.
TEST(StaticExport, StaticPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "index.html"},
      {"", "index.html"},
      {"/about", "about/index.html"},
      {"/about/team/", "about/team/index.html"},
      {"/files/report.pdf", "files/report.pdf"},
      {"/v1.", "v1."},
      {"/a:b", ""},
      {"/a|b", ""},
      {"/a\\b", ""},
      {"/a?b", ""},
      {"/a//b", ""},
      {"/a/../b", ""},
      {"/a/./b", ""},
      {"/..", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(exports::staticPath(in), want) << in;
  // The length of 4 is given because a string built from the bare literal would end at the NUL and
  // test "/a" instead. The bytes are "/", "a", NUL and "b", and a NUL makes the path refused.
  EXPECT_EQ(exports::staticPath(std::string("/a\0b", 4)), "");
}

// "/media" covers itself and what lies below it but not "/mediathek", while "/cms-admin" matches
// as a bare prefix, so "/cms-adminx" is skipped too. Exact files such as "/sitemap.xml" belong to
// the skipped set, the root path does not.
TEST(StaticExport, SkippedPrefixes) {
  const std::pair<const char*, bool> cases[] = {
      {"/media/x.png", true}, {"/media", true},      {"/mediathek", false}, {"/cms-admin", true},
      {"/cms-adminx", true},  {"/api", true},        {"/api/v1/pages", true}, {"/_assets", true},
      {"/sitemap.xml", true}, {"/healthz", true},    {"/about", false},     {"/", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(exports::StaticSkipped(path), want) << path;
}

TEST(StaticExport, PageLinks) {
  std::string html =
      R"(<a href="contact">c</a><a href=" /x/y?q=1#f ">x</a><a href="https://example.org/z">far</a>)"
      R"(<area href="#top"><A HREF='../up'>u</A><a href="mailto:a@b">m</a><a name="n">no href</a>)"
      R"(<a href="//other.host/p">o</a><a href="http://site/fake">host written out</a><link href="/not-a-link">)"
      R"(<a href="/caf%C3%A9">e</a><script>"<a href='/in-script'>"</script><a href="contact">again</a>)";
  // Document order, with repeats kept: "/contact" is there twice, so removing duplicates is left
  // to the caller.
  std::vector<std::string> want = {"/contact", "/x/y", "/team", "/up", "/fake", "/café", "/contact"};
  EXPECT_EQ(exports::pageLinks(html, "/team"), want);
}

// Only an empty parameter falls back to the website, and then to the first line of its domains. A
// parameter that is there but unusable, such as another scheme or a missing host, gives an empty
// base even for the website that has domains.
TEST(StaticExport, StaticBase) {
  store::Page two, none;
  two.Domains = "example.org\nwww.example.org";
  const std::tuple<const char*, const store::Page*, const char*> cases[] = {
      {"", &two, "https://example.org"},
      {"", &none, ""},
      {"  host.example/x?y#z ", &none, "https://host.example"},
      {"HTTP://Host.example:8080/p", &none, "http://Host.example:8080"},
      {"ftp://host.example", &two, ""},
      {"https://", &two, ""},
  };
  for (const auto& [param, site, want] : cases) EXPECT_EQ(exports::staticBase(param, *site), want) << param;
}

class StaticExportTest : public ExportsFamilyTest {
 protected:
  // The website's name holds a space and a slash on purpose, as the archive's download name has to
  // turn both into hyphens ("meine-seite-neu"). The domain is what an export without a base
  // parameter uses for its addresses.
  void SetUp() override {
    ExportsFamilyTest::SetUp();
    root_ = site("Meine Seite/Neu", "example.org");
  }
  // Reads the page's current updated_at and sends it back with the change, so the save starts from
  // the latest state. `fields` is the inside of a JSON object without its braces and must not be
  // empty, since a comma goes before it.
  void put(int64_t id, const std::string& fields) {
    Answer cur = call("GET", "/api/v1/pages/" + std::to_string(id));
    Answer a = call("PUT", "/api/v1/pages/" + std::to_string(id),
                    "{\"updated_at\":" + std::to_string(num(cur.body, "updated_at")) + "," + fields + "}");
    ASSERT_EQ(a.status, 200) << a.body;
  }
  // Puts an object straight into the media folder and adds no row to the files table; a test that
  // needs a private file inserts that row itself. The stream is a temporary, so it is closed and
  // the bytes are written out by the end of the statement.
  void stored(const std::string& key, const std::string& bytes) {
    std::filesystem::path p = std::filesystem::path(dir_.File("media")) / key;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // The archive of `ex` in `file`, its media from the test's media folder.
  void writeZip(const exports::StaticExport& ex, const std::string& file) {
    std::ofstream out(file, std::ios::binary);
    // Passes the stream's state back after each piece, so a failed write reaches the ZIP writer as
    // false.
    auto write = [&out](std::string_view b) { return bool(out.write(b.data(), std::streamsize(b.size()))); };
    storage::Local media(dir_.File("media"));
    auto ok = exports::writeStaticZip(Context::Background(), write, ex, media);
    // A fatal assertion leaves only this helper, not the test that called it. That is why callers
    // wrap the call in ASSERT_NO_FATAL_FAILURE before they read the file.
    ASSERT_TRUE(ok) << ok.error().Message();
  }
  // `query` brings its own question mark; without one the route answers with the archive itself.
  std::string target(const std::string& query = "") {
    return "/api/v1/sites/" + std::to_string(root_) + "/static" + query;
  }
  int64_t root_ = 0;
};

// A source is literal text put into a regular expression, so its dot is escaped, and a quote is
// escaped for the quoted argument. In a target "$1" would stand for a captured group, so the
// dollar sign is escaped as well. The pattern ignores case and allows one trailing slash.
TEST_F(StaticExportTest, HtaccessListsRedirectsEscaped) {
  store::Redirect r;
  r.RootID = root_;
  r.Source = "/Alt.Seite";
  r.Target = "/neu";
  // The status is left at its default here, which the expected text shows as 301.
  ASSERT_TRUE(store::CreateRedirect(*store_, r));
  r.Source = "/b\"q";
  r.Target = "/t$1";
  r.Status = 302;
  ASSERT_TRUE(store::CreateRedirect(*store_, r));
  auto site = store::GetPage(*store_, root_);
  auto text = exports::staticHtaccess(*store_, *site);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "# Generated by KorvaneCMS (static export)\nErrorDocument 404 /404.html\nOptions -Indexes\n\n"
            "# Weiterleitungen\n"
            "RedirectMatch 301 \"(?i)^/Alt\\.Seite/?$\" \"/neu\"\n"
            "RedirectMatch 302 \"(?i)^/b\\\"q/?$\" \"/t\\$1\"\n");
}

TEST_F(StaticExportTest, DryRunReportAndArchive) {
  // One link or image for each outcome: a page that exists, one that doesn't, a skipped API path,
  // a stored image, one that isn't stored, a private one and a page whose name looks like a file.
  put(root_, R"("html":"<a href=\"about\">a</a> <a href=\"/gone\">g</a> <a href=\"/api/v1/x\">api</a>)"
             R"( <img src=\"/media/2026/pic.png\"> <img src=\"/media/2026/missing.png\">)"
             R"( <img src=\"/media/p/secret.png\"> <a href=\"/files/report.pdf\">r</a>)"
             // The private file again, under names that storage opens as its key.
             R"( <img src=\"/media/p%5Csecret.png\"> <img src=\"/media/p/secret.png/\">")");
  // Links to "/gone" a second time. The report keeps one referring page for each broken link, and
  // that is the root, which is crawled first.
  int64_t about = page(root_, "about", R"(,"html":"<a href=\"/gone\">again</a><a href=\"/\">home</a>")");
  (void)about;
  int64_t files = page(root_, "files");
  page(files, "report.pdf", R"(,"html":"pdf")");
  // An unpublished page must not turn up in the report's list of pages.
  page(root_, "draft", R"(,"published":false)");
  stored("2026/pic.png", "png-bytes");
  stored("p/secret.png", "secret");
  // The object alone doesn't say that it is private; this row, with private set to 1, does.
  exec("INSERT INTO files (name, path, mime, size, private, variants, created_at) VALUES ('secret.png', "
       "'p/secret.png', 'image/png', 6, 1, '[]', 0)");
  // The objects and the row were written past the running server, so the requests below go to one
  // started after them.
  restart();

  Answer dry = call("GET", target("?dry=1"));
  ASSERT_EQ(dry.status, 200) << dry.body;
  EXPECT_EQ(member(dry.body, "pages"), R"(["/","/about","/files","/files/report.pdf"])");
  EXPECT_EQ(member(dry.body, "broken_links"), R"({"/gone":"/"})");
  EXPECT_EQ(member(dry.body, "errors"), "{}");
  EXPECT_EQ(member(dry.body, "missing_media"), R"(["/media/2026/missing.png"])");
  // Only pic.png counts: "png-bytes" is 9 bytes long. The private file is counted once although
  // the page names it in three spellings, as all three lead to the same key.
  EXPECT_EQ(num(dry.body, "media_files"), 1);
  EXPECT_EQ(num(dry.body, "media_bytes"), 9);
  EXPECT_EQ(num(dry.body, "private_media"), 1);
  EXPECT_EQ(member(dry.body, "base"), "\"https://example.org\"");
  EXPECT_EQ(member(dry.body, "too_many"), "false");

  Answer zip = call("GET", target());
  ASSERT_EQ(zip.status, 200) << zip.body;
  EXPECT_EQ(zip.header.Get("Content-Type"), "application/zip");
  EXPECT_EQ(zip.header.Get("Cache-Control"), "no-store");
  EXPECT_TRUE(zip.header.Get("Content-Disposition").starts_with("attachment; filename=\"meine-seite-neu-statisch-"))
      << zip.header.Get("Content-Disposition");
  std::string file = dir_.File("export.zip");
  std::ofstream(file, std::ios::binary) << zip.body;
  EXPECT_EQ(std::system(("unzip -tq " + file + " >/dev/null").c_str()), 0);
  std::string listing = dir_.File("listing.txt");
  // Prints each name with its compression method: 8 is deflate, 0 is stored. The pages and text
  // files are expected as 8, and the PNG goes in as it is.
  std::string py = "import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                   "print('\\n'.join(i.filename + ' ' + str(i.compress_type) for i in z.infolist()))";
  ASSERT_EQ(std::system(("python3 -c \"" + py + "\" " + file + " > " + listing).c_str()), 0);
  std::ifstream in(listing);
  std::string names((std::istreambuf_iterator<char>(in)), {});
  for (const char* want : {"index.html 8\n", "about/index.html 8\n", "files/report.pdf 8\n", "404.html 8\n",
                           ".htaccess 8\n", "robots.txt 8\n", "sitemap.xml 8\n", "media/2026/pic.png 0\n"}) {
    EXPECT_NE(names.find(want), std::string::npos) << want << " in\n" << names;
  }
  // Searches for the bare word, so the private file would be found under whichever spelling it had
  // been written.
  EXPECT_EQ(names.find("secret"), std::string::npos) << names;
}

// An export under a base of its own writes that base into every address:
// the pages' og:url and hreflang links, the sitemap with its alternates, the
// feed and robots.txt; the website's own domain appears nowhere. The feed a
// page links to is written, so the link is not broken.
TEST_F(StaticExportTest, ABaseIsEveryAddressOfTheArchive) {
  put(root_, R"("html":"<a href=\"/blog/feed.xml\">feed</a> <a href=\"about\">about</a>")");
  const int64_t de = page(root_, "ueber");
  const int64_t en = page(root_, "about", R"(,"lang":"en")");
  // The two pages become translations of each other by sharing a group, which is set directly in
  // the table. Without it there would be no hreflang alternates to look for.
  exec("UPDATE pages SET translation_group = 'grp0123456789abc' WHERE id IN (" + std::to_string(de) + "," +
       std::to_string(en) + ")");
  delivery::postsWithFeed(*store_, page(root_, "blog"));

  Answer dry = call("GET", target("?dry=1&base=https://export.test"));
  ASSERT_EQ(dry.status, 200) << dry.body;
  EXPECT_EQ(member(dry.body, "broken_links"), "{}");
  // The feed is linked and exported but is not a page, so it appears neither here nor among the
  // broken links.
  EXPECT_EQ(member(dry.body, "pages"), R"(["/","/about","/blog","/ueber"])");

  Answer zip = call("GET", target("?base=https://export.test"));
  ASSERT_EQ(zip.status, 200) << zip.body;
  const std::string file = dir_.File("based.zip");
  std::ofstream(file, std::ios::binary) << zip.body;
  const std::string dump = dir_.File("based.txt");
  // Media entries are left out because decode() expects UTF-8 text and would raise an error on the
  // bytes of an image.
  const std::string py = "import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                         "print(''.join('== '+n+'\\n'+z.read(n).decode()+'\\n' for n in z.namelist() "
                         "if not n.startswith('media/')))";
  ASSERT_EQ(std::system(("python3 -c \"" + py + "\" " + file + " > " + dump).c_str()), 0);
  std::ifstream in(dump);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  // "example.org" is the domain that SetUp gave the website, so a single hit means an address was
  // written without the chosen base.
  EXPECT_EQ(text.find("example.org"), std::string::npos) << text;
  for (const char* want : {
           "<meta property=\"og:url\" content=\"https://export.test/about\">",
           "<link rel=\"alternate\" hreflang=\"de\" href=\"https://export.test/ueber\">",
           "<loc>https://export.test/about</loc>",
           "<xhtml:link rel=\"alternate\" hreflang=\"en\" href=\"https://export.test/about\">",
           "<link>https://export.test/blog/hello</link>",
           "Sitemap: https://export.test/sitemap.xml",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  // The feed is in the archive once, as the feed.
  const size_t feed = text.find("== blog/feed.xml\n<?xml");
  EXPECT_NE(feed, std::string::npos) << text;
  EXPECT_EQ(text.find("== blog/feed.xml", feed + 1), std::string::npos);
}

TEST_F(StaticExportTest, RenderFailureBlocksOnlyTheArchive) {
  // An `if` tag without a condition makes the page fail to render. The dry run still answers 200
  // and lists the page under errors, while the same export as an archive is refused with 422.
  page(root_, "broken", R"(,"html":"{% if %}")");
  Answer dry = call("GET", target("?dry=1&base=ftp://x"));
  ASSERT_EQ(dry.status, 200) << dry.body;
  EXPECT_NE(member(dry.body, "errors").find("/broken"), std::string::npos) << dry.body;
  // The base with an unsupported scheme is reported as empty and is no error of its own.
  EXPECT_EQ(member(dry.body, "base"), "\"\"");
  Answer zip = call("GET", target("?base=ftp://x"));
  EXPECT_EQ(zip.status, 422);
  EXPECT_EQ(member(zip.body, "error"), "\"some pages could not be rendered\"");
  // The refusal carries the same report as the dry run, byte for byte. The dry run's body ends
  // with a newline that the extracted member lacks, so it is added here.
  EXPECT_EQ(member(zip.body, "report") + "\n", dry.body);

  // Only a website's root page can be exported: a page below it gives 400, an id that doesn't
  // exist 404 and one that isn't a number 400.
  int64_t child = page(root_, "child");
  EXPECT_EQ(call("GET", "/api/v1/sites/" + std::to_string(child) + "/static").status, 400);
  EXPECT_EQ(call("GET", "/api/v1/sites/999999/static").status, 404);
  EXPECT_EQ(call("GET", "/api/v1/sites/x/static").status, 400);
}

TEST_F(StaticExportTest, AllMediaCopiesEveryPublicObject) {
  // No page refers to these objects, so they are counted only because of media=all. The two public
  // ones hold 1 and 2 bytes, which gives 2 files and 3 bytes; the private one is left out of both
  // and counted apart.
  stored("2026/a.png", "a");
  stored("2026/a-640w.png", "aa");
  stored("p/secret.png", "secret");
  exec("INSERT INTO files (name, path, mime, size, private, variants, created_at) VALUES ('secret.png', "
       "'p/secret.png', 'image/png', 6, 1, '[]', 0)");
  restart();
  Answer dry = call("GET", target("?dry=1&media=all"));
  ASSERT_EQ(dry.status, 200) << dry.body;
  EXPECT_EQ(num(dry.body, "media_files"), 2);
  EXPECT_EQ(num(dry.body, "media_bytes"), 3);
  EXPECT_EQ(num(dry.body, "private_media"), 1);
  EXPECT_EQ(member(dry.body, "missing_media"), "[]");
}

TEST_F(StaticExportTest, PageLimitStopsTheCrawl) {
  for (const char* slug : {"a", "b", "c"}) page(root_, slug);
  struct Case {
    size_t limit;
    const char* pages;
    const char* tooMany;
  };
  // Four pages in all: a limit of four ends with an empty queue, so it is not too many.
  for (const Case& c : {Case{3, R"(["/","/a","/b"])", "true"}, Case{4, R"(["/","/a","/b","/c"])", "false"}}) {
    // The limit is changed in the running server's dependencies, so it applies from the next
    // request and each case sets its own. With a limit of three the crawl stops while "/c" is
    // still waiting, which is what too_many reports.
    ServerTestAccess::deps(family<StaticAPI>()).MaxPages = c.limit;
    Answer dry = call("GET", target("?dry=1"));
    ASSERT_EQ(dry.status, 200) << dry.body;
    EXPECT_EQ(member(dry.body, "pages"), c.pages) << c.limit;
    EXPECT_EQ(member(dry.body, "too_many"), c.tooMany) << c.limit;
  }
}

// Past 65,535 entries a plain ZIP cannot count them: the archive needs its
// Zip64 end records, or readers see a corrupt file.
TEST_F(StaticExportTest, ManyEntriesNeedZip64) {
  exports::StaticExport ex;
  // 65,600 entries are 65 more than the 16-bit counter of the plain end record can hold. Each
  // entry's content is its own number, so a wrong offset would show as wrong content.
  for (int i = 0; i < 65600; ++i) ex.Files.push_back({"p/" + std::to_string(i) + ".html", std::to_string(i)});
  std::string file = dir_.File("big.zip");
  ASSERT_NO_FATAL_FAILURE(writeZip(ex, file));
  // testzip() reads every entry and compares its checksum. The count and the last entry are
  // checked too, as a reader that had only a wrapped 16-bit count would see 64 entries.
  std::string py = "import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None; "
                   "n=z.namelist(); assert len(n)==65600, len(n); assert z.read('p/65599.html')==b'65599'";
  EXPECT_EQ(std::system(("python3 -c \"" + py + "\" " + file).c_str()), 0);
  // A second, independent reader, since Python's might tolerate what unzip reports.
  EXPECT_EQ(std::system(("unzip -tq " + file + " >/dev/null").c_str()), 0);
}

// The pages go first, in crawl order, read back whole from the spool
// (pieces of a page larger than a read, an empty page), then the other
// files in their order.
TEST_F(StaticExportTest, SpooledPagesGoFirstByteForByte) {
  auto spool = exports::PageSpool::Open(dir_.Path().string());
  ASSERT_TRUE(spool) << spool.error().Message();
  exports::StaticExport ex;
  // The spool is movable only as a whole value here: the export takes it over, and pages are added
  // through the export from then on.
  ex.Pages = std::move(*spool);
  std::string big;
  // Grows to at least 200 KiB. Every line carries a different number, so a piece that was lost,
  // repeated or swapped on the way through the spool would change the bytes.
  for (int i = 0; big.size() < (200u << 10); ++i) big += "<p>" + std::to_string(i * 7919) + "</p>\n";
  const std::pair<std::string, std::string> pages[] = {
      {"index.html", "<h1>home</h1>"}, {"big/index.html", big}, {"empty/index.html", ""}, {"z/index.html", "z"}};
  std::string want;
  for (const auto& [name, bytes] : pages) {
    ASSERT_TRUE(ex.Pages.Add(name, bytes));
    // Builds the expected dump in the format of entries(), in the order in which the pages are
    // added.
    want += "== " + name + "\n" + bytes + "\n";
  }
  ex.Files.push_back({"404.html", "gone"});
  ex.Files.push_back({"robots.txt", "User-agent: *\n"});
  // robots.txt ends with its own newline and entries() adds another after each entry, which makes
  // two at the end.
  want += "== 404.html\ngone\n== robots.txt\nUser-agent: *\n\n";

  const std::string file = dir_.File("spooled.zip");
  ASSERT_NO_FATAL_FAILURE(writeZip(ex, file));
  EXPECT_EQ(entries(file, dir_.File("spooled.txt")), want);
}

// A website's archive: its entries in their order (the pages in crawl
// order, the 404 page, .htaccess, robots.txt, the sitemap, the media) and
// each page's bytes as the renderer makes them.
TEST_F(StaticExportTest, ArchiveEntriesInOrderAsRendered) {
  put(root_, R"("html":"<a href=\"/zeta\">z</a> <img src=\"/media/2026/pic.png\">")");
  // "/about/team" doesn't exist. A broken link doesn't keep the archive from being made, unlike a
  // page that fails to render.
  page(root_, "about", R"(,"html":"<p>about</p> <a href=\"/about/team\">team</a>")");
  const int64_t zeta = page(root_, "zeta", R"(,"html":"<p>zeta</p>")");
  page(zeta, "deep", R"(,"html":"<p>deep</p>")");
  stored("2026/pic.png", "png-bytes");
  store::Redirect r;
  r.RootID = root_;
  r.Source = "/alt";
  r.Target = "/about";
  ASSERT_TRUE(store::CreateRedirect(*store_, r));
  restart();

  Answer zip = call("GET", target());
  ASSERT_EQ(zip.status, 200) << zip.body;
  const std::string file = dir_.File("site.zip");
  std::ofstream(file, std::ios::binary) << zip.body;
  const std::string got = entries(file, dir_.File("site.txt"));

  // The expected pages are rendered with the running server's own store and renderer, so a
  // difference can only come from the export's path and not from another setup.
  auto& d = ServerTestAccess::deps(family<StaticAPI>());
  auto site = store::GetPage(*store_, root_);
  ASSERT_TRUE(site);
  std::vector<std::string> names;
  std::string pages;
  for (const char* path : {"/", "/about", "/zeta", "/zeta/deep"}) {
    // The base is written out because the request gave none, and the export then takes the
    // website's domain with https.
    auto html = render::renderStaticReq(d.Store, d.Renderer, Context::Background(), *site, path, "https://example.org");
    ASSERT_TRUE(html.OK) << path;
    const std::string name = exports::staticPath(path);
    pages += "== " + name + "\n" + html.HTML + "\n";
  }
  // The archive has to begin with exactly these pages in this order, with no other entry between
  // them.
  ASSERT_TRUE(got.starts_with(pages)) << got.substr(0, 4000);
  std::vector<std::string> order;
  // Collects the entry names from the dump. A "== " counts only at the start of the text or of a
  // line, so one inside a page's line is passed over. For "== 404.html\n" at 0 the newline is at
  // 11, so the name has 11 - 0 - 3 = 8 characters.
  for (size_t at = 0; (at = got.find("== ", at)) != std::string::npos; ++at)
    if (at == 0 || got[at - 1] == '\n') order.push_back(got.substr(at + 3, got.find('\n', at) - at - 3));
  const std::vector<std::string> want = {"index.html", "about/index.html", "zeta/index.html", "zeta/deep/index.html",
                                         "404.html", ".htaccess", "robots.txt", "sitemap.xml", "media/2026/pic.png"};
  EXPECT_EQ(order, want);
  EXPECT_NE(got.find("== .htaccess\n" + *exports::staticHtaccess(*store_, *site) + "\n"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("== media/2026/pic.png\npng-bytes\n"));
}

// What the crawl and the archive hold: the page being rendered or written,
// never the website's pages together.
TEST_F(StaticExportTest, AnExportHoldsOnePageAtATime) {
  constexpr int kPages = 24;
  for (int i = 0; i < kPages; ++i) page(root_, "p" + std::to_string(i));
  // 256 KiB of text on every page; the root links nothing, so each is seeded.
  exec("UPDATE pages SET html = '<p>' || hex(randomblob(131072)) || '</p>' WHERE parent_id = " +
       std::to_string(root_));
  restart();
  // A dry run first: the renderer's template cache, which has a bound of
  // its own, is full before the measure begins.
  ASSERT_EQ(call("GET", target("?dry=1")).status, 200);
  // 24 pages of 2^18 bytes make 6,291,456 bytes. The bound used below, a quarter of that, is
  // 1,572,864 bytes or six pages: room for buffers, but not for the whole website.
  constexpr int64_t kSite = int64_t(kPages) << 18;
  auto& d = ServerTestAccess::deps(family<StaticAPI>());
  int64_t base = 0, most = 0, spooled = 0;
  // Called as the crawl spools pages, it samples the memory in use. It captures `base` by
  // reference, so the value set further down, just before the export starts, is the one
  // subtracted.
  d.PageSpooled = [&] {
    ++spooled;
    most = std::max(most, test::AllocatedBytes() - base);
  };
  auto site = store::GetPage(*store_, root_);
  ASSERT_TRUE(site);
  base = test::AllocatedBytes();
  auto ex = family<StaticAPI>().buildStatic(Context::Background(), *site, "https://example.org", false);
  ASSERT_TRUE(ex) << ex.error().Message();
  // The 24 pages and the website's root are all spooled, so the count is at least kPages. The next
  // check ties the number of calls to the number of pages in the spool.
  EXPECT_GE(spooled, kPages);
  ASSERT_EQ(ex->Pages.Count(), size_t(spooled));
  int64_t bytes = 0;
  // Only the length of each piece is kept. Storing the archive here would add its size to the very
  // figure that is measured.
  auto write = [&](std::string_view b) {
    most = std::max(most, test::AllocatedBytes() - base);
    bytes += int64_t(b.size());
    return true;
  };
  storage::Local media(dir_.File("media"));
  auto ok = exports::writeStaticZip(Context::Background(), write, *ex, media);
  ASSERT_TRUE(ok) << ok.error().Message();
  // Shows that the pages' text really went through, as a low memory figure would mean nothing for
  // an almost empty archive.
  EXPECT_GT(bytes, kSite / 4);  // hex text deflates about twice
  EXPECT_LT(most, kSite / 4) << "bytes held during the export " << most << " of " << kSite;
}

}  // namespace
}  // namespace kr::exports
