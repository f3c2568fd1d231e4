// The outline analysis of templates: extends, block, block.super, include
// and component, cycles, re-entry and the shared evaluation of includes.
#include <gtest/gtest.h>

#include "blocks/layouts.h"

namespace kr::blocks {
namespace {

using Texts = std::map<std::string, std::string, std::less<>>;

// Each case gets a fresh TplEval over the same base map, so nothing evaluated for one template can
// colour the next. The analysed text is passed in directly and has no name in the map; only what
// it extends or includes is looked up there.
TEST(TemplateOutline, TellsWhetherATemplateReachesTheBlockTree) {
  // B has the tag in main only and leaves foot empty, so a child that replaces main loses the tag
  // unless it brings one back. loop and loop2 lead into each other without ever holding the tag,
  // while self includes itself and still has a tag of its own.
  const Texts base = {
      {"area", "<div>{% blocks page.blocks %}</div>"},
      {"B", "<main>{% block main %}{% blocks page.blocks %}{% endblock %}</main>{% block foot %}{% endblock %}"},
      {"loop", "{% include \"loop2\" %}"},
      {"loop2", "{% extends \"loop\" %}"},
      {"self", "{% include \"self\" %}{% blocks page.blocks %}"},
  };
  struct Case {
    const char* name;
    std::string text;
    bool want;
  };
  // Traced for the tag in an override: main is replaced by nothing, which drops B's tag, but foot
  // now includes area, whose text holds the tag, so the answer is true. Without the foot override
  // the same child gives false.
  const Case cases[] = {
      {"the tag", "{% blocks page.blocks %}", true},
      {"with white-space dashes", "{%- blocks page.blocks -%}", true},
      {"a further argument", "{% blocks page.blocks x %}", false},
      {"another tree", "{% blocks item.blocks %}", false},
      {"inside a comment", "{# {% blocks page.blocks %} #}", false},
      {"inside a comment block", "{% comment %}{% blocks page.blocks %}{% endcomment %}", false},
      {"inside verbatim", "{% verbatim %}{% blocks page.blocks %}{% endverbatim %}", false},
      {"include", "{% include \"area\" %}", true},
      {"component", "{% component 'area' %}", true},
      {"include by variable", "{% include name %}", false},
      {"include of a missing snippet", "{% include \"nope\" %}", false},
      {"extends without overriding", "{% extends \"B\" %}", true},
      {"extends, block replaced", "{% extends \"B\" %}{% block main %}x{% endblock %}", false},
      {"extends, block.super kept", "{% extends \"B\" %}{% block main %}{{ block.super }}{% endblock %}", true},
      {"extends, the tag in an override", "{% extends \"B\" %}{% block main %}{% endblock %}{% block foot %}{% include \"area\" %}{% endblock %}", true},
      {"extends, tags outside blocks ignored", "{% extends \"B\" %}{% block main %}{% endblock %}{% blocks page.blocks %}", false},
      {"extends a missing snippet", "{% extends \"nope\" %}", false},
      {"cycle of include and extends", "{% include \"loop\" %}", false},
      {"a snippet including itself", "{% include \"self\" %}", true},
      {"stray endblock ignored", "{% endblock %}{% blocks page.blocks %}", true},
      {"block left open keeps the rest", "{% block a %}{% blocks page.blocks %}", true},
      {"unreadable text", "{% blocks page.blocks %}{% if", false},
      {"nested same-name block under extends", "{% extends \"B\" %}{% block main %}{% block main %}x{% endblock %}{% endblock %}", false},
      {"nested same-name block with super",
       "{% extends \"B\" %}{% block main %}{% block main %}{{ block.super }}{% endblock %}{% endblock %}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(blocks::TplEval(base).rendersBlocks(c.text), c.want);
  }
}

TEST(TemplateOutline, ChildLayoutsOverrideTheirParentsBlocks) {
  Texts t = {{"B", "{% block main %}{% blocks page.blocks %}{% endblock %}"}};
  // Stores the text as the snippet A and asks by name, with a new TplEval each time because A's
  // text has just changed.
  auto has = [&](std::string a) {
    t["A"] = std::move(a);
    return blocks::TplEval(t).snippetRendersBlocks("A");
  };
  EXPECT_TRUE(has("{% extends \"B\" %}"));
  EXPECT_FALSE(has("{% extends \"B\" %}{% block main %}<p>own</p>{% endblock %}"));
  EXPECT_TRUE(has("{% extends \"B\" %}{% block main %}{{ block.super }}{% endblock %}"));
  // A page extending A: its override replaces A's, which replaced B's.
  t["A"] = "{% extends \"B\" %}{% block main %}<p>own</p>{% endblock %}";
  // block.super in the page yields A's version of main, the plain paragraph, and not B's tag two
  // levels up. The page's own tag alone makes this true, and the next check without it is false.
  EXPECT_TRUE(blocks::TplEval(t).rendersBlocks("{% extends \"A\" %}{% block main %}{{ block.super }}{% blocks page.blocks %}{% endblock %}"));
  EXPECT_FALSE(blocks::TplEval(t).rendersBlocks("{% extends \"A\" %}{% block main %}{{ block.super }}{% endblock %}"));
}

TEST(TemplateOutline, ADiamondOfIncludesIsEvaluatedOncePerSnippet) {
  // Each level includes both snippets of the next one: 2^20 paths.
  Texts t;
  // Level 19 names a20 and b20, which are added after the loop with differing texts, so the tag
  // can sit at the far end of every path or nowhere.
  for (int i = 0; i < 20; ++i) {
    std::string next = std::to_string(i + 1);
    t["a" + std::to_string(i)] = "{% include \"a" + next + "\" %}{% include \"b" + next + "\" %}";
    t["b" + std::to_string(i)] = "{% include \"a" + next + "\" %}{% include \"b" + next + "\" %}";
  }
  t["a20"] = "x";
  t["b20"] = "{% blocks page.blocks %}";
  blocks::TplEval reach(t);
  EXPECT_TRUE(reach.snippetRendersBlocks("a0"));
  t["b20"] = "y";
  // The texts have changed, so a new evaluator is needed. A false answer is the hard case for
  // cost, since no early hit can end the search.
  blocks::TplEval miss(t);
  EXPECT_FALSE(miss.snippetRendersBlocks("a0"));
  // The graph has 21 levels of two snippets, 42 in all, so a shared evaluation stays far below
  // 1000 steps. Walking each path separately would take more than a million.
  EXPECT_LT(miss.steps(), 1000);
}

TEST(TemplateOutline, TheStepBudgetEndsAnyAnalysis) {
  // Cycles defeat the shared evaluation, so a wide cyclic graph runs into
  // the budget and answers false instead of running on.
  Texts t;
  // Twelve snippets each include all twelve, themselves among them, and none holds the tag.
  const int n = 12;
  for (int i = 0; i < n; ++i) {
    std::string s;
    for (int j = 0; j < n; ++j) s += "{% include \"s" + std::to_string(j) + "\" %}";
    t["s" + std::to_string(i)] = s;
  }
  blocks::TplEval e(t);
  EXPECT_FALSE(e.snippetRendersBlocks("s0"));
  // False would also be the answer of a complete search here, so the step count is what proves
  // that the budget ended it.
  EXPECT_EQ(e.steps(), blocks::TplEval::kMaxSteps);
}

TEST(TemplateOutline, LayoutLines) {
  EXPECT_EQ(blocks::layoutPageHTML("layouts/standard"), "{% extends \"layouts/standard\" %}\n");
  // The label is 71 bytes: two spaces, 66 letters, one two-byte UTF-8 character and a trailing
  // space.
  std::optional<store::PageLayout> mark = store::PageLayout{"  " + std::string(66, 'x') + "\xc3\xa4 ", " d ", false};
  EXPECT_TRUE(blocks::validPageLayout(mark));
  // Validation trims the layout in place. What stays is 66 + 2 = 68, counted in bytes and not in
  // characters.
  EXPECT_EQ(mark->Label.size(), 68u);
  EXPECT_EQ(mark->Description, "d");
  mark->Label = std::string(201, 'a');
  EXPECT_FALSE(blocks::validPageLayout(mark));
  // A page without any layout mark is valid too.
  std::optional<store::PageLayout> none;
  EXPECT_TRUE(blocks::validPageLayout(none));
}

}  // namespace
}  // namespace kr::blocks
