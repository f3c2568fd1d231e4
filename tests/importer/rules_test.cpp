// The pure rules of the importer: start addresses, the site's own hosts,
// page paths and keys, robots.txt, slugs and target paths, reference kinds,
// stylesheet references, sitemap documents and the JavaScript-page test.
#include <gtest/gtest.h>

#include "importer/internal/dom.h"
#include "importer/html5.h"
#include "support/fixture_site.h"
#include "importer/internal/hosts.h"
#include "importer/internal/records.h"
#include "importer/internal/scan.h"
#include "importer/internal/site.h"

namespace kr::importer {
namespace {

using namespace std::string_literals;

// An address without a scheme gets https, blanks around it go, and the scheme is lower-cased. The
// host keeps its spelling, as Example.test shows, so code that compares hosts must fold case
// itself. Non-ASCII letters in a host are percent-encoded, and a port or user part stays.
TEST(ImportRules, NormalizeStart) {
  struct Case {
    std::string in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"example.test", "https://example.test"},
      {"  http://Example.test/de/start?x=1  ", "http://Example.test/de/start?x=1"},
      {"HTTPS://example.test", "https://example.test"},
      {"ftp://example.test/file", nullptr},
      {"https://", nullptr},
      {"http:///x", nullptr},
      {"http://[::1]:8080/a", "http://[::1]:8080/a"},
      {"https://user:pw@example.test/", "https://user:pw@example.test/"},
      {"https://example.test/" + std::string(10000, 'a'), nullptr},  // set below
      {"", nullptr},
      {"javascript:alert(1)", nullptr},
      // A host name holds no blank, control or delimiter character.
      {"not a url", nullptr},
      {"https://exa mple.test/", nullptr},
      {"https://exa<mple.test/", nullptr},
      {"https://bücher.test/", "https://b%C3%BCcher.test/"},
  };
  for (auto& c : cases) {
    // Cut to 60 characters so that the row of 10,000 letters does not flood a failure report.
    SCOPED_TRACE(c.in.substr(0, 60));
    auto u = normalizeStart(c.in);
    // This test must come before the one on want: the long row carries nullptr there and would
    // otherwise be taken for one that must be refused. Only its acceptance is checked, not its
    // text.
    if (c.in.size() > 1000) {  // a long address is an address like any other
      ASSERT_TRUE(u);
      continue;
    }
    if (!c.want) {
      ASSERT_FALSE(u);
      // The refused rows share one code and one message, whether the scheme is wrong, the host is
      // empty or a blank stands in it.
      EXPECT_EQ(u.error().Code(), "import.invalidURL");
      EXPECT_EQ(u.error().Message(), "invalid URL");
      continue;
    }
    ASSERT_TRUE(u);
    EXPECT_EQ(u->Text, c.want);
  }
}

TEST(ImportRules, SameSiteAndBase) {
  auto start = parseURL("https://www.Example.test:8443/de/?a=1");
  ASSERT_TRUE(start);
  // The site is built from an address with a www prefix, capitals, a port, a path and a query, to
  // show what each field keeps. The base holds scheme, host as spelled and port; the host is
  // lower-cased and loses its port and one leading www label.
  const Site s = newSite(*start);
  EXPECT_EQ(s.base, "https://www.Example.test:8443");
  EXPECT_EQ(s.host, "example.test");
  struct Case {
    const char* url;
    bool same;
  } cases[] = {
      {"http://example.test/x", true},       {"https://www.example.test/", true},
      {"http://EXAMPLE.test:81/", true},     {"https://blog.example.test/", false},
      {"https://shop.example.test/", false}, {"ftp://example.test/", false},
      {"https://www.www.example.test/", false}, {"https://example.test.evil/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = parseURL(c.url);
    ASSERT_TRUE(u);
    EXPECT_EQ(s.same(*u), c.same);
  }
}

TEST(ImportRules, PagePathsAndKeys) {
  // Only the last segment decides, by its extension and without regard to case. In /v2.0/ the
  // slash at the end leaves that segment empty, so the dot does not count, and /a.b/c.aspx is
  // judged by aspx alone. A name that starts with its dot is no page.
  struct P {
    const char* path;
    bool page;
  } paths[] = {{"", true},          {"/about", true},    {"/team/", true},    {"/index.PHP", true},
               {"/v2.0/", true},    {"/a.html", true},   {"/x.shtml", true},  {"/logo.png", false},
               {"/.htaccess", false}, {"/doc.pdf", false}, {"/a.b/c.aspx", true}, {"/feed.xml", false}};
  for (const auto& p : paths) {
    SCOPED_TRACE(p.path);
    EXPECT_EQ(isPagePath(p.path), p.page);
  }
  // The key is what makes two addresses the same page: query, fragment and closing slash are
  // dropped, and raw and percent-encoded letters meet in one form. In //a///b/./c/../d the empty
  // and single-dot segments vanish and the double dot removes c, which leaves /a/b/d. Climbing
  // above the root stays at the root.
  struct K {
    const char* url;
    const char* key;
  } keys[] = {
      {"https://example.test", "/"},
      {"https://example.test/", "/"},
      {"https://example.test/café", "/caf%C3%A9"},
      {"https://example.test/caf%C3%A9", "/caf%C3%A9"},
      {"https://example.test/blog?page=2", "/blog"},
      {"https://example.test/blog/", "/blog"},
      {"https://example.test//a///b/./c/../d", "/a/b/d"},
      {"https://example.test/../..", "/"},
      {"https://example.test/a#frag", "/a"},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(k.url);
    auto u = parseURL(k.url);
    ASSERT_TRUE(u);
    EXPECT_EQ(pageKey(*u), k.key);
  }
  // Broken escapes do not resolve: the link is skipped.
  EXPECT_FALSE(resolveURL("https://example.test/a/", "b%zz"));
  // Resolving drops the last segment of /a/b, climbs from /a/ to the root and adds c. The query
  // survives here, unlike in pageKey, while the fragment is dropped.
  EXPECT_EQ(resolveURL("https://example.test/a/b", "../c?x#y")->Text, "https://example.test/c?x");
}

TEST(ImportRules, Robots) {
  struct Case {
    const char* name;
    // A std::string because the junk row begins with a NUL byte; its s suffix keeps the bytes
    // after it, where a plain C string would end at once. In that row a control byte stands before
    // User-agent, so no group opens and its Disallow binds nobody.
    std::string robots;
    // Page keys with whether they may be fetched. For /private/open/x both rules match, and the
    // Allow of 13 characters beats the Disallow of 8. A star at the end is cut off, so /tmp* also
    // blocks /tmp, and a lone star blocks everything, although an empty Disallow adds no rule. A
    // dollar sign at the end demands the exact path: /exact is blocked, /exactly is not.
    std::vector<std::pair<const char*, bool>> keys;
  } cases[] = {
      {"longest prefix wins",
       "User-agent: *\nDisallow: /private\nAllow: /private/open\n",
       {{"/private/open/x", true}, {"/private/x", false}, {"/public", true}}},
      {"tie goes to the earlier rule", "User-agent: *\nDisallow: /a\nAllow: /a\n", {{"/a/b", false}}},
      {"star is literal but trailing",
       "User-agent: *\nDisallow: /*.pdf\nDisallow: /tmp*\nDisallow: /exact$\n",
       {{"/x.pdf", true}, {"/*.pdfs", false}, {"/tmp", false}, {"/tmpfiles", false}, {"/exact", false},
        {"/exactly", true}}},
      {"other robot joins the star group", "User-agent: otherbot\nUser-agent: *\nDisallow: /\n", {{"/x", false}}},
      {"new group after a rule", "User-agent: otherbot\nDisallow: /\nUser-agent: *\n", {{"/x", true}}},
      {"own agent", "User-agent: KorvaneCMS-Importer\nDisallow: /mine\n", {{"/mine", false}}},
      {"empty disallow adds nothing", "User-agent: *\nDisallow:\n", {{"/x", true}}},
      {"encoded key", "User-agent: *\nDisallow: /caf%C3%A9\n", {{"/caf%C3%A9", false}}},
      {"disallow star", "User-agent: *\nDisallow: *\n", {{"/", false}, {"/a", false}}},
      {"comments and crawl-delay keep the group",
       "User-agent: *  # all\nCrawl-delay: 5\n\nDisallow: /c # no\n",
       {{"/c", false}}},
      {"binary junk", "\x00\xff\xfe:::\n\x01User-agent: *\nDisallow: /j\n"s, {{"/j", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Robots> r = parseRobots(c.robots);
    for (auto [key, want] : c.keys) {
      SCOPED_TRACE(key);
      EXPECT_EQ(allowed(r, key), want);
    }
  }
  // An absent set of rules allows the key, so a caller need not build an empty Robots for a site
  // without one.
  EXPECT_TRUE(allowed(std::nullopt, "/anything"));

  // Sitemap lines anywhere, empty ones too; a line over 64 KiB ends the
  // reading with the rules gathered so far.
  const Robots r = parseRobots("Sitemap: https://example.test/a.xml\nUser-agent: *\nDisallow: /x\nSitemap:\n" +
                               std::string(70000, 'z') + "\nDisallow: /y\nSitemap: https://example.test/b.xml\n");
  // The first Sitemap line stands before any group and the second inside one, and both count. The
  // 70,000 letters exceed the 65,536 bytes a line may have, so neither the rule for /y nor the
  // address of b.xml is read.
  EXPECT_EQ(r.sitemaps, (std::vector<std::string>{"https://example.test/a.xml", ""}));
  EXPECT_FALSE(r.allowed("/x"));
  EXPECT_TRUE(r.allowed("/y"));
}

TEST(ImportRules, SlugsAndTargetPaths) {
  // A segment is percent-decoded first and then turned into a slug, so a%2Fb becomes a-b and an
  // encoded slash cannot open a second level. German umlauts become two letters, other accents
  // fall away, and a leading underscore or dot is replaced by p-, which also keeps a double dot
  // from climbing. If nothing usable is left the slug is seite.
  struct S {
    const char* seg;
    const char* slug;
  } segs[] = {
      {"Über-uns", "ueber-uns"}, {"Caf%C3%A9%20Cr%C3%A8me", "cafe-creme"}, {"%%", "seite"},
      {"_next", "p-next"},       {"..", "p-"},                               {"Team.html", "team.html"},
      {"--a  b--", "a-b"},       {"Straße", "strasse"},                      {"日本", "seite"},
      {"ÄÖÜ", "aeoeue"},         {".well-known", "p-well-known"},           {"a%2Fb", "a-b"},
  };
  for (const auto& s : segs) {
    SCOPED_TRACE(s.seg);
    EXPECT_EQ(normSeg(s.seg), s.slug);
  }

  Manager m(Manager::Options{});
  // The job does no work and returns at once; it is here because an Importer cannot be constructed
  // without a manager and a job. The two target pages below exist only in memory.
  auto job = m.start("scan", [](const Context&, Job&) { return RunOutcome{}; }).value();
  store::Page root;
  root.ID = 1;
  root.Path = "/";
  store::Page alt;
  alt.ID = 2;
  alt.ParentID = 1;
  alt.Path = "/alt";
  // The names api and media are taken directly below the root, so they get the suffix -seite
  // there. Below /alt, or as a second segment as in /docs/api, the same name stays as it is. The
  // key of the source's start page gives the path of the target itself.
  struct T {
    const store::Page* target;
    const char* key;
    const char* path;
  } targets[] = {
      {&root, "/api/docs", "/api-seite/docs"},
      {&alt, "/api/docs", "/alt/api/docs"},
      {&root, "/docs/api", "/docs/api"},
      {&root, "/%C3%9Cber-uns/Team.html", "/ueber-uns/team.html"},
      {&alt, "/", "/alt"},
      {&root, "/", "/"},
      {&root, "/_next/x", "/p-next/x"},
      {&root, "/media", "/media-seite"},
  };
  for (const auto& t : targets) {
    SCOPED_TRACE(std::string(t.target->Path) + " " + t.key);
    // A new Importer for each row, so that no path given for one key can influence the next.
    Importer run(m, *job, Context::Background(), ImportOptions{}, *t.target);
    EXPECT_EQ(run.targetPath(t.key), t.path);
  }
  Importer run(m, *job, Context::Background(), ImportOptions{}, alt);
  // A mapping set beforehand replaces the slug the key would give, kontakt, but is still placed
  // below the target page.
  run.setMapping("/kontakt", {"kontakt-2"});
  EXPECT_EQ(run.targetPath("/kontakt"), "/alt/kontakt-2");
}

TEST(ImportRules, ReferenceKinds) {
  // The raw string needs its own delimiter: the style attribute contains a closing parenthesis
  // followed by a quote, which would end a plain raw string there.
  auto doc = parseHTML(R"html(<html><head>
<link rel="Stylesheet" href="s.css"><link rel="preload" href="f.woff2" as="font"><link rel="icon" href="i.png">
<link rel="manifest" href="m.json"><meta property="og:image" content="og.jpg"><script src="a.js"></script>
</head><body><a href="/p">x</a><img><img src="i.jpg" srcset="i2.jpg 2x" data-src="l.jpg" data-lazy-srcset="z.jpg 1x">
<video src="v.mp4" poster="p.jpg"><source src="v.webm"></video><picture><source srcset="w.webp"></picture>
<div data-bg="bg.jpg" data-video-urls="a.mp4,b.mp4" style="background:url(s.png)"></div>
<input type="IMAGE" src="b.png"><svg><image href="s.svg"/></svg><noscript><a href="/ns">ns</a></noscript></body></html>)html");
  ASSERT_TRUE(doc);
  std::vector<std::string> got;
  walk((*doc)->root(), [&](GumboNode* n) {
    // One entry reads element, attribute, kind and, where the reference has one, the srcset
    // attribute paired with it.
    for (const Ref& r : refs(n)) got.push_back(nameOf(n) + " " + r.Attr + " " + r.Kind + (r.Srcset.empty() ? "" : " " + r.Srcset));
  });
  // In document order, which the comparison also checks. The img without attributes reports its
  // src and srcset pair too, which is why that entry stands twice, and data-src names a
  // data-srcset the element does not have. Code that uses refs must therefore expect a named
  // attribute to be missing.
  const std::vector<std::string> want = {
      "link href css-link", "link href preload", "link href img", "link href file", "meta content meta-img",
      "script src js", "a href link", "img src img-pair srcset", "img src img-pair srcset",
      "img data-src img-pair data-srcset", "img data-lazy-srcset srcset", "video src media", "video poster img",
      "source src media", "source srcset srcset", "div data-bg img", "div data-video-urls media-list",
      "div style style", "input src img", "image href img", "a href link",
  };
  EXPECT_EQ(got, want);
}

// The crawl reads links and title from tokens; they agree with the tree.
TEST(ImportRules, PageLinksAgreeWithTheTree) {
  // Each text holds something that a reader of tokens could see differently from a tree: entities,
  // a repeated href, links inside script, comment, textarea or template, a tag cut off by the end
  // of the text, a title inside SVG, nested noscript.
  const std::string docs[] = {
      "<title> Caf&eacute; &amp; Bar </title><a href=\"/a?x=1&amp;y=2\">a</a><A HREF='b' href='dup'>b</A>",
      "<noscript><a href=\"/ns\">n</a><p><a href=/deeper>d</a></p></noscript><map><area href=\"/area\"></map>",
      "<script>document.write('<a href=\"/in-script\">')</script><!-- <a href=\"/in-comment\"> --><a>no href</a>",
      "<svg><a href=\"/svg-link\"><title>svg title</title></a></svg><title>Real</title><a href=\"/after-svg\">x</a>",
      "<textarea><a href=\"/in-textarea\"></textarea><a href=\"&#47;slash&#x2F;\">e</a><a href=\"%zz\">broken</a>",
      "<a href=\"/unclosed",
      "<template><a href=\"/in-template\">t</a></template><title></title>",
      "<noscript><noscript><noscript><a href=\"/nested-ns\">x</a><title>ns</title>",
  };
  for (const auto& html : docs) {
    SCOPED_TRACE(html);
    auto d = parseHTML(html);
    ASSERT_TRUE(d);
    std::vector<std::string> tree;
    walk((*d)->root(), [&](GumboNode* n) {
      // An anchor without href is left out, but an empty href would count, since the test is for
      // presence and not for content.
      if ((isTag(n, GUMBO_TAG_A) || isTag(n, GUMBO_TAG_AREA)) && hasAttr(n, "href")) tree.emplace_back(attr(n, "href"));
    });
    const PageLinks tokens = pageLinks(html);
    // No expected lists are written down: the tree is the measure, and the token reader must give
    // the same addresses in the same order.
    EXPECT_EQ(tokens.Hrefs, tree);
    EXPECT_EQ(tokens.Title, docTitle((*d)->root()));
  }
}

TEST(ImportRules, KindsAndCategories) {
  struct K {
    const char* path;
    const char* kind;
  } kinds[] = {{"/f.WOFF2", "font"}, {"/a.css", "css"}, {"/m.mjs", "js"}, {"/v.mp4", "media"}, {"/p.SVG", "img"},
               {"/doc.pdf", "file"}, {"/noext", "file"}, {"/dir.v1/x", "file"}, {"", "file"}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.path);
    // The extension is taken from the last segment only and without regard to case, so /dir.v1/x
    // has none. No extension, or one without a kind of its own, gives file.
    EXPECT_EQ(kindByExt(k.path), k.kind);
  }
  // Pins the sizes of the host lists, so an entry lost or added by accident shows up here. Change
  // the numbers together with the lists.
  EXPECT_EQ(hostListSizes(), (std::vector<size_t>{60, 3, 31, 8}));
  struct C {
    const char* host;
    const char* category;
  } cats[] = {{"fonts.gstatic.com", "fonts"},       {"widget.hotjar.com", "service"}, {"hotjar.com", "service"},
              {"nothotjar.com", "other"},           {"static.wixstatic.com", "builder"}, {"unpkg.com", "cdn"},
              {"cdn.other.test", "other"}};
  for (const auto& c : cats) {
    SCOPED_TRACE(c.host);
    // A listed host also covers its subdomains, but only at a dot: widget.hotjar.com belongs to
    // hotjar.com, nothotjar.com does not. A host on no list is other.
    EXPECT_EQ(hostCategory(c.host).first, c.category);
  }
}

TEST(ImportRules, StylesheetReferences) {
  using V = std::vector<std::string>;
  struct Case {
    const char* css;
    // An address in an import rule goes to imports alone, even when written with url(), and the
    // media word after it is dropped. Escapes are resolved, so x\20y.png has a blank in it. An
    // empty url() is reported as an empty string, which callers must expect, and a quote that is
    // not closed does not hide the ok.png after it.
    V urls, imports;
  } cases[] = {
      {"@import url( 'a.css' ) screen; @import \"b.css\"; @import c.css; x{background:url(a.png)}",
       {"a.png"}, {"a.css", "b.css", "c.css"}},
      {R"(a{background:url(x\20y.png)} b{background:url("q\"u.png")} c{background:url(a.png)})",
       {"x y.png", "q\"u.png", "a.png"}, {}},
      {"a{background:url(  )}", {""}, {}},
      {"unbalanced{background:url(\"never closed) } a{b:url(ok.png)}", {"ok.png"}, {}},
      {"trailing backslash url(a\\", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.css);
    auto [u, im] = cssRefs(c.css);
    EXPECT_EQ(u, c.urls);
    EXPECT_EQ(im, c.imports);
  }
}


TEST(ImportRules, SitemapDocuments) {
  // The result is a pair: page addresses first, addresses of further sitemaps second, both read
  // here from one document. Blanks around an address are trimmed, and the entry that has only a
  // lastmod adds nothing.
  auto ok = parseSitemap(R"(<?xml version="1.0"?><urlset xmlns="http://www.sitemaps.org/schemas/sitemap/0.9">
<url><loc>  https://example.test/a  </loc></url><url><lastmod>x</lastmod></url>
<sitemap><loc>https://example.test/s2.xml</loc></sitemap></urlset>)");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, (std::vector<std::string>{"https://example.test/a"}));
  EXPECT_EQ(ok->second, (std::vector<std::string>{"https://example.test/s2.xml"}));

  EXPECT_FALSE(parseSitemap("<html><body>not a sitemap"));
  // Packed data is refused, not unpacked, so gunzipCapped has to run before parseSitemap.
  EXPECT_FALSE(parseSitemap(std::string("\x1f\x8b\x08garbage", 10)));

  // Entities of a DTD are never expanded, external ones never loaded.
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  // Each entity names the one before it ten times. Fully expanded, lol9 would be lol repeated 10
  // to the power of 9 times, about 3 GB from a text of under 1 KB.
  for (int i = 1; i < 10; ++i) {
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) laughs += "&lol" + (i == 1 ? std::string() : std::to_string(i - 1)) + ";";
    laughs += "\">";
  }
  laughs += "]><urlset><url><loc>https://example.test/&lol9;</loc></url></urlset>";
  auto l = parseSitemap(laughs);
  ASSERT_TRUE(l);
  ASSERT_EQ(l->first.size(), 1u);
  // Left as written, the address has 27 bytes. Two levels of expansion would already add 600, far
  // over the bound.
  EXPECT_LT(l->first[0].size(), 100u);
  auto ext = parseSitemap(
      "<?xml version=\"1.0\"?><!DOCTYPE u [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<urlset><url><loc>https://example.test/&x;</loc></url></urlset>");
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->first, (std::vector<std::string>{"https://example.test/&x;"}));

  // gzip is capped on its output; a bomb is cut, not expanded.
  const std::string big(64 << 20, ' ');
  auto cut = gunzipCapped(testsupport::Gzip(big), 10 << 20);
  ASSERT_TRUE(cut);
  // Reaching the cap is a success and not an error: the caller gets the first 10 MiB of the 64 and
  // cannot tell from the result alone that more would have followed.
  EXPECT_EQ(cut->size(), size_t{10} << 20);
  EXPECT_EQ(*gunzipCapped(testsupport::Gzip("<urlset/>"), 10 << 20), "<urlset/>");
  // The two opening bytes of gzip are not enough; a broken stream is an error and not an empty
  // text.
  EXPECT_FALSE(gunzipCapped(std::string("\x1f\x8bnot gzip at all", 16), 100));
}

// Gives n letters of two UTF-8 bytes each, so code points and bytes differ: 79 letters are 158
// bytes, which would pass a limit of 80 if bytes were counted.
std::string umlauts(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\xC3\xA4";
  return s;
}

TEST(ImportRules, JavaScriptBuiltPages) {
  // Longer than the 80 code points at which a page counts as having text, so in the rows that use
  // it the length is not what decides, but where the text stands.
  const std::string words(100, 'w');
  struct Case {
    const char* name;
    std::string html;
    bool js;
  } cases[] = {
      {"empty root", "<body><div id=\"root\"></div><p>" + words + "</p></body>", true},
      {"root with content", "<body><div id=\"app\"><p>" + words + "</p></div></body>", false},
      {"short text", "<body><img src=a.jpg><img src=b.jpg><p>Gallery</p></body>", true},
      {"frameset", "<html><frameset><frame src=a.html></frameset></html>", false},
      {"script text is not visible", "<body><script>" + words + "</script><p>short</p></body>", true},
      {"noscript paragraph counts", "<body><noscript><p>" + words + "</p></noscript></body>", false},
      {"code points not bytes", "<body><p>" + umlauts(79) + "</p></body>", true},
      {"80 code points", "<body><p>" + umlauts(80) + "</p></body>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = parseHTML(c.html);
    ASSERT_TRUE(d);
    // Two things mark a page as built by script: an empty root element, even beside enough text,
    // or fewer than 80 code points of visible text. Script text does not count as visible,
    // noscript text does, and a frameset page is exempt although it has no text.
    EXPECT_EQ(looksJSRendered((*d)->root()), c.js);
  }
  auto d = parseHTML("<html><head><title>  Hello  </title></head><body><title>second</title></body></html>");
  // The first title in the document wins, with the blanks around it removed.
  EXPECT_EQ(docTitle((*d)->root()), "Hello");
}


// The tree keeps its own copy of the text that the original tag names of
// unknown and SVG elements point into: the caller's text may go at once,
// also a short one whose bytes live inside the string object.
TEST(ImportRules, ParsedTreeOwnsItsText) {
  struct Case {
    std::string body;
    std::vector<std::string> want;
  } cases[] = {
      {"<svg><linearGradient id=g><stop/></linearGradient><foreignObject><my-widget data-x=1>w</my-widget>"
       "</foreignObject></svg><x-card>c</x-card>",
       {"<linearGradient id=\"g\">", "<foreignObject>", "<my-widget data-x=\"1\">", "<x-card>"}},
      {"<x-a>y</x-a>", {"<x-a>y</x-a>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The copy is a temporary that is gone when this statement ends, so the serializer below can
    // only read what the tree itself holds. Passing c.body would prove nothing, because it
    // outlives the tree.
    auto d = parseHTML(std::string(c.body));
    ASSERT_TRUE(d);
    std::string out;
    ASSERT_TRUE(SerializeHTML(out, (*d)->root()));
    // Only pieces are searched for, because the parser adds the html, head and body elements
    // around them and the serializer puts quotes around attribute values.
    for (const auto& w : c.want) EXPECT_NE(out.find(w), std::string::npos) << w << " in " << out;
  }
}

// The nesting a page's tree will have is bounded before gumbo builds it;
// end tags that may be left out do not count as nesting.
TEST(ImportRules, ParseLoadRefusesDeepPagesOnly) {
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    // The b row shows that 3,000 open elements are too many. The 4,200 list items exceed that
    // number and still pass, because each li start tag closes the item before it and the real
    // depth stays small.
    std::string name, html;
    const Error* refused;  // nullptr: parsed
  } cases[] = {
      {"400,000 unclosed divs", repeat("<div>", 400000), &ErrTooDeep},
      {"30,000 unclosed noscript", repeat("<noscript>", 30000), &ErrTooDeep},
      {"3,000 unclosed b", repeat("<b>x", 3000), &ErrTooDeep},
      {"closed divs", repeat("<div><span>x</span></div>", 20000), nullptr},
      {"an outer end tag closes inner ones", repeat("<div><span><i>x</div>", 5000), nullptr},
      {"formatting elements reopened, each distinct", [] {
         std::string s;
         // HTML reopens an unclosed formatting element after its parent has ended, but keeps at
         // most three identical ones. The i elements of the row before are identical and stay few;
         // the distinct classes here make each one count, so the nesting grows with each round.
         for (int i = 0; i < 5000; ++i) s += "<div><i class=c" + std::to_string(i) + ">x</div>";
         return s;
       }(), &ErrTooDeep},
      {"4,200 li without end tags", "<ul>" + repeat("<li>item", 4200) + "</ul>", nullptr},
      {"2,100 rows without end tags", "<table>" + repeat("<tr><td>a<td>b", 2100) + "</table>", nullptr},
      {"600,000 void elements", repeat("<br>", 600000), &ErrTooManyElements},
      {"stray end tags", repeat("</div></p>", 50000) + "<p>text", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = parseHTML(c.html);
    if (c.refused) {
      ASSERT_FALSE(d);
      // Compared with the exact error, since depth and number of elements are separate bounds: the
      // 600,000 br elements do not nest at all and are refused for their number.
      EXPECT_TRUE(d.error().Is(*c.refused)) << d.error().Message();
    } else {
      // GoogleTest evaluates the streamed message only when the expectation fails, so error() is
      // not called on a page that was parsed.
      EXPECT_TRUE(d) << d.error().Message();
    }
  }
}

}  // namespace
}  // namespace kr::importer
