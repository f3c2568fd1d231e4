// Page-builder blocks: trees of lists, slots and global blocks, parameters by
// schema type, preview markers and problems, and the bounds of nesting.
#include "blocks_fixture.h"
#include "render/markdown.h"
#include "tmpl/ext.h"

namespace kr::render::test {
namespace {

using Blocks = BlocksTest;

// Opening tag of the box that stands in for a broken block in a preview. It is compared verbatim,
// style included; each test appends the escaped message and the closing div.
const std::string kBox =
    "<div class=\"kr-block-problem\" style=\"border:2px dashed #dc2626;border-radius:6px;padding:.5rem .8rem;"
    "margin:.5rem 0;color:#b91c1c;background:#fef2f2;font:14px/1.4 system-ui,sans-serif\">";

// Three levels: a section holding a card whose footer holds a button.
TEST_F(Blocks, NestedListsRenderLiveAndCarryMarkersOnlyInPreview) {
  // The parameters here are of type select, not text: a text value carries field marks in a
  // preview, which would get into the exact strings compared below.
  Block("section", "<section>{% slot %}{% endslot %}</section>", {}, {"default"});
  Block("card", "<div class=\"card\">{{ title }}{% slot \"footer\" %}-{% endslot %}</div>", {"title:select"},
        {"footer"});
  Block("btn", "<a>{{ label }}</a>", {"label:select"});
  // The button sits at list 0, slot default, block 0, slot footer, block 0, and the marker paths
  // below spell out just that. The dash in the card's footer slot is a fallback, so it must not
  // show while the footer holds a block.
  store::Page page = TreePage(
      R"([{"id":"s1","type":"section","slots":{"default":[{"id":"c1","type":"card","params":{"title":"Hi"},)"
      R"("slots":{"footer":[{"id":"b1","type":"btn","params":{"label":"Go"}}]}}]}}])");
  EXPECT_EQ(Str("{% blocks page.blocks %}", page), "<section><div class=\"card\">Hi<a>Go</a></div></section>");
  EXPECT_EQ(Str("{% blocks page.blocks %}", page, Preview),
            "<!--kr-blocks:page.blocks--><!--kr-block:page.blocks/0:s1:section--><section>"
            "<!--kr-slot:page.blocks/0/slots/default-->"
            "<!--kr-block:page.blocks/0/slots/default/0:c1:card--><div class=\"card\">Hi"
            "<!--kr-slot:page.blocks/0/slots/default/0/slots/footer-->"
            "<!--kr-block:page.blocks/0/slots/default/0/slots/footer/0:b1:btn--><a>Go</a><!--/kr-block:b1-->"
            "<!--/kr-slot:page.blocks/0/slots/default/0/slots/footer--></div><!--/kr-block:c1-->"
            "<!--/kr-slot:page.blocks/0/slots/default--></section><!--/kr-block:s1--><!--/kr-blocks:page.blocks-->");

  // Lists given as text, empty lists, ids that would break a comment.
  store::Page empty = TreePage("");
  // A list entry that is no object, such as the 5, is skipped, while text that holds a single
  // object or does not parse counts as an empty list. In the id a--b>c the second dash and the
  // angle bracket become underscores, so the id cannot close the comment early. A list taken from
  // a plain variable gets the path root "blocks" instead of "page.blocks".
  struct Case {
    const char* src;
    bool preview;
    const char* want;
  } cases[] = {
      {"{% blocks page.blocks %}", false, ""},
      {"{% blocks page.blocks %}", true, "<!--kr-blocks:page.blocks--><!--/kr-blocks:page.blocks-->"},
      {"{% with t='[{\"type\":\"btn\",\"params\":{\"label\":\"J\"}}, 5]' %}{% blocks t %}{% endwith %}", false,
       "<a>J</a>"},
      {"{% with t='[{\"id\":\"a--b>c\",\"type\":\"btn\"}]' %}{% blocks t %}{% endwith %}", true,
       "<!--kr-blocks:blocks--><!--kr-block:blocks/0:a-_b_c:btn--><a></a><!--/kr-block:a-_b_c--><!--/kr-blocks:blocks-->"},
      {"{% with t='{\"type\":\"btn\"}' %}{% blocks t %}{% endwith %}", true,
       "<!--kr-blocks:blocks--><!--/kr-blocks:blocks-->"},
      {"{% with t='[{' %}{% blocks t %}{% endwith %}", false, ""},
      {"{% blocks 5 %}{% blocks nothing %}", false, ""},
      {"{% blocks page.blocks page.title %}",
       false, "error: {% blocks %} expects exactly one expression, e.g. {% blocks page.blocks %}."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    // The empty std::function is spelled out to give both arms of the conditional one type; it
    // stands for a request left as it is.
    ExpectRendered(Str(c.src, empty, c.preview ? Preview : std::function<void(Request&)>()), c.want);
  }

  // Outside a render of this renderer the tag has no block renderer.
  auto set = tmpl::Set::New("bare", nullptr);
  // The tag parses without a renderer; the error is raised only when the template executes.
  auto t = set->FromString("{% blocks x %}");
  ASSERT_TRUE(t) << t.error().Message();
  auto out = (*t)->Execute({});
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().Message().find("{% blocks %} is not available here."), std::string::npos);
}

// Each case stores a block type with one parameter p, puts a raw JSON value into a page tree and
// reads p back through the type's own template, so conversion is seen as a template author would
// see it.
TEST_F(Blocks, ParametersAreConvertedByTheirSchemaType) {
  int64_t posts = Collection("posts", {F("title", "text")});
  int64_t p1 = Item(posts, R"({"title":"One"})");
  int64_t p2 = Item(posts, R"({"title":"Two"})");
  int64_t draft = Item(posts, R"({"title":"Draft"})", false);
  store::File img;
  img.Name = "photo";
  img.Path = "p/photo.jpg";
  img.Mime = "image/jpeg";
  img = AddFile(img);
  // The order is deliberately not that of creation, with a text entry in the middle and a draft
  // last. The expected "Two,One," shows that the list keeps its own order and drops both the text
  // and the draft.
  std::string ids = Format("[{},\"x\",{},{}]", p2, p1, draft);

  // Conversion is strict where a wrong type could pass unnoticed: the text "true" is no boolean
  // and gives False, a quoted id is no reference, and "2x" is no number, though " 2.50 " is
  // trimmed and prints 2.5. An empty text becomes None, while an absent or null value takes the
  // default. Missing booleans are False and missing or malformed reference lists are empty, so
  // templates can test or count them without a None check.
  struct Case {
    const char* param;  // name:type[=default]
    std::string raw;    // JSON of the value; empty: absent
    const char* tpl;
    std::string want;
  } cases[] = {
      {"p:text", "\"a <b>\"", "{{ p }}", "a &lt;b&gt;"},
      {"p:textarea", "42", "{{ p }}", "42"},
      {"p:text", "2.5", "{{ p }}", "2.5"},
      {"p:text", "true", "{{ p }}", "true"},
      {"p:text", "\"\"", "{% if p is None %}none{% endif %}", "none"},
      {"p:text=\"dflt\"", "", "{{ p }}", "dflt"},
      {"p:text=\"dflt\"", "null", "{{ p }}", "dflt"},
      {"p:html", "\"<b>x</b>\"", "{{ p }}", "<b>x</b>"},
      {"p:markdown", "\"*a* <script>\"", "{{ p }}", *Markdown("*a* <script>")},
      {"p:number", "\" 2.50 \"", "{{ p }}", "2.5"},
      {"p:number", "3", "{{ p }}", "3"},
      {"p:number", "\"2x\"", "{% if p is None %}none{% endif %}", "none"},
      {"p:boolean", "\"true\"", "{% if p is False %}false{% endif %}", "false"},
      {"p:boolean", "true", "{% if p %}yes{% endif %}", "yes"},
      {"p:boolean", "", "{% if p is False %}false{% endif %}", "false"},
      {"p:references", "", "{{ p|length }}", "0"},
      {"p:references", "{\"a\":1}", "{{ p|length }}", "0"},
      {"p:select", "\"x<y\"", "{{ p }}", "x&lt;y"},
      {"p:image", std::to_string(img.ID), "{{ p.url }}|{{ p.name }}", "/media/p/photo.jpg|photo"},
      {"p:file", "99999", "{% if p is None %}none{% endif %}", "none"},
      {"p:reference", std::to_string(p1), "{{ p.title }}", "One"},
      {"p:reference", "\"" + std::to_string(p1) + "\"", "{% if p is None %}none{% endif %}", "none"},
      {"p:reference", std::to_string(draft), "{% if p is None %}none{% endif %}", "none"},
      {"p:references", ids, "{% for e in p %}{{ e.title }},{% endfor %}", "Two,One,"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.param) + " " + c.raw);
    // A fresh type name for each case, since all of them live in the same store.
    std::string type = "t" + std::to_string(++n);
    int64_t id = Block(type, c.tpl, {c.param});
    // The substring matches both reference and references; the collection id is known only at run
    // time, so it cannot be part of the parameter text.
    if (std::string_view(c.param).find("reference") != std::string_view::npos) SetParamCollection(id, "p", posts);
    // An empty raw value leaves p out of the object altogether, which is a different input from an
    // explicit null.
    std::string params = c.raw.empty() ? "{}" : "{\"p\":" + c.raw + "}";
    store::Page page = TreePage("[{\"type\":\"" + type + "\",\"params\":" + params + "}]");
    EXPECT_EQ(Str("{% blocks page.blocks %}", page), c.want);
  }
}

// In a preview an image's id is recognised by image(); everywhere else a
// template reads it as the number it is live.
TEST_F(Blocks, ImageIdsReadAsNumbersInPreviewAsLive) {
  store::Page parent = AddPage("parent", "");
  AddPage("kid", "", parent.ID);
  store::File img;
  img.Mime = "image/jpeg";
  // Files are added until one has the same id as the parent page. The id is reset to 0 before each
  // insert so that a new row is made, and the path changes with n to stay distinct. If file ids
  // had already passed the page id, the assertion after the loop would stop the test.
  for (int n = 0; img.ID < parent.ID; ++n) {
    img.ID = 0;
    img.Path = "p/photo" + std::to_string(n) + ".jpg";
    img = AddFile(img);
  }
  ASSERT_EQ(img.ID, parent.ID);  // so that children(p.id) finds "kid"
  const std::string id = std::to_string(img.ID);
  // These cases cover the ways a template can use the id other than through image(): comparison,
  // arithmetic filters, JSON output, and as an argument to children() and file(). Each must give
  // the same text live and in a preview.
  struct Case {
    std::string tpl;
    std::string want;
  } cases[] = {
      {"{% if p.id == " + id + " %}eq{% endif %}", "eq"},
      {"{% if p.id >= " + id + " and p.id < 1000000 %}in{% endif %}", "in"},
      {"{% if p.id|divisibleby:" + id + " %}div{% endif %}", "div"},
      {"{{ p.id|json }}", id},
      {"{{ p.id|add:1 }}|{{ p.id|floatformat:1 }}", std::to_string(img.ID + 1) + "|" + id + ".0"},
      {"{% for c in children(p.id) %}{{ c.slug }}{% endfor %}", "kid"},
      {"{{ p.id }}|{{ file(p.id).url }}", id + "|/media/" + img.Path},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tpl);
    std::string type = "img" + std::to_string(++n);
    Block(type, c.tpl, {"p:image"});
    store::Page page = TreePage("[{\"type\":\"" + type + "\",\"params\":{\"p\":" + id + "}}]");
    for (bool preview : {false, true}) {
      SCOPED_TRACE(preview ? "preview" : "live");
      std::string got = Str("{% blocks page.blocks %}", page, [&](Request& r) { r.Preview = preview; });
      // The preview's block markers are comments around the snippet's output.
      for (size_t at; (at = got.find("<!--")) != std::string::npos;) got.erase(at, got.find("-->", at) + 3 - at);
      EXPECT_EQ(got, c.want);
    }
  }
}

// The frame type declares only the slots default and side, yet the tree also fills ws and extra
// and gives a number for bad. Undeclared slots still render, but without slot markers, and the
// number is ignored.
TEST_F(Blocks, SlotsReachTheSnippetByKeyWithFallbacksAndMarkersForDeclaredSlots) {
  Block("btn", "<a>{{ label }}</a>", {"label:select"});
  Block("space", " \n ");
  // An unnamed slot tag means "default", so the first two tags print the same content and the
  // fallback "fb" stays hidden. slots.ws is false for content of white space only, while
  // _kr_slots.ws is true as soon as the key is there, hence "Dw" without a capital W when live.
  // The button in extra has no label of its own and prints an empty link, so the frame's "outer"
  // does not leak into nested blocks.
  Block("frame",
        "[{% slot %}fb{% endslot %}|{% slot \"default\" %}{% endslot %}|{% if slots.default %}D{% endif %}"
        "{% if slots.ws %}W{% endif %}{% if _kr_slots.ws %}w{% endif %}|{% slot \"side\" %}side-fb{% endslot %}|"
        "{% slot \"extra\" %}{% endslot %}|{{ block.id }}:{{ block.type }}]",
        {"label:select"}, {"default", "side"});
  store::Page page = TreePage(
      R"([{"id":"f","type":"frame","params":{"label":"outer"},"slots":{"default":[{"type":"btn","params":{"label":"x"}}],)"
      R"("ws":[{"type":"space"}],"extra":[{"type":"btn"}],"bad":7}}])");
  EXPECT_EQ(Str("{% blocks page.blocks %}", page), "[<a>x</a>|<a>x</a>|Dw|side-fb|<a></a>|f:frame]");
  // In preview the markers make the white-space slot non-blank.
  EXPECT_EQ(Str("{% blocks page.blocks %}", page, Preview),
            "<!--kr-blocks:page.blocks--><!--kr-block:page.blocks/0:f:frame-->["
            "<!--kr-slot:page.blocks/0/slots/default--><!--kr-block:page.blocks/0/slots/default/0::btn--><a>x</a>"
            "<!--/kr-block:--><!--/kr-slot:page.blocks/0/slots/default-->|"
            "<!--kr-slot:page.blocks/0/slots/default--><!--kr-block:page.blocks/0/slots/default/0::btn--><a>x</a>"
            "<!--/kr-block:--><!--/kr-slot:page.blocks/0/slots/default-->|DWw|"
            "<!--kr-slot:page.blocks/0/slots/side-->side-fb<!--/kr-slot:page.blocks/0/slots/side-->|"
            "<!--kr-block:page.blocks/0/slots/extra/0::btn--><a></a><!--/kr-block:-->|f:frame]"
            "<!--/kr-block:f--><!--/kr-blocks:page.blocks-->");

  // A component inside a block snippet marks none of its slots.
  Snippet("card", "({% slot %}{% endslot %})");
  // Both the component and the wrapping block have a default slot. Only the block's own one may be
  // marked, or an editor would take the component's "in" for a list of blocks.
  Block("wrap", "{% component \"card\" %}in{% endcomponent %}{% slot %}{% endslot %}", {}, {"default"});
  store::Page wrapped = TreePage(R"([{"id":"w","type":"wrap"}])");
  EXPECT_EQ(Str("{% blocks page.blocks %}", wrapped, Preview),
            "<!--kr-blocks:page.blocks--><!--kr-block:page.blocks/0:w:wrap-->(in)"
            "<!--kr-slot:page.blocks/0/slots/default--><!--/kr-slot:page.blocks/0/slots/default-->"
            "<!--/kr-block:w--><!--/kr-blocks:page.blocks-->");
}

TEST_F(Blocks, GlobalBlocksExpandWithLocalOverridesAndRefuseThemselves) {
  Block("btn", "<a>{{ label }}</a>", {"label:select"});
  int64_t g = Global(R"([{"id":"in","type":"btn","params":{"label":"A"}}])");
  std::string G = std::to_string(g);
  // A reference may be a number, a string of digits or a fraction, which is cut to its whole part.
  // Overrides are keyed by the id of the block inside the global, here "in", and apply to that one
  // reference only: the third again prints A. A null override clears the label instead of falling
  // back to A.
  store::Page page = TreePage("[{\"id\":\"r1\",\"global\":" + G + "},{\"id\":\"r2\",\"global\":\"" + G +
                              "\",\"overrides\":{\"in\":{\"label\":\"B\"}}},{\"id\":\"r3\",\"global\":" + G + ".7}," +
                              "{\"global\":" + G + ",\"overrides\":{\"in\":{\"label\":null}}}]");
  EXPECT_EQ(Str("{% blocks page.blocks %}", page), "<a>A</a><a>B</a><a>A</a><a></a>");

  // The global must exist before its tree can name its own id, so it starts as an empty list and
  // is filled afterwards.
  int64_t self = Global("[]");
  std::string S = std::to_string(self);
  SetGlobal(self, "[{\"id\":\"x\",\"type\":\"btn\",\"params\":{\"label\":\"L\"}},{\"id\":\"me\",\"global\":" + S + "}]");
  // Two sibling references to the same global must both expand. The refusal concerns a global met
  // again inside itself, not one used twice on a page.
  store::Page loop = TreePage("[{\"id\":\"r\",\"global\":" + S + "},{\"id\":\"r\",\"global\":" + S + "}]");
  std::string once = "<!--kr-block:page.blocks/I:r:global:" + S + "--><!--kr-block:global:" + S +
                     "/0:x:btn--><a>L</a><!--/kr-block:x--><!--kr-block:global:" + S + "/1:me:global:" + S + "-->" +
                     kBox + "Global block " + S + " contains itself</div><!--/kr-block:me--><!--/kr-block:r-->";
  auto at = [&](char i) {
    std::string s = once;
    s[s.find("/I:") + 1] = i;
    return s;
  };
  EXPECT_EQ(Str("{% blocks page.blocks %}", loop, Preview),
            "<!--kr-blocks:page.blocks-->" + at('0') + at('1') + "<!--/kr-blocks:page.blocks-->");

  // The marker shows the id as far as it could be read, so -3 is kept while text and booleans give
  // 0. A plain 0 is invalid, but 0.5 passes as a positive number, is cut to 0 and then fails as a
  // missing block. The leading space in " 12" is enough to make the string invalid.
  struct Case {
    std::string ref;
    std::string type;
    std::string msg;
  } cases[] = {
      {"\"abc\"", "global:0", "Invalid global block"},
      {"true", "global:0", "Invalid global block"},
      {"0", "global:0", "Invalid global block"},
      {"-3", "global:-3", "Invalid global block"},
      {"\" 12\"", "global:0", "Invalid global block"},
      {"0.5", "global:0", "Global block 0 does not exist"},
      {"99999", "global:99999", "Global block 99999 does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    store::Page p = TreePage("[{\"id\":\"q\",\"global\":" + c.ref + "}]");
    EXPECT_EQ(Str("{% blocks page.blocks %}", p, Preview),
              "<!--kr-blocks:page.blocks--><!--kr-block:page.blocks/0:q:" + c.type + "-->" + kBox + c.msg +
                  "</div><!--/kr-block:q--><!--/kr-blocks:page.blocks-->");
  }
}

// Live pages must not show visitors any trace of a broken block, so the same three problems that
// give boxes in a preview render as nothing and go to the log with path and page.
TEST_F(Blocks, ProblemsShowABoxInPreviewAndLogOneLineLive) {
  // This snippet exists but has no block schema, so a tree cannot use it and it is reported as
  // unknown, just like a name that is not stored.
  Snippet("plain", "no schema");
  Block("bad", "{% include \"missing\" %}");
  // The last entry has a number for an id and no type; both read as empty, which gives the marker
  // "2::" and an unknown block with an empty name.
  store::Page page = TreePage(R"([{"id":"u","type":"nosuch<"},{"type":"plain"},{"id":7}])");
  EXPECT_EQ(Str("{% blocks page.blocks %}", page, Preview),
            "<!--kr-blocks:page.blocks--><!--kr-block:page.blocks/0:u:nosuch<-->" + kBox +
                "Unknown block &#34;nosuch&lt;&#34;</div><!--/kr-block:u-->"
                "<!--kr-block:page.blocks/1::plain-->" +
                kBox + "Unknown block &#34;plain&#34;</div><!--/kr-block:-->"
                "<!--kr-block:page.blocks/2::-->" +
                kBox + "Unknown block &#34;&#34;</div><!--/kr-block:--><!--/kr-blocks:page.blocks-->");
  {
    // The inner scope ends the capture before the failing renders below, so that their output does
    // not reach this sink.
    LogCapture log;
    EXPECT_EQ(Str("{% blocks page.blocks %}", page), "");
    std::string text = log.Text();
    EXPECT_NE(text.find("blocks: Unknown block \"nosuch<\" (blocks/0, page " + page.Path + ")"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("blocks: Unknown block \"\" (blocks/2, page " + page.Path + ")"), std::string::npos)
        << text;
  }
  // A failing block snippet ends the render, naming the type and the path.
  Block("btn", "<a></a>");
  store::Page failing = TreePage(R"([{"type":"btn"},{"type":"bad"}])");
  // Two checks of the same error: the first wants the type and path of the failing block, the
  // second the underlying cause from its include.
  ExpectRendered(Str("x{% blocks page.blocks %}", failing), "error: block \"bad\" (blocks/1): ");
  ExpectRendered(Str("x{% blocks page.blocks %}", failing), "error: unable to resolve template");
}

// Text, Markdown and image parameters carry field marks in a preview; the
// finished document shows them as attributes and holds no mark any more.
TEST_F(Blocks, PreviewDocumentsTieElementsToParametersAndKeepNoMarks) {
  store::File img;
  img.Name = "photo";
  img.Path = "p/photo.png";
  img.Mime = "image/png";
  img = AddFile(img);
  // The h2 and the div get their attribute because a parameter's output is their content. The
  // paragraph prints an altered value and names its parameter itself through block_field. The last
  // element uses the title in an attribute and next to other text, and is expected to stay without
  // a field attribute.
  Block("hero",
        "<h2>{{ title }}</h2><div>{{ body }}</div><img src=\"{{ pic.url }}\">{{ image(pic.id) }}"
        "<p{{ block_field(\"title\") }}>{{ title|upper }}</p><i title=\"{{ title }}\">{{ title }}!</i>",
        {"title:text", "body:markdown", "pic:image"});
  // This page only holds the tree; each pass below makes its own page from page.Blocks.
  store::Page page = TreePage("[{\"type\":\"hero\",\"params\":{\"title\":\"Hi\",\"body\":\"*b*\",\"pic\":" +
                                  std::to_string(img.ID) + "}}]",
                              "");
  for (bool preview : {true, false}) {
    SCOPED_TRACE(preview);
    std::string doc = Doc(TreePage(page.Blocks, "<main>{% blocks page.blocks %}</main>"),
                          [&](Request& r) { r.Preview = preview; });
    // A mark could also end up in a URL, as with pic.url in the src attribute, so the
    // percent-encoded form is searched for as well as the raw bytes.
    EXPECT_EQ(doc.find("\xF3\xB0\x80"), std::string::npos) << doc;
    EXPECT_EQ(doc.find("%F3%B0%80"), std::string::npos) << doc;
    // Attribute up to the parameter name, with its quote left open; f + "title\"" completes it.
    std::string f = R"( data-kr-field="page.blocks/0/)";
    if (!preview) {
      EXPECT_EQ(doc.find("data-kr-field"), std::string::npos) << doc;
      continue;
    }
    // Block snippets count as used, so their assets reach the page.
    Request req;
    // A new request without the preview flag, so the use of block snippets is shown for a live
    // render too.
    req.Page = TreePage(page.Blocks, "{% blocks page.blocks %}");
    ASSERT_TRUE(R().RenderPage(req));
    EXPECT_EQ(req.UsedSnippets(), std::vector<std::string>{"hero"});
    ExpectInOrder(doc, {"<h2" + f + "title\">Hi</h2>", "<div" + f + "body\"><p><em>b</em></p>",
                        f + "pic\"", "/media/p/photo.png", "<p" + f + "title\">HI</p>", "<i title=\"Hi\">Hi!</i>"});
  }
}

// A chain of boxes: the list at `depth` holds the leaf.
std::string chain(int depth) {
  // Built from the inside out: each pass wraps the list so far into slot s of one more box.
  // chain(1) is a list with one box whose slot holds the leaf list, so chain(n) has n boxes and n
  // + 1 lists.
  std::string tree = R"([{"type":"leaf"}])";
  for (int i = 0; i < depth; ++i) tree = R"([{"type":"box","slots":{"s":)" + tree + "}}]";
  return tree;
}

// The outermost list does not count as a level: 50 boxes around the leaf still render in full, and
// the list inside the 51st box is the first to be refused.
TEST_F(Blocks, ListsNestFiftyLevelsDeep) {
  Block("box", "({% slot \"s\" %}{% endslot %})", {}, {"s"});
  Block("leaf", "leaf");
  std::string open(50, '('), close(50, ')');
  EXPECT_EQ(Str("{% blocks page.blocks %}", TreePage(chain(50))), open + "leaf" + close);
  // The 51st box itself still prints its brackets, so there are 51 pairs, and only its slot is
  // empty because a problem renders as nothing when live.
  EXPECT_EQ(Str("{% blocks page.blocks %}", TreePage(chain(51))), "(" + open + close + ")");
  std::string deep = Str("{% blocks page.blocks %}", TreePage(chain(51)), Preview);
  EXPECT_NE(deep.find(kBox + "blocks nested too deep</div>"), std::string::npos);
  // The box replaces the whole refused list, so the leaf must be gone from the preview too.
  EXPECT_EQ(deep.find("leaf"), std::string::npos);
  // Stored trees deeper than any cleaner allows still end in the problem.
  EXPECT_EQ(Str("{% blocks page.blocks %}", TreePage(chain(70))), "(" + open + close + ")");
}

}  // namespace
}  // namespace kr::render::test
