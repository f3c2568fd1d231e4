// Page assembly: the generated document around a fragment, insertions into a
// full document, asset tags, the head tags and their absence tests, embeds
// and the error prefixes.
#include "render_fixture.h"
#include "store/collections.h"

namespace kr::render::test {
namespace {

using Document = RenderTest;

// The whole document is compared, so every line break counts. The blank line before the closing
// head tag is where the page's own Head would stand. The root gets no og:site_name, and without a
// domain or base there is no og:url.
TEST_F(Document, AFragmentOfASiteRootIsWrappedInTheGeneratedDocument) {
  EditSite([](store::Page& p) { p.HTML = "<p>hi</p>"; });
  EXPECT_EQ(Doc(Get(site_)),
            "<!doctype html>\n<html lang=\"de\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
            "<title>Site</title>\n"
            "<meta property=\"og:type\" content=\"website\">\n"
            "<meta property=\"og:title\" content=\"Site\">\n"
            "<meta name=\"twitter:card\" content=\"summary\">\n"
            "\n</head>\n<body>\n<p>hi</p>\n</body>\n</html>\n");
}

TEST_F(Document, GeneratedDocumentCarriesAttributesMetaAndHead) {
  // Attributes are given with stray spaces to show that they are trimmed before being joined to
  // the tag with a single space. The body reads page.title, which stays "a" although MetaTitle
  // sets a different document title.
  store::Page page = AddPage("a", "<p>{{ page.title }}</p>", 0, [](store::Page& p) {
    p.HTMLAttrs = "  class=\"x\" ";
    p.BodyAttrs = " id=b ";
    p.Lang = "en";
    p.Head = "<meta name=\"own\">";
    p.MetaTitle = "{{ \"Tom & Jerry\" }} ";
    // Single braces are no template syntax, so {x} is kept as it stands and just the angle
    // brackets are escaped.
    p.Description = "Plain <desc> {x}";
    p.NoIndex = true;
    p.NoFollow = true;
  });
  std::string doc = Doc(page);
  // The title's ampersand must appear escaped exactly once, in the title and in og:title alike,
  // which needs the rendered text to be decoded before it is escaped for the tag.
  ExpectInOrder(doc, {"<html lang=\"en\" class=\"x\">", "<title>Tom &amp; Jerry</title>",
                      "<meta name=\"description\" content=\"Plain &lt;desc&gt; {x}\">",
                      "<meta property=\"og:title\" content=\"Tom &amp; Jerry\">",
                      "<meta property=\"og:site_name\" content=\"Site\">",
                      "<meta name=\"robots\" content=\"noindex, nofollow\">", "<meta name=\"own\">",
                      "\n</head>\n<body id=b>\n<p>a</p>\n</body>"});
  // A lang attribute of the page's own wins; a description with template
  // syntax is rendered, trimmed and decoded.
  store::Page own = AddPage("b", "x", 0, [](store::Page& p) {
    // The attribute is recognised in capitals and with single quotes, so no second lang is written
    // in front of it.
    p.HTMLAttrs = "LANG='fr'";
    p.Description = " {{ \"a&b\" }} ";
  });
  doc = Doc(own);
  ExpectInOrder(doc, {"<html LANG='fr'>", "<meta name=\"description\" content=\"a&amp;b\">"});
}

TEST_F(Document, AFullDocumentGetsInsertionsBeforeHeadAndLastBodyEnd) {
  int64_t css = Asset("css", "c", "b{}");
  int64_t js = Asset("js", "j", "x()");
  // The slug is made from the length of the HTML, so each case below needs a text of a different
  // length. The page is read again after its assets have been linked.
  auto withAssets = [&](const std::string& html) {
    store::Page p = AddPage("p" + std::to_string(html.size()), html, 0, [](store::Page& p) { p.Head = "<!--h-->"; });
    EXPECT_TRUE(store::SetPageAssets(*store_, p.ID, {{css, false, "", ""}, {js, false, "", ""}}));
    return Get(p.ID);
  };
  // With a head end tag, the meta tags, stylesheet and page Head go in before it, and the tags
  // keep their own letter case. Without one they are left out, as the absent strings of the second
  // and third case show. Scripts go before the last body end tag, after b and not after a, or at
  // the very end if there is none.
  struct Case {
    std::string html;
    std::vector<std::string> inOrder;
    std::string absent;
  } cases[] = {
      {"<HTML><Head><title>t</title></HEAD><body>x</BODY></html>",
       {"<HTML><Head><title>t</title><meta property=\"og:type\"", "/_assets/css/", "<!--h--></HEAD><body>x<script",
        "</script>\n</BODY></html>"},
       "<!doctype"},
      {"<html><body>a</body><body>b</body></html>", {"a</body><body>b<script", "</script>\n</body></html>"},
       "<!--h-->"},
      {"<html>no end tags", {"<html>no end tags<script"}, "og:type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    std::string doc = Doc(withAssets(c.html));
    ExpectInOrder(doc, c.inOrder);
    EXPECT_EQ(doc.find(c.absent), std::string::npos) << doc;
  }
}

TEST_F(Document, AssetsAreLinkedLiveAndInlinedInPreview) {
  // The closing tag inside the stylesheet is there for the preview below, where the content is
  // written into a style element.
  int64_t css = Asset("css", "c", "a{}</STYLE>");
  // The import statement is what makes the script tag a module, both linked and inlined.
  int64_t js = Asset("js", "j", "import x from './x.js'");
  int64_t shared = Asset("css", "s", "s{}");
  int64_t snip = Asset("css", "snip", "n{}");
  int64_t sn = Snippet("card", "card");
  // The shared stylesheet is linked by the snippet here and by the page below, to show that it is
  // written once.
  ASSERT_TRUE(store::SetSnippetAssets(*store_, sn, {{shared, "", ""}, {snip, "", ""}}));
  store::Page page = AddPage("a", "{% include \"card\" %}");
  ASSERT_TRUE(store::SetPageAssets(*store_, page.ID, {{js, false, "", ""}, {css, false, "", ""}, {shared, false, "", ""}}));
  page = Get(page.ID);
  // The stored asset is needed for its UpdatedAt, which the link carries as its version, so a
  // changed asset gets a new address.
  store::Asset a = *store::GetAsset(*store_, css);
  std::string live = Doc(page);
  // Stylesheets come first, the page's own before those of the snippet, and the script last,
  // although the page lists its script ahead of them.
  ExpectInOrder(live, {"<link rel=\"stylesheet\" href=\"/_assets/css/" + std::to_string(css) + ".css?v=" +
                           std::to_string(a.UpdatedAt) + "\">\n",
                       "/_assets/css/" + std::to_string(shared) + ".css", "/_assets/css/" + std::to_string(snip) + ".css",
                       "<script type=\"module\" src=\"/_assets/js/" + std::to_string(js) + ".js?v="});
  // The inner search finds the first link and the outer one starts just behind it, so a hit would
  // be a second link to the same asset.
  EXPECT_EQ(live.find("/_assets/css/" + std::to_string(shared) + ".css", live.find("/_assets/css/" + std::to_string(shared)) + 1),
            std::string::npos)
      << "an asset of page and snippet is written once";

  std::string preview = Doc(page, [&](Request& r) {
    r.Preview = true;
    r.AssetOverrides[shared] = "over{}";
  });
  // The end tag in the CSS is written with a backslash, since a browser would otherwise close the
  // style element there and show the rest as text. The override replaces the shared asset's
  // content in this preview alone.
  ExpectInOrder(preview, {"<style data-asset=\"" + std::to_string(css) + "\">\na{}<\\/STYLE>\n</style>\n",
                          "over{}", "n{}", "<script type=\"module\" data-asset=\"" + std::to_string(js) + "\">\nimport x"});
  // Drafts renders link assets and ignore overrides; own asset lists replace
  // the stored links.
  std::string drafts = Doc(page, [&](Request& r) {
    r.Drafts = true;
    r.AssetOverrides[shared] = "over{}";
    // An empty list is not the same as none given: it says that the page has no assets, so its
    // stylesheet disappears while the snippet's stays.
    r.OwnAssets = std::vector<store::PageAsset>{};
  });
  EXPECT_EQ(drafts.find("over{}"), std::string::npos);
  EXPECT_EQ(drafts.find("/_assets/css/" + std::to_string(css) + ".css"), std::string::npos) << drafts;
  EXPECT_NE(drafts.find("/_assets/css/" + std::to_string(snip) + ".css"), std::string::npos) << drafts;
}

// Both flags share one tag, joined by a comma, and a page with neither gets no robots tag at all.
TEST_F(Document, RobotsFollowThePageFlags) {
  struct Case {
    bool noindex, nofollow;
    const char* want;
  } cases[] = {{false, false, ""},
               {true, false, "<meta name=\"robots\" content=\"noindex\">\n"},
               {false, true, "<meta name=\"robots\" content=\"nofollow\">\n"},
               {true, true, "<meta name=\"robots\" content=\"noindex, nofollow\">\n"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The counter gives every page its own slug.
    store::Page p = AddPage("r" + std::to_string(n++), "x", 0, [&](store::Page& p) {
      p.NoIndex = c.noindex;
      p.NoFollow = c.nofollow;
      p.HTMLAttrs = "lang=de";
    });
    std::string doc = Doc(p);
    // An empty expectation means that the word robots must not appear anywhere in the document.
    if (*c.want) {
      EXPECT_NE(doc.find(c.want), std::string::npos) << doc;
    } else {
      EXPECT_EQ(doc.find("robots"), std::string::npos) << doc;
    }
  }
}

TEST_F(Document, FaviconLinksByTypeAndWidth) {
  // The touch icon needs a width of at least 120, so 119 and 120 sit on either side of the limit.
  // An SVG gets none at any width.
  struct Case {
    const char* mime;
    int64_t width;
    bool touch;
  } cases[] = {{"image/png", 119, false}, {"image/png", 120, true}, {"image/jpeg", 512, true}, {"image/svg+xml", 512, false}};
  store::Page page = AddPage("a", "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mime) + " " + std::to_string(c.width));
    store::File f;
    f.Name = "icon";
    // The seventh character of the type, the first after "image/", keeps the paths apart: the two
    // icons 512 wide become icon-512j.png and icon-512s.png.
    f.Path = "2024/01/icon-" + std::to_string(c.width) + c.mime[6] + ".png";
    f.Mime = c.mime;
    f.Width = c.width;
    f = AddFile(f);
    // The icon is set on the site and then looked for on a page below it.
    EditSite([&](store::Page& p) { p.FaviconFileID = f.ID; });
    std::string doc = Doc(page);
    EXPECT_NE(doc.find("<link rel=\"icon\" href=\"/media/" + f.Path + "\" type=\"" + c.mime + "\">\n"),
              std::string::npos)
        << doc;
    EXPECT_EQ(doc.find("apple-touch-icon") != std::string::npos, c.touch) << doc;
  }
  // A full document that brings its own icon gets none added.
  store::Page own = AddPage("own", "<html><head><link REL=\"Shortcut ICON\" href=x></head></html>");
  // The page's own icon is recognised despite the capitals and the extra word in its rel value.
  EXPECT_EQ(Doc(own).find("/media/"), std::string::npos);
}

TEST_F(Document, OpenGraphTagsFromTheSiteAndTheNearestImage) {
  store::File img;
  img.Name = "og";
  img.Path = "2024/01/og.jpg";
  img.Mime = "image/jpeg";
  img.Width = 1200;
  img.Height = 630;
  img.Alt = "An \"image\"";
  img = AddFile(img);
  // Only the topmost page has an image. The page rendered below sits two levels further down, so
  // the search has to pass a parent without one.
  store::Page top = AddPage("top", "x", 0, [&](store::Page& p) { p.OGImageFileID = img.ID; });
  store::Page mid = AddPage("mid", "x", top.ID);
  store::Page deep = AddPage("deep", "x", mid.ID);

  // Without domains and base: no og:url and no image.
  std::string doc = Doc(deep);
  EXPECT_EQ(doc.find("og:url"), std::string::npos) << doc;
  EXPECT_EQ(doc.find("og:image"), std::string::npos) << doc;
  // An image whose full address cannot be built does not count, so the card stays the small one.
  EXPECT_NE(doc.find("<meta name=\"twitter:card\" content=\"summary\">"), std::string::npos);

  // The request's base is used without domains; the image is inherited.
  doc = Doc(deep, [](Request& r) { r.Base = "http://local:8080/"; });
  // The base ends in a slash, which must not be doubled when the path is added. Quotes in the
  // alternative text are escaped, so they cannot end the attribute.
  ExpectInOrder(doc, {"<meta property=\"og:url\" content=\"http://local:8080/top/mid/deep\">",
                      "<meta property=\"og:image\" content=\"http://local:8080/media/2024/01/og.jpg\">",
                      "<meta property=\"og:image:width\" content=\"1200\">",
                      "<meta property=\"og:image:height\" content=\"630\">",
                      "<meta property=\"og:image:alt\" content=\"An &#34;image&#34;\">",
                      "<meta name=\"twitter:card\" content=\"summary_large_image\">"});

  // The caller's base is the address, also of a website with domains; only
  // without one does the first domain stand in, over https.
  EditSite([](store::Page& p) { p.Domains = "example.org\nwww.example.org"; });
  doc = Doc(deep, [](Request& r) { r.Base = "http://www.example.org"; });
  EXPECT_NE(doc.find("<meta property=\"og:url\" content=\"http://www.example.org/top/mid/deep\">"),
            std::string::npos);
  // No base is given this time, so the first of the two domain lines supplies the address.
  doc = Doc(deep);
  EXPECT_NE(doc.find("<meta property=\"og:url\" content=\"https://example.org/top/mid/deep\">"), std::string::npos);

  // Tags the page writes itself are not repeated, in any of the four forms.
  store::Page own = AddPage("own", "x", 0, [](store::Page& p) {
    // The two tags vary the capitals and quoting of their attributes, and both must still be
    // recognised as the page's own.
    p.Head = "<meta NAME='OG:Title' content=t><meta Property=\"og:image\" content=i>";
  });
  doc = Doc(own);
  EXPECT_EQ(doc.find("<meta property=\"og:title\""), std::string::npos) << doc;
  EXPECT_EQ(doc.find("content=\"https://example.org/media"), std::string::npos) << doc;
  // No image is set for this page, so the large card comes from the og:image it wrote itself.
  EXPECT_NE(doc.find("<meta name=\"twitter:card\" content=\"summary_large_image\">"), std::string::npos) << doc;
}

// The link's title joins the names of collection and site, and its address is the path of the
// detail page followed by /feed.xml.
TEST_F(Document, FeedLinksForCollectionsWhoseDetailPageThisIs) {
  store::Page page = AddPage("blog", "x");
  store::Collection c;
  c.Slug = "posts";
  c.Name = "Posts";
  c.DetailPageID = page.ID;
  // The optional feed settings must exist before Enabled can be set on them.
  c.Feed = store::CollectionFeed{};
  c.Feed->Enabled = true;
  ASSERT_TRUE(store::CreateCollection(*store_, c));
  EXPECT_NE(Doc(page).find("<link rel=\"alternate\" type=\"application/rss+xml\" title=\"Posts – Site\" "
                           "href=\"/blog/feed.xml\">\n"),
            std::string::npos);
  // This page brings its own feed link, in different capitals and in its body. The collection is
  // then moved to it, and no second link may appear.
  store::Page own = AddPage("own", "<LINK Type='Application/RSS+xml'>");
  c.DetailPageID = own.ID;
  ASSERT_TRUE(store::UpdateCollection(*store_, c));
  EXPECT_EQ(Doc(Get(own.ID)).find("/own/feed.xml"), std::string::npos);
}

// Each message starts with the part that failed, and template errors add the template and line.
// Not found carries no such prefix. In the last case not_found() stops the render before the
// unknown asset is reached, so its error is the one returned.
TEST_F(Document, ErrorsNameThePartAndNotFoundWins) {
  struct Case {
    std::function<void(store::Page&)> edit;
    const char* want;
  } cases[] = {
      {[](store::Page& p) { p.MetaTitle = "{{ x|nofilter }}"; }, "error: SEO title: "},
      {[](store::Page& p) { p.Description = "{% if %}"; }, "error: description: "},
      {[](store::Page& p) { p.HTML = "{% bad %}"; }, "error: HTML: page, line 1"},
      {[](store::Page& p) { p.Head = "{{ asset_url(999) }}"; }, "error: Head: page, line 1"},
      {[](store::Page& p) { p.Head = "{{ not_found() }}"; }, "error: not found"},
      {[](store::Page& p) { p.HTML = "{{ not_found() }}{{ asset_url(999) }}"; }, "error: not found"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    store::Page p = AddPage("e" + std::to_string(n++), "x", 0, c.edit);
    Request req;
    req.Page = p;
    // Calls RenderPage directly because the error itself is needed, not just its text.
    auto doc = R().RenderPage(req);
    ASSERT_FALSE(doc);
    std::string got = "error: " + doc.error().Message();
    EXPECT_TRUE(got.starts_with(c.want)) << got;
    // The error kind has to agree with the text in both directions: it is page-not-found in
    // exactly the cases that expect that message.
    EXPECT_EQ(doc.error().Is(ErrPageNotFound()), std::string(c.want) == "error: not found");
  }
}

TEST_F(Document, FormEmbedsLoadTheScriptOnceAndShowProblemsInPreview) {
  auto o = Opts();
  // The address is supplied by a function, and the options take effect only once they are set on
  // the renderer.
  o.FormsURL = [] { return std::string("https://forms.test"); };
  SetOptions(o);
  store::Page page = AddPage("a", "");
  // All three embeds are in one render, so the script follows the first and is left out after the
  // second form and the booking.
  EXPECT_EQ(Str("{{ korvaneforms(\"contact\") }}|{{ korvaneforms(\"news-2\") }}|{{ korvanebooking(\"cut\") }}", page),
            "<div data-korvaneforms=\"contact\"></div><script src=\"https://forms.test/embed.js\" async></script>|"
            "<div data-korvaneforms=\"news-2\"></div>|<div data-korvaneforms-booking=\"cut\"></div>");
  // A key is refused if it is empty, has capitals, is 61 characters long or has two hyphens in a
  // row, while the single hyphen in "news-2" above is accepted.
  struct Case {
    std::string key;
    const char* problem;
  } cases[] = {{"", "KorvaneForms: no form selected"},
               {"Contact", "KorvaneForms: invalid form key “Contact”"},
               {std::string(61, 'a'), "KorvaneForms: invalid form key “"},
               {"a--b", "KorvaneForms: invalid form key “a--b”"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    std::string src = "{{ korvaneforms(\"" + c.key + "\") }}";
    // A live page shows nothing for a bad key; the explanation appears in the preview only.
    EXPECT_EQ(Str(src, page), "");
    std::string box = Str(src, page, [](Request& r) { r.Preview = true; });
    EXPECT_TRUE(box.starts_with("<div class=\"kr-block-problem\" style=\"border:2px dashed #dc2626;")) << box;
    EXPECT_NE(box.find(c.problem), std::string::npos) << box;
  }
  // Going back to the default options removes the forms address. The key below is valid, so the
  // missing connection is the problem reported.
  SetOptions(Opts());
  EXPECT_NE(Str("{{ korvanebooking(\"x\") }}", page, [](Request& r) { r.Preview = true; })
                .find("KorvaneForms: no connection – set it up under Settings → KorvaneForms"),
            std::string::npos);
}

// Any text that starts like the end tag is escaped, whatever its capitals and whatever follows:
// "</styles" begins with "</style" and is changed, "</sty" is too short and stays. A sequence that
// already has its backslash is not escaped twice. The error page escapes its detail text, so
// markup in a message is shown and not interpreted.
TEST(RenderText, EscapeInlineAndTheErrorPage) {
  EXPECT_EQ(EscapeInline("a</script><\\/x></SCRIPT >", "script"), "a<\\/script><\\/x><\\/SCRIPT >");
  EXPECT_EQ(EscapeInline("</styles></sty", "style"), "<\\/styles></sty");
  EXPECT_EQ(ErrorPage("404 – not found", "a <b> & 'c'"),
            "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
            "content=\"width=device-width, initial-scale=1\"><title>404 – not found</title><style>body{font:16px/1.5 "
            "system-ui,sans-serif;max-width:46rem;margin:4rem auto;padding:0 1rem;color:#222}pre{white-space:pre-wrap;"
            "background:#f4f4f5;padding:1rem;border-radius:6px}</style></head><body><h1>404 – not found</h1><pre>a "
            "&lt;b&gt; &amp; &#39;c&#39;</pre></body></html>");
}

}  // namespace
}  // namespace kr::render::test
