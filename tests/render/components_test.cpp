// Components: fills and slots, what the snippet sees, safety of parameters,
// the parse and execution errors and the bound of nested executions.
#include "blocks_fixture.h"

namespace kr::render::test {
namespace {

using Components = BlocksTest;

// Each row renders one template against the same page. A row whose expected text starts with
// "error: " passes when the message contains the rest, while other rows need the exact output.
TEST_F(Components, BodiesFillSlotsAndSnippetsSeeOnlyRenderVariablesAndParameters) {
  // The card makes its slots visible. Unfilled slots print "empty" and "nofoot", and the closing
  // letters tell which entries of slots are true. A fill holding only blanks, as "extra" does in
  // one row, leaves its letter X out.
  Snippet("card",
          "<div class=\"{{ variant }}\">{% slot %}empty{% endslot %}|{% slot \"footer\" %}nofoot{% endslot %}|"
          "{% if slots.default %}D{% endif %}{% if slots.footer %}F{% endif %}{% if slots.extra %}X{% endif %}</div>");
  Snippet("raw", "{{ v }}");
  // The snippet reads x without declaring it. Called inside a loop over x, it prints nothing after
  // the bar unless the call passes x=x, so a caller's loop variable does not leak in.
  Snippet("pg", "{{ page.title }}|{{ x }}");
  // A fill belongs to the component tag written around it in the same source. Placed in the
  // snippet that a component runs, it is refused like a fill at top level.
  Snippet("filler", "{% fill %}x{% endfill %}");
  // Parameters named slots and _kr_slots must not displace the component's own values. The default
  // slot has an empty key in _kr_slots but is read as slots.default, hence "[][extra]truetrue".
  Snippet("vars", "{% for k in _kr_slots %}[{{ k }}]{% endfor %}{{ slots.default }}{{ slots.extra }}");
  // A title made of markup shows whether escaping happened: it prints as &lt;i&gt; unless the
  // caller marked the value safe.
  store::Page page = AddPage("title", "", 0, [](store::Page& p) { p.Title = "<i>"; });
  struct Case {
    const char* src;
    const char* want;  // output, or a part of the error after "error: "
  } cases[] = {
      {"{% component \"card\" variant=\"x\" %}{% endcomponent %}", "<div class=\"x\">empty|nofoot|</div>"},
      {"{% component \"card\" with variant=\"v\" %} \n {% endcomponent %}", "<div class=\"v\">empty|nofoot|</div>"},
      {"{% component \"card\" %}body{% fill \"footer\" %}F1{% endfill %}{% fill \"footer\" %}F2{% endfill %}"
       "{% fill \"extra\" %}  {% endfill %}{% endcomponent %}",
       "<div class=\"\">body|F1F2|DF</div>"},
      {"{% component \"card\" %} B {% fill \"default\" %}+F{% endfill %}{% endcomponent %}",
       "<div class=\"\"> B +F|nofoot|D</div>"},
      {"{% component \"card\" %}{% fill \"default\" %}only{% endfill %}{% endcomponent %}",
       "<div class=\"\">only|nofoot|D</div>"},
      {"{% component \"card\" %}{% fill \"footer\" %}a{% endfill %}{% component \"card\" %}{% fill \"footer\" %}in"
       "{% endfill %}{% endcomponent %}{% fill \"footer\" %}b{% endfill %}{% endcomponent %}",
       "<div class=\"\"><div class=\"\">empty|in|F</div>|ab|DF</div>"},
      {"{% with n=\"card\" variant=\"hidden\" %}{% component n %}{{ variant }}{% endcomponent %}{% endwith %}",
       "<div class=\"\">hidden|nofoot|D</div>"},
      {"{% for x in \"ab\" %}{% component \"pg\" %}{% endcomponent %}{% component \"pg\" x=x %}{% endcomponent %}"
       "{% endfor %}",
       "&lt;i&gt;|&lt;i&gt;|a&lt;i&gt;|&lt;i&gt;|b"},
      {"{% component \"pg\" page=\"P\" %}{% endcomponent %}", "|"},
      {"{% component \"vars\" slots=1 _kr_slots=2 %}x{% fill \"extra\" %}e{% endfill %}{% endcomponent %}",
       "[][extra]truetrue"},
      // Safety set by a filter in the caller survives the trip into the snippet.
      {"{% component \"raw\" v=page.title|safe %}{% endcomponent %}", "<i>"},
      {"{% component \"raw\" v=page.title %}{% endcomponent %}", "&lt;i&gt;"},
      {"{% component \"raw\" v=\"*a*\"|markdown %}{% endcomponent %}", "<p><em>a</em></p>\n"},
      {"{% component \"raw\" v=page.title|safe|upper %}{% endcomponent %}", "<I>"},
      {"{% slot \"x\" %}fallback{% endslot %}", "fallback"},

      {"{% component \"card\" 5 %}{% endcomponent %}", "error: parameters expected in the form name=value."},
      {"{% component \"card\" with=1 %}{% endcomponent %}", "error: parameters expected in the form name=value."},
      {"{% component \"card\" a 1 %}{% endcomponent %}", "error: '=' expected after parameter \"a\"."},
      {"{% component \"card\" %}{% endcomponent x %}", "error: endcomponent expects no arguments."},
      {"{% component \"card\" %}", "error: endcomponent"},
      {"{% fill \"a\" \"b\" %}{% endfill %}", "error: {% fill %} expects at most one name in quotes."},
      {"{% slot x %}{% endslot %}", "error: {% slot %} expects at most one name in quotes."},
      {"{% fill %}x{% endfill %}",
       "error: {% fill %} is only allowed inside {% component %} … {% endcomponent %}."},
      {"{% component \"filler\" %}{% endcomponent %}", "error: {% fill %} is only allowed inside"},
      {"{% component \"nope\" %}{% endcomponent %}", "error: component \"nope\": snippet \"nope\" does not exist"},
      // Words of the depth error in another error are just words.
      {"{% component \"nested more than 30 levels deep\" %}{% endcomponent %}",
       "error: component \"nested more than 30 levels deep\": snippet \"nested more than 30 levels deep\" does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    ExpectRendered(Str(c.src, page), c.want);
  }
}

// Counts matches from every start position, so overlapping ones count too: "aa" occurs twice in
// "aaa".
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(Components, ThirtyNestedExecutionsRunAndTheThirtyFirstFailsOnce) {
  // Each execution prints one dot and calls the next with n lowered by one until n is 0. Starting
  // at n=29 therefore takes 30 executions, and n=30 takes 31.
  Snippet("deep", "{% if n %}{% component \"deep\" n=n|add:-1 %}{% endcomponent %}{% endif %}.");
  Snippet("self", "{% component \"self\" %}{% endcomponent %}");
  // The block snippet prints no dot itself but uses up one level before deep starts.
  Block("deepblock", "{% component \"deep\" n=n %}{% endcomponent %}", {"n:number"});
  store::Page page = AddPage("a", "");
  EXPECT_EQ(Str("{% component \"deep\" n=29 %}{% endcomponent %}", page), std::string(30, '.'));
  const std::string msg = "nested more than 30 levels deep (does it call itself?)";
  // One call is finite but a level too deep, the other never ends. Both fail inside many enclosing
  // components, yet the message and the component prefix may appear just once, not once per level
  // unwound.
  for (const char* src : {"{% component \"deep\" n=30 %}{% endcomponent %}", "{% component \"self\" %}{% endcomponent %}"}) {
    SCOPED_TRACE(src);
    std::string got = Str(src, page);
    EXPECT_TRUE(got.starts_with("error: ")) << got;
    EXPECT_EQ(count(got, msg), 1u) << got;
    EXPECT_EQ(count(got, "component \""), 1u) << got;
  }
  // A block snippet counts as one execution; the depth error leaves it unwrapped.
  EXPECT_EQ(Str("{% blocks page.blocks %}", TreePage(R"([{"type":"deepblock","params":{"n":28}}])")),
            std::string(29, '.'));
  // With n=28 the block plus 29 runs of deep make exactly 30. One more, n=29, makes 31 and has to
  // fail.
  std::string over = Str("{% blocks page.blocks %}", TreePage(R"([{"type":"deepblock","params":{"n":29}}])"));
  EXPECT_EQ(count(over, msg), 1u) << over;
  EXPECT_EQ(over.find("block \"deepblock\""), std::string::npos) << over;
  // Any other failure of a block snippet names its block, whatever its words.
  Block("wordy", "{% include \"nested more than 30 levels deep\" %}");
  // The missing snippet's name copies the words of the depth error, so a check that searched the
  // message text would wrongly drop the block prefix. The prefix carries the block's type and its
  // place in the tree.
  ExpectRendered(Str("{% blocks page.blocks %}", TreePage(R"([{"type":"wordy"}])")), "error: block \"wordy\" (blocks/0): ");
}

}  // namespace
}  // namespace kr::render::test
