// The page archive against a loopback server standing for other hosts:
// what is packed and what is left out, the limits, in-process fetches of the
// site's own files, and the archive read back by a real MIME parser.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "http/client.h"
#include "http/server.h"
#include "safenet/safenet.h"
#include "exports/mhtml.h"
#include "exports/exports_family.h"
#include "util/json_writer.h"
#include "util/crypto.h"

namespace kr::exports {
namespace {

// Exercises page archiving at three levels: whole requests through the API, a builder handed URLs
// one by one, and the plain functions that resolve references and write MIME. ExternalHost picks
// its answer by path and counts requests, so a test can tell what was fetched and how often.
// Finished archives are written to disk and read by readWithPython, which returns a Parsed to
// compare with the source data. MHTMLTest owns one ExternalHost and restarts the API server to
// change which private addresses may be fetched. Its archive() helper creates pages under root_,
// so root_ must be set first.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(40, '\x07');

// Another host: stylesheet chains, images, redirects, odd content types.
class ExternalHost {
 public:
  // Port 0 lets the system pick a free port, which url() reads back. The server starts in the body
  // because the handler uses mu_, hits_ and hop_, which are declared after srv_ and must exist
  // before a request comes in.
  explicit ExternalHost(std::string ip = "127.0.0.1") : ip_(std::move(ip)) {
    http::ServerOptions so;
    so.Addr = ip_ + ":0";
    so.Handler = [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); };
    srv_ = std::make_unique<http::Server>(so);
    EXPECT_TRUE(srv_->Start());
  }
  std::string url(std::string_view path) const {
    return "http://" + ip_ + ":" + std::to_string(srv_->Port()) + std::string(path);
  }
  // Where /hop redirects to.
  void setHop(std::string to) {
    std::lock_guard l(mu_);
    hop_ = std::move(to);
  }
  int hits(const std::string& path) {
    std::lock_guard l(mu_);
    // A path that was not requested yields 0, as operator[] inserts it. Counts add up over the
    // object's life and are not reset.
    return hits_[path];
  }

 private:
  void serve(http::ResponseWriter& w, http::Request& r) {
    const std::string p = r.Path();
    {
      // The block ends the lock before answering: /hop locks mu_ again further down, and a
      // std::mutex taken twice by one thread would hang.
      std::lock_guard l(mu_);
      ++hits_[p];
    }
    auto send = [&](std::string_view type, std::string_view body) {
      // An empty type means this handler sets no Content-Type, which leaves the archive to work
      // out the type itself.
      if (!type.empty()) w.Header().Set("Content-Type", type);
      w.WriteHeader(200);
      w.Write(body);
    };
    // s1.css imports s2.css ... s5.css; each refers to its own image.
    if (p.size() == 7 && p.starts_with("/s") && p.ends_with(".css")) {
      // The digit in the name drives the chain: /s1.css gives n = 1, imports s2.css and refers to
      // i1.png. s5.css imports nothing, which ends it. The names are relative, so they resolve
      // against the stylesheet's URL, not the page's.
      const int n = p[2] - '0';
      std::string css = n < 5 ? "@import \"s" + std::to_string(n + 1) + ".css\";\n" : "";
      return send("text/css; charset=utf-8", css + "body{background:url(i" + std::to_string(n) + ".png)}\n");
    }
    // These two import each other, so an archiver that does not remember what it has fetched would
    // go round without end. The data: URL in the second needs no fetch.
    if (p == "/loop-a.css") return send("text/css", "@import url(loop-b.css);");
    if (p == "/loop-b.css") return send("text/css", "@import url('loop-a.css'); x{background:url(data:image/gif;base64,R0)}");
    // The path is appended to the bytes, so images differ from each other and a hash shows which
    // one was packed. /icon.ico also starts with /i but fails the suffix test and goes on to the
    // next line.
    if (p.starts_with("/i") && p.ends_with(".png")) return send("image/png", kPNG + p);
    if (p == "/srcset1.png" || p == "/icon.ico" || p == "/font.woff2") return send("", kPNG);
    // A generic type with a telling extension; the next path has the generic type and no
    // extension, so just its bytes can reveal what it is.
    if (p == "/octet.svg") return send("application/octet-stream", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    if (p == "/octet-noext") return send("application/octet-stream", kPNG);
    if (p == "/hop") {
      std::lock_guard l(mu_);
      w.Header().Set("Location", hop_);
      w.WriteHeader(302);
      return;
    }
    if (p == "/redir") {
      // The target is a link-local address, outside the loopback range the tests allow, so
      // following this redirect has to be refused.
      w.Header().Set("Location", "http://169.254.169.254/latest/meta-data/");
      w.WriteHeader(302);
      return;
    }
    // The path states the body size: /n10 answers with 10 bytes. The byte limits are tested with
    // exact numbers this way.
    if (p.starts_with("/n")) return send("text/plain", std::string(std::stoul(p.substr(2)), 'x'));
    http::TextError(w, "404 page not found", 404);
  }

  std::string ip_;
  std::unique_ptr<http::Server> srv_;
  std::mutex mu_;
  std::map<std::string, int> hits_;
  std::string hop_;
};

// Field order matches the tab-separated columns the Python script prints. sha is the hex SHA-256
// of the body after transfer decoding.
struct ParsedPart {
  std::string loc, type, cte, sha;
};
// defects keeps its "defects:" prefix, so a defect-free read equals exactly that string. If the
// script produces nothing the field stays empty, and a test comparing it fails instead of passing
// by accident.
struct Parsed {
  std::string subject, type, defects;
  std::vector<ParsedPart> parts;
};

// The archive as Python's email package reads it.
Parsed readWithPython(const std::string& file) {
  // Line breaks in quoted-printable parts travel as CRLF, so they are turned back to LF before
  // hashing to match the source text. Base64 parts are hashed untouched. A part without one of the
  // three headers makes join raise, and the defects line is then not printed.
  const std::string script = R"PY(
import sys, json, email, hashlib
from email import policy
m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=policy.default)
d = [str(x) for x in m.defects]
print(str(m['Subject']))
print(m.get_content_type())
for p in m.iter_parts():
    data = p.get_payload(decode=True)
    if p['Content-Transfer-Encoding'] == 'quoted-printable':
        data = data.replace(b'\r\n', b'\n')
    d += [str(x) for x in p.defects]
    print('\t'.join([p['Content-Location'], p['Content-Type'], p['Content-Transfer-Encoding'], hashlib.sha256(data).hexdigest()]))
print('defects:' + ';'.join(d))
)PY";
  const std::string py = file + ".py";
  // The temporary stream closes at the end of the statement, so the script is complete on disk
  // before python3 opens it.
  std::ofstream(py) << script;
  Parsed out;
  FILE* f = popen(("python3 " + py + " " + file).c_str(), "r");
  if (!f) return out;
  std::string text;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, f)) text.append(buf, n);
  pclose(f);
  std::vector<std::string> lines;
  // A final newline adds no empty entry, because the loop stops once at reaches the end.
  // lines.back() is therefore the defects line.
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  // Subject, type and defects make three lines even for an archive without parts; fewer means the
  // script failed.
  if (lines.size() < 3) return out;
  out.subject = lines[0];
  out.type = lines[1];
  out.defects = lines.back();
  for (size_t i = 2; i + 1 < lines.size(); ++i) {
    ParsedPart p;
    std::vector<std::string> f4;
    // Splits on tabs and keeps empty fields. For "a\tb" it takes 0..1, then finds no tab and takes
    // 2..3; a is then 4, past the size of 3, which ends the loop.
    for (size_t a = 0, b; (b = lines[i].find('\t', a)) != std::string::npos || a <= lines[i].size(); a = b + 1) {
      if (b == std::string::npos) b = lines[i].size();
      f4.push_back(lines[i].substr(a, b - a));
    }
    if (f4.size() == 4) out.parts.push_back({f4[0], f4[1], f4[2], f4[3]});
  }
  return out;
}

// The host standing for other sites listens on loopback, which an archive
// may fetch from only when allowed: these tests allow it.
class MHTMLTest : public ExportsFamilyTest {
 protected:
  void SetUp() override {
    ExportsFamilyTest::SetUp();
    allowPrivate("127.0.0.1");
  }
  void allowPrivate(const std::string& list) {
    restart([&](api::StartOptions& o) {
      // An empty list skips the parser and allows no private address. Other lists must parse, as
      // the result is dereferenced unchecked.
      o.MHTMLPrivateHosts = list.empty() ? std::vector<IPPrefix>{} : *ParseIPPrefixList(list);
    });
  }
  // The archive of a new page with `html`, as a read-only token holder asks for it.
  Answer archive(const std::string& html) {
    JSONWriter j;
    // The counter gives pages under the same parent distinct slugs: p1, p2 and so on.
    j.BeginObject().Key("parent_id").Int(root_).Key("slug").String("p" + std::to_string(++pages_))
        .Key("title").String("T").Key("html").String(html).EndObject();
    Answer pg = call("POST", "/api/v1/pages", j.Take());
    EXPECT_EQ(pg.status, 201) << pg.body;
    return serve("GET", "/api/v1/pages/" + std::to_string(num(pg.body, "id")) + "/mhtml", {bearer(readToken_)});
  }
  // GoogleTest builds a new fixture for each test, so hit counts start at zero in each one.
  ExternalHost ext_;
  int64_t root_ = 0;
  int pages_ = 0;
};

TEST_F(MHTMLTest, LoopbackAndPrivateTargetsAreRefusedUnlessAllowed) {
  ExternalHost other("127.0.0.2");
  root_ = site("Site", "localhost");
  // The redirect starts on an address that may be allowed and ends on the second one, which shows
  // that the target of a redirect is checked as well as the first URL.
  ext_.setHop(other.url("/i2.png"));
  const std::string html = "<img src=\"" + ext_.url("/i1.png") + "\"><img src=\"" + ext_.url("/hop") +
                           "\"><img src=\"" + other.url("/i3.png") + "\">";
  struct Case {
    const char* allowed;
    const char* parts;
    int direct, hopped, second;  // hits of /i1.png, of the redirect's target and of /i3.png
  } cases[] = {
      {"", "0", 0, 0, 0},
      {"127.0.0.1", "1", 1, 0, 0},  // neither the redirect nor the other address is allowed
      {"127.0.0.0/30", "3", 2, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allowed);
    allowPrivate(c.allowed);
    Answer a = archive(html);
    // Refused images do not fail the request: the archive is still delivered, with 0 parts in the
    // first case.
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.header.Get("X-KR-MHTML-Parts"), c.parts);
    EXPECT_EQ(ext_.hits("/i1.png"), c.direct);
    EXPECT_EQ(other.hits("/i2.png"), c.hopped);
    EXPECT_EQ(other.hits("/i3.png"), c.second);
  }
}

TEST_F(MHTMLTest, ArchivePacksWhatThePageUsesAndLeavesTheRestOut) {
  const int64_t root = site("Site", "localhost");
  Answer asset = call("POST", "/api/v1/assets", R"({"name":"own","kind":"css","content":"p{color:red}"})");
  ASSERT_EQ(asset.status, 201) << asset.body;
  const std::string assetPath = "/_assets/css/" + std::to_string(num(asset.body, "id")) + ".css";
  const std::string html =
      "<link rel=\"stylesheet\" href=\"" + ext_.url("/s1.css") + "\">"
      "<link rel=\"icon shortcut\" href=\"" + ext_.url("/icon.ico") + "\">"
      "<link rel=\"preload\" as=\"font\" href=\"" + ext_.url("/font.woff2") + "\">"
      "<link rel=\"preload\" as=\"script\" href=\"" + ext_.url("/app.js") + "\">"
      "<link rel=\"stylesheet\" href=\"" + ext_.url("/loop-a.css") + "\">"
      "<img srcset=\"" + ext_.url("/srcset1.png") + " 1x, " + ext_.url("/srcset2.png") + " 2x\" sizes=\"100vw\" loading=\"lazy\">"
      "<picture><source srcset=\"x.webp\"><img src=\"" + ext_.url("/i1.png") + "\"></picture>"
      "<img src=\"data:image/png;base64,AAAA\"><img src=\"#top\">"
      "<img src=\"" + ext_.url("/redir") + "\"><img src=\"" + ext_.url("/missing") + "\">"
      "<video poster=\"" + ext_.url("/octet.svg") + "\"></video>"
      "<input type=\"IMAGE\" src=\"" + ext_.url("/octet-noext") + "\">"
      "<div style=\"background:url('" + assetPath + "')\"></div>"
      "<img src=\"/about\"><script src=\"" + ext_.url("/app.js") + "\"></script>";
  JSONWriter j;
  j.BeginObject().Key("parent_id").Int(root).Key("slug").String("ueber").Key("title").String("Über uns")
      .Key("html").String(html).EndObject();
  Answer pg = call("POST", "/api/v1/pages", j.Take());
  ASSERT_EQ(pg.status, 201) << pg.body;

  Answer a = call("GET", "/api/v1/pages/" + std::to_string(num(pg.body, "id")) + "/mhtml",
                  "", {cookie()});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.header.Get("Content-Type"), "multipart/related");
  EXPECT_TRUE(a.header.Get("Content-Disposition").starts_with("attachment; filename=ueber-")) << a.header.Get("Content-Disposition");
  EXPECT_TRUE(a.header.Get("Content-Disposition").ends_with(".mhtml"));
  EXPECT_EQ(a.header.Get("X-KR-MHTML-Skipped"), "3");  // the redirect, the 404 and the own page
  // Five stylesheets s1 to s5, images i1 to i4, the two loop sheets, icon, font, srcset1.png,
  // octet.svg, octet-noext and the own asset make 17. The page's HTML is not counted here.
  EXPECT_EQ(a.header.Get("X-KR-MHTML-Parts"), "17");
  EXPECT_EQ(ext_.hits("/app.js"), 0);
  // Both s1.css and the picture refer to this image, yet it is fetched once.
  EXPECT_EQ(ext_.hits("/i1.png"), 1);
  EXPECT_EQ(ext_.hits("/i5.png"), 0);  // the fifth stylesheet is packed, not searched
  EXPECT_EQ(ext_.hits("/s5.css"), 1);
  EXPECT_EQ(ext_.hits("/loop-a.css"), 1);

  const std::string file = dir_.File("page.mhtml");
  std::ofstream(file, std::ios::binary) << a.body;
  Parsed p = readWithPython(file);
  EXPECT_EQ(p.subject, "Über uns");
  EXPECT_EQ(p.type, "multipart/related");
  EXPECT_EQ(p.defects, "defects:");
  // The 17 counted files plus the HTML document, which comes first.
  ASSERT_EQ(p.parts.size(), 18u) << a.body.substr(0, 2000);
  EXPECT_EQ(p.parts[0].loc, "https://localhost/ueber");
  EXPECT_EQ(p.parts[0].type, "text/html; charset=\"utf-8\"");  // as the parser renders it
  std::map<std::string, ParsedPart> by;
  for (const ParsedPart& x : p.parts) by[x.loc] = x;
  // Each stylesheet's files follow it directly.
  std::vector<std::string> order;
  // Imports stand before url() in the sheets, so the walk goes down s1 to s5 first and picks up
  // images on the way back: i4, then i3. Parts 1 to 7 are enough to show this.
  for (size_t i = 1; i < 8; ++i) order.push_back(p.parts[i].loc);
  EXPECT_EQ(order, (std::vector<std::string>{ext_.url("/s1.css"), ext_.url("/s2.css"), ext_.url("/s3.css"),
                                             ext_.url("/s4.css"), ext_.url("/s5.css"), ext_.url("/i4.png"),
                                             ext_.url("/i3.png")}));
  EXPECT_EQ(by[ext_.url("/i1.png")].cte, "base64");
  // The host appended the path to the image bytes, so the expected hash does too.
  EXPECT_EQ(by[ext_.url("/i1.png")].sha, Sha256Hex(kPNG + "/i1.png"));
  EXPECT_EQ(by[ext_.url("/s1.css")].cte, "quoted-printable");
  EXPECT_EQ(by[ext_.url("/octet.svg")].type, "image/svg+xml");
  EXPECT_EQ(by[ext_.url("/octet.svg")].cte, "quoted-printable");
  EXPECT_EQ(by[ext_.url("/octet-noext")].type, "image/png");
  EXPECT_EQ(by["https://localhost" + assetPath].sha, Sha256Hex("p{color:red}"));  // fetched in process
  EXPECT_FALSE(by.contains(ext_.url("/srcset2.png")));
  EXPECT_TRUE(by.contains(ext_.url("/srcset1.png")));

  // The archive's HTML: the img edits and the removed source, nothing else changed.
  const size_t start = a.body.find("Content-Type: text/html; charset=utf-8\r\n\r\n");
  ASSERT_NE(start, std::string::npos);
  std::string doc = a.body.substr(start, a.body.find("\r\n--", start) - start);
  std::string flat;
  // Removes quoted-printable soft breaks, "=" followed by CRLF, which could split a searched
  // string. Other escapes stay, which is why the searches below use =3D for an equals sign.
  for (size_t i = 0; i < doc.size(); ++i) {
    if (doc.compare(i, 3, "=\r\n") == 0) i += 2;
    else flat += doc[i];
  }
  // The first srcset candidate has become src, and srcset, sizes and loading are gone from the
  // tag.
  EXPECT_NE(flat.find("<img src=3D\"" + ext_.url("/srcset1.png") + "\">"), std::string::npos) << flat;
  EXPECT_NE(flat.find("<picture><img src=3D"), std::string::npos);
  EXPECT_EQ(flat.find("srcset=3D"), std::string::npos);
  EXPECT_EQ(flat.find("loading=3D"), std::string::npos);
  EXPECT_NE(flat.find("<script src=3D\"" + ext_.url("/app.js") + "\"></script>"), std::string::npos);

  EXPECT_EQ(call("GET", "/api/v1/pages/x/mhtml").status, 400);
  EXPECT_EQ(call("GET", "/api/v1/pages/9999/mhtml").status, 404);
  // No headers are passed here, so the request carries no login and is turned away.
  EXPECT_EQ(serve("GET", "/api/v1/pages/1/mhtml").status, 401);
}

exports::MHTMLBuilder::Options opts(const http::Client& c, exports::MHTMLLimits l = {}) {
  exports::MHTMLBuilder::Options o;
  // The options keep a pointer, so the client must outlive builders made from them.
  o.Client = &c;
  o.Limits = l;
  return o;
}

TEST_F(MHTMLTest, LimitsLeaveOutAndCount) {
  http::Client client(safenet::Transport());
  {
    SCOPED_TRACE("parts");
    exports::MHTMLBuilder b(Context::Background(), opts(client, {2, 1 << 20, 1 << 20, 3}));
    // With room for two parts, i1 and i2 fill the archive. The repeated i1 counts neither as a
    // part nor as skipped; i3 and i4 are listed as skipped.
    for (const char* p : {"/i1.png", "/i2.png", "/i3.png", "/i1.png", "/i4.png"}) b.add(ext_.url(p), "", 0);
    EXPECT_EQ(b.Parts().size(), 2u);
    EXPECT_EQ(b.Skipped(), (std::vector<std::string>{ext_.url("/i3.png"), ext_.url("/i4.png")}));
  }
  {
    SCOPED_TRACE("part and total bytes");
    exports::MHTMLBuilder b(Context::Background(), opts(client, {1000, 10, 25, 3}));
    // /n11 exceeds the 10-byte part limit. After 10 + 9 = 19, /n7 would reach 26 and is left out,
    // but /n6 still fits: a file too big for the remaining room does not end the packing.
    for (const char* p : {"/n10", "/n11", "/n9", "/n7", "/n6"}) b.add(ext_.url(p), "", 0);
    ASSERT_EQ(b.Parts().size(), 3u);
    EXPECT_EQ(b.Parts()[0].URL, ext_.url("/n10"));  // exactly the part limit
    EXPECT_EQ(b.Parts()[2].URL, ext_.url("/n6"));   // 10 + 9 + 6 = 25, the total limit
    EXPECT_EQ(b.Skipped(), (std::vector<std::string>{ext_.url("/n11"), ext_.url("/n7")}));
  }
  {
    SCOPED_TRACE("request ended");
    Context ctx = Context::Background().WithCancel();
    // Cancelled before the first add, so the file must be recorded as skipped, not silently
    // dropped.
    ctx.Cancel();
    exports::MHTMLBuilder b(ctx, opts(client));
    b.add(ext_.url("/i1.png"), "", 0);
    EXPECT_TRUE(b.Parts().empty());
    EXPECT_EQ(b.Skipped().size(), 1u);
  }
  {
    SCOPED_TRACE("guarded redirect");
    exports::MHTMLBuilder b(Context::Background(), opts(client));
    b.add(ext_.url("/redir"), "", 0);
    b.add("http://169.254.169.254/latest/meta-data/", "", 0);
    EXPECT_TRUE(b.Parts().empty());
    EXPECT_EQ(b.Skipped().size(), 2u);
  }
}

TEST_F(MHTMLTest, OwnFilesAreServedInProcessWithoutCredentials) {
  std::vector<std::string> asked;
  exports::MHTMLBuilder::Options o;
  // Hosts match without regard to case but with their port: SITE.test is served here, while plain
  // localhost does not match localhost:8080 and ends up skipped.
  o.OwnHosts = {"site.test", "localhost:8080"};
  o.ServeOwn = [&](http::ResponseWriter& w, http::Request& r) {
    asked.push_back(r.Host() + r.Target());
    EXPECT_EQ(r.Header().Get("Cookie"), "");
    EXPECT_EQ(r.Header().Get("Authorization"), "");
    EXPECT_EQ(api::PrincipalIn(r.Ctx()), nullptr);
    w.Header().Set("Content-Type", r.Path() == "/favicon.ico" ? "" : "image/png");
    w.Write(kPNG);
  };
  // No client: a fetch that left the process would fail.
  Context ctx = api::WithPrincipal(Context::Background(), api::Principal::ofToken(api::MasterTokenRecord()));
  exports::MHTMLBuilder b(ctx, std::move(o));
  // The media, asset and favicon URLs reach ServeOwn. The page, the API path and the host without
  // its port are the three skipped ones.
  for (const char* u : {"https://SITE.test/media/a.png?w=1", "http://localhost:8080/_assets/js/1.js",
                        "https://site.test/favicon.ico", "https://site.test/about", "https://site.test/api/v1/pages",
                        "http://localhost/media/b.png"})
    b.add(u, "", 0);
  EXPECT_EQ(asked, (std::vector<std::string>{"SITE.test/media/a.png?w=1", "localhost:8080/_assets/js/1.js",
                                             "site.test/favicon.ico"}));
  ASSERT_EQ(b.Parts().size(), 3u);
  // The body is PNG data, so this also shows that the extension wins over the bytes.
  EXPECT_EQ(b.Parts()[2].CType, "image/x-icon");  // no type given: by the extension
  EXPECT_EQ(b.Skipped().size(), 3u);
}

TEST(MHTMLParts, ReferencesAndExtensions) {
  struct Case {
    const char* base;
    const char* ref;
    // Empty means there is nothing to fetch. The cases also fix that fragments are cut, outer
    // blanks trimmed, inner ones escaped, and the scheme lower-cased while the host keeps its
    // case.
    const char* want;
  } cases[] = {
      {"https://a.test/x/y.html", "z.png#frag", "https://a.test/x/z.png"},
      {"https://a.test/x/y.html", "  ../img/a b.png ", "https://a.test/img/a%20b.png"},
      {"https://a.test/x/", "//cdn.test/f.woff", "https://cdn.test/f.woff"},
      {"https://a.test/", "#top", ""},
      {"https://a.test/", "", ""},
      {"https://a.test/", "data:image/png;base64,AA", ""},
      {"https://a.test/", "mailto:x@a.test", ""},
      {"https://a.test/", "javascript:alert(1)", ""},
      {"https://a.test/", "HTTP://B.test/a", "http://B.test/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(exports::resolveRef(c.base, c.ref), c.want);
  }
  EXPECT_EQ(exports::pathExt("/a/b.PNG"), ".png");
  EXPECT_EQ(exports::pathExt("/a/b.toolongext"), "");
  // A dot in a directory name does not count as an extension.
  EXPECT_EQ(exports::pathExt("/a.b/c"), "");
}

TEST_F(MHTMLTest, EncodingPerTypeReadsBackAsValidMIME) {
  std::string binary;
  // 7 and 256 share no factor, so the first 256 steps produce each byte value once, NUL, CR and LF
  // included.
  for (int i = 0; i < 300; ++i) binary += static_cast<char>(i * 7);
  // Gathers what quoted-printable can get wrong: a line too long to send whole, literal equals
  // signs, blanks and a tab before a line end, non-ASCII bytes, and a blank as the last byte.
  const std::string text = std::string(200, 'a') + "= tail  \nline with trailing tab\t\n\xC3\xBC" + std::string(80, '=') + " ";
  const std::vector<exports::MHTMLPart> parts = {
      {"https://a.test/a.css", "text/css", text},
      {"https://a.test/b.png", "image/png", binary},
      {"https://a.test/c.svg", "image/svg+xml", "<svg/>"},
      {"https://a.test/d.js", "application/javascript", "let a = 1;\n"},
      {"https://a.test/e.bin", "application/octet-stream", ""},
  };
  auto out = exports::writeMHTML("Plain title", "https://a.test/", "<p>x</p>", parts, "Tue, 15 Dec 2026 10:00:00 +0100");
  ASSERT_TRUE(out);
  // Covers header lines as well as encoded bodies; 76 characters is the MIME limit for an encoded
  // line.
  for (size_t at = 0, nl; (nl = out->find("\r\n", at)) != std::string::npos; at = nl + 2)
    ASSERT_LE(nl - at, 76u) << out->substr(at, nl - at);
  // 10 is the length of the searched text, boundary=" with its quote, so b points at the first
  // character of the value.
  const size_t b = out->find("boundary=\"") + 10;
  const std::string boundary = out->substr(b, out->find('"', b) - b);
  EXPECT_EQ(boundary.size(), 60u);
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(out->starts_with("From: <Saved by KorvaneCMS>\r\nSnapshot-Content-Location: https://a.test/\r\n"
                               "Subject: Plain title\r\nDate: Tue, 15 Dec 2026 10:00:00 +0100\r\nMIME-Version: 1.0\r\n"));
  EXPECT_TRUE(out->ends_with("\r\n--" + boundary + "--\r\n"));

  const std::string file = dir_.File("parts.mhtml");
  std::ofstream(file, std::ios::binary) << *out;
  Parsed p = readWithPython(file);
  EXPECT_EQ(p.defects, "defects:");
  ASSERT_EQ(p.parts.size(), 6u);
  const char* cte[] = {"quoted-printable", "quoted-printable", "base64", "quoted-printable", "quoted-printable", "base64"};
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(p.parts[i].loc);
    EXPECT_EQ(p.parts[i].cte, cte[i]);
    // Part 0 is the page's HTML, so file i in the archive is parts[i - 1].
    EXPECT_EQ(p.parts[i].sha, Sha256Hex(i == 0 ? std::string("<p>x</p>") : parts[i - 1].Data));
  }
  // Too long for one encoded word, so the title must be split. Reading it back unchanged shows
  // that no multi-byte character was broken and no blank was added at the joins.
  auto t = exports::writeMHTML("Grüße – ein sehr langer Titel, der über mehrere kodierte Wörter gehen muss, damit", "https://a.test/", "", {}, "d");
  ASSERT_TRUE(t);
  std::ofstream(file, std::ios::binary) << *t;
  EXPECT_EQ(readWithPython(file).subject, "Grüße – ein sehr langer Titel, der über mehrere kodierte Wörter gehen muss, damit");
}

}  // namespace
}  // namespace kr::exports
