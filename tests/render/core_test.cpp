// The render core: snippets through the loader, its load bound, verbatim
// blocks numbered across page and snippets, use tracking, the json filter
// and faults turned into errors.
#include <pthread.h>

#include "render_fixture.h"

namespace kr::render::test {
namespace {

using Core = RenderTest;

TEST_F(Core, SnippetsLoadThroughTheLoader) {
  // Two names that differ only in case are two snippets, and each include must find its own.
  Snippet("card", "[card {{ page.title }}]");
  Snippet("Card", "[other]");
  // A snippet that includes itself by a literal name has to end in an error, not in endless
  // loading.
  Snippet("self", "{% include \"self\" %}");
  store::Page page = AddPage("a", "");
  // The prefix "snippet:" is optional for literal and computed names alike. The kr_use tag is
  // refused from template text in each argument shape tried, since it belongs to the use tracking.
  struct Case {
    const char* src;
    const char* want;  // output, or a part of the error after "error: "
  } cases[] = {
      {"{% include \"card\" %}", "[card a]"},
      {"{% include \"snippet:card\" %}", "[card a]"},
      {"{% include \"Card\" %}", "[other]"},
      {"{% with n=\"card\" %}{% include n %}{% endwith %}", "[card a]"},
      {"{% with n=\"snippet:card\" %}{% include n %}{% endwith %}", "[card a]"},
      {"{% include \"missing\" %}", "error: unable to resolve template"},
      {"{% with n=\"missing\" %}{% include n %}{% endwith %}", "error: unable to resolve template"},
      {"{% include \"self\" %}", "error: unable to resolve template"},
      {"{% ssi \"/etc/passwd\" %}", "error: banned"},
      {"{% kr_use 1 %}", "error: kr_use is internal"},
      {"{% kr_use \"x\" 1 %}", "error: kr_use is internal"},
      {"{% kr_use 1 \"x\" 2 %}", "error: kr_use is internal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    ExpectRendered(Str(c.src, page), c.want);
  }
}

// The loader's own refusals, seen through a set that reports them.
TEST_F(Core, LoaderRefusesTheTwoHundredFirstLoadAndNamesMissingSnippets) {
  Snippet("one", "x");
  store::Page page = AddPage("a", "");
  // 200 computed loads succeed; the 201st fails however the name is written.
  auto render = [&](int times) {
    std::string src = "{% with n=\"one\" %}";
    for (int i = 0; i < times; ++i) src += "{% include n %}";
    return Str(src + "{% endwith %}", page);
  };
  EXPECT_EQ(render(200), std::string(200, 'x'));
  std::string over = render(201);
  EXPECT_NE(over.find("too many includes (recursive snippet?)"), std::string::npos) << over.substr(0, 300);
  // The template escapes the quotes inside the name, and the message shows the name quoted with
  // the same escapes.
  std::string missing = Str("{% include \"no \\\"such\\\"\" %}", page);
  EXPECT_NE(missing.find("snippet \"no \\\"such\\\"\" not found"), std::string::npos) << missing;
}

TEST_F(Core, VerbatimBlocksShareOneNumberingAcrossPageAndSnippets) {
  Snippet("v", "<{% verbatim %}<b>{{ raw }}</b>{% endverbatim %}>");
  store::Page page = AddPage("a", "");
  // The page's block gets number 0 and the snippet's block number 1. If each source counted from
  // 0, the snippet would print the page's text. Numbers outside the range, 7 and -1, give an empty
  // string.
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {"{% verbatim %}{{ a }}{% endverbatim %}|{% include \"v\" %}|{{ _vb(0) }}{{ _vb(1) }}|{{ _vb(7) }}",
       "{{ a }}|<<b>{{ raw }}</b>>|{{ a }}<b>{{ raw }}</b>|"},
      {"{%- verbatim -%}x{%- endverbatim -%}", "x"},
      {"{% verbatim %}1{% endverbatim %}2{% endverbatim %}", "error: endverbatim"},
      {"{{ _vb(-1) }}.", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    ExpectRendered(Str(c.src, page), c.want);
  }
}

// Wrapped text renders as written, byte for byte, whatever closing tags it
// holds: none ends its block early and lets the rest run as template code.
TEST_F(Core, VerbatimTextRendersLiterallyAndRunsNothing) {
  // Included by one of the texts below. If its output ever appears, wrapped text was run as
  // template code.
  Snippet("card", "[card ran]");
  store::Page page = AddPage("a", "");
  // The list mixes closing tags with every kind of spacing and trim mark, bare openers, unfinished
  // tags and text that already holds a verbatim block. Code that ran would show itself: 7 * 7
  // would print 49.
  const std::string texts[] = {
      "{% endverbatim %}{{ page.title }}",
      "x{%- endverbatim -%}{% include \"card\" %}y",
      "{%  endverbatim  %}{{ 7 * 7 }}",
      "{%endverbatim%}{# c #}{%-endverbatim%}{% endverbatim -%}{%- endverbatim %}",
      "{%\n\tendverbatim\r\n%}{{ _vb(0) }}",
      "{%{% endverbatim %}",
      "{% verbatim %}{{ page.title }}{% endverbatim %}{{ page.title }}",
      "<p title=\"{{ x }}\">{% if 1 %}&amp;{% endif %}</p>",
      "{{", "{%", "{#", "ends with {% endverbatim", "ends with {% endverbatim %", "{% endverbatim %}",
      "{{ \"{%\" }}{% endverbatim %}{{ \"{%\" }}",
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    // The text is wrapped and rendered in one go, so both sides have to agree: how Verbatim splits
    // around closing tags and how the render puts the pieces back.
    EXPECT_EQ(Str(Verbatim(t), page), t);
  }
}

TEST_F(Core, OnlySnippetsThatRanAreRecorded) {
  Snippet("skipped", "no");
  Snippet("ran", "yes");
  Snippet("lib", "{% macro m() export %}m{% endmacro %}");
  Snippet("empty-loop", "e");
  Snippet("title", "T");
  Snippet("head", "<meta name=x>");
  Snippet("teile/\xc3\xbc \"q\"\\", "q");  // a name that needs escapes in the use marker
  // "skipped" sits in a false branch and "empty-loop" in a loop over a page without blocks, so
  // neither runs. "ran" is included twice and must be listed once.
  store::Page page = AddPage(
      "a",
      "{% if false %}{% include \"skipped\" %}{% endif %}{% include \"ran\" %}{% include \"ran\" %}"
      "{% include 'teile/\xc3\xbc \"q\"\\\\' %}"
      "{% import \"lib\" m %}{% for x in page.blocks %}{% include \"empty-loop\" %}{% endfor %}",
      0, [](store::Page& p) {
        p.MetaTitle = "{% include \"title\" %}";
        p.Head = "{% include \"head\" %}";
      });
  Request req;
  req.Page = page;
  auto doc = R().RenderPage(req);
  // The order is that of recording: the import is noted while loading and comes before the
  // includes that run in the body, and the head's snippet comes last.
  ASSERT_TRUE(doc) << doc.error().Message();
  // A macro library counts at load.
  EXPECT_EQ(req.UsedSnippets(), (std::vector<std::string>{"lib", "ran", "teile/\xc3\xbc \"q\"\\", "head"}));
  // Outside a page render nothing is tracked.
  Request plain;
  plain.Page = page;
  ASSERT_TRUE(R().RenderString(plain, "{% include \"ran\" %}"));
  EXPECT_TRUE(plain.UsedSnippets().empty());
}

// Parsed trees outlive a render; the next render reuses them until a text
// it loads changes, and still counts loads and records uses as its own.
TEST_F(Core, ParsedTemplatesAreKeptUntilASnippetChanges) {
  // The snippet holds a verbatim block because its text must be kept along with the parsed tree; a
  // reused tree would otherwise print nothing in its place.
  int64_t card = Snippet("card", "[one {% verbatim %}{{ v }}{% endverbatim %}]");
  Snippet("skipped", "no");
  store::Page page = AddPage("a",
                             "{% verbatim %}{{ p }}{% endverbatim %}{% include \"card\" %}"
                             "{% if false %}{% include \"skipped\" %}{% endif %}");
  // Every call uses a fresh request, so uses seen earlier cannot carry over. "skipped" must stay
  // out of the list on a reused tree as well.
  auto render = [&] {
    Request req;
    req.Page = page;
    auto doc = R().RenderPage(req);
    EXPECT_TRUE(doc) << doc.error().Message();
    EXPECT_EQ(req.UsedSnippets(), std::vector<std::string>{"card"});
    return doc ? *doc : "";
  };
  const std::string first = render();
  EXPECT_NE(first.find("{{ p }}[one {{ v }}]"), std::string::npos) << first;
  // The counter is read after the first render. An unchanged value after the second proves that
  // nothing was parsed again.
  const uint64_t parsed = tmpl::ParseCount();
  EXPECT_EQ(render(), first);
  EXPECT_EQ(tmpl::ParseCount(), parsed);

  auto s = store::GetSnippet(*store_, card);
  ASSERT_TRUE(s);
  // Only the snippet changes, not the page text that includes it, so the kept page has to notice a
  // change in something it loads.
  s->Content = "[two]";
  ASSERT_TRUE(store::UpdateSnippet(*store_, *s));
  const std::string edited = render();
  EXPECT_NE(edited.find("{{ p }}[two]"), std::string::npos) << edited;
  // Without a cache every render parses again, with the same output.
  auto o = Opts();
  // A budget of zero bytes keeps nothing between renders.
  o.TemplateCacheBytes = 0;
  SetOptions(o);
  const uint64_t before = tmpl::ParseCount();
  EXPECT_EQ(render(), edited);
  EXPECT_GT(tmpl::ParseCount(), before);
}

TEST_F(Core, JSONFilterSortsKeysAndEscapesForScripts) {
  store::Page page = AddPage("a", "");
  EXPECT_EQ(Str("{{ nothing|json }}", page), "null");
  // An undefined name gives null, as above. Here a query key with several values gives just its
  // first, so a becomes "1".
  EXPECT_EQ(Str("{{ route|json }}", page, [](Request& r) { r.Query = {{"b", {"2"}}, {"a", {"1", "x"}}}; }),
            "{\"path\":\"/a\",\"query\":{\"a\":\"1\",\"b\":\"2\"},\"rest\":[],\"slug\":\"\"}");
  EXPECT_EQ(Str("{{ \"</script>&'\"|json }}", page), "\"\\u003c/script\\u003e\\u0026'\"");
  EXPECT_EQ(Str("{{ page.noindex|json }} {{ 2.5|json }}", page), "false 2.5");
  // A function has no JSON form. The error names the filter, which helps to find the place in the
  // template.
  std::string fn = Str("{{ children|json }}", page);
  EXPECT_NE(fn.find("filter:json"), std::string::npos) << fn;
}

TEST_F(Core, AFaultInATemplateFunctionBecomesTemplatePanic) {
  auto o = Opts();
  // The hook throws instead of returning an error. The exception must be caught within the render
  // and its text passed on.
  o.Workflow = [](const Context&, std::string_view, const std::map<std::string, std::string>&,
                  bool) -> Result<tmpl::Value> { throw std::runtime_error("kaput"); };
  SetOptions(o);
  store::Page page = AddPage("a", "{{ workflow(\"x\") }}");
  // The letter before the failing call is not returned: a failed render gives the error alone. In
  // a page render the message also names the field, HTML.
  EXPECT_EQ(Str("a{{ workflow(\"x\") }}", page), "error: template panic: kaput");
  EXPECT_EQ(Doc(page), "error: HTML: template panic: kaput");
  // The render after the fault still records its uses.
  Snippet("s", "s");
  Request req;
  req.Page = AddPage("b", "{% include \"s\" %}");
  ASSERT_TRUE(R().RenderPage(req));
  EXPECT_EQ(req.UsedSnippets(), std::vector<std::string>{"s"});
}

// A caller on a thread with little stack still gets deep renders: the render
// moves to a stack of its own.
TEST_F(Core, DeepRendersRunOnAStackOfTheirOwn) {
  // A chain of 150 literal includes nests deeply but stays below the bound of 200 loads, so a
  // failure here points at the stack.
  const int depth = 150;
  for (int i = 0; i < depth; ++i) {
    Snippet("n" + std::to_string(i), i + 1 < depth ? "{% include \"n" + std::to_string(i + 1) + "\" %}" : "bottom");
  }
  store::Page page = AddPage("deep", "{% include \"n0\" %}");
  // A thread's entry function takes a single pointer, so the fixture, the page and the place for
  // the result travel together. The object lives on this test's stack and must outlast the thread.
  struct Job {
    RenderTest* t;
    store::Page page;
    std::string out;
  } job{this, page, ""};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 256 << 10 is 262144 bytes, far less than a main thread usually has.
  pthread_attr_setstacksize(&attr, 256 << 10);
  pthread_t th;
  ASSERT_EQ(pthread_create(
                &th, &attr,
                [](void* p) -> void* {
                  auto* j = static_cast<Job*>(p);
                  j->out = j->t->Doc(j->page);
                  return nullptr;
                },
                &job),
            0);
  pthread_attr_destroy(&attr);
  // The result may be read only after the join, since the thread writes it until it ends.
  pthread_join(th, nullptr);
  EXPECT_NE(job.out.find("<body>\nbottom\n</body>"), std::string::npos) << job.out.substr(0, 300);
}

// A static import or export at the start of a statement, also on a later line, and import.meta are
// valid only in modules. The call import() also works in classic scripts and does not count, nor
// do longer words that contain import.
TEST(RenderText, ModuleTestAndVerbatimWrapping) {
  struct Case {
    const char* code;
    bool module;
  } js[] = {
      {"import { a } from './a.js';", true},
      {"  import x from 'y'", true},
      {"import './side.js'", true},
      {"export default 1", true},
      {"let a = 1;\nexport const b = 2", true},
      {"console.log(import.meta.url)", true},
      {"console.log('plain')", false},
      {"const m = await import('./m.js')", false},
      {"reimport x", false},
      {"x.import.metadata", false},
  };
  for (const auto& c : js) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(IsModuleJS(c.code), c.module);
    // The attribute brings its own leading space, so it can be put straight after the tag name,
    // and a classic script gets nothing.
    EXPECT_EQ(moduleAttr(c.code), c.module ? " type=\"module\"" : "");
  }
  // Text without a template opener comes back unchanged. An opener is two adjacent characters, so
  // single braces or "{ {" need no wrapping.
  EXPECT_EQ(Verbatim("plain { text }"), "plain { text }");
  EXPECT_EQ(Verbatim("a {# b"), "{% verbatim %}a {# b{% endverbatim %}");
  EXPECT_TRUE(NeedsVerbatim("{%"));
  EXPECT_FALSE(NeedsVerbatim("{ {"));
}

}  // namespace
}  // namespace kr::render::test
