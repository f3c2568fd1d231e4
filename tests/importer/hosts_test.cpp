// The host analysis over fixture documents, with the linked stylesheets
// fetched from the fixture website.
#include <gtest/gtest.h>

#include "importer/importer.h"
#include "importer/internal/hosts.h"
#include "support/fixture_site.h"

namespace kr::importer {
namespace {

using testsupport::FixtureSite;

// "host category count kinds suggested", in the analysis' order.
std::vector<std::string> describe(const std::vector<HostInfo>& hosts) {
  // The order of the hosts is kept, not sorted here, so comparing the result also checks the order
  // that analyzeHosts gives.
  std::vector<std::string> out;
  for (const HostInfo& h : hosts) {
    std::string s = h.Host + " " + h.Category + " " + std::to_string(h.Count);
    for (const auto& [k, n] : h.Kinds) s += " " + k + "=" + std::to_string(n);
    out.push_back(s + (h.Suggested ? " yes" : " no"));
  }
  return out;
}

TEST(ImportHosts, EdgeCasesOverFixtureDocuments) {
  FixtureSite site;
  Manager m(Manager::Options{});
  m.SetTestNetwork(site.Resolve(), "");
  const std::string port = std::to_string(site.Port());
  // The fixture's port has to be in each absolute address for a fetch to reach it, yet the
  // expected lines name hosts without a port.
  auto at = [&](const std::string& host, const std::string& path) { return "http://" + host + ":" + port + path; };

  // The row that links this sheet wants 4 for example.test: the sheet itself and base.css make
  // css=2, bg.png img=1 and f.woff2 font=1. The data: address and the bare #frag add nothing.
  site.Put("example.test", "/css/main.css",
           "@import url( 'base.css' ); body{background:url(../img/bg.png)} @font-face{src:url(f.woff2)}"
           "i{background:url(data:image/png;base64,AA)} a{background:url(#frag)}",
           "text/css");
  // Were this sheet read, its image would raise that row's result from img=1 to img=2.
  site.Put("example.test", "/css/imported.css", "x{background:url(never-read.png)}", "text/css");
  // Each sheet names one image of its own, so the img count of the last check tells how many
  // sheets were read.
  for (int i = 0; i < 12; ++i)
    site.Put("cdn.other.test", "/s" + std::to_string(i) + ".css", "x{background:url(i" + std::to_string(i) + ".gif)}",
             "text/css");

  struct Case {
    const char* name;
    std::string html;
    // One line per host, with the total equal to the sum of its kinds: /b.jpg and the two srcset
    // entries give "3 img=3". The last word is the suggestion: no for a host with scripts only,
    // yes once an image joins them, but still no for a service host that has an image.
    std::vector<std::string> want;
  } cases[] = {
      {"images from the www form of the site",
       "<img src=\"" + at("www.example.test", "/a.jpg") + "\"><img src=\"/b.jpg\" srcset=\"/b2.jpg 2x, /b3.jpg 3x\">",
       {"example.test site 3 img=3 yes", "www.example.test site 1 img=1 yes"}},
      {"font-file host and a service subdomain",
       "<img src=\"" + at("fonts.gstatic.com", "/x.png") + "\"><script src=\"" + at("widget.hotjar.com", "/h.js") +
           "\"></script><div style=\"background:url(" + at("widget.hotjar.com", "/t.gif") + ")\"></div>",
       {"fonts.gstatic.com fonts 1 img=1 yes", "widget.hotjar.com service 2 img=1 js=1 no"}},
      {"scripts only, and scripts with an image",
       "<script src=\"" + at("cdn.other.test", "/a.js") + "\"></script><script src=\"" + at("cdn.other.test", "/b.js") +
           "\"></script><script src=\"" + at("other.test", "/c.js") + "\"></script><img src=\"" +
           at("other.test", "/d.png") + "\">",
       {"cdn.other.test other 2 js=2 no", "other.test other 2 img=1 js=1 yes"}},
      {"links to pages elsewhere are not counted, files are",
       "<a href=\"" + at("files.example.test", "/page") + "\">p</a><a href=\"" + at("files.example.test", "/doc.pdf") +
           "\">d</a><a href=\"/local.pdf\">l</a><a href=\"mailto:x@example.test\">m</a>",
       {"example.test site 1 file=1 yes", "files.example.test other 1 file=1 yes"}},
      {"a linked stylesheet and what it imports",
       "<link rel=stylesheet href=\"/css/main.css\">",
       {"example.test site 4 css=2 font=1 img=1 yes"}},
      {"a stylesheet only imported from a style element is not read",
       "<style>@import \"/css/imported.css\"; p{background:url(/p.png)}</style>",
       {"example.test site 2 css=1 img=1 yes"}},
      {"meta images, preloads, lazy attributes and media lists",
       "<meta property=\"og:image\" content=\"/og.jpg\"><link rel=preload href=\"/f.woff2\" as=font>"
       "<div data-bg=\"/bg.jpg\" data-video-urls=\"/a.mp4, /b.mp4\"></div><video poster=\"/p.jpg\" src=\"/v.webm\"></video>",
       {"example.test site 7 font=1 img=3 media=3 yes"}},
  };
  // Relative addresses in the documents count for this host. Its www form is also of category
  // site, while files.example.test is other.
  const Site s = newSite(*parseURL(at("example.test", "/")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = parseHTML(c.html);
    ASSERT_TRUE(doc);
    EXPECT_EQ(describe(analyzeHosts(m, Context::Background(), s, {{"/", *doc}})), c.want);
  }

  // Twelve linked stylesheets: ten are fetched and read.
  std::string many;
  for (int i = 0; i < 12; ++i) many += "<link rel=stylesheet href=\"" + at("cdn.other.test", "/s" + std::to_string(i) + ".css") + "\">";
  auto doc = parseHTML(many);
  // 12 links plus one image from each of the 10 sheets read make 22; the two sheets left unread
  // still count as css.
  EXPECT_EQ(describe(analyzeHosts(m, Context::Background(), s, {{"/", *doc}})),
            (std::vector<std::string>{"cdn.other.test other 22 css=12 img=10 yes"}));
  // Numbering starts at 0, so s10 is the eleventh sheet, the first one past the limit.
  EXPECT_EQ(site.Hits("cdn.other.test", "/s10.css"), 0);
  // Without documents there are no hosts, not even an entry for the site itself.
  EXPECT_TRUE(analyzeHosts(m, Context::Background(), s, {}).empty());
}

}  // namespace
}  // namespace kr::importer
