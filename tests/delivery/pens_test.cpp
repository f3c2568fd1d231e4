// Code pens over real HTTP: resource limits, visitor views, the result's
// sandbox, the JSX/TSX transform, the shared rate bucket and the trash.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "http/server.h"
#include "delivery/pens.h"
#include "delivery/delivery_family.h"
#include "support/pen_calls.h"
#include "util/json_writer.h"

namespace kr::delivery {
namespace {

// Drives pens through HTTP requests and compares status, headers and body text with exact
// expectations. The fixture stacks its helpers: api() talks to the JSON routes, http() fetches the
// visitor addresses with just the headers a test hands it, and newPen() yields the uuid that both
// kinds of address are built from. Pens are stored first and then read back, previewed, fetched as
// a visitor or deleted, so the tests follow one pen from the JSON routes to the finished document.
// The last test needs no server and calls the assembly functions directly.
class PensTest : public test::PenCalls<test::Loopback<DeliveryFamilyTest>> {};

std::string urls(int n, const std::string& extra = "") {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::string("\"https://cdn.test/") + std::to_string(i) + ".css\"";
  return out + extra + "]";
}

TEST_F(PensTest, ResourceLimitsAndCleaning) {
  // The names run from m0 to m50, all different, so the list breaks only the limit of 50 and
  // cannot trip the duplicate check instead.
  std::string imports51 = "[";
  for (int i = 0; i < 51; ++i) imports51 += std::string(i ? "," : "") + R"({"name":"m)" + std::to_string(i) + R"(","url":"https://x.test/m.js"})";
  imports51 += "]";
  const std::string url2048 = "https://h.test/" + std::string(2048 - 15, 'a');
  // The rows sit in pairs around each limit. Twenty addresses pass and 21 fail, but 20 plus two
  // blank ones pass too, so blanks are dropped before counting. In the row with 21 stylesheets and
  // an ftp script the bad address is reported, not the count, so the addresses of both lists are
  // checked before the limit. An import with blank name and blank address is an empty row and
  // vanishes, while a blank name beside a real address is an error.
  struct Case {
    std::string resources;
    int status;
    std::string code;
    std::string param;  // "key=json" expected in params
  } cases[] = {
      {R"({"css":)" + urls(20) + "}", 201, "", ""},
      {R"({"css":)" + urls(21) + "}", 400, "pen.tooManyURLs", "max=20"},
      {R"({"css":)" + urls(20, R"(,"", "  ")") + "}", 201, "", ""},
      {R"({"css":)" + urls(21) + R"(,"js":[{"url":"ftp://x.test/a.js"}]})", 400, "pen.urlInvalid",
       R"(url="ftp://x.test/a.js")"},
      {R"({"css":["//cdn.test/a.css"]})", 400, "pen.urlInvalid", ""},
      {R"({"css":["https:///a.css"]})", 400, "pen.urlInvalid", ""},
      {R"({"css":[")" + url2048 + "a\"]}", 400, "pen.urlInvalid", ""},
      {R"({"css":[")" + url2048 + "\"]}", 201, "", ""},
      {R"({"imports":[{"name":"","url":"https://x.test/a.js"}]})", 400, "pen.importNameInvalid", R"(name="")"},
      {R"({"imports":[{"name":"a b","url":"https://x.test/a.js"}]})", 400, "pen.importNameInvalid", ""},
      {R"({"imports":[{"name":" ","url":" "}]})", 201, "", ""},
      {R"({"imports":[{"name":"a","url":"https://x.test/1.js"},{"name":"a","url":"https://x.test/2.js"}]})", 400,
       "pen.importDuplicate", R"(name="a")"},
      {R"({"imports":[{"name":"a","url":"x.js"}]})", 400, "pen.urlInvalid", ""},
      {R"({"imports":)" + imports51 + "}", 400, "pen.tooManyImports", "max=50"},
      {R"({"lang":"JSX"})", 400, "pen.langInvalid", ""},
      {R"({"lang":""})", 201, "", ""},
      {R"({"jsx_import_source":"@my-scope/ui.kit"})", 201, "", ""},
      {R"({"jsx_import_source":"preact"})", 201, "", ""},
      {R"({"jsx_import_source":"Preact"})", 400, "pen.jsxSourceInvalid", R"(source="Preact")"},
  };
  for (const Case& c : cases) {
    // Cuts the trace to 120 characters, since some rows carry addresses of 2048 characters or 51
    // imports.
    SCOPED_TRACE(c.resources.substr(0, 120));
    Reply r = api("POST", "/api/v1/pens", R"({"resources":)" + c.resources + "}");
    EXPECT_EQ(r.status, c.status) << r.body;
    // member() gives back raw JSON text, so a string has to be compared together with its quotes.
    if (!c.code.empty()) {
      EXPECT_EQ(member(r.body, "code"), "\"" + c.code + "\"");
    }
    if (!c.param.empty()) {
      // Splits at the first equals sign only, so the expected JSON may hold more of them. For
      // max=20 the key is max and the number is compared as the bare text 20.
      auto eq = c.param.find('=');
      EXPECT_EQ(member(member(r.body, "params"), c.param.substr(0, eq)), c.param.substr(eq + 1)) << r.body;
    }
  }

  // What is stored is cleaned: trimmed, empty rows gone, "react" stored empty, lang read back as "js".
  Reply made = api("POST", "/api/v1/pens",
                   R"({"resources":{"css":[" https://a.test/x.css ",""],"js":[{"url":""},{"url":"https://a.test/m.js","module":true}],)"
                   R"("imports":[{"name":"","url":""},{"name":" vue ","url":" https://a.test/vue.js "}],"lang":"","jsx_import_source":" react "}})");
  ASSERT_EQ(made.status, 201);
  // The whole object is compared as text, which also pins the order of the keys and shows that the
  // blank rows are gone rather than stored empty.
  EXPECT_EQ(member(made.body, "resources"),
            R"({"css":["https://a.test/x.css"],"js":[{"url":"https://a.test/m.js","module":true}],)"
            R"("imports":[{"name":"vue","url":"https://a.test/vue.js"}],"lang":"js","jsx_import_source":""})");
}

TEST_F(PensTest, CreateUpdateAndConflict) {
  // The id and uuid in the body must be ignored, because the server assigns both.
  Reply made = api("POST", "/api/v1/pens", R"({"id":99,"uuid":"mine","title":"  ","resources":{"css":["https://a.test/a.css"]}})");
  ASSERT_EQ(made.status, 201);
  // A title of blanks counts as missing on creation and gets the default name.
  EXPECT_EQ(member(made.body, "title"), "\"Neuer Pen\"");
  EXPECT_EQ(member(made.body, "show_code"), "true");
  EXPECT_EQ(member(made.body, "public"), "false");
  // Drops the opening quote and takes the 36 characters of the uuid, leaving out the closing
  // quote.
  const std::string uuid = member(made.body, "uuid").substr(1, 36);
  EXPECT_NE(uuid, "mine");
  // An empty title stays empty on update; a body without resources keeps them.
  Reply up = api("PUT", "/api/v1/pens/" + uuid, R"({"title":"","uuid":"other"})");
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(member(up.body, "title"), "\"\"");
  EXPECT_EQ(member(up.body, "uuid"), "\"" + uuid + "\"");
  EXPECT_EQ(member(member(up.body, "resources"), "css"), R"(["https://a.test/a.css"])");
  // Given resources replace the stored ones whole.
  up = api("PUT", "/api/v1/pens/" + uuid, R"({"resources":{"js":[{"url":"https://a.test/a.js"}]}})");
  // The css list was not sent this time and comes back empty: resources are not merged key by key.
  EXPECT_EQ(member(member(up.body, "resources"), "css"), "[]");
  // base_updated_at names the state the client started from. The value 1 cannot match a pen stored
  // just now, so the update is refused as a conflict.
  EXPECT_EQ(api("PUT", "/api/v1/pens/" + uuid, R"({"title":"x","base_updated_at":1})").status, 409);
  // An update checks resources by the same rules as a creation.
  EXPECT_EQ(api("PUT", "/api/v1/pens/" + uuid, R"({"resources":{"lang":"py"}})").status, 400);
  EXPECT_EQ(api("GET", "/api/v1/pens/nope").status, 404);
  EXPECT_EQ(api("PUT", "/api/v1/pens/nope", "{}").status, 404);
  Reply list = api("GET", "/api/v1/pens");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find(uuid), std::string::npos);
}

// Three pens cover the cases: public with code, public without code, and not public. Each address
// is asked for with no login, with a read token or with the session cookie.
TEST_F(PensTest, VisitorsSeePublicPensOnly) {
  site();
  const std::string shown = newPen(R"({"title":"Shown","public":true,"html":"<p>hi</p>"})");
  const std::string bare = newPen(R"({"title":"Bare","public":true,"show_code":false,"html":"<p>bare</p>"})");
  const std::string hidden = newPen(R"({"title":"Hidden","html":"<p>secret</p>"})");
  const auto sess = cookie();
  const auto token = bearer(readToken_);
  // With show_code off, the pen's own address serves the bare result, so its paragraph appears as
  // real markup. With show_code on, the page embeds /result in a frame. A pen that is not public
  // answers exactly like an unknown one, so a visitor cannot tell that it exists. The session
  // cookie opens the editor at the plain address, and view=1 asks for the visitor page instead.
  struct Case {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string has;  // a text the body holds
  } cases[] = {
      {"/cms-admin/pen/" + shown, {}, 200, "<iframe title=\"Result\" src=\"/cms-admin/pen/" + shown + "/result\""},
      {"/cms-admin/pen/" + shown + "/result", {}, 200, "<p>hi</p>"},
      {"/cms-admin/pen/" + bare, {}, 200, "<p>bare</p>"},
      {"/cms-admin/pen/" + hidden, {}, 404, "Pen not found"},
      {"/cms-admin/pen/" + hidden + "/result", {}, 404, "Pen not found"},
      {"/cms-admin/pen/" + hidden, {token}, 404, "Pen not found"},  // a token is a visitor
      {"/cms-admin/pen/unknown", {}, 404, "Pen not found"},
      {"/cms-admin/pen/" + hidden, {sess}, 200, "<title>admin</title>"},  // the editor
      {"/cms-admin/pen/" + hidden + "?view=1", {sess}, 200, "<iframe title=\"Result\""},
      {"/cms-admin/pen/" + hidden + "/result", {sess}, 200, "<p>secret</p>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Reply r = http("GET", c.path, "", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.has), std::string::npos) << r.body.substr(0, 400);
    // Both header checks run for the 404 answers and the editor as well, not just for pens that
    // are shown.
    EXPECT_EQ(r.header.Get("X-Robots-Tag"), "noindex, nofollow");
    // The pen page displays its result in an iframe, and an X-Frame-Options header of DENY on the
    // result would leave that frame empty.
    EXPECT_EQ(r.header.Get("X-Frame-Options"), "");
  }
}

TEST_F(PensTest, ResultIsSandboxedAndResourcesCannotBreakOut) {
  site();
  // Every field carries text that would end its surrounding element or attribute if it were
  // written out unchanged: a closing style tag, a closing script tag, quotes and ampersands.
  const std::string uuid = newPen(
      R"({"title":"T <&> \"q\"","public":true,"html":"<p>x</p>","css":"p{}</style><b>","js":"export const a = '</script><i>';",)"
      R"("resources":{"css":["https://a.test/x.css?a=1&b='2'"],"js":[{"url":"https://a.test/m.js","module":true},{"url":"https://a.test/c.js"}],)"
      R"("imports":[{"name":"z","url":"https://a.test/z.js"},{"name":"a&b","url":"https://a.test/a.js"}]}})");
  Reply res = http("GET", "/cms-admin/pen/" + uuid + "/result");
  ASSERT_EQ(res.status, 200) << res.body;
  // The list leaves out allow-same-origin, so the browser gives the document an opaque origin.
  // Scripts of a pen may run, but they cannot read the cookies or storage of the site that serves
  // them. Adding that token would undo the separation.
  EXPECT_EQ(res.header.Get("Content-Security-Policy"),
            "sandbox allow-scripts allow-forms allow-popups allow-modals allow-downloads "
            "allow-top-navigation-by-user-activation");
  EXPECT_EQ(res.header.Get("Cache-Control"), "no-store");
  const std::string& d = res.body;
  EXPECT_NE(d.find("noindex"), std::string::npos);
  const size_t map = d.find(R"(<script type="importmap">{"imports":{"a\u0026b":"https://a.test/a.js","z":"https://a.test/z.js"}}</script>)");
  const size_t link = d.find(R"(<link rel="stylesheet" href="https://a.test/x.css?a=1&amp;b=&#39;2&#39;">)");
  // The slash of the closing tag gets a backslash, so the HTML parser does not see the end of the
  // style element and the following <b> stays part of the CSS text.
  const size_t style = d.find("<style>\np{}<\\/style><b>\n</style>\n");
  const size_t head = d.find("</head>");
  ASSERT_NE(map, std::string::npos) << d;
  ASSERT_NE(link, std::string::npos) << d;
  ASSERT_NE(style, std::string::npos) << d;
  // The import map has to come before the modules that rely on it. The pen's own style follows the
  // linked stylesheets, so at equal specificity its rules win.
  EXPECT_TRUE(map < link && link < style && style < head);
  // Only the resource marked as a module gets the module type, and the tags keep the order of the
  // list.
  const size_t ext = d.find(R"(<script type="module" src="https://a.test/m.js"></script>)" "\n" R"(<script src="https://a.test/c.js"></script>)");
  // In a JavaScript string <\/script> means the same as </script>, so the exported value is
  // unchanged while the HTML parser reads on. The export keyword is what makes this block a
  // module.
  const size_t own = d.find("<script type=\"module\">\nexport const a = '<\\/script><i>';\n</script>\n</body>");
  EXPECT_NE(ext, std::string::npos) << d;
  EXPECT_NE(own, std::string::npos) << d;
  // The pen's own script comes last, so that it can use what the external scripts set up.
  EXPECT_LT(ext, own);

  // The code page escapes every value and lists the resources as comments.
  Reply page = http("GET", "/cms-admin/pen/" + uuid);
  EXPECT_NE(page.body.find("<title>T &lt;&amp;&gt; &#34;q&#34; \xC2\xB7 Pen</title>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("/* @import: https://a.test/x.css?a=1&amp;b=&#39;2&#39; */"), std::string::npos);
  // Here z directly follows the scripts, as in the stored list, whereas the import map of the
  // result is sorted by name.
  EXPECT_NE(page.body.find("// module: https://a.test/m.js\n// script: https://a.test/c.js\n// import map: z"), std::string::npos);
  EXPECT_NE(page.body.find("p{}&lt;/style&gt;&lt;b&gt;"), std::string::npos);
  // The CSS of this pen contains <b>, so finding it unescaped would mean that pen text had reached
  // the page as markup.
  EXPECT_EQ(page.body.find("<b>"), std::string::npos);
}

TEST_F(PensTest, JSXAndTSXBecomeModulesImportingTheRuntime) {
  site();
  // An empty source and "react" both lead to the React runtime. The first two snippets contain no
  // import or export, yet they become modules, because the transformed code itself starts with an
  // import.
  struct Case {
    std::string lang, source, js, runtime;
  } cases[] = {
      {"jsx", "preact", "const App = () => <h1>Hi</h1>;", "from \"preact/jsx-runtime\""},
      {"tsx", "", "const n: number = 2;\nconst App = () => <b>{n}</b>;", "from \"react/jsx-runtime\""},
      {"tsx", "react", "interface P { a: string }\nexport const X = (p: P) => <i>{p.a}</i>;", "from \"react/jsx-runtime\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang + " " + c.js);
    // The stored pen is empty. The preview takes source and language from the request body, so
    // nothing has to be saved first.
    const std::string uuid = newPen("{}");
    // The snippets contain newlines and quotes, which the writer escapes properly for the JSON
    // body.
    JSONWriter j;
    j.BeginObject().Key("js").String(c.js).Key("resources").BeginObject().Key("lang").String(c.lang)
        .Key("jsx_import_source").String(c.source).EndObject().EndObject();
    Reply r = api("POST", "/api/v1/pens/" + uuid + "/preview", j.Take());
    ASSERT_EQ(r.status, 200) << r.body;
    auto doc = JSONDoc::Parse(r.body);
    ASSERT_TRUE(doc);
    const std::string html(doc->Root().Find("html")->AsString());
    const size_t tag = html.find("<script type=\"module\">\nimport { jsx } ");
    ASSERT_NE(tag, std::string::npos) << html;
    // Searching from the script tag onward makes sure the runtime is imported by that script and
    // not merely mentioned earlier in the document.
    EXPECT_NE(html.find(c.runtime, tag), std::string::npos) << html;
    // Type annotations must be gone, since browsers do not understand them.
    EXPECT_EQ(html.find(": number"), std::string::npos);
  }
  // Plain JS is a module only when it uses module syntax.
  const std::string uuid = newPen("{}");
  // The raw string needs its own delimiter x, because the body contains a closing parenthesis
  // followed by a quote, which would end a plain one.
  Reply plain = api("POST", "/api/v1/pens/" + uuid + "/preview", R"x({"js":"console.log(1)"})x");
  // This looks at the raw body, hence the escaped brackets. The script tag closes right after its
  // name, so it has no module type.
  EXPECT_NE(plain.body.find("\\u003cscript\\u003e\\nconsole.log(1)"), std::string::npos) << plain.body;
}

TEST_F(PensTest, ScriptErrorsAnswer422WithTheirLine) {
  site();
  const std::string uuid = newPen(R"({"public":true,"resources":{"lang":"jsx"}})");
  Reply r = api("POST", "/api/v1/pens/" + uuid + "/preview", R"({"js":"\n\n  const a = 1;\nconst b = <div>;\n  "})");
  EXPECT_EQ(r.status, 422);
  EXPECT_NE(r.body.find(R"("error":"JS line 2: )"), std::string::npos) << r.body;
  // Stores the broken script, so that the public result has to deal with it as well.
  api("PUT", "/api/v1/pens/" + uuid, R"({"js":"const x = <p>;"})");
  Reply pub = http("GET", "/cms-admin/pen/" + uuid + "/result");
  EXPECT_EQ(pub.status, 422);
  // rfind with position 0 can only match at the start, so this tests that the body begins with the
  // text.
  EXPECT_EQ(pub.body.rfind("Error in the pen: JS line 1: ", 0), 0u) << pub.body;
  // As plain text, nothing in the message can be taken for markup.
  EXPECT_EQ(pub.header.Get("Content-Type"), "text/plain; charset=utf-8");
  // A template error is answered the same way.
  Reply tmpl = api("POST", "/api/v1/pens/" + uuid + "/preview", R"({"js":"","html":"{% if %}"})");
  // The stored script is still broken, but the empty js of the request replaces it, so the 422
  // comes from the template alone.
  EXPECT_EQ(tmpl.status, 422);
}

TEST_F(PensTest, MissingTransformerIsAClearError) {
  // The path names no program, so a pen that needs transforming cannot get it. It has to be set
  // before the pens below are made.
  restart([](api::StartOptions& o) { o.Minifier = "/nonexistent/esbuild"; });
  site();
  const std::string uuid = newPen(R"({"js":"const a = <p/>;","resources":{"lang":"tsx"}})");
  // An empty body previews the pen as stored, here with its TSX source.
  Reply r = api("POST", "/api/v1/pens/" + uuid + "/preview", "{}");
  EXPECT_EQ(r.status, 422);
  EXPECT_NE(r.body.find("JS: the JSX/TSX transformer is not available"), std::string::npos) << r.body;
  // Plain JavaScript does not need it.
  EXPECT_EQ(api("POST", "/api/v1/pens/" + uuid + "/preview", R"({"resources":{"lang":"js"}})").status, 200);
}

TEST_F(PensTest, DeleteGoesIntoTheTrash) {
  const std::string uuid = newPen(R"({"title":"Gone"})");
  EXPECT_EQ(api("DELETE", "/api/v1/pens/" + uuid).status, 204);
  EXPECT_EQ(api("GET", "/api/v1/pens/" + uuid).status, 404);
  EXPECT_EQ(api("DELETE", "/api/v1/pens/" + uuid).status, 404);
  Reply trash = api("GET", "/api/v1/trash");
  auto doc = JSONDoc::Parse(trash.body);
  ASSERT_TRUE(doc) << trash.body;
  // One entry and not two: only the successful delete writes to the trash.
  ASSERT_EQ(doc->Root().Size(), 1u) << trash.body;  // the failed second delete left nothing
  EXPECT_EQ(member(doc->Root().Item(0).Text(), "kind"), "\"pen\"");
  EXPECT_EQ(member(doc->Root().Item(0).Text(), "object_id"), "\"" + uuid + "\"");
  EXPECT_EQ(member(doc->Root().Item(0).Text(), "title"), "\"Gone\"");
  // Restored, it is the same pen again.
  Reply back = api("POST", "/api/v1/trash/" + std::to_string(doc->Root().Item(0).Find("id")->AsInt()) + "/restore");
  // The restore route takes the id of the trash entry, not the uuid of the pen.
  EXPECT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(api("GET", "/api/v1/pens/" + uuid).status, 200);
}

// insertBefore() puts text ahead of a marker and matches the marker in any letter case. Its last
// argument picks the last occurrence when true and the first when false.
TEST(PenAssembly, MarkersMissingOrInAnyCase) {
  // Without a marker the text goes to the end, so a fragment with no head or body still receives
  // everything.
  EXPECT_EQ(delivery::insertBefore("<p>", "</head>", "X", false), "<p>X");
  // Both spellings match </body>. The text goes before the second one, and the markers keep their
  // own case.
  EXPECT_EQ(delivery::insertBefore("a</BODY>b</Body>c", "</body>", "X", true), "a</BODY>bX</Body>c");
  EXPECT_EQ(delivery::insertBefore("</HEAD></head>", "</head>", "X", false), "X</HEAD></head>");
  store::Pen p;
  p.CSS = "a{}";
  p.JS = "  export default 1  ";
  auto out = delivery::AssemblePen("<p>x</p>", p, "esbuild");
  ASSERT_TRUE(out);
  // The fragment has neither </head> nor </body>, so style and script are appended in that order.
  // The blanks around the script are trimmed, its export makes it a module, and with no imports
  // there is no import map.
  EXPECT_EQ(*out, "<p>x</p><style>\na{}\n</style>\n<script type=\"module\">\nexport default 1\n</script>\n");
}

}  // namespace
}  // namespace kr::delivery
