// Tags: control flow, scopes, template composition, bounds.
#include "tmpl/ext.h"
#include "tmpl_cases.h"

namespace kr::tmpl::test {
namespace {

// The map m lists y before x so that a loop over it shows the order of keys, not of insertion. The
// name x is "public", which lets the scope cases see when it is hidden and when it comes back. The
// word holds a two-byte letter.
Map tagVars() {
  List posts;
  for (int i = 1; i <= 3; ++i) posts.push_back(Value(Map{{"title", Value("P" + std::to_string(i))}, {"n", Value(i)}}));
  return Map{{"posts", Value(posts)},
             {"none", Value(List{})},
             {"pairs", Value(List{Value(List{Value("a"), Value(1)}), Value(List{Value("b"), Value(2)})})},
             {"m", Value(Map{{"y", Value(2)}, {"x", Value(1)}})},
             {"word", Value("héllo")},
             {"x", Value("public")},
             {"html", Value("<b>")}};
}

TEST(Tags, IfElifElse) {
  RunCases({{"{% if false %}a{% elif 1 == 2 %}b{% elif x %}c{% else %}d{% endif %}", "c"},
            {"{% if false %}a{% elif false %}b{% else %}d{% endif %}", "d"},
            {"{% if false %}a{% endif %}", ""},
            // A field against a literal: whole numbers and texts of one kind
            // answered at once, other kinds as before.
            {"{% for p in posts %}{% if p.n == 2 %}a{% elif p.n != 3.0 %}b{% elif p.title == 'P3' %}c{% endif %}"
             "{% if p.title != 'P1' and p.n >= 2 %}d{% endif %}{% if p.n < 2 %}e{% endif %}{% if p.title == 1 %}f{% endif %}{% endfor %}",
             "beadcd"},
            {"{% if x %}a{% else %}b{% else %}c{% endif %}", "error: unexpected tag 'else'"},
            {"{% if x y %}{% endif %}", "error: unexpected 'y' in {% if %}"}},
           tagVars());
}

TEST(Tags, ForLoopVariables) {
  RunCases(
      {{"{% for p in posts %}{{ forloop.Counter }}{{ forloop.Counter0 }}{{ forloop.Revcounter }}"
        "{% if forloop.First %}F{% endif %}{% if forloop.Last %}L{% endif %}{{ p.title }};{% endfor %}",
        "103FP1;212P2;321LP3;"},
       {"{% for p in posts %}{{ forloop.counter }}{{ forloop.revcounter0 }}{% endfor %}", "122130"},
       {"{% for p in posts reversed %}{{ p.n }}{% endfor %}", "321"},
       {"{% for p in none %}x{% empty %}nothing{% endfor %}", "nothing"},
       {"{% for p in missing %}x{% empty %}nothing{% endfor %}", "nothing"},
       {"{% for k, v in m %}{{ k }}={{ v }},{% endfor %}", "x=1,y=2,"},
       {"{% for k in m %}{{ k }}{% endfor %}", "xy"},
       {"{% for a, b in pairs %}{{ a }}{{ b }}{% endfor %}", "a1b2"},
       {"{% for c in word %}[{{ c }}]{% endfor %}", "[h][é][l][l][o]"},
       {"{% for p in posts %}{% for q in pairs %}{{ forloop.parentloop.Counter }}{% endfor %}{% endfor %}", "112233"},
       {"{% for p in posts %}{% endfor %}{{ p }}{{ forloop.Counter }}", ""},
       // Two counters of one loop in one expression keep their own values.
       {"{% for p in posts %}{{ forloop.counter|add:forloop.revcounter }}{{ forloop.COUNTER }}{{ forloop.last|yesno:'l,' }}{% endfor %}",
        "444l"},
       // A loop attribute's name read under another name, and from a value
       // that is no loop (a map named forloop has its own keys).
       {"{% for p in posts %}{% with f=forloop.parentloop l=forloop %}[{{ f.counter }}{{ l.Last }}]{% endwith %}{% endfor %}",
        "[false][false][true]"},
       {"{% with forloop=m %}{{ forloop.x }}{{ forloop.counter }}{% endwith %}{% for p in m %}{{ forloop.parentloop.counter }}{% endfor %}",
        "1"},
       // The row goes to the loop's own variable: an inner loop of the same
       // name hides it and gives it back, a set in the body lasts one row.
       {"{% for p in posts %}{% for p in pairs %}{% endfor %}{{ p.n }}{% set p = 'x' %}{{ p }}{% endfor %}{{ p }}",
        "1x2x3x"},
       {"{% for forloop in posts %}{{ forloop.n }}{% endfor %}", "123"},
       {"{% for %}{% endfor %}", "error: loop variable expected"},
       {"{% for p posts %}{% endfor %}", "error: 'in' expected"}},
      tagVars());
}

// A name bound by with, or set inside a loop or a with, must be gone when that scope ends, and
// whatever it hid must be visible again.
TEST(Tags, ScopesStayApart) {
  RunCases({{"{% with x='inner' y=2 %}{{ x }}{{ y }}{% endwith %}{{ x }}", "inner2public"},
            {"{% with posts.0.title as t %}{{ t }}{% endwith %}", "P1"},
            {"{% set x = 'set' %}{{ x }}", "set"},
            {"{% for p in posts %}{% set last = p.n %}{% endfor %}[{{ last }}]", "[]"},
            {"{% with a=1 %}{% set a = 2 %}{{ a }}{% endwith %}{{ a }}", "2"},
            // Every value is taken before any name is bound, however many there are.
            {"{% with x=1 %}{% with x=2 y=x %}{{ x }}{{ y }}{% endwith %}{% endwith %}", "21"},
            {"{% with x=1 %}{% with a=1 b=2 c=3 d=4 x=5 e=x %}{{ a }}{{ b }}{{ c }}{{ d }}{{ x }}{{ e }}{% endwith %}"
             "{{ x }}{% endwith %}",
             "1234511"},
            {"{% with %}{% endwith %}", "error: near \"with\" (parser): expression expected"},
            {"{% set = 1 %}", "error: variable name expected"}},
           tagVars());
}

TEST(Tags, FilterNowLorem) {
  // Filters run from left to right: upper must come first, since cut looks for a capital L. upper
  // also turns é into É, so it is not limited to ASCII.
  RunCases({{"{% filter upper|cut:'L' %}hello {{ word }}{% endfilter %}", "HEO HÉO"},
            {"{% now \"2006-01-02 15:04:05 Mon Jan -07:00\" %}", "2024-03-09 14:05:07 Sat Mar +01:00"},
            {"{% now \"2006\" as year %}[{{ year }}]", "[2024]"},
            {"{% lorem 3 w %}", "lorem ipsum dolor"},
            {"{% lorem %}", "Lorem ipsum dolor sit amet, consectetur adipisicing elit, sed do eiusmod tempor "
                            "incididunt ut labore et dolore magna aliqua. Ut enim ad minim veniam, quis nostrud "
                            "exercitation ullamco laboris nisi ut aliquip ex ea commodo consequat. Duis aute irure "
                            "dolor in reprehenderit in voluptate velit esse cillum dolore eu fugiat nulla pariatur. "
                            "Excepteur sint occaecat cupidatat non proident, sunt in culpa qui officia deserunt "
                            "mollit anim id est laborum."},
            {"{% lorem 100000 w %}", "error: lorem count must be between 0 and 10000"}},
           tagVars());
  // Each paragraph is wrapped in its own p element, with a blank line between two of them.
  std::string two = Render("{% lorem 2 p %}");
  // rfind with position 0 can match only at the start, so this checks a prefix.
  EXPECT_EQ(two.rfind("<p>Lorem ipsum", 0), 0u);
  EXPECT_NE(two.find("</p>\n\n<p>"), std::string::npos);
  EXPECT_EQ(two, Render("{% lorem 2 p %}")) << "lorem without random is deterministic";
}

// A constant name is resolved while the including template is parsed, a computed one while it
// runs. The sender in the expected errors, parser or execution, tells the two apart.
TEST(Tags, IncludeWithConstantAndComputedNames) {
  std::map<std::string, std::string, std::less<>> files{
      {"card", "[{{ title }}|{{ x }}|{{ html }}]"}, {"loop", "{{ p.n }}"}, {"bad", "{% if %}"}};
  // The included text reads the caller's variables: x is found, while title is set nowhere and
  // prints nothing.
  RunCases({{"{% include 'card' %}", "[|public|&lt;b&gt;]"},
            {"{% include 'card' with title=posts.0.title x='w' %}{{ x }}", "[P1|w|&lt;b&gt;]public"},
            {"{% include 'card' with title='t' only %}", "[t||]"},
            {"{% for p in posts %}{% include 'loop' %}{% endfor %}", "123"},
            {"{% with n='card' %}{% include n with title='c' %}{% endwith %}", "[c|public|&lt;b&gt;]"},
            {"{% include 'missing' %}",
             "error: t, line 1, column 4, near \"include\" (parser): unable to resolve template \"missing\": no file missing"},
            {"{% include x %}", "error: (execution): unable to resolve template \"public\""},
            {"{% include 'bad' %}", "error: bad, line 1, column 4, near \"if\" (parser): expression expected"}},
           tagVars(), files);
}

TEST(Tags, ResolutionIsUncachedAndFailuresAreIdentified) {
  auto loader = std::make_shared<MapLoader>();
  loader->files = {{"s", "x"}, {"self", "{% include 'self' %}"}, {"incl", "{% include 'nope' %}"}};
  auto set = Set::New("page", loader);
  auto t = set->FromString("{% for i in '1234567890' %}{% include n %}{% endfor %}");
  ASSERT_TRUE(t) << t.error().Message();
  auto out = (*t)->Execute(Map{{"n", Value("s")}});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "xxxxxxxxxx");
  // One load for each of the ten passes: a computed name is fetched again even within a single
  // run, so keeping the result would break this count.
  EXPECT_EQ(loader->gets, 10);

  // The name is constant, so the include is followed during parsing and FromName itself fails.
  // Without the limit on nesting it would not end.
  auto self = set->FromName("self");
  ASSERT_FALSE(self);
  EXPECT_NE(self.error().Message().find("nested more than 256 levels"), std::string::npos) << self.error().Message();

  auto missing = set->FromName("nope");
  ASSERT_FALSE(missing);
  // The two checks answer different questions. Is(ErrResolve()) holds when some template could not
  // be resolved, be it the one asked for or one it names; IsLoadFailure holds here because the
  // requested template itself was missing.
  EXPECT_TRUE(missing.error().Is(ErrResolve()));
  EXPECT_TRUE(IsLoadFailure(missing.error()));
  EXPECT_NE(missing.error().Message().find("unable to resolve template"), std::string::npos);
  // A loaded text that names a missing template is no failure to load it.
  auto incl = set->FromName("incl");
  ASSERT_FALSE(incl);
  // Here "incl" was loaded and the template it includes was not, so the first check holds and the
  // second does not. That lets a caller tell an absent page from a broken one.
  EXPECT_TRUE(incl.error().Is(ErrResolve())) << incl.error().Message();
  EXPECT_FALSE(IsLoadFailure(incl.error())) << incl.error().Message();
  EXPECT_FALSE(IsLoadFailure(self.error()));
}

// The root of the chain supplies the page, and a block shows its version from the template
// furthest down the chain. block.super renders the next version up.
TEST(Tags, ExtendsAndBlocks) {
  std::map<std::string, std::string, std::less<>> files{
      {"base", "<title>{% block title %}Base{% endblock %}</title>{% block body %}B{% block inner %}I{% endblock %}{% endblock %}"},
      {"mid", "{% extends 'base' %}{% block title %}Mid-{{ block.super }}{% endblock %}"},
      {"root", "{% block a %}[{{ block.super }}]{% endblock %}"},
      {"broken", "{% extends 'nowhere' %}"}};
  RunCases({{"{% extends 'base' %}ignored{% block title %}T{% endblock %}", "<title>T</title>BI"},
            {"{% extends 'base' %}{% block inner %}[{{ block.super }}]{% endblock %}", "<title>Base</title>B[I]"},
            {"{% extends 'mid' %}{% block title %}Top-{{ block.super }}{% endblock %}", "<title>Top-Mid-Base</title>BI"},
            {"{% extends 'mid' %}{% block body %}{{ block.super }}!{% endblock %}", "<title>Mid-Base</title>BI!"},
            {"{% block a %}x{% endblock a %}", "x"},
            {"{% block a %}x{% endblock b %}", "error: endblock 'b' closes block 'a'"},
            {"{% block a %}{% endblock %}{% block a %}{% endblock %}", "error: block 'a' defined twice"},
            {"x{% if 1 %}{% endif %}{% extends 'base' %}", "error: extends must be the first tag"},
            {"{% extends 'broken' %}", "error: unable to resolve template \"nowhere\""},
            // block.super in a template that extends nothing has no block to
            // render; the root of a chain has, an empty one.
            {"x\n{% block a %}{{ block.super }}{% endblock %}",
             "error: t, line 2, column 23, near \"super\" (execution): block.super used in a template that extends no "
             "other template"},
            {"{% block a %}{% block b %}{{ block.super }}{% endblock %}{% endblock %}", "error: line 1, column 36"},
            {"{% extends 'root' %}", "[]"},
            {"{% extends 'root' %}{% block a %}<{{ block.super }}>{% endblock %}", "<[]>"},
            {"{{ block.super }}", ""}},
           tagVars(), files);
  // A block variable of the caller stays readable inside a block.
  EXPECT_EQ(Render("{% extends 'base' %}{% block title %}{{ block.id }}{% endblock %}",
                   Map{{"block", Value(Map{{"id", Value("b7")}})}}, files),
            "<title>b7</title>BI");
}

// A macro sees its arguments and the variables of the render, but not the scope around its
// definition or its call. Its output is not escaped a second time.
TEST(Tags, MacrosAndImport) {
  std::map<std::string, std::string, std::less<>> files{
      {"lib", "{% macro btn(label, kind='primary') export %}<a class=\"{{ kind }}\">{{ label }}</a>{% endmacro %}"
              "{% macro hidden() %}h{% endmacro %}"}};
  // An argument left out prints nothing, and x comes from the variables of the render.
  RunCases({{"{% macro m(a, b) %}{{ a }}-{{ b }}-{{ x }}{% endmacro %}{{ m(1) }}|{{ m(1, 'z') }}", "1--public|1-z-public"},
            {"{% import 'lib' btn %}{{ btn('Go') }}{{ btn(html, 'ghost') }}",
             "<a class=\"primary\">Go</a><a class=\"ghost\">&lt;b&gt;</a>"},
            {"{% import 'lib' btn as b %}{{ b('x') }}", "<a class=\"primary\">x</a>"},
            {"{% import 'lib' hidden %}", "error: macro 'hidden' is not exported by 'lib'"},
            {"{% import 'lib' none %}", "error: macro 'none' not found in 'lib'"},
            {"{% with secret=1 %}{% macro m() %}[{{ secret }}]{% endmacro %}{{ m() }}{% endwith %}", "[]"},
            {"{% macro m(a) %}{% endmacro %}{{ m(1, 2) }}", "error: macro 'm' takes 1 arguments, got 2"},
            {"{% macro f(n) %}{% if n %}{{ n }}{{ f(n|add:-1) }}{% endif %}{% endmacro %}{{ f(3) }}", "321"},
            {"{% macro f() %}{{ f() }}{% endmacro %}{{ f() }}", "error: templates nested more than 256 levels deep"}},
           tagVars(), files);
}

// Each case runs past a different bound, and must end in an error rather than in a shortened
// output.
TEST(Tags, BoundsStopRunawayTemplates) {
  Options small;
  small.Limits.MaxOutput = 1000;
  small.Limits.MaxSteps = 5000;
  // 100 passes of 12 bytes make 1200, over the limit of 1000.
  RunCases({{"{% for a in '0123456789' %}{% for b in '0123456789' %}0123456789xx{% endfor %}{% endfor %}",
             "error: the output exceeds 1000 bytes"},
            // Outputs count too, whether a filter writes them or their value is written.
            {"{% for a in '0123456789' %}{% for b in '0123456789' %}{{ 'abcdefghijk'|truncatechars:50|capfirst }}"
             "{% endfor %}{% endfor %}",
             "error: the output exceeds 1000 bytes"},
            {"{% for a in '0123456789' %}{% for b in '0123456789' %}{{ 'abcdefghijk' }}{% endfor %}{% endfor %}",
             "error: the output exceeds 1000 bytes"},
            {"{% macro f(n) %}{% if n %}{{ f(n|add:-1) }}{{ f(n|add:-1) }}{% endif %}{% endmacro %}{{ f(30) }}",
             "error: the template ran more than 5000 steps"},
            {"{% for a in '0123456789' %}{% for b in '0123456789' %}{% for c in '0123456789' %}{% for d in "
             "'0123456789' %}{% endfor %}{% endfor %}{% endfor %}{% endfor %}",
             "error: the template ran more than 5000 steps"},
            {"{{ 'x'|center:20000 }}", "error: (filter:center): width must be between"}},
           {}, {}, small);
}

// A ban is checked while parsing, so FromString fails and there is no template to execute. The
// bans are therefore set before any text is parsed. No loader is needed, as neither text is
// fetched by name.
TEST(Tags, BannedTagIsAParseError) {
  auto set = Set::New("page", nullptr);
  set->BanTag("ssi");
  set->BanTag("lorem");
  auto t = set->FromString("a\n {% lorem %}");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "page, line 2, column 5, near \"lorem\" (parser): tag 'lorem' is banned");
  auto ssi = set->FromString("{% ssi '/etc/passwd' %}");
  ASSERT_FALSE(ssi);
  EXPECT_NE(ssi.error().Message().find("tag 'ssi' is banned"), std::string::npos);
}

// An exception thrown by a caller's function must not escape from the render: it becomes an error
// that carries the exception's text. An error the function returns keeps its message and gains the
// position of the call.
TEST(Tags, FaultInAFunctionBecomesAnErrorValue) {
  Map v{{"boom", Value(Func([](std::span<const Value>) -> kr::Result<Value> { throw std::runtime_error("kaput"); }))},
        {"fails", Value(Func([](std::span<const Value>) -> kr::Result<Value> {
           return Fail(kr::Error::Plain("asset 3: not found"));
         }))},
        {"twice", Value(Func([](std::span<const Value> a) -> kr::Result<Value> { return Value(a[0].ToInt() * 2); }))}};
  RunCases({{"{{ boom() }}", "error: template panic: kaput"},
            {"\n{{ fails(3) }}", "error: t, line 2, column 4, near \"fails\" (execution): asset 3: not found"},
            {"{{ twice('21') }}", "42"}},
           v);
}

}  // namespace
}  // namespace kr::tmpl::test
