// Assets, media files, favicons' headers and the admin app as visitors get
// them from a real Server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "http/recorder.h"
#include "media/image.h"
#include "delivery/admin_app.h"
#include "delivery/delivery_family.h"
#include "delivery/front_door.h"
#include "util/log.h"

namespace kr::delivery {

namespace {

// Sends requests for assets, media and favicons and compares status, headers and bodies. Media
// files are written straight to disk and their rows inserted by SQL, so each test decides exactly
// what storage and database know about a file. The fixture also catches log lines: the sink is a
// plain function, so it reaches the running test's list through this pointer, which is null
// between tests. The last test needs none of that and drives the admin app alone with an in-memory
// file tree.
std::vector<std::string>* gLines = nullptr;
// Copies the line, since a view is good only for the duration of the call, and drops it when no
// test is listening.
void keepLine(std::string_view line) {
  if (gLines) gLines->emplace_back(line);
}

}  // namespace

class DeliveryTest : public DeliveryFamilyTest {
 protected:
  // The pointer is set before the sink, so the first line caught already has a place to go. Lines
  // logged while the base class sets up are not kept.
  void SetUp() override {
    DeliveryFamilyTest::SetUp();
    gLines = &log_;
    log::SetSink(keepLine);
  }
  // The sink goes first and the pointer after it; the list belongs to the fixture and dies with
  // it.
  void TearDown() override {
    log::SetSink(nullptr);
    gLines = nullptr;
  }
  // Creates an asset named "a." plus its kind, the name that the log checks below look for.
  // `updatedAt` may be null; the value it receives is the version that the asset's URL takes as
  // ?v=.
  int64_t asset(const std::string& kind, const std::string& content, int64_t* updatedAt = nullptr) {
    Answer a = call("POST", "/api/v1/assets",
                    R"({"name":"a.)" + kind + R"(","kind":")" + kind + R"(","content":)" + Quote(content) + "}");
    EXPECT_EQ(a.status, 201) << a.body;
    if (updatedAt) *updatedAt = num(a.body, "updated_at");
    return num(a.body, "id");
  }
  // Puts bytes under the media directory without creating a row in the files table. The parent
  // directories must exist before the stream opens, and the temporary stream closes at the end of
  // its statement, so the file is complete before the next request.
  void stored(const std::string& key, const std::string& bytes) {
    std::filesystem::path p = std::filesystem::path(dir_.File("media")) / key;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  bool logged(std::string_view part) const {
    for (const auto& l : log_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> log_;
};

TEST_F(DeliveryTest, AssetsAreCheckedMinifiedAndVersioned) {
  int64_t updated = 0;
  const std::string css = std::to_string(asset("css", "a { color : red }", &updated));
  const std::string js = std::to_string(asset("js", "function f(a){ return a+1 }"));
  struct Case {
    std::string target;
    int status;
    const char* body;  // "" when not checked
    const char* cacheControl;
  };
  // A version equal to updated_at makes the answer cacheable for a year, 31536000 being 365 *
  // 86400 seconds. A version one lower still gets the file, but with no-cache, so an outdated link
  // can't pin content under the wrong version. Directory, extension and the asset's own kind all
  // have to agree, or the answer is 404.
  const Case cases[] = {
      {"/_assets/css/" + css + ".css", 200, "a{color:red}", "no-cache"},
      {"/_assets/css/" + css + ".css?v=" + std::to_string(updated), 200, "a{color:red}",
       "public, max-age=31536000, immutable"},
      {"/_assets/css/" + css + ".css?v=" + std::to_string(updated - 1), 200, "", "no-cache"},
      {"/_assets/js/" + js + ".js", 200, "function f(n){return n+1}", "no-cache"},
      {"/_assets/js/" + css + ".css", 404, "404 page not found\n", ""},
      {"/_assets/css/" + css + ".js", 404, "404 page not found\n", ""},
      {"/_assets/js/" + css + ".js", 404, "404 page not found\n", ""},  // kind mismatch
      {"/_assets/css/abc.css", 404, "404 page not found\n", ""},
      {"/_assets/css/" + css, 404, "404 page not found\n", ""},
      {"/_assets/css/999999.css", 404, "404 page not found\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Answer a = serve("GET", c.target);
    EXPECT_EQ(a.status, c.status);
    if (*c.body) {
      // Compares just the beginning, so text after the expected part, such as a final newline,
      // doesn't fail the row.
      EXPECT_EQ(a.body.substr(0, std::string_view(c.body).size()), c.body);
    }
    EXPECT_EQ(a.header.Get("Cache-Control"), c.cacheControl);
  }
}

TEST_F(DeliveryTest, UnminifiableAssetsAreServedAsWritten) {
  // Not valid JavaScript, so minifying fails. The visitor must get the source unchanged, and the
  // reason goes to the log.
  const std::string broken = "var x y";
  const std::string id = std::to_string(asset("js", broken));
  Answer a = serve("GET", "/_assets/js/" + id + ".js");
  EXPECT_EQ(a.body, broken);
  EXPECT_TRUE(logged("asset " + id + " (a.js): not minified: line 1: ")) << (log_.empty() ? "" : log_.back());

  // No program exists at this path, so now even correct CSS can't be minified; the asset has to be
  // delivered all the same.
  restart([](api::StartOptions& o) { o.Minifier = "/nonexistent/minifier"; });
  const std::string css = std::to_string(asset("css", "a { color : red }"));
  EXPECT_EQ(serve("GET", "/_assets/css/" + css + ".css").body, "a { color : red }");
  EXPECT_TRUE(logged("asset " + css + " (a.css): not minified: "));
}

TEST_F(DeliveryTest, MediaFilesCarryTheirSafetyHeaders) {
  stored("a/b.svg", "<svg/>");
  stored("a/b.html", "<p>x</p>");
  stored("a/b.exe", "MZ");
  stored("a/b.jpg", "jpeg");
  // This file and the next exist on disk, yet their names mark them as unfinished, so the table
  // expects 404 for both.
  stored("x.jpg.kr-import", "staged");
  stored("a/y.kr-tmp-1", "partial");
  struct Case {
    const char* target;
    int status;
    const char* type;
    const char* csp;
    const char* disposition;
  };
  // SVG stays viewable but may run no scripts, HTML is sent as a download, and an unknown type
  // falls back to octet-stream. The -640w names don't exist on disk and lead to b.jpg, whose type
  // they also carry. %5C is an escaped backslash, which is refused.
  const Case cases[] = {
      {"/media/a/b.svg", 200, "image/svg+xml", "script-src 'none'; sandbox", ""},
      {"/media/a/b.html", 200, "text/html; charset=utf-8", "default-src 'none'; sandbox", "attachment"},
      {"/media/a/b.exe", 200, "application/octet-stream", "default-src 'none'; sandbox", ""},
      {"/media/a/b.jpg", 200, "image/jpeg", "", ""},
      // A variant not made yet (an import's images get theirs later): the original.
      {"/media/a/b-640w.jpg", 200, "image/jpeg", "", ""},
      {"/media/a/b-640w.jpg.webp", 200, "image/jpeg", "", ""},
      {"/media/a/../a/b.jpg", 301, "", "", ""},  // the router cleans the path first
      {"/media/x.jpg.kr-import", 404, "text/plain; charset=utf-8", "", ""},
      {"/media/a/y.kr-tmp-1", 404, "text/plain; charset=utf-8", "", ""},
      {"/media/a%5Cb.jpg", 404, "text/plain; charset=utf-8", "", ""},
      {"/media/missing.jpg", 404, "text/plain; charset=utf-8", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Answer a = serve("GET", c.target);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 301) continue;
    EXPECT_EQ(a.header.Get("Content-Type"), c.type);
    EXPECT_EQ(a.header.Get("Content-Security-Policy"), c.csp);
    EXPECT_EQ(a.header.Get("Content-Disposition"), c.disposition);
    // From here on the values are the same for each row, the 404 answers included.
    EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(a.header.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(a.header.Get("Cache-Control"), "public, max-age=86400");
  }
}

TEST_F(DeliveryTest, MediaRangesAndConditionalRequests) {
  // Each digit equals its offset, so the expected bodies can be read off the ranges.
  stored("doc.pdf", "0123456789");
  Answer full = serve("GET", "/media/doc.pdf");
  ASSERT_EQ(full.status, 200);
  const std::string lastModified(full.header.Get("Last-Modified"));
  ASSERT_FALSE(lastModified.empty());
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* body;
    const char* contentRange;
  };
  // With 10 bytes, the suffix -2 starts at 10 - 2 = 8 and gives bytes 8-9, and an end of 99 is cut
  // to 9. A start of 10 is already past the last byte, hence 416. An unknown unit, an outdated
  // If-Range or an unreadable date makes the server ignore the condition and send the whole file.
  const Case cases[] = {
      {"first bytes", {{"Range", "bytes=0-3"}}, 206, "0123", "bytes 0-3/10"},
      {"open end", {{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
      {"suffix", {{"Range", "bytes=-2"}}, 206, "89", "bytes 8-9/10"},
      {"end past the size", {{"Range", "bytes=8-99"}}, 206, "89", "bytes 8-9/10"},
      {"start past the size", {{"Range", "bytes=10-"}}, 416, "", "bytes */10"},
      {"backwards", {{"Range", "bytes=5-2"}}, 416, "", "bytes */10"},
      {"not bytes", {{"Range", "lines=1-2"}}, 200, "0123456789", ""},
      {"stale If-Range", {{"Range", "bytes=0-3"}, {"If-Range", "Sat, 01 Jan 2000 00:00:00 GMT"}}, 200,
       "0123456789", ""},
      {"not modified", {{"If-Modified-Since", lastModified}}, 304, "", ""},
      {"modified since", {{"If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}}, 200, "0123456789", ""},
      {"junk date", {{"If-Modified-Since", "yesterday"}}, 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = serve("GET", "/media/doc.pdf", c.headers);
    EXPECT_EQ(a.status, c.status);
    if (c.status != 416) {
      EXPECT_EQ(a.body, c.body);
    }
    EXPECT_EQ(a.header.Get("Content-Range"), c.contentRange);
  }
  Answer head = serve("HEAD", "/media/doc.pdf");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
}

TEST_F(DeliveryTest, PrivateMediaNeedsASignatureOrACaller) {
  // Three files on disk, but only the original gets a row below, and that row lists no variants.
  // The variant and the WebP twin must be recognised as private by their names.
  stored("p/secret.png", "png");
  stored("p/secret-640w.png", "png-640");
  stored("p/secret.png.webp", "webp-twin");
  exec("INSERT INTO files (name, path, mime, size, private, variants, created_at) VALUES ('secret.png', "
       "'p/secret.png', 'image/png', 3, 1, '[]', 0)");
  restart();  // the private set is read at start
  // Signed for the original's key and valid for an hour. The same query is reused below for the
  // resized form and the twin, which must accept it.
  auto [query, exp] = signer_->SignedQuery("p/secret.png", 3600);
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // A refusal is 404, just as for a missing file, so the answer doesn't reveal that the file
  // exists. The bad signature comes with the genuine expiry, which leaves the signature as the
  // sole reason to refuse.
  const Case cases[] = {
      {"anonymous", "/media/p/secret.png", {}, 404},
      {"signed", "/media/p/secret.png?" + query, {}, 200},
      {"bad signature", "/media/p/secret.png?exp=" + std::to_string(exp) + "&sig=x", {}, 404},
      {"variant, anonymous", "/media/p/secret-640w.png", {}, 404},
      {"variant, signed for the original", "/media/p/secret.png?w=600&" + query, {}, 200},
      {"token caller", "/media/p/secret.png", {bearer(readToken_)}, 200},
      // Names that storage cleans to the private key.
      {"trailing slash", "/media/p/secret.png/", {}, 404},
      {"escaped trailing slash", "/media/p/secret.png%2F", {}, 404},
      {"twin, trailing slash", "/media/p/secret.png.webp/", {}, 404},
      {"trailing slash, signed", "/media/p/secret.png/?" + query, {}, 200},
      {"twin, signed for the original", "/media/p/secret.png.webp?" + query, {}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = serve("GET", c.target, c.headers);
    EXPECT_EQ(a.status, c.status) << a.body;
    // Private content must not stay in a cache or a search index. The referrer is suppressed
    // because the URL itself can contain the signature.
    if (a.status == 200) {
      EXPECT_EQ(a.header.Get("Cache-Control"), "private, no-store");
      EXPECT_EQ(a.header.Get("X-Robots-Tag"), "noindex");
      EXPECT_EQ(a.header.Get("Referrer-Policy"), "no-referrer");
    }
  }
}

TEST_F(DeliveryTest, WebPTwinIsBuiltOnFirstRequest) {
  // 8 by 8 pixels with 4 bytes each. Unlike the placeholder bytes in the other tests this has to
  // be a real image, because it gets converted.
  media::Image img{8, 8, true, std::vector<uint8_t>(8 * 8 * 4, 200)};
  auto png = media::EncodePNG(img);
  ASSERT_TRUE(png);
  stored("pic.png", *png);
  Answer a = serve("GET", "/media/pic.png?format=webp");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header.Get("Content-Type"), "image/webp");
  // A WebP file starts with "RIFF" and a 4-byte size, so its own mark stands at offset 8.
  EXPECT_EQ(a.body.substr(8, 4), "WEBP");
  // The twin is kept beside the original, with .webp added to the full name.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir_.File("media")) / "pic.png.webp"));
}

TEST_F(DeliveryTest, FaviconOfTheWebsiteByHost) {
  const int64_t id = site("Fav", "");
  EXPECT_EQ(serve("GET", "/favicon.ico").status, 404);  // no favicon yet
  stored("f/icon.png", "png-bytes");
  stored("f/hidden.svg", "<svg/>");
  // Fixed IDs, so that the table below can name the files; 71 is the private one.
  exec("INSERT INTO files (id, name, path, mime, size, private, created_at) VALUES "
       "(70, 'icon.png', 'f/icon.png', 'image/png', 9, 0, 0), (71, 'hidden.svg', 'f/hidden.svg', 'image/svg+xml', 6, 1, 0)");
  struct Case {
    const char* name;
    int64_t file;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* type;
  };
  const Case cases[] = {
      {"public image", 70, {}, 200, "image/png"},
      {"private, anonymous", 71, {}, 404, "text/plain; charset=utf-8"},
      {"private, with a token; SVG keeps its sandbox type", 71, {bearer(readToken_)}, 200, "image/svg+xml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Changes the row directly, without a restart or purge, so the next request must already see
    // the new favicon.
    exec("UPDATE pages SET favicon_file_id = " + std::to_string(c.file) + " WHERE id = " + std::to_string(id));
    Answer a = serve("GET", "/favicon.ico", c.headers);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header.Get("Content-Type"), c.type);
    if (a.status == 200) {
      EXPECT_EQ(a.header.Get("Cache-Control"), "public, max-age=86400");
    }
  }
}

TEST(AdminAppTest, ServesTheStartPageForClientRoutesAndAssetsImmutably) {
  auto files = std::make_shared<api::MemFileTree>();
  files->Add("index.html", "<html><head><title>x</title></head></html>");
  files->Add("assets/app-1a2b.js", "console.log(1)");
  bool off = false;
  // The switch is a function that reads `off` by reference, so changing the variable further down
  // affects this same app.
  delivery::AdminApp app({files, [&] { return off; }, "0123456789ab", "v1 <b>"});
  // Returns copies, because the recorder and its header are gone once the lambda ends.
  auto get = [&](const std::string& path) {
    auto r = http::Request::Make("GET", path);
    http::Recorder rec;
    app.adminHandler(rec, *r);
    return std::make_tuple(rec.Status(), std::string(rec.SentHeader().Get("Cache-Control")), rec.Body());
  };
  // No such file is in the tree: the path belongs to the client's own routing and gets index.html,
  // which browsers must revalidate each time.
  auto [s1, cc1, b1] = get("/pages/5");
  EXPECT_EQ(s1, 200);
  EXPECT_EQ(cc1, "no-cache");
  // The build and version tags go directly after <head>, and the version is escaped: <b> turns
  // into &lt;b&gt;.
  EXPECT_EQ(b1,
            "<html><head>\n    <meta name=\"kr-build\" content=\"0123456789ab\" />\n    <meta name=\"kr-version\" "
            "content=\"v1 &lt;b&gt;\" /><title>x</title></head></html>");
  auto [s2, cc2, b2] = get("/assets/app-1a2b.js");
  EXPECT_EQ(s2, 200);
  EXPECT_EQ(cc2, "public, max-age=31536000, immutable");
  EXPECT_EQ(b2, "console.log(1)");
  // Switched off, the app answers 404 for routes and existing assets alike.
  off = true;
  EXPECT_EQ(std::get<0>(get("/pages/5")), 404);
  EXPECT_EQ(std::get<0>(get("/assets/app-1a2b.js")), 404);

  // Without an index.html there is no start page to fall back on, and the answer is 503 rather
  // than 404.
  delivery::AdminApp empty({std::make_shared<api::MemFileTree>(), [] { return false; }, "dev", ""});
  auto r = http::Request::Make("GET", "/");
  http::Recorder rec;
  empty.adminHandler(rec, *r);
  EXPECT_EQ(rec.Status(), 503);
}

}  // namespace kr::delivery
